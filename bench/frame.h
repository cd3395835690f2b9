// The one request and reply that the benchmark exchanges: function code 3
// (read holding registers) for kRegisterCount registers, and the fixed
// register map of the fast device. The load generator and the device both
// build on this file, so every reply can be checked value by value without
// the two agreeing on anything at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

inline constexpr std::uint8_t kReadHoldingRegisters = 3;
inline constexpr std::uint8_t kExceptionBit = 0x80;
inline constexpr std::uint8_t kIllegalFunction = 1;
inline constexpr std::uint8_t kIllegalDataAddress = 2;
inline constexpr std::uint8_t kIllegalDataValue = 3;

inline constexpr std::size_t kMbapSize = 7;  // transaction, protocol, length, unit
inline constexpr std::size_t kMaxAdu = 260;  // MBAP + largest PDU
inline constexpr std::uint16_t kRegisterCount = 10;
inline constexpr std::uint16_t kMaxReadCount = 125;
inline constexpr std::size_t kRequestSize = 12;
inline constexpr std::size_t kReplySize = kMbapSize + 2 + 2 * kRegisterCount;

// Register i of the device holds i*7+1 modulo 65,536: neighbouring
// registers differ, so a shifted or foreign reply does not pass the check.
constexpr std::uint16_t RegisterValue(std::uint32_t index) {
    return static_cast<std::uint16_t>(index * 7u + 1u);
}

constexpr std::uint16_t ReadBE(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

constexpr void WriteBE(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void BuildReadRequest(std::uint8_t* out, std::uint16_t transaction, std::uint8_t unit,
                             std::uint16_t start) {
    WriteBE(out, transaction);
    WriteBE(out + 2, 0);
    WriteBE(out + 4, 6);
    out[6] = unit;
    out[7] = kReadHoldingRegisters;
    WriteBE(out + 8, start);
    WriteBE(out + 10, kRegisterCount);
}

// The ways a reply can be wrong, in the order they are checked.
enum class ReplyFault { kNone, kTransaction, kProtocol, kLength, kUnit, kFunction, kByteCount, kValue };

inline ReplyFault CheckReadReply(const std::uint8_t* r, std::size_t size, std::uint16_t transaction,
                                 std::uint8_t unit, std::uint16_t start) {
    if (ReadBE(r) != transaction) return ReplyFault::kTransaction;
    if (ReadBE(r + 2) != 0) return ReplyFault::kProtocol;
    if (size != kReplySize || ReadBE(r + 4) != kReplySize - 6) return ReplyFault::kLength;
    if (r[6] != unit) return ReplyFault::kUnit;
    if (r[7] != kReadHoldingRegisters) return ReplyFault::kFunction;
    if (r[8] != 2 * kRegisterCount) return ReplyFault::kByteCount;
    for (std::uint16_t i = 0; i < kRegisterCount; ++i) {
        if (ReadBE(r + 9 + 2 * i) != RegisterValue(start + i)) return ReplyFault::kValue;
    }
    return ReplyFault::kNone;
}

}  // namespace bench
