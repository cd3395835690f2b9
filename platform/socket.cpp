// IPv4 TCP sockets and the socket event selection on poll().
//
// Enumerate turns poll's level-triggered view into the Windows network events
// that the relay's logic is written against. The subtle part is the peer's
// close: poll reports POLLRDHUP as soon as the FIN arrives, while data may
// still wait to be read; Windows holds FD_CLOSE back until that data has been
// read, and so do we, by asking FIONREAD whenever the peer has shut its side.
// A reset (POLLERR with an error in SO_ERROR) is reported at once.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/invalid_parameter.h"

namespace platform {

namespace {

sockaddr_in MakeAddress(std::uint32_t addrNetOrder, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addrNetOrder;
    sa.sin_port = htons(port);
    return sa;
}

int SocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

bool IsSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Errors of connect() that are the outcome of the attempt rather than a
// fault of the call: Windows reports them through FD_CONNECT, so do we.
bool IsConnectOutcome(int err) {
    return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT;
}

}  // namespace

std::uint32_t InetAddr(const std::string& dotted) { return inet_addr(dotted.c_str()); }

int CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

void CloseSocket(int fd) {
    if (fd != kInvalidSocket) close(fd);
}

bool BindSocket(int fd, std::uint32_t addrNetOrder, std::uint16_t port) {
    // INADDR_NONE is what InetAddr gives for text that is not an address (a
    // host name, say). Windows refuses to bind it; Linux would bind the
    // broadcast address, so refuse it here the same way.
    if (addrNetOrder == INADDR_NONE) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    sockaddr_in sa = MakeAddress(addrNetOrder, port);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool ListenSocket(int fd, int backlog) { return listen(fd, backlog) == 0; }

int AcceptSocket(int fd) {
    int s;
    do {
        s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    return s;
}

long SendSocket(int fd, const void* data, long len) {
    if (fd == kInvalidSocket || len < 0 || (data == nullptr && len > 0)) {
        ReportInvalidParameter(L"fd != -1 && len >= 0", L"SendSocket", nullptr, 0);
        errno = fd == kInvalidSocket ? ENOTSOCK : EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

long RecvSocket(int fd, void* data, long len) {
    if (fd == kInvalidSocket || len < 0 || (data == nullptr && len > 0)) {
        ReportInvalidParameter(L"fd != -1 && len >= 0", L"RecvSocket", nullptr, 0);
        errno = fd == kInvalidSocket ? ENOTSOCK : EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = recv(fd, data, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool SetNoDelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
    return ntohs(sa.sin_port);
}

bool SocketEvents::Select(int fd, unsigned mask) {
    if (fd == kInvalidSocket || !IsSocket(fd)) {
        errno = ENOTSOCK;
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    fd_ = fd;
    mask_ = mask;
    connectPending_ = false;
    connectOutcome_ = 0;
    finished_ = false;
    cachedValid_ = false;
    return true;
}

void SocketEvents::Clear() {
    fd_ = kInvalidSocket;
    mask_ = 0;
    connectPending_ = false;
    connectOutcome_ = 0;
    finished_ = false;
    cachedValid_ = false;
}

int SocketEvents::Connect(std::uint32_t addrNetOrder, std::uint16_t port) {
    if (fd_ == kInvalidSocket) return ENOTSOCK;
    sockaddr_in sa = MakeAddress(addrNetOrder, port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS ||
        errno == EINTR) {
        connectPending_ = true;
        return 0;
    }
    int err = errno;
    if (!IsConnectOutcome(err)) return err;
    connectPending_ = true;
    connectOutcome_ = err;
    return 0;
}

int SocketEvents::PollFd() const { return finished_ ? kInvalidSocket : fd_; }

short SocketEvents::PollEvents() const {
    if (connectPending_) return POLLOUT;
    short events = 0;
    if (mask_ & (kFdRead | kFdAccept)) events |= POLLIN;
    if (mask_ & kFdClose) events |= POLLRDHUP;
    return events;
}

bool SocketEvents::TakeReady(short revents) {
    // Whatever poll reported for a watched socket is something Enumerate
    // turns into a report (or a consumed connect), so the entry counts as set.
    cached_ = revents;
    cachedValid_ = true;
    return true;
}

bool SocketEvents::Enumerate(NetworkEvents& out) {
    // On failure out is left as it was: the callers trace the bits that the
    // record still holds from the previous report.
    if (fd_ == kInvalidSocket) {
        errno = ENOTSOCK;
        return false;
    }
    short rev = 0;
    if (cachedValid_) {
        rev = cached_;
        cachedValid_ = false;
    } else if (!finished_) {
        pollfd p{fd_, PollEvents(), 0};
        int n;
        do {
            n = poll(&p, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        rev = p.revents;
    }
    // The descriptor was closed under the selection, whether the wait saw it
    // or the poll above: the socket is gone, as WSAENOTSOCK says on Windows.
    if (rev & POLLNVAL) {
        errno = ENOTSOCK;
        return false;
    }
    out = NetworkEvents{};
    if (finished_) return true;

    if (connectPending_) {
        if (connectOutcome_ == 0 && !(rev & (POLLOUT | POLLERR | POLLHUP))) return true;
        int err = connectOutcome_ != 0 ? connectOutcome_ : SocketError(fd_);
        connectPending_ = false;
        connectOutcome_ = 0;
        if (mask_ & kFdConnect) {
            out.events = kFdConnect;
            out.connectError = err;
        }
        if (err != 0) finished_ = true;
        return true;
    }

    if (mask_ & kFdAccept) {
        if (rev & POLLIN) out.events |= kFdAccept;
        return true;
    }

    if (rev & POLLERR) {
        int err = SocketError(fd_);
        if (err != 0) {
            if (mask_ & kFdClose) {
                out.events = kFdClose;
                out.closeError = err;
            }
            finished_ = true;
            return true;
        }
    }
    if (rev & (POLLRDHUP | POLLHUP)) {
        int avail = 0;
        if (ioctl(fd_, FIONREAD, &avail) == 0 && avail > 0) {
            if (mask_ & kFdRead) out.events = kFdRead;
        } else {
            if (mask_ & kFdClose) out.events = kFdClose;
            finished_ = true;
        }
        return true;
    }
    if ((rev & POLLIN) && (mask_ & kFdRead)) out.events = kFdRead;
    return true;
}

}  // namespace platform
