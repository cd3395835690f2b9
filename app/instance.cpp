// The single-instance guard on an abstract AF_UNIX stream socket.
//
// The running instance listens on the name and serves callers on a small
// thread of its own: each caller sends the 4-byte marker; on the right marker
// from a process of the same user the guard asks the window to show itself,
// then answers with the marker and closes. A second start connects, sends the
// marker, waits a bounded time for that answer (or the close) and ends.
//
// Abstract names have no file permissions: any local user can connect to
// them or take one first. Both sides therefore check the peer's user id, so
// another user can neither raise our window nor make our start end quietly.
// Every wait here has the guard's stop event at index 0 and a time limit where
// a peer could stall us, so a silent caller never keeps the guard or a second
// start from finishing. These are the only raw socket calls of the program
// outside the platform layer, whose sockets are IPv4 TCP only.
#include "app/instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/event.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace {

constexpr char kNamePrefix[] = "qorvex-";
constexpr char kNoDisplay[] = "none";
// Room in sun_path after the leading NUL that makes a name abstract.
constexpr std::size_t kMaxNameLength = sizeof(sockaddr_un::sun_path) - 1;
constexpr int kListenBacklog = 8;
// How long a second start waits for the running instance's answer, and how
// long the guard waits for a caller's marker. Both only bound a stalled peer.
constexpr int kAnswerWaitMs = 2000;
constexpr int kRequestWaitMs = 1000;
// Pause after a failed accept that poll would report again at once (out of
// descriptors), so the guard does not spin.
constexpr int kAcceptRetryMs = 100;

// One descriptor in a wait set, for the local sockets that the platform's
// IPv4 selection does not cover.
class FdReadable final : public platform::Waitable {
public:
    explicit FdReadable(int fd) : fd_(fd) {}
    int PollFd() const override { return fd_; }
    short PollEvents() const override { return POLLIN; }
    bool Signalled(short revents) override { return revents != 0; }

private:
    int fd_;
};

// Closes a descriptor once, when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ != -1) close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool PeerIsSameUser(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

int NewLocalSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// The mark: the listening socket, the thread that serves it and its stop
// event. Destroying it stops and joins the thread before the socket closes.
class Guard {
public:
    Guard(int listenFd, std::function<void()> showWindow, std::uint32_t marker)
        : listenFd_(listenFd), showWindow_(std::move(showWindow)), marker_(marker) {}
    ~Guard() {
        stop_.Set();
        thread_.Join();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool Start() {
        if (!stop_.IsValid() || !thread_.Create([this] { Serve(); }, platform::ThreadPriority::kNormal))
            return false;
        thread_.Resume();
        return true;
    }

private:
    void Serve() {
        FdReadable listening(listenFd_.get());
        platform::Waitable* set[] = {&stop_, &listening};
        while (true) {
            int ready = platform::WaitAny(set, platform::kNoTimeLimit);
            if (ready != 1) return;
            UniqueFd caller(accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (caller.get() == -1) {
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED &&
                    stop_.Wait(kAcceptRetryMs))
                    return;
                continue;
            }
            if (!ServeCaller(caller.get())) return;
        }
    }

    // False when the stop event came while the caller was being served.
    bool ServeCaller(int fd) {
        if (!PeerIsSameUser(fd)) return true;
        std::uint32_t request = 0;
        std::size_t received = 0;
        FdReadable readable(fd);
        platform::Waitable* set[] = {&stop_, &readable};
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
        while (received < sizeof request) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            int ready = platform::WaitAny(set, static_cast<int>(left.count()));
            if (ready == 0) return false;
            if (ready != 1) return true;
            ssize_t n = recv(fd, reinterpret_cast<char*>(&request) + received,
                             sizeof request - received, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
            if (n > 0) received += static_cast<std::size_t>(n);
        }
        if (request != marker_) return true;
        if (showWindow_) showWindow_();
        send(fd, &marker_, sizeof marker_, MSG_NOSIGNAL);
        return true;
    }

    UniqueFd listenFd_;
    std::function<void()> showWindow_;
    std::uint32_t marker_;
    platform::Event stop_;
    platform::Thread thread_;
};

std::mutex g_guardLock;
std::unique_ptr<Guard> g_guard;

}  // namespace

std::string InstanceSocketName() {
    const char* display = std::getenv("DISPLAY");
    std::string name = std::string(kNamePrefix) + std::to_string(getuid()) + "-" +
                       (display != nullptr && display[0] != '\0' ? display : kNoDisplay);
    if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
    return name;
}

bool FindRunningInstance(std::uint32_t marker) {
    UniqueFd fd(NewLocalSocket());
    if (fd.get() == -1) return true;
    sockaddr_un address;
    socklen_t length = AbstractAddress(InstanceSocketName(), address);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A full backlog means a running instance that is busy; no listener
        // at all (refused) means none.
        return errno != EAGAIN;
    }
    // A name taken by another user is not our instance; our own mark will
    // then fail and this run goes on unmarked.
    if (!PeerIsSameUser(fd.get())) return true;
    if (send(fd.get(), &marker, sizeof marker, MSG_NOSIGNAL) == sizeof marker) {
        FdReadable answer(fd.get());
        platform::Waitable* set[] = {&answer};
        platform::WaitAny(set, kAnswerWaitMs);
    }
    return false;
}

bool MarkInstanceWindow(std::function<void()> showWindow, std::uint32_t marker) {
    std::lock_guard<std::mutex> lock(g_guardLock);
    g_guard.reset();
    UniqueFd fd(NewLocalSocket());
    if (fd.get() == -1) return false;
    sockaddr_un address;
    socklen_t length = AbstractAddress(InstanceSocketName(), address);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd.get(), kListenBacklog) != 0)
        return false;
    auto guard = std::make_unique<Guard>(fd.release(), std::move(showWindow), marker);
    if (!guard->Start()) return false;
    g_guard = std::move(guard);
    return true;
}

void UnmarkInstanceWindow() {
    std::unique_ptr<Guard> guard;
    {
        std::lock_guard<std::mutex> lock(g_guardLock);
        guard = std::move(g_guard);
    }
}
