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
// A second start ends only when the holder of the name is proven to be this
// user's (its user id read from the connected socket); a name held by
// another user, or by a listener whose queue of callers stays full so that
// nobody can be asked, proves nothing, and the start goes on. Its own mark
// then fails, and says so in the main log, so that a run without the guard
// is never silent.
// Every wait here has the guard's stop event at index 0 and a time limit where
// a peer could stall us, so a silent caller never keeps the guard or a second
// start from finishing. These are the only raw socket calls of the program
// outside the platform layer, whose sockets are IPv4 TCP only.
#include "app/instance.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "log/event_log.h"
#include "platform/descriptor.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace {

constexpr char kNamePrefix[] = "qorvex-";
constexpr char kNoDisplay[] = "none";
// Between the user id and a configuration file's path in the name of a run
// without a window; the second when the path is represented by its hash.
constexpr char kFileNameMark[] = "-ini:";
constexpr char kHashedFileNameMark[] = "-ini#";
// 64-bit FNV-1a.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
// Room in sun_path after the leading NUL that makes a name abstract.
constexpr std::size_t kMaxNameLength = sizeof(sockaddr_un::sun_path) - 1;
// Callers that may wait to be served; unrelated to the lines' TCP backlog.
constexpr int kGuardBacklog = 8;
// How long a second start waits for the running instance's answer, and how
// long the guard waits for a caller's marker. Both only bound a stalled peer.
constexpr int kAnswerWaitMs = 2000;
constexpr int kRequestWaitMs = 1000;
// How long a second start waits for room in the running instance's queue of
// callers. A busy instance of ours empties it well within this time; a queue
// that stays full is held by someone who does not serve it.
constexpr int kConnectWaitMs = 2000;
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


socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The peer's credentials; on a connected socket, those of the process that
// listens on the name.
bool PeerCredentials(int fd, ucred& peer) {
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
}

bool PeerIsSameUser(int fd) {
    ucred peer{};
    return PeerCredentials(fd, peer) && peer.uid == getuid();
}

int NewLocalSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Who holds the guard's name, as far as a connect can tell.
enum class NameHolder {
    kNobody,     // no listener: the name is free
    kSameUser,   // a listener of this user, proven by its user id
    kOtherUser,  // a listener of another user
    kUnknown,    // could not be asked: its queue stayed full, or the
                 // connect or the user id query failed otherwise
};

// Connects fd to the guard's name and tells who listens there; holder is the
// listener's credentials when they could be read. A blocking fd waits for
// room in the listener's queue up to its send time limit, a non-blocking one
// not at all. The decision comes only after the user id has been read,
// whatever the connect said.
NameHolder ConnectToName(int fd, const std::string& name, ucred& holder) {
    sockaddr_un address;
    socklen_t length = AbstractAddress(name, address);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return errno == ECONNREFUSED ? NameHolder::kNobody : NameHolder::kUnknown;
    if (!PeerCredentials(fd, holder)) return NameHolder::kUnknown;
    return holder.uid == getuid() ? NameHolder::kSameUser : NameHolder::kOtherUser;
}

// The one main-log record of a start that goes on without the guard.
void LogMarkFailed(const std::string& name, int bindError) {
    if (bindError == EADDRINUSE) {
        platform::Descriptor probe(NewLocalSocket());
        ucred peer{};
        const NameHolder holder =
            probe.Get() == -1 ? NameHolder::kUnknown : ConnectToName(probe.Get(), name, peer);
        if (holder == NameHolder::kSameUser || holder == NameHolder::kOtherUser) {
            LogEvento(g_EventosFile, kMainLogIndex,
                      "GUARDA DE INSTANCIA <@%s> OCUPADA POR EL USUARIO %u: SE ARRANCA SIN ELLA",
                      name.c_str(), static_cast<unsigned>(peer.uid));
            return;
        }
        if (holder == NameHolder::kUnknown) {
            LogEvento(g_EventosFile, kMainLogIndex,
                      "GUARDA DE INSTANCIA <@%s> OCUPADA Y SIN RESPUESTA: SE ARRANCA SIN ELLA",
                      name.c_str());
            return;
        }
    }
    LogEvento(g_EventosFile, kMainLogIndex,
              "GUARDA DE INSTANCIA <@%s> NO DISPONIBLE (ERROR %d): SE ARRANCA SIN ELLA", name.c_str(),
              bindError);
}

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
        FdReadable listening(listenFd_.Get());
        platform::Waitable* set[] = {&stop_, &listening};
        while (true) {
            int ready = platform::WaitAny(set, platform::kNoTimeLimit);
            if (ready != 1) return;
            platform::Descriptor caller(accept4(listenFd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (caller.Get() == -1) {
                if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED &&
                    stop_.Wait(kAcceptRetryMs))
                    return;
                continue;
            }
            if (!ServeCaller(caller.Get())) return;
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

    platform::Descriptor listenFd_;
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

std::string InstanceSocketNameForFile(const std::string& canonicalPath) {
    const std::string prefix = std::string(kNamePrefix) + std::to_string(getuid());
    std::string name = prefix + kFileNameMark + canonicalPath;
    if (name.size() <= kMaxNameLength) return name;
    // Cutting the path alone could make two long paths one name: the hash
    // keeps them apart, the tail still tells an operator which file it is.
    std::uint64_t hash = kFnvOffset;
    for (const unsigned char c : canonicalPath) hash = (hash ^ c) * kFnvPrime;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    name = prefix + kHashedFileNameMark + hex + ":";
    return name + canonicalPath.substr(canonicalPath.size() - (kMaxNameLength - name.size()));
}

bool FindRunningInstance(std::uint32_t marker, const std::string& name, pid_t* holder) {
    // Blocking, with a time limit, so that the connect waits for room in the
    // queue of a running instance that is busy, and no longer.
    platform::Descriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() == -1) return true;
    const timeval limit{kConnectWaitMs / 1000, (kConnectWaitMs % 1000) * 1000};
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return true;
    ucred peer{};
    // Only our own instance may end this start; anyone else on the name is
    // passed over, and the mark that then fails writes the record.
    if (ConnectToName(fd.Get(), name, peer) != NameHolder::kSameUser) return true;
    if (holder != nullptr) *holder = peer.pid;
    if (send(fd.Get(), &marker, sizeof marker, MSG_NOSIGNAL) == sizeof marker) {
        FdReadable answer(fd.Get());
        platform::Waitable* set[] = {&answer};
        platform::WaitAny(set, kAnswerWaitMs);
    }
    return false;
}

bool MarkInstanceWindow(std::function<void()> showWindow, std::uint32_t marker,
                        const std::string& name) {
    std::lock_guard<std::mutex> lock(g_guardLock);
    g_guard.reset();
    platform::Descriptor fd(NewLocalSocket());
    if (fd.Get() == -1) {
        LogMarkFailed(name, errno);
        return false;
    }
    sockaddr_un address;
    socklen_t length = AbstractAddress(name, address);
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd.Get(), kGuardBacklog) != 0) {
        LogMarkFailed(name, errno);
        return false;
    }
    auto guard = std::make_unique<Guard>(fd.Take(), std::move(showWindow), marker);
    if (!guard->Start()) {
        LogMarkFailed(name, errno);
        return false;
    }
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
