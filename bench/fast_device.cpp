// The fast device: a Modbus/TCP device on loopback that answers function
// code 3 from a fixed register map (see frame.h) for any number of masters at
// once. One thread and one epoll set serve every connection, so the device
// costs little CPU beside the relay under test and its answers can be checked
// by the load generator value by value.
//
// Usage: bench_device [--address A] [--port P] [--single] [--reply-ms N]
// With --single it behaves like the many meters and converters that take
// one TCP connection only: while one connection is open, every further one
// is accepted and closed at once, before anything is read from it.
// With --reply-ms it is a slow device (a small PLC, a gateway to a 9,600
// baud bus): it answers one request at a time, each reply N ms after the
// one before it (or after the request, when it was idle), from a timerfd.
// It prints "PORT <n>" on standard output once it listens (port 0 picks a
// free one), serves until SIGINT or SIGTERM, then prints its counts on
// standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "frame.h"

namespace {

using namespace bench;

constexpr int kListenBacklog = SOMAXCONN;
constexpr int kMaxEvents = 256;
constexpr std::size_t kInputCapacity = 2 * kMaxAdu;
// A master that sends faster than it reads its replies is not served beyond
// this much queued output: reading from it pauses until the queue drains.
constexpr std::size_t kOutputHighWater = 64 * 1024;
// epoll data values below this are connections (their descriptors); the two
// special descriptors are told apart by value instead.
constexpr std::uint32_t kReadMask = EPOLLIN | EPOLLRDHUP;
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
constexpr std::uint64_t kSignalTag = kListenTag - 1;
constexpr std::uint64_t kTimerTag = kListenTag - 2;

struct Connection {
    bool open = false;
    std::uint32_t mask = 0;  // the events the epoll set holds for it
    std::size_t inSize = 0;
    std::uint8_t in[kInputCapacity];
    std::string out;
};

struct Counters {
    unsigned long long accepted = 0;
    unsigned long long refused = 0;  // closed at once: one connection was open already (--single)
    unsigned long long requests = 0;
    unsigned long long exceptions = 0;
    unsigned long long malformed = 0;
};

void RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void AppendException(std::string& out, const std::uint8_t* req, std::uint8_t code) {
    std::uint8_t reply[9];
    std::memcpy(reply, req, 4);
    WriteBE(reply + 4, 3);
    reply[6] = req[6];
    reply[7] = static_cast<std::uint8_t>(req[7] | kExceptionBit);
    reply[8] = code;
    out.append(reinterpret_cast<const char*>(reply), sizeof reply);
}

// Answers one complete request frame of `size` bytes.
void Answer(std::string& out, const std::uint8_t* req, std::size_t size, Counters& counters) {
    ++counters.requests;
    if (req[7] != kReadHoldingRegisters) {
        ++counters.exceptions;
        AppendException(out, req, kIllegalFunction);
        return;
    }
    const std::uint16_t start = ReadBE(req + 8);
    const std::uint16_t count = ReadBE(req + 10);
    if (size != kRequestSize || count == 0 || count > kMaxReadCount) {
        ++counters.exceptions;
        AppendException(out, req, kIllegalDataValue);
        return;
    }
    if (std::uint32_t{start} + count > 0x10000) {
        ++counters.exceptions;
        AppendException(out, req, kIllegalDataAddress);
        return;
    }
    std::uint8_t reply[kMbapSize + 2 + 2 * kMaxReadCount];
    std::memcpy(reply, req, 4);
    WriteBE(reply + 4, static_cast<std::uint16_t>(3 + 2 * count));
    reply[6] = req[6];
    reply[7] = kReadHoldingRegisters;
    reply[8] = static_cast<std::uint8_t>(2 * count);
    for (std::uint16_t i = 0; i < count; ++i) WriteBE(reply + 9 + 2 * i, RegisterValue(start + i));
    out.append(reinterpret_cast<const char*>(reply), 9 + 2 * count);
}

class Device {
public:
    Device(int epfd, int listenFd, bool single, int replyMs, int timerFd)
        : epfd_(epfd), listenFd_(listenFd), single_(single), replyMs_(replyMs), timerFd_(timerFd) {}

    // A slow device's next reply is due.
    void OnTimer() {
        std::uint64_t expirations = 0;
        if (read(timerFd_, &expirations, sizeof expirations) < 0) return;
        timerArmed_ = false;
        if (pending_.empty()) return;
        const Pending next = std::move(pending_.front());
        pending_.pop_front();
        Connection& c = connections_[next.fd];
        if (c.open) {
            Answer(c.out, reinterpret_cast<const std::uint8_t*>(next.request.data()),
                   next.request.size(), counters_);
            Flush(next.fd, c);
        }
        if (!pending_.empty()) ArmTimer();
    }

    void OnAccept() {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) std::perror("accept4");
                return;
            }
            if (single_ && open_ > 0 && !PeerGone(lastFd_)) {
                ++counters_.refused;
                close(fd);
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(fd + 1);
            Connection& c = connections_[fd];
            c.open = true;
            c.mask = kReadMask;
            c.inSize = 0;
            c.out.clear();
            ++open_;
            lastFd_ = fd;
            epoll_event ev{};
            ev.events = c.mask;
            ev.data.u64 = static_cast<std::uint64_t>(fd);
            if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                Close(fd);
                continue;
            }
            ++counters_.accepted;
        }
    }

    void OnConnection(int fd, std::uint32_t events) {
        Connection& c = connections_[fd];
        if (!c.open) return;
        // Both directions are gone: no reply could be delivered any more.
        if (events & (EPOLLERR | EPOLLHUP)) {
            Close(fd);
            return;
        }
        if (events & EPOLLOUT) {
            if (!Flush(fd, c)) return;
        }
        if ((events & (EPOLLIN | EPOLLRDHUP)) && (c.mask & EPOLLIN)) Read(fd, c);
    }

    const Counters& counters() const { return counters_; }

private:
    void Read(int fd, Connection& c) {
        const ssize_t n = recv(fd, c.in + c.inSize, kInputCapacity - c.inSize, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            Close(fd);
            return;
        }
        if (n < 0) return;
        c.inSize += static_cast<std::size_t>(n);
        std::size_t used = 0;
        while (c.inSize - used >= kMbapSize) {
            const std::uint8_t* frame = c.in + used;
            const std::uint16_t length = ReadBE(frame + 4);
            // A length that cannot hold a unit id and a function code, or
            // more than the largest PDU, means the stream has lost its
            // framing; nothing after it can be trusted.
            if (length < 2 || 6u + length > kMaxAdu) {
                ++counters_.malformed;
                Close(fd);
                return;
            }
            const std::size_t size = 6u + length;
            if (c.inSize - used < size) break;
            if (replyMs_ > 0) {
                pending_.push_back({fd, std::string(reinterpret_cast<const char*>(frame), size)});
                if (!timerArmed_) ArmTimer();
            } else {
                Answer(c.out, frame, size, counters_);
            }
            used += size;
        }
        if (used > 0) {
            std::memmove(c.in, c.in + used, c.inSize - used);
            c.inSize -= used;
        }
        Flush(fd, c);
    }

    // Sends what is queued; false when the connection was closed.
    bool Flush(int fd, Connection& c) {
        while (!c.out.empty()) {
            const ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                Close(fd);
                return false;
            }
            c.out.erase(0, static_cast<std::size_t>(n));
        }
        const std::uint32_t mask = (c.out.size() < kOutputHighWater ? kReadMask : 0u) |
                                   (c.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
        if (mask != c.mask) {
            epoll_event ev{};
            ev.events = mask;
            ev.data.u64 = static_cast<std::uint64_t>(fd);
            epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
            c.mask = mask;
        }
        return true;
    }

    // The one open connection may have been closed by its peer already,
    // with its end not yet read: the close and the next connect can come
    // in the same wake-up. Such a connection no longer takes the slot.
    bool PeerGone(int fd) {
        char probe;
        const ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
        Close(fd);
        return true;
    }

    void ArmTimer() {
        itimerspec when{};
        when.it_value.tv_sec = replyMs_ / 1000;
        when.it_value.tv_nsec = static_cast<long>(replyMs_ % 1000) * 1000000L;
        timerfd_settime(timerFd_, 0, &when, nullptr);
        timerArmed_ = true;
    }

    void Close(int fd) {
        std::erase_if(pending_, [fd](const Pending& p) { return p.fd == fd; });
        Connection& c = connections_[fd];
        c.open = false;
        --open_;
        c.out.clear();
        c.out.shrink_to_fit();
        close(fd);  // also removes it from the epoll set
    }

    int epfd_;
    int listenFd_;
    bool single_;
    std::size_t open_ = 0;
    int lastFd_ = -1;  // the newest connection: with --single, the only one open
    // A slow device's requests not yet answered, in order of arrival.
    struct Pending {
        int fd;
        std::string request;
    };
    int replyMs_;
    int timerFd_;
    bool timerArmed_ = false;
    std::deque<Pending> pending_;
    std::vector<Connection> connections_;
    Counters counters_;
};

int Usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--address A] [--port P] [--single] [--reply-ms N]\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    int port = 0;
    bool single = false;
    int replyMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--address" && i + 1 < argc) {
            address = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--single") {
            single = true;
        } else if (arg == "--reply-ms" && i + 1 < argc) {
            replyMs = std::atoi(argv[++i]);
        } else {
            return Usage(argv[0]);
        }
    }
    RaiseDescriptorLimit();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int sigfd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

    const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return Usage(argv[0]);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listenFd, kListenBacklog) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    socklen_t len = sizeof sa;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);

    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev);
    ev.data.u64 = kSignalTag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, sigfd, &ev);
    const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ev.data.u64 = kTimerTag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, timerFd, &ev);

    std::printf("PORT %u\n", ntohs(sa.sin_port));
    std::fflush(stdout);

    Device device(epfd, listenFd, single, replyMs, timerFd);
    epoll_event events[kMaxEvents];
    bool running = true;
    while (running) {
        const int n = epoll_wait(epfd, events, kMaxEvents, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kListenTag) {
                device.OnAccept();
            } else if (tag == kSignalTag) {
                running = false;
            } else if (tag == kTimerTag) {
                device.OnTimer();
            } else {
                device.OnConnection(static_cast<int>(tag), events[i].events);
            }
        }
    }
    const Counters& c = device.counters();
    std::fprintf(stderr,
                 "device: %llu connections, %llu refused, %llu requests, %llu exceptions, %llu malformed\n",
                 c.accepted, c.refused, c.requests, c.exceptions, c.malformed);
    return 0;
}
