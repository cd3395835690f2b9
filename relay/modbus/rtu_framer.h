// Modbus RTU framing: the CRC, a request's RTU frame from its Modbus/TCP
// form, and the cutting of a device's reply out of the bytes of a serial
// line (or of a TCP connection to a converter in transparent mode).
//
// An RTU frame is the unit id, the PDU and a CRC-16 (polynomial 0xA001,
// low byte first); it has no header that gives its length. A reply's length
// follows from its function code: an exception is 5 bytes; a read of coils,
// inputs or registers (1 to 4) is 3 + its byte count + 2; the echo of a
// write (5, 6, 15, 16) is 8. Any other reply ends with the line's silence
// of 3.5 characters, which the owner times (NeedsSilence).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rtu {

inline constexpr std::size_t kMaxFrame = 256;  // unit, PDU of at most 253, CRC
inline constexpr std::size_t kMinFrame = 4;    // unit, function, CRC
inline constexpr std::size_t kMbapHeader = 7;  // tid, protocol, length, unit

std::uint16_t Crc16(const unsigned char* data, std::size_t length);
// Whether a whole frame ends in the CRC of what comes before it.
bool CrcMatches(const unsigned char* frame, std::size_t length);

// The RTU frame of one whole Modbus/TCP ADU (header checked by the caller):
// unit, PDU, CRC; a request for a slave, or the answer for a master on a
// bus. Returns its length, 0 when it does not fit.
std::size_t AduFrame(const unsigned char* adu, std::size_t length, unsigned char* out,
                     std::size_t size);
// The Modbus/TCP form of an RTU frame (CRC already checked), with tid: a
// slave's reply, or the request of a master on a bus. Returns its length, 0
// when it does not fit.
std::size_t FrameAdu(const unsigned char* frame, std::size_t length, std::uint16_t tid,
                     unsigned char* out, std::size_t size);

// The length of the reply whose first `have` bytes are given: 0 while it
// cannot be told yet, kBySilence when it ends with the line's silence.
inline constexpr std::size_t kBySilence = SIZE_MAX;
std::size_t ReplyLength(const unsigned char* data, std::size_t have);
// The same for a request as a slave on the bus receives it: fixed for the
// reads and single writes (8), the multiple writes by their byte count,
// the functions without data (7, 11, 12, 17) 4; any other by the silence.
std::size_t RequestLength(const unsigned char* data, std::size_t have);

// Whether a whole reply frame (CRC checked) answers the request frame sent:
// the same unit, the same function or its exception (5 bytes), and the size
// the request asks for: a read of coils or inputs ceil(quantity / 8) bytes,
// of registers (3, 4, 23) 2 x quantity; a single write echoes its address
// and value, a multiple one its address and quantity. A bus has no
// transaction id: a reply that answers some other request (a late one, a
// doubled one, the request's own echo) is told apart only by this.
bool ReplyFits(const unsigned char* request, std::size_t requestLength, const unsigned char* reply,
               std::size_t replyLength);

// Collects a reply's bytes. Feed takes what came; Complete says whether a
// whole frame is there, by its length or (after Silence) by the line's
// silence. Bytes beyond the frame are Extra: a device that sent more than
// one reply, or noise.
class ReplyFramer {
  public:
    void Reset() {
        m_Length = 0;
        m_Silent = false;
    }
    // False when the bytes overflow the longest frame (they are kept up to it).
    bool Feed(const unsigned char* data, std::size_t length);
    void Silence() { m_Silent = true; }
    bool NeedsSilence() const {
        return m_Length > 0 && ReplyLength(m_Data.data(), m_Length) == kBySilence;
    }
    bool Complete() const { return FrameLength() > 0; }
    // The frame's length once complete, else 0.
    std::size_t FrameLength() const;
    std::size_t Extra() const { return Complete() ? m_Length - FrameLength() : 0; }
    std::size_t Size() const { return m_Length; }
    const unsigned char* Data() const { return m_Data.data(); }

  private:
    std::array<unsigned char, kMaxFrame> m_Data{};
    std::size_t m_Length = 0;
    bool m_Silent = false;
};

}  // namespace rtu
