// WaitAny: one poll() over the set, then the lowest index whose entry counts
// as set wins. An event is consumed only when it is the winner's turn to be
// tested, so an event at a higher index stays set for the next wait. EINTR
// and a lost race for an event (another waiter consumed it first) wait again
// with the time that remains.
#include "platform/wait.h"

#include <cerrno>
#include <chrono>

#include "platform/invalid_parameter.h"

namespace platform {

namespace {
constexpr std::size_t kMaxWaitables = 8;
}

int WaitAny(std::span<Waitable* const> set, int timeoutMs) {
    if (set.empty() || set.size() > kMaxWaitables) {
        ReportInvalidParameter(L"set.size() <= 8", L"WaitAny", nullptr, 0);
        errno = EINVAL;
        return kWaitFailed;
    }
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);

    pollfd fds[kMaxWaitables];
    while (true) {
        for (std::size_t i = 0; i < set.size(); ++i) {
            fds[i].fd = set[i]->PollFd();
            fds[i].events = set[i]->PollEvents();
            fds[i].revents = 0;
        }
        int remaining = -1;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            remaining = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int n = poll(fds, set.size(), remaining);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n > 0) {
            for (std::size_t i = 0; i < set.size(); ++i) {
                if (fds[i].fd >= 0 && fds[i].revents != 0 && set[i]->Signalled(fds[i].revents))
                    return static_cast<int>(i);
            }
        }
        if (limited && Clock::now() >= deadline) return kWaitTimeout;
        if (n == 0 && limited) return kWaitTimeout;
    }
}

}  // namespace platform
