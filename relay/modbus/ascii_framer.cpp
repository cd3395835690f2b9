// ASCII framing; see ascii_framer.h.
#include "relay/modbus/ascii_framer.h"

#include <cstring>

namespace ascii {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Upper case is what the protocol sends; lower case is taken all the
    // same, as it names the same byte.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

unsigned char Lrc(const unsigned char* data, std::size_t length) {
    unsigned char sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum = static_cast<unsigned char>(sum + data[i]);
    return static_cast<unsigned char>(-sum);
}

std::size_t FromRtu(const unsigned char* frame, std::size_t length, unsigned char* out,
                    std::size_t size) {
    if (length < rtu::kMinFrame) return 0;
    const std::size_t body = length - 2;
    const std::size_t total = 1 + 2 * (body + 1) + 2;
    if (total > size) return 0;
    std::size_t n = 0;
    out[n++] = ':';
    auto put = [&](unsigned char byte) {
        out[n++] = static_cast<unsigned char>(kDigits[byte >> 4]);
        out[n++] = static_cast<unsigned char>(kDigits[byte & 0x0F]);
    };
    for (std::size_t i = 0; i < body; ++i) put(frame[i]);
    put(Lrc(frame, body));
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

Collector::Step Collector::Feed(unsigned char c) {
    if (c == ':') {
        const bool cut = m_InFrame;
        Reset();
        m_InFrame = true;
        return cut ? Step::garbage : Step::more;
    }
    if (!m_InFrame) return c == '\r' || c == '\n' ? Step::more : Step::garbage;
    if (m_SawCr) {
        if (c == '\n') return Close();
        Reset();
        return Step::garbage;
    }
    if (c == '\r') {
        if (m_Digits != 0) {
            Reset();
            return Step::garbage;
        }
        m_SawCr = true;
        return Step::more;
    }
    const int value = HexValue(c);
    // Unit, PDU and LRC fit in what an RTU frame holds less its CRC's
    // second byte, so that the frame with its CRC always fits.
    if (value < 0 || (m_Digits == 0 && m_Length == rtu::kMaxFrame - 1)) {
        Reset();
        return Step::garbage;
    }
    if (m_Digits == 0) {
        m_High = static_cast<unsigned char>(value);
        m_Digits = 1;
        return Step::more;
    }
    m_Bytes[m_Length++] = static_cast<unsigned char>((m_High << 4) | value);
    m_Digits = 0;
    return Step::more;
}

// CR LF ends the frame: unit, function and LRC at least.
Collector::Step Collector::Close() {
    const std::size_t length = m_Length;
    m_InFrame = false;
    m_SawCr = false;
    m_Length = 0;
    if (length < 3) return Step::garbage;
    const std::size_t body = length - 1;
    if (Lrc(m_Bytes.data(), body) != m_Bytes[body]) return Step::badLrc;
    std::memcpy(m_Rtu.data(), m_Bytes.data(), body);
    const std::uint16_t crc = rtu::Crc16(m_Rtu.data(), body);
    m_Rtu[body] = static_cast<unsigned char>(crc & 0xFF);
    m_Rtu[body + 1] = static_cast<unsigned char>(crc >> 8);
    m_RtuLength = body + 2;
    return Step::frame;
}

}  // namespace ascii
