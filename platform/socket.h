// IPv4 TCP sockets, and the UDP ones of Modbus/UDP (one datagram, one ADU).
//
// A socket value is its file descriptor; -1 is the invalid value and prints
// as FFFFFFFF in the trace formats ("%X" of an unsigned -1). Failures return
// false or -1 with errno set: errno is the number that the traces print.
// Every send uses MSG_NOSIGNAL, so a peer that has gone away never ends the
// process with SIGPIPE. Sessions use non-blocking sockets on the event loops
// (event_loop.h); the listener waits for pending connections through
// ReadableSocket in a wait set (wait.h), or accepts through an AcceptRing
// (accept_ring.h) when the loops run on io_uring.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"
#include "platform/wait.h"

namespace platform {

inline constexpr int kInvalidSocket = -1;

// Dotted-decimal IPv4 text to an address in network byte order, as inet_addr
// does (no name look-up). Returns INADDR_NONE (0xFFFFFFFF) for text that is
// not an address.
std::uint32_t InetAddr(const std::string& dotted);
// The other way: an address in network byte order as dotted decimal text.
std::string DottedAddress(std::uint32_t addrNetOrder);

// -1 and errno on failure. Close-on-exec; non-blocking when asked.
int CreateTcpSocket(bool nonBlocking = false);
void CloseSocket(int fd);       // closes a valid value once; ignores -1
bool BindSocket(int fd, std::uint32_t addrNetOrder, std::uint16_t port);
bool ListenSocket(int fd, int backlog);
// One pending connection, non-blocking and close-on-exec: its descriptor, or
// -1 and errno (EAGAIN when none is pending). peerNetOrder, when given,
// receives the master's IPv4 address, and peerPort its port.
int AcceptSocket(int fd, std::uint32_t* peerNetOrder = nullptr, std::uint16_t* peerPort = nullptr);
// The IPv4 address (and port, when asked) of a connected socket's peer
// (getpeername); false and errno when the socket has none (its peer already
// gone, say).
bool PeerAddress(int fd, std::uint32_t* peerNetOrder, std::uint16_t* peerPort = nullptr);
// Starts a connect on a non-blocking socket. 0 when it is under way (its
// outcome is the socket's first writability, read with SocketError);
// otherwise the errno of the call.
int StartConnect(int fd, std::uint32_t addrNetOrder, std::uint16_t port);
// Errors of connect() that are the outcome of the attempt (refused,
// unreachable, timed out) rather than a fault of the call.
bool IsConnectOutcome(int err);
// The socket's pending error (SO_ERROR), 0 when none.
int SocketError(int fd);
// One send call with MSG_NOSIGNAL: the count sent, or -1 and errno (a full
// buffer on a non-blocking socket gives EWOULDBLOCK, a failed send).
long SendSocket(int fd, const void* data, long len);
// One recv call: the count, 0 on the peer's close, or -1 and errno.
long RecvSocket(int fd, void* data, long len);
bool SetNoDelay(int fd);
// A UDP socket: -1 and errno on failure. Close-on-exec; non-blocking when
// asked. Bound with BindSocket; StartConnect on it fixes its one peer (the
// kernel then drops datagrams from any other address).
int CreateUdpSocket(bool nonBlocking = false);
// One datagram to addrNetOrder:port (MSG_NOSIGNAL): the count sent, or -1
// and errno.
long SendDatagram(int fd, const void* data, long len, std::uint32_t addrNetOrder,
                  std::uint16_t port);
// One datagram: its size (a datagram longer than len is cut to len, and
// its whole size still returned, so that the caller sees it was cut), the
// sender's address and port (port in host order), or -1 and errno.
long RecvDatagram(int fd, void* data, long len, std::uint32_t* fromNetOrder,
                  std::uint16_t* fromPort);
std::uint16_t LocalPort(int fd);  // 0 on failure; tests bind to port 0

// A socket field is a Descriptor (descriptor.h).
using SocketHandle = Descriptor;

// The listener's wait on its listening socket: set while a connection is
// pending (or the socket has failed or been shut down, which the next accept
// reports).
class ReadableSocket final : public Waitable {
public:
    explicit ReadableSocket(int fd = kInvalidSocket) : fd_(fd) {}
    void SetFd(int fd) { fd_ = fd; }
    int PollFd() const override { return fd_; }
    short PollEvents() const override { return POLLIN; }
    bool Signalled(short revents) override { return revents != 0; }

private:
    int fd_;
};

}  // namespace platform
