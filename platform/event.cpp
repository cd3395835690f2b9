// The auto-reset event on an eventfd. The counter is read whole (not in
// semaphore mode), so any number of Set calls before a wait wake one wait.
#include "platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/invalid_parameter.h"

namespace platform {

Event::Event() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Event::~Event() {
    if (fd_ != -1) close(fd_);
}

void Event::Set() {
    if (fd_ == -1) {
        ReportInvalidParameter(L"fd != -1", L"Event::Set", nullptr, 0);
        return;
    }
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is about to overflow, which leaves it set.
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset() { TryConsume(); }

bool Event::TryConsume() {
    if (fd_ == -1) return false;
    std::uint64_t value = 0;
    ssize_t n;
    do {
        n = read(fd_, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == sizeof value;
}

bool Event::Signalled(short revents) { return (revents & POLLIN) != 0 && TryConsume(); }

bool Event::Wait(int timeoutMs) {
    Waitable* set[] = {this};
    return WaitAny(set, timeoutMs) == 0;
}

}  // namespace platform
