// Framing a Modbus/TCP byte stream by its MBAP header.
//
// TCP delivers bytes, not requests: a master may send two requests in one
// segment, a header in one segment and its PDU in the next, or one byte at a
// time. The framer cuts the stream at the boundaries that the MBAP length
// field (bytes 4-5, counting the bytes after it) gives, so every complete ADU
// is handed on whole, in order, exactly once. Only the bytes of an unfinished
// ADU are kept between receives, in a buffer that exists only while they do.
//
// A header whose length field cannot frame an ADU (0 or 1, or more than 254,
// which makes the ADU longer than the 260 bytes Modbus allows; any field
// with its high byte set is among them) leaves no way to find the next
// boundary. The framer then hands the kept bytes and the rest of that
// receive to the caller as unframeable and starts again with the next
// receive: the master side discards them, the device side passes them on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

class MbapFramer {
public:
    static constexpr std::size_t kHeaderLength = 7;  // up to and including the unit id
    static constexpr std::size_t kMaxAdu = 260;

    // The ADU length that a header's first six bytes announce, or 0 when the
    // length field cannot frame one.
    static std::size_t AduLength(const unsigned char* header) {
        const std::size_t field = header[4] * 256u + header[5];
        if (field < 2 || field > kMaxAdu - 6) return 0;
        return field + 6;
    }

    // Whether a datagram is exactly one ADU: Modbus/UDP has no stream to
    // frame, so a datagram whose length field disagrees with its size (or
    // that is too short to name a function) is not a request or reply.
    static bool WholeAdu(const unsigned char* data, std::size_t length) {
        return length > kHeaderLength && AduLength(data) == length;
    }

    bool Empty() const { return have_ == 0; }
    std::size_t Kept() const { return have_; }

    // Feeds one receive. onFrame(unsigned char* adu, std::size_t length) is
    // called for every complete ADU, in order; the ADU may be rewritten in
    // place. onBad(const unsigned char* kept, std::size_t keptLength,
    // const unsigned char* rest, std::size_t restLength) is called at most
    // once, for a header that cannot frame, and ends the receive.
    template <class OnFrame, class OnBad>
    void Feed(unsigned char* data, std::size_t length, OnFrame&& onFrame, OnBad&& onBad) {
        if (have_ > 0) {
            // Finish the kept ADU first, from the front of this receive.
            std::size_t used = Fill(data, length);
            data += used;
            length -= used;
            if (have_ < 6) return;
            std::size_t need = AduLength(partial_.get());
            if (need == 0) {
                onBad(partial_.get(), have_, data, length);
                Drop();
                return;
            }
            if (have_ < need) return;
            onFrame(partial_.get(), need);
            Drop();
        }
        while (length > 0) {
            if (length < 6) {
                Keep(data, length);
                return;
            }
            std::size_t need = AduLength(data);
            if (need == 0) {
                onBad(nullptr, 0, data, length);
                return;
            }
            if (length < need) {
                Keep(data, length);
                return;
            }
            onFrame(data, need);
            data += need;
            length -= need;
        }
    }

    void Drop() {
        partial_.reset();
        have_ = 0;
    }

private:
    // Copies into the kept ADU what it still lacks: up to its header's six
    // bytes first, then up to its announced length.
    std::size_t Fill(const unsigned char* data, std::size_t length) {
        std::size_t used = 0;
        if (have_ < 6) {
            used = std::min(length, 6 - have_);
            std::memcpy(partial_.get() + have_, data, used);
            have_ += used;
            if (have_ < 6) return used;
        }
        std::size_t need = AduLength(partial_.get());
        if (need == 0 || have_ >= need) return used;
        std::size_t more = std::min(length - used, need - have_);
        std::memcpy(partial_.get() + have_, data + used, more);
        have_ += more;
        return used + more;
    }

    void Keep(const unsigned char* data, std::size_t length) {
        partial_.reset(new unsigned char[kMaxAdu]);
        std::memcpy(partial_.get(), data, length);
        have_ = length;
    }

    std::unique_ptr<unsigned char[]> partial_;
    std::size_t have_ = 0;
};
