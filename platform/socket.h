// IPv4 TCP sockets and the socket event selection.
//
// A socket value is its file descriptor; -1 is the invalid value and prints
// as FFFFFFFF in the trace formats ("%X" of an unsigned -1). Failures return
// false or -1 with errno set: errno is the number that the traces print.
// Every send uses MSG_NOSIGNAL, so a peer that has gone away never ends the
// process with SIGPIPE.
//
// SocketEvents replaces WSAEventSelect / WSAEnumNetworkEvents. Windows ties a
// socket to an event object that is set when a chosen network event happens;
// here the selection itself is the waitable, and Enumerate reports what
// happened since the last report, with these semantics, which the relay
// relies on:
//   - read is reported while unread data remains (level-triggered);
//   - close after the peer's FIN is reported only once no unread data
//     remains, so a device's last reply before its FIN still reaches the
//     master; a reset is reported at once;
//   - connect is reported exactly once, when a non-blocking connect
//     completes, with its error code (0 on success); a refused connection
//     reports connect with 111, never close;
//   - accept is reported while a connection is pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/wait.h"

namespace platform {

// Network event bits, with the values of the Windows FD_ bits so that the
// masks printed by "%X" in the traces read the same.
inline constexpr unsigned kFdRead = 0x01;
inline constexpr unsigned kFdAccept = 0x08;
inline constexpr unsigned kFdConnect = 0x10;
inline constexpr unsigned kFdClose = 0x20;

inline constexpr int kInvalidSocket = -1;

// Dotted-decimal IPv4 text to an address in network byte order, as inet_addr
// does (no name look-up). Returns INADDR_NONE (0xFFFFFFFF) for text that is
// not an address.
std::uint32_t InetAddr(const std::string& dotted);

int CreateTcpSocket();          // -1 and errno on failure
void CloseSocket(int fd);       // closes a valid value once; ignores -1
bool BindSocket(int fd, std::uint32_t addrNetOrder, std::uint16_t port);
bool ListenSocket(int fd, int backlog);
int AcceptSocket(int fd);       // -1 and errno on failure; the peer is not reported
// One send call with MSG_NOSIGNAL: the count sent, or -1 and errno (a full
// buffer on a non-blocking socket gives EWOULDBLOCK, a failed send).
long SendSocket(int fd, const void* data, long len);
// One recv call: the count, 0 on the peer's close, or -1 and errno.
long RecvSocket(int fd, void* data, long len);
bool SetNoDelay(int fd);
std::uint16_t LocalPort(int fd);  // 0 on failure; tests bind to port 0

// A socket field that other threads may read (a trace prefix, a purge test)
// or close. It owns the descriptor. Take() moves the value out with an atomic
// exchange, so of two threads that race to close it exactly one closes it and
// neither closes a number that has since been reused.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() { Close(); }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int Get() const { return fd_.load(std::memory_order_acquire); }
    bool IsValid() const { return Get() != kInvalidSocket; }
    // Takes ownership of fd; a socket held before is closed.
    void Reset(int fd) { CloseSocket(fd_.exchange(fd, std::memory_order_acq_rel)); }
    int Take() { return fd_.exchange(kInvalidSocket, std::memory_order_acq_rel); }
    void Close() { CloseSocket(Take()); }

private:
    std::atomic<int> fd_{kInvalidSocket};
};

// The network events of one socket since the last report.
struct NetworkEvents {
    unsigned events = 0;
    int connectError = 0;
    int closeError = 0;
};

// Ties a socket to a mask of network events and watches them. The socket
// value is held atomically: another thread may read it for a trace.
class SocketEvents final : public Waitable {
public:
    SocketEvents() = default;
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    // Makes the socket non-blocking and selects the events of mask for it,
    // replacing any previous selection. False and errno on failure (ENOTSOCK
    // for -1 or a value that is not a socket).
    bool Select(int fd, unsigned mask);
    // Forgets the socket; the selection reports nothing afterwards. Does not
    // close it.
    void Clear();

    // Starts a non-blocking connect on the selected socket. Returns 0 when
    // the connection is under way (its outcome comes as kFdConnect), or the
    // errno of an error that is not the outcome of the attempt. An immediate
    // refusal, unreachable network or time-out is handed over as the connect
    // event, as Windows does.
    int Connect(std::uint32_t addrNetOrder, std::uint16_t port);

    // Reports and clears what happened since the last report. False and
    // errno on failure; ENOTSOCK when no socket is selected.
    bool Enumerate(NetworkEvents& out);

    int PollFd() const override;
    short PollEvents() const override;
    bool TakeReady(short revents) override;

private:
    int fd_ = kInvalidSocket;
    unsigned mask_ = 0;
    bool connectPending_ = false;
    int connectOutcome_ = 0;  // errno of an immediate connect outcome
    // The socket's story is over (close or a failed connect reported): it is
    // no longer watched, so a socket left in that state cannot keep a wait
    // busy.
    bool finished_ = false;
    // What the last wait saw, so that Enumerate after a wait needs no second
    // poll.
    short cached_ = 0;
    bool cachedValid_ = false;
};

}  // namespace platform
