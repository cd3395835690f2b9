// The relay's time limits and sizes, with the values the product runs with.
// Tests may build listeners with shorter limits; the program always uses
// these defaults.
#pragma once

#include <sys/socket.h>

#include <cstddef>

inline constexpr int kSessionIdleTimeoutMs = 10000;  // no network event: the session ends
inline constexpr int kListenRetryMs = 60000;         // between attempts to open the listener
inline constexpr int kStopWaitMs = 20000;            // WaitStopped, first wait
inline constexpr int kStopGraceMs = 500;             // WaitStopped, second wait
// The kernel caps the backlog at net.core.somaxconn; 2,000 masters that
// connect at once must not overflow it, or their SYNs are dropped and they
// stall for a second or more.
inline constexpr int kListenBacklog = SOMAXCONN;
// The backlog a listener asks for: [Opciones] m_Backlog=0 means the default.
inline constexpr int ListenBacklog(int configured) {
    return configured > 0 ? configured : kListenBacklog;
}
// Descriptors exhausted: accepting pauses this long before it tries again,
// rather than waking at once for a connection it cannot take.
inline constexpr int kAcceptPauseMs = 100;
// At most this many connections are accepted in one pass, so that a stop
// request is seen between batches.
inline constexpr int kAcceptBatch = 64;
// Descriptors kept out of the sessions' budget (descriptor_budget.h): the
// process's own, and per running line.
inline constexpr int kDescriptorReserve = 32;
inline constexpr int kDescriptorReservePerLine = 5;
inline constexpr std::size_t kMasterBufferSize = 512;   // one receive from the master
inline constexpr std::size_t kDeviceBufferSize = 1024;  // one receive from the device

// Requests held back while the device connection is being made. A master
// waits for its replies, so even a pipelining one keeps a handful in flight;
// 1,024 is far beyond any real master and bounds the memory of a session
// whose device never answers the connect (each record is one framed
// request, so at most 1,024 x 260 bytes).
inline constexpr std::size_t kMaxHeldRequests = 1024;

struct RelayTimings {
    int sessionIdleTimeoutMs = kSessionIdleTimeoutMs;
    int listenRetryMs = kListenRetryMs;
    int stopWaitMs = kStopWaitMs;
    int stopGraceMs = kStopGraceMs;
};
