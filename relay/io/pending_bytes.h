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
//
// SendOrKeep and FlushWith are the one "send now, keep the rest" of the
// relay: a session's master side, the TCP device link and the serial link
// all send through them, each with its own send (which traces and closes
// its connection when it fails) and its own reaction to what they report.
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

    // What became of bytes handed to SendOrKeep.
    struct Outcome {
        enum Kind {
            sent,        // all taken at once
            partly,      // a send took `taken` of them; the rest waits
            behind,      // they wait behind bytes already waiting (no send)
            sendFailed,  // the send failed (traced and closed by it)
            noMemory,    // `unkept` bytes could be neither sent nor kept
        } kind;
        long taken = -1;          // what the send took; -1 when none was made
        std::size_t unkept = 0;   // for noMemory
        bool Ok() const { return kind == sent || kind == partly || kind == behind; }
    };
    // Bytes for the peer: behind what already waits, in order, or sent at
    // once by send(data, length) -> long (the count taken, 0 when the peer
    // takes nothing now, -1 after a failure), and what it does not take
    // waits here as one piece.
    template <typename Send>
    Outcome SendOrKeep(const unsigned char* bytes, std::size_t length, Send&& send) {
        if (!Empty())
            return Append(bytes, length) ? Outcome{Outcome::behind}
                                         : Outcome{Outcome::noMemory, -1, length};
        const long taken = send(bytes, length);
        if (taken < 0) return {Outcome::sendFailed};
        const std::size_t n = static_cast<std::size_t>(taken);
        if (n >= length) return {Outcome::sent, taken};
        if (!Append(bytes + n, length - n)) return {Outcome::noMemory, taken, length - n};
        return {Outcome::partly, taken};
    }
    // What waits, as much as send takes now: everything in one send, or
    // (byPiece) one piece per send while each is taken whole. taken(n) is
    // told of every send that took n > 0 bytes. False after a failed send.
    template <typename Send, typename Taken>
    bool FlushWith(bool byPiece, Send&& send, Taken&& taken) {
        while (!Empty()) {
            const std::size_t length = byPiece ? FirstPiece() : Size();
            const long sent = send(Data(), length);
            if (sent < 0) return false;
            if (sent == 0) break;
            taken(sent);
            Consume(static_cast<std::size_t>(sent));
            if (!byPiece || static_cast<std::size_t>(sent) < length) break;
        }
        return true;
    }

  private:
    std::vector<unsigned char> data_;
    std::size_t begin_ = 0;
    // Where each piece ends in data_, and the first that has not been
    // consumed whole.
    std::vector<std::size_t> ends_;
    std::size_t firstEnd_ = 0;
};
