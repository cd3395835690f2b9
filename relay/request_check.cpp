// The request check and address offsets applied to every master request
// just before it is sent to the device.
//
// The whole 16-bit MBAP length field is compared with the block's length,
// so only a block that holds exactly one request passes (a field whose high
// byte is set never matches a block of at most one ADU). The offsets are added modulo 65,536 in unsigned
// arithmetic, so any 32-bit offset (negative ones move addresses down) gives
// a defined result.
#include "relay/request_check.h"

namespace {

constexpr int kMinRequestLength = 8;
constexpr int kMbapHeaderLength = 6;  // the length field counts what follows it
constexpr int kLengthField = 4;
constexpr int kFunctionCodeByte = 7;
constexpr int kAddressByte = 8;
constexpr int kAddressEnd = kAddressByte + 2;

constexpr unsigned char kReadCoils = 1;
constexpr unsigned char kReadDiscreteInputs = 2;
constexpr unsigned char kWriteSingleCoil = 5;
constexpr unsigned char kWriteMultipleCoils = 15;

void ShiftAddress(unsigned char* block, std::uint32_t offset) {
    WriteWordBE(block + kAddressByte, ReadWordBE(block + kAddressByte) + offset);
}

}  // namespace

unsigned ReadWordBE(const unsigned char* bytes) { return bytes[0] * 256u + bytes[1]; }

void WriteWordBE(unsigned char* bytes, std::uint32_t value) {
    bytes[0] = static_cast<unsigned char>((value >> 8) & 0xFFu);
    bytes[1] = static_cast<unsigned char>(value & 0xFFu);
}

bool PrepareRequest(int length, unsigned char* block, int offsetInputs, int offsetCoils) {
    if (length < kMinRequestLength) return false;
    if (static_cast<int>(ReadWordBE(block + kLengthField)) + kMbapHeaderLength != length) return false;

    // An 8- or 9-byte block passes the length rule yet has no complete
    // address field; it is sent on as it came rather than rewritten past its
    // end.
    if (length < kAddressEnd) return true;

    const unsigned char function = block[kFunctionCodeByte];
    if (offsetInputs != 0 && function == kReadDiscreteInputs) ShiftAddress(block, static_cast<std::uint32_t>(offsetInputs));
    if (offsetCoils != 0 &&
        (function == kReadCoils || function == kWriteSingleCoil || function == kWriteMultipleCoils))
        ShiftAddress(block, static_cast<std::uint32_t>(offsetCoils));
    return true;
}

void RestoreEchoedAddress(int length, unsigned char* reply, int offsetCoils) {
    if (offsetCoils == 0 || length < kAddressEnd) return;
    // An exception reply has the high bit of the function set and no address.
    const unsigned char function = reply[kFunctionCodeByte];
    if (function == kWriteSingleCoil || function == kWriteMultipleCoils)
        ShiftAddress(reply, 0u - static_cast<std::uint32_t>(offsetCoils));
}
