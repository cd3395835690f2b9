// IPv4 TCP sockets: thin wrappers that retry EINTR and keep errno for the
// traces.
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

}  // namespace

int SocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

bool IsConnectOutcome(int err) {
    return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT;
}

int StartConnect(int fd, std::uint32_t addrNetOrder, std::uint16_t port) {
    sockaddr_in sa = MakeAddress(addrNetOrder, port);
    // EINTR: the connect goes on in the background, like EINPROGRESS.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS ||
        errno == EINTR)
        return 0;
    return errno;
}

std::uint32_t InetAddr(const std::string& dotted) { return inet_addr(dotted.c_str()); }

std::string DottedAddress(std::uint32_t addrNetOrder) {
    in_addr address{};
    address.s_addr = addrNetOrder;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int CreateTcpSocket(bool nonBlocking) {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  IPPROTO_TCP);
}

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

int AcceptSocket(int fd, std::uint32_t* peerNetOrder, std::uint16_t* peerPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int s;
    do {
        s = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (s < 0 && errno == EINTR);
    if (s >= 0 && peerNetOrder) *peerNetOrder = sa.sin_addr.s_addr;
    if (s >= 0 && peerPort) *peerPort = ntohs(sa.sin_port);
    return s;
}

bool PeerAddress(int fd, std::uint32_t* peerNetOrder, std::uint16_t* peerPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    if (sa.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    *peerNetOrder = sa.sin_addr.s_addr;
    if (peerPort) *peerPort = ntohs(sa.sin_port);
    return true;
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

int CreateUdpSocket(bool nonBlocking) {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                  IPPROTO_UDP);
}

long SendDatagram(int fd, const void* data, long len, std::uint32_t addrNetOrder,
                  std::uint16_t port) {
    if (fd == kInvalidSocket || len < 0 || (data == nullptr && len > 0)) {
        ReportInvalidParameter(L"fd != -1 && len >= 0", L"SendDatagram", nullptr, 0);
        errno = fd == kInvalidSocket ? ENOTSOCK : EINVAL;
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addrNetOrder;
    to.sin_port = htons(port);
    ssize_t n;
    do {
        n = sendto(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    return n;
}

long RecvDatagram(int fd, void* data, long len, std::uint32_t* fromNetOrder,
                  std::uint16_t* fromPort) {
    if (fd == kInvalidSocket || len < 0 || (data == nullptr && len > 0)) {
        ReportInvalidParameter(L"fd != -1 && len >= 0", L"RecvDatagram", nullptr, 0);
        errno = fd == kInvalidSocket ? ENOTSOCK : EINVAL;
        return -1;
    }
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n;
    do {
        // MSG_TRUNC: the datagram's whole size, so that one longer than the
        // buffer is seen as such rather than taken cut.
        n = recvfrom(fd, data, static_cast<size_t>(len), MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &size);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        if (fromNetOrder) *fromNetOrder = from.sin_addr.s_addr;
        if (fromPort) *fromPort = ntohs(from.sin_port);
    }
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

}  // namespace platform
