// Accepting connections through an io_uring of the listener's own.
//
// A listener whose sessions run on io_uring loops accepts through this ring
// rather than a poll and a batch of accept4 calls: one multishot accept on
// the listening socket, which stays armed and gives one completion per
// connection, and a poll on the stop event's descriptor, so that one
// io_uring_enter per wait both waits and accepts. Accepted sockets are
// non-blocking and close-on-exec, as AcceptSocket's are (socket.h).
//
// A multishot accept cannot give each completion an address of its own, so
// the peer's address is read with getpeername; a connection that is gone by
// then is closed and not reported.
//
// Stop wins: a wait that sees the stop descriptor readable reports the stop
// alone and closes whatever the same wait accepted (the peers see their
// connection closed, as those still pending do when the listener closes).
// The stop descriptor is watched and never read, so an Event (event.h)
// stays set for its owner.
//
// A multishot accept that ends (an error, a full completion queue) is armed
// again by the next wait; the error, if any, is reported, so that its caller
// can pause on EMFILE and the like before waiting again.
//
// The kernel takes the descriptor limit (RLIMIT_NOFILE) when the accept is
// armed, so an armed accept would go on taking sockets past a limit lowered
// since. A socket whose number lies beyond the limit of the moment is
// therefore held, not reported: the wait says EMFILE, as accept4 would have,
// and the accept is ended so that it is armed again under the new limit.
// Held sockets are given out by the first wait that finds room for one more
// descriptor; until then each wait says EMFILE at once, without blocking. The completion
// queue holds a batch (rounded up to a power of two): when it is full the
// kernel ends the multishot accept, which bounds the sockets taken ahead of
// their caller's judgement and the sockets one wait reports.
//
// A caller whose room for new connections is less than a batch asks for
// single accepts (OneAtATime): each wait then arms a one-shot accept and
// takes at most one connection, as accept4 would, so that the sockets taken
// ahead of the caller's judgement never outrun its room; an armed multishot
// accept is cancelled for it. Asked back to batches, the next wait arms the
// multishot accept again once the single one has come back.
//
// Open probes the kernel (the ring, the opcodes, and a multishot accept on
// a socket of its own); a refusal leaves nothing open, and Refusal says why.
// Close cancels the accept and takes its last completions, closing any
// socket they carry, before the ring goes: it comes before the listening
// socket's close. One thread uses a ring.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct AcceptedSocket {
    int fd;
    std::uint32_t peerNetOrder;  // the peer's IPv4 address
    std::uint16_t peerPort = 0;
};

class AcceptRing {
  public:
    enum class WaitResult {
        accepted,  // the sockets in the vector (maybe none), and an error that ended the accept
        stop,      // the stop descriptor is readable; nothing was accepted
        failed,    // the wait itself failed (errno in error)
    };

    AcceptRing();
    ~AcceptRing();
    AcceptRing(const AcceptRing&) = delete;
    AcceptRing& operator=(const AcceptRing&) = delete;

    // Makes the ring for listenFd (a listening socket) and stopFd (readable
    // when the caller must stop), with a completion queue of `batch`.
    // False when the kernel refuses: Refusal, RefusalError.
    bool Open(int listenFd, int stopFd, unsigned batch);
    bool IsOpen() const { return ring_ != nullptr; }
    // Waits up to timeoutMs (negative: no limit). accepted is cleared, then
    // filled with the sockets taken, which the caller owns; error is the
    // errno that ended the multishot accept in this wait (0 when it goes on;
    // EMFILE while sockets are held), or that of the failed wait.
    WaitResult Wait(int timeoutMs, std::vector<AcceptedSocket>& accepted, int& error);
    // Single accepts (true) or a multishot accept (false, the default) from
    // the next wait on.
    void OneAtATime(bool one);
    void Close();

    const std::string& Refusal() const { return refusal_; }
    int RefusalError() const { return refusalError_; }

  private:
    struct Ring;
    std::unique_ptr<Ring> ring_;
    std::string refusal_;
    int refusalError_ = 0;
};

}  // namespace platform
