#include "relay/modbus/modbus_exception.h"

namespace relay {
namespace {

constexpr std::size_t kUnitByte = 6;
constexpr std::size_t kFunctionByte = 7;
constexpr unsigned char kExceptionBit = 0x80;

}  // namespace

std::size_t BuildException(const unsigned char* request, std::size_t len, unsigned char code,
                           unsigned char out[kExceptionAduSize]) {
    if (request == nullptr || len <= kFunctionByte) return 0;
    out[0] = request[0];
    out[1] = request[1];
    out[2] = 0;
    out[3] = 0;
    out[4] = 0;
    out[5] = 3;  // unit id, function and code follow
    out[6] = request[kUnitByte];
    out[7] = static_cast<unsigned char>(request[kFunctionByte] | kExceptionBit);
    out[8] = code;
    return kExceptionAduSize;
}

}  // namespace relay
