// Waiting on a set of waitables: events and listening sockets.
//
// The stand-in for WSAWaitForMultipleEvents / WaitForMultipleObjects: the
// result is the lowest index that is ready, a time-out or a failure. Order
// matters to every caller: each puts its stop event at index 0 so that a stop
// request wins over pending network events. Built on poll(); EINTR is retried
// with the time that remains.
#pragma once

#include <poll.h>

#include <span>

namespace platform {

// Something WaitAny can watch. PollFd() returns -1 when there is nothing to
// watch (a selection without a socket, say); such an entry is never ready.
class Waitable {
public:
    virtual int PollFd() const = 0;
    virtual short PollEvents() const = 0;
    // Tells whether poll's revents for PollFd() make this entry count as
    // set. WaitAny asks the entries in index order and stops at the first
    // that says yes, so only the winner is asked; an event consumes its
    // signal here (auto-reset), which is why a set event at a higher index
    // stays set for the next wait.
    virtual bool Signalled(short revents) = 0;

protected:
    ~Waitable() = default;
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;
inline constexpr int kNoTimeLimit = -1;

// Returns the lowest ready index, kWaitTimeout or kWaitFailed (errno set).
// At most 8 entries.
int WaitAny(std::span<Waitable* const> set, int timeoutMs);

}  // namespace platform
