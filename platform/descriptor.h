// The one owner of a file descriptor (a socket, a file, an epoll set): it
// closes the descriptor exactly once, and never one that is not its own.
//
// The value is held atomically, because some owners are fields that other
// threads read (a trace prefix, a purge test) or close. Take() moves the
// value out with an atomic exchange, so of two threads that race to close it
// exactly one closes it, and neither closes a number that has since been
// reused. -1 is the closed value.
#pragma once

#include <unistd.h>

#include <atomic>

namespace platform {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_.load(std::memory_order_acquire); }
    bool IsValid() const { return Get() != -1; }
    // Takes ownership of fd; a descriptor held before is closed.
    void Reset(int fd) { CloseOnce(fd_.exchange(fd, std::memory_order_acq_rel)); }
    // Gives the descriptor up without closing it.
    int Take() { return fd_.exchange(-1, std::memory_order_acq_rel); }
    void Close() { CloseOnce(Take()); }

private:
    static void CloseOnce(int fd) {
        if (fd != -1) ::close(fd);
    }
    std::atomic<int> fd_{-1};
};

}  // namespace platform
