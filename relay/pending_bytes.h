// Bytes that a peer has not taken yet, in order.
//
// A non-blocking send may take only part of what it is given; the rest
// waits here, behind nothing, until the peer's socket is writable again.
// The storage exists only while bytes wait, so thousands of idle sessions
// hold none. Append fails only when memory runs out: the caller must then
// end its connection, since the bytes can be neither kept nor dropped
// without cutting a frame.
//
// Each Append is remembered as one piece: a device is sent one request per
// send, also when requests had to wait, so its link sends FirstPiece() at a
// time; a master's side sends everything that waits at once.
#pragma once

#include <cstddef>
#include <vector>

class PendingBytes {
  public:
    bool Empty() const { return begin_ == data_.size(); }
    std::size_t Size() const { return data_.size() - begin_; }
    const unsigned char* Data() const { return data_.data() + begin_; }
    // What is left of the oldest piece (0 when nothing waits).
    std::size_t FirstPiece() const { return Empty() ? 0 : ends_[firstEnd_] - begin_; }
    [[nodiscard]] bool Append(const unsigned char* bytes, std::size_t length);
    void Consume(std::size_t length);
    void Release();

  private:
    std::vector<unsigned char> data_;
    std::size_t begin_ = 0;
    // Where each piece ends in data_, and the first that has not been
    // consumed whole.
    std::vector<std::size_t> ends_;
    std::size_t firstEnd_ = 0;
};
