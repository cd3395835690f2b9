// The squatter is a fork of the test process, so it needs no binary of its
// own; between fork and _exit it makes only plain system calls, which is
// what a fork of a process that may have threads allows. Readiness comes
// through a pipe, and the squatter ends when the test closes the other pipe
// (or dies), so nothing waits on time.
#include "tests/support/guard_squatter.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace test {
namespace {

constexpr char kHolding = 'H';
constexpr char kCannotSwitch = 'U';
constexpr char kFailed = 'F';
// More callers than any queue the kernel keeps for a backlog of 0.
constexpr int kMaxFillers = 64;
constexpr int kReadyWaitMs = 10000;

[[noreturn]] void Squat(const sockaddr_un& address, socklen_t length, uid_t user, bool fillQueue,
                        int readyFd, int holdFd) {
    auto report = [&](char state) {
        (void)!write(readyFd, &state, 1);
        char byte;
        ssize_t n;
        do n = read(holdFd, &byte, 1);
        while (n > 0 || (n < 0 && errno == EINTR));
        _exit(0);
    };
    if (user != GuardSquatter::kSameUser &&
        (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
        report(kCannotSwitch);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A backlog of 0 holds one caller; the next connect finds the queue full.
    if (listener == -1 || bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener, fillQueue ? 0 : 4) != 0)
        report(kFailed);
    if (fillQueue) {
        bool full = false;
        for (int i = 0; i < kMaxFillers && !full; ++i) {
            int caller = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (caller == -1) report(kFailed);
            if (connect(caller, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
                if (errno != EAGAIN) report(kFailed);
                full = true;
            }
        }
        if (!full) report(kFailed);
    }
    report(kHolding);
    _exit(0);
}

}  // namespace

GuardSquatter::GuardSquatter(const std::string& name, uid_t user, bool fillQueue) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(hold[1]);
        Squat(address, length, user, fillQueue, ready[1], hold[0]);
    }
    close(ready[1]);
    close(hold[0]);
    holdFd_ = hold[1];
    if (pid_ < 0) {
        close(ready[0]);
        return;
    }
    pollfd readable{ready[0], POLLIN, 0};
    char state = kFailed;
    if (poll(&readable, 1, kReadyWaitMs) == 1 && read(ready[0], &state, 1) == 1) {
        if (state == kHolding) state_ = State::kHolding;
        if (state == kCannotSwitch) state_ = State::kCannotSwitch;
    }
    close(ready[0]);
}

GuardSquatter::~GuardSquatter() {
    if (holdFd_ != -1) close(holdFd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

}  // namespace test
