// An auto-reset event that can be waited on together with sockets.
//
// It stands in for the Windows event objects of the relay: Set() makes it
// signalled, Reset() clears it, and a successful wait on it (WaitAny in
// wait.h, or TryConsume) clears it again, so one Set wakes exactly one wait.
// It is an eventfd in non-semaphore mode: a read takes the whole counter to
// zero, which is what "auto-reset" needs. Never named, never shared between
// processes.
#pragma once

#include "platform/wait.h"

namespace platform {

class Event final : public Waitable {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool IsValid() const { return fd_ != -1; }
    void Set();
    void Reset();
    // Clears the event if it was set; true when it was. Never blocks.
    bool TryConsume();
    // Waits for the event up to timeoutMs (negative: no limit); true when it
    // was set (and is now clear), false on time-out.
    bool Wait(int timeoutMs);
    int fd() const { return fd_; }

    int PollFd() const override { return fd_; }
    short PollEvents() const override { return POLLIN; }
    bool Signalled(short revents) override;

private:
    int fd_ = -1;
};

}  // namespace platform
