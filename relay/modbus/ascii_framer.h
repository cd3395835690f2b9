// Modbus ASCII framing: a frame is ':' then the unit and the PDU as pairs of
// upper-case hex digits, then the LRC of those bytes (the two's complement
// of their sum, as two more hex digits), then CR LF. It carries the same
// bytes an RTU frame does, so a bus in ASCII is framed here and everything
// after the framing (the check that a reply fits its request, the form a
// master sees) is RTU's: a decoded frame is handed on with a CRC-16 of its
// own, as if it had come in RTU.
//
// A frame may be cut by a pause (ASCII allows pauses of up to a second
// between characters); the owner keeps the time of the last character and
// restarts the frame when the gap passes its limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "relay/modbus/rtu_framer.h"

namespace ascii {

// ':' + 2 hex digits for each of at most 253 + 1 bytes and the LRC, CR LF.
inline constexpr std::size_t kMaxFrame = 1 + 2 * (rtu::kMaxFrame - 2 + 1) + 2;

unsigned char Lrc(const unsigned char* data, std::size_t length);

// The ASCII frame of an RTU frame (unit, PDU, CRC; the CRC is not sent).
// Returns its length, 0 when it does not fit.
std::size_t FromRtu(const unsigned char* frame, std::size_t length, unsigned char* out,
                    std::size_t size);

// Collects one frame from a serial line's characters.
class Collector {
  public:
    enum class Step {
        more,      // nothing whole yet
        frame,     // a whole frame with a good LRC: Rtu() holds it
        badLrc,    // a whole frame whose LRC does not match
        garbage,   // a character that has no place in a frame (a frame cut off)
    };
    // Takes one character. A ':' always starts a new frame; characters
    // before the first ':' are garbage only when they are not blank.
    Step Feed(unsigned char c);
    void Reset() {
        m_InFrame = false;
        m_Digits = 0;
        m_Length = 0;
        m_RtuLength = 0;
        m_SawCr = false;
    }
    bool InFrame() const { return m_InFrame; }
    // The frame as RTU (unit, PDU, CRC-16) after Step::frame.
    const unsigned char* Rtu() const { return m_Rtu.data(); }
    std::size_t RtuLength() const { return m_RtuLength; }

  private:
    Step Close();

    bool m_InFrame = false;
    bool m_SawCr = false;
    int m_Digits = 0;  // hex digits of the byte being read
    unsigned char m_High = 0;
    std::array<unsigned char, rtu::kMaxFrame> m_Bytes{};  // unit, PDU, LRC
    std::size_t m_Length = 0;
    std::array<unsigned char, rtu::kMaxFrame> m_Rtu{};
    std::size_t m_RtuLength = 0;
};

}  // namespace ascii
