// RTU framing; see rtu_framer.h.
#include "relay/modbus/rtu_framer.h"

#include <algorithm>
#include <cstring>

namespace rtu {

namespace {

constexpr std::uint16_t kCrcPolynomial = 0xA001;
constexpr unsigned char kExceptionFlag = 0x80;
constexpr std::size_t kExceptionLength = 5;
constexpr std::size_t kWriteEchoLength = 8;
constexpr std::size_t kCrcLength = 2;

}  // namespace

std::uint16_t Crc16(const unsigned char* data, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ kCrcPolynomial)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

bool CrcMatches(const unsigned char* frame, std::size_t length) {
    if (length < kMinFrame) return false;
    const std::uint16_t crc = Crc16(frame, length - kCrcLength);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

std::size_t AduFrame(const unsigned char* adu, std::size_t length, unsigned char* out,
                     std::size_t size) {
    if (length < kMbapHeader + 1) return 0;
    const std::size_t body = length - (kMbapHeader - 1);  // unit and PDU
    if (body + kCrcLength > size || body + kCrcLength > kMaxFrame) return 0;
    std::memcpy(out, adu + kMbapHeader - 1, body);
    const std::uint16_t crc = Crc16(out, body);
    out[body] = static_cast<unsigned char>(crc & 0xFF);
    out[body + 1] = static_cast<unsigned char>(crc >> 8);
    return body + kCrcLength;
}

std::size_t FrameAdu(const unsigned char* frame, std::size_t length, std::uint16_t tid,
                     unsigned char* out, std::size_t size) {
    if (length < kMinFrame) return 0;
    const std::size_t body = length - kCrcLength;
    if (kMbapHeader - 1 + body > size) return 0;
    out[0] = static_cast<unsigned char>(tid >> 8);
    out[1] = static_cast<unsigned char>(tid & 0xFF);
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<unsigned char>(body >> 8);
    out[5] = static_cast<unsigned char>(body & 0xFF);
    std::memcpy(out + kMbapHeader - 1, frame, body);
    return kMbapHeader - 1 + body;
}

std::size_t ReplyLength(const unsigned char* data, std::size_t have) {
    if (have < 2) return 0;
    const unsigned char function = data[1];
    if (function & kExceptionFlag) return kExceptionLength;
    switch (function) {
        case 1:
        case 2:
        case 3:
        case 4:
            return have < 3 ? 0 : 3 + static_cast<std::size_t>(data[2]) + kCrcLength;
        case 5:
        case 6:
        case 15:
        case 16:
            return kWriteEchoLength;
        default:
            return kBySilence;
    }
}

std::size_t RequestLength(const unsigned char* data, std::size_t have) {
    if (have < 2) return 0;
    constexpr std::size_t kFixedRequest = 8;     // unit, function, two words, CRC
    constexpr std::size_t kBareRequest = 4;      // unit, function, CRC
    constexpr std::size_t kMaskWriteRequest = 10;  // unit, 22, three words, CRC
    constexpr std::size_t kWriteCountByte = 6;   // 15, 16: after address and quantity
    constexpr std::size_t kReadWriteCountByte = 10;  // 23: after four words
    switch (data[1]) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            return kFixedRequest;
        case 7:
        case 11:
        case 12:
        case 17:
            return kBareRequest;
        case 15:
        case 16:
            return have <= kWriteCountByte ? 0 : kWriteCountByte + 1 + data[kWriteCountByte] + kCrcLength;
        case 22:
            return kMaskWriteRequest;
        case 23:
            return have <= kReadWriteCountByte
                       ? 0
                       : kReadWriteCountByte + 1 + data[kReadWriteCountByte] + kCrcLength;
        default:
            return kBySilence;
    }
}

bool ReplyFits(const unsigned char* request, std::size_t requestLength, const unsigned char* reply,
               std::size_t replyLength) {
    if (requestLength < 2 || replyLength < 2 || reply[0] != request[0]) return false;
    const unsigned char function = request[1];
    if (reply[1] == (function | kExceptionFlag)) return replyLength == kExceptionLength;
    if (reply[1] != function) return false;
    // Unit, function, two words, CRC.
    constexpr std::size_t kWordsRequest = 8;
    auto quantity = [request] { return (std::size_t{request[4]} << 8) | request[5]; };
    auto readFits = [&](std::size_t bytes) {
        return replyLength == 3 + bytes + kCrcLength && reply[2] == bytes;
    };
    switch (function) {
        case 1:
        case 2:
            return requestLength >= kWordsRequest && readFits((quantity() + 7) / 8);
        case 3:
        case 4:
        case 23:
            return requestLength >= kWordsRequest && readFits(2 * quantity());
        case 5:
        case 6:
        case 15:
        case 16:
            return requestLength >= kWordsRequest && replyLength == kWriteEchoLength &&
                   std::memcmp(reply + 2, request + 2, 4) == 0;
        default:
            return true;
    }
}

bool ReplyFramer::Feed(const unsigned char* data, std::size_t length) {
    const std::size_t room = kMaxFrame - m_Length;
    const std::size_t taken = std::min(room, length);
    std::memcpy(m_Data.data() + m_Length, data, taken);
    m_Length += taken;
    return taken == length;
}

std::size_t ReplyFramer::FrameLength() const {
    const std::size_t expected = ReplyLength(m_Data.data(), m_Length);
    if (expected == 0) return 0;
    if (expected == kBySilence) return m_Silent ? m_Length : 0;
    return m_Length >= expected ? expected : 0;
}

}  // namespace rtu
