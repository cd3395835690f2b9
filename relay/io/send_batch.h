// The replies a pass's receives of the device produced for the master,
// gathered so that they leave in one send: a master gets whole replies,
// never a reply cut inside its header at the edge of a receive, and a burst
// of pipelined replies leaves in one segment. (Toward the device there is
// no batch: each request leaves in a send of its own.)
//
// The storage is its loop's (one side of one session is read at a time on
// a loop). The device is read again in the same pass only while the batch
// holds less than one receive, so a batch holds at most two receives and
// the unfinished reply kept from before: kSendBatchSize, which also bounds
// what waits for a master that does not read. A frame that would not fit
// first sends what is gathered.
#pragma once

#include <cstddef>
#include <cstring>

#include "relay/modbus/mbap_framer.h"
#include "relay/io/timings.h"

inline constexpr std::size_t kSendBatchSize = 2 * kDeviceBufferSize + MbapFramer::kMaxAdu;

class SendBatch {
  public:
    SendBatch(unsigned char* storage, std::size_t capacity) : data_(storage), capacity_(capacity) {}

    // send(const unsigned char* data, std::size_t length) -> bool sends
    // bytes at once; false (a failed send) is passed on.
    template <class Send>
    bool Add(const unsigned char* data, std::size_t length, Send&& send) {
        if (length == 0) return true;  // (data may be null then)
        if (size_ + length > capacity_) {
            if (size_ > 0 && !send(data_, size_)) return false;
            size_ = 0;
            if (length > capacity_) return send(data, length);
        }
        std::memcpy(data_ + size_, data, length);
        size_ += length;
        return true;
    }
    std::size_t Size() const { return size_; }
    // Sends what is gathered, if anything; false after a failed send.
    template <class Send>
    bool Flush(Send&& send) {
        if (size_ == 0) return true;
        const std::size_t size = size_;
        size_ = 0;
        return send(data_, size);
    }

  private:
    unsigned char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};
