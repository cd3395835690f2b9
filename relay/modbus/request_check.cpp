// The size rule, judged for every master request as it is framed, and the
// request check and address offsets applied to it just before it is sent to
// the device.
//
// The whole 16-bit MBAP length field is compared with the block's length,
// so only a block that holds exactly one request passes (a field whose high
// byte is set never matches a block of at most one ADU). The offsets are added modulo 65,536 in
// unsigned arithmetic, so any 32-bit offset (negative ones move addresses down) gives a defined
// result.
#include "relay/modbus/request_check.h"

namespace {

constexpr int kMinRequestLength = 8;
constexpr int kMbapHeaderLength = 6;  // the length field counts what follows it
constexpr int kLengthField = 4;
constexpr int kFunctionCodeByte = 7;
constexpr int kAddressByte = 8;
constexpr int kAddressEnd = kAddressByte + 2;

constexpr unsigned char kReadCoils = 1;
constexpr unsigned char kReadDiscreteInputs = 2;
constexpr unsigned char kReadHoldingRegisters = 3;
constexpr unsigned char kReadInputRegisters = 4;
constexpr unsigned char kWriteSingleCoil = 5;
constexpr unsigned char kWriteSingleRegister = 6;
constexpr unsigned char kReadExceptionStatus = 7;
constexpr unsigned char kDiagnostics = 8;
constexpr unsigned char kGetCommEventCounter = 11;
constexpr unsigned char kGetCommEventLog = 12;
constexpr unsigned char kWriteMultipleCoils = 15;
constexpr unsigned char kWriteMultipleRegisters = 16;
constexpr unsigned char kReportServerId = 17;
constexpr unsigned char kMaskWriteRegister = 22;
constexpr unsigned char kReadWriteMultipleRegisters = 23;
constexpr unsigned char kReadFifoQueue = 24;
constexpr unsigned char kEncapsulatedInterface = 43;
constexpr unsigned char kMeiReadDeviceIdentification = 14;
constexpr unsigned kDiagnosticsReturnQueryData = 0;

// Length fields (unit id onward) of the requests of fixed size.
constexpr std::size_t kFieldFunctionOnly = 2;
constexpr std::size_t kFieldAddressAndWord = 6;
constexpr std::size_t kFieldMaskWrite = 8;
constexpr std::size_t kFieldFifoAddress = 4;
constexpr std::size_t kFieldReadDeviceId = 5;
// Up to and including the byte count of FC 15 and 16, and of FC 23.
constexpr std::size_t kFieldBeforeWriteData = 7;
constexpr std::size_t kFieldBeforeReadWriteData = 11;
constexpr std::size_t kFieldToSubFunction = 4;  // FC 8: unit, function, sub-function
constexpr std::size_t kFieldToMeiType = 3;      // FC 43: unit, function, MEI type

RequestSize Exactly(std::size_t field, std::size_t expected) {
    return field == expected ? RequestSize::fits : RequestSize::wrong;
}

// A write with a byte count: the count (at byte countAt) must be the one the
// quantity (at quantityAt) implies, and the data must be just that long.
// Both positions lie within the part before the data, which is checked
// first.
RequestSize WithByteCount(const unsigned char* adu, std::size_t field, std::size_t before,
                          std::size_t quantityAt, bool bits) {
    if (field < before) return RequestSize::wrong;
    const unsigned quantity = ReadWordBE(adu + quantityAt);
    const unsigned expected = bits ? (quantity + 7) / 8 : quantity * 2;
    const unsigned count = adu[static_cast<std::size_t>(kMbapHeaderLength) + before - 1];
    if (count != expected) return RequestSize::wrong;
    return Exactly(field, before + count);
}

void ShiftAddress(unsigned char* block, std::uint32_t offset) {
    WriteWordBE(block + kAddressByte, ReadWordBE(block + kAddressByte) + offset);
}

}  // namespace

RequestSize JudgeRequestSize(const unsigned char* adu, std::size_t length) {
    if (adu == nullptr || length < static_cast<std::size_t>(kMinRequestLength) ||
        ReadWordBE(adu + kLengthField) + static_cast<std::size_t>(kMbapHeaderLength) != length)
        return RequestSize::wrong;
    const std::size_t field = length - static_cast<std::size_t>(kMbapHeaderLength);
    switch (adu[kFunctionCodeByte]) {
        case kReadCoils:
        case kReadDiscreteInputs:
        case kReadHoldingRegisters:
        case kReadInputRegisters:
        case kWriteSingleCoil:
        case kWriteSingleRegister:
            return Exactly(field, kFieldAddressAndWord);
        case kReadExceptionStatus:
        case kGetCommEventCounter:
        case kGetCommEventLog:
        case kReportServerId:
            return Exactly(field, kFieldFunctionOnly);
        case kDiagnostics:
            if (field < kFieldToSubFunction) return RequestSize::wrong;
            if (ReadWordBE(adu + kAddressByte) == kDiagnosticsReturnQueryData)
                return RequestSize::unknown;
            return Exactly(field, kFieldAddressAndWord);
        case kWriteMultipleCoils:
            return WithByteCount(adu, field, kFieldBeforeWriteData, kAddressByte + 2, true);
        case kWriteMultipleRegisters:
            return WithByteCount(adu, field, kFieldBeforeWriteData, kAddressByte + 2, false);
        case kReadWriteMultipleRegisters:
            return WithByteCount(adu, field, kFieldBeforeReadWriteData, kAddressByte + 6, false);
        case kMaskWriteRegister:
            return Exactly(field, kFieldMaskWrite);
        case kReadFifoQueue:
            return Exactly(field, kFieldFifoAddress);
        case kEncapsulatedInterface:
            if (field < kFieldToMeiType) return RequestSize::wrong;
            if (adu[kAddressByte] == kMeiReadDeviceIdentification)
                return Exactly(field, kFieldReadDeviceId);
            return RequestSize::unknown;
        default:
            return RequestSize::unknown;
    }
}

unsigned ReadWordBE(const unsigned char* bytes) {
    return bytes[0] * 256u + bytes[1];
}

void WriteWordBE(unsigned char* bytes, std::uint32_t value) {
    bytes[0] = static_cast<unsigned char>((value >> 8) & 0xFFu);
    bytes[1] = static_cast<unsigned char>(value & 0xFFu);
}

bool PrepareRequest(int length, unsigned char* block, int offsetInputs, int offsetCoils) {
    if (length < kMinRequestLength) return false;
    if (static_cast<int>(ReadWordBE(block + kLengthField)) + kMbapHeaderLength != length)
        return false;

    // An 8- or 9-byte block passes the length rule yet has no complete
    // address field; it is sent on as it came rather than rewritten past its
    // end.
    if (length < kAddressEnd) return true;

    const unsigned char function = block[kFunctionCodeByte];
    if (offsetInputs != 0 && function == kReadDiscreteInputs)
        ShiftAddress(block, static_cast<std::uint32_t>(offsetInputs));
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
