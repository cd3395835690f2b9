// The relay's time limits and sizes, with the values the product runs with.
// Tests may build listeners with shorter limits; the program always uses
// these defaults.
#pragma once

#include <cstddef>

inline constexpr int kSessionIdleTimeoutMs = 10000;  // no network event: the session ends
inline constexpr int kListenRetryMs = 60000;         // between attempts to open the listener
inline constexpr int kStopWaitMs = 20000;            // WaitStopped, first wait
inline constexpr int kStopGraceMs = 500;             // WaitStopped, second wait
inline constexpr int kListenBacklog = 100;
inline constexpr std::size_t kMasterBufferSize = 512;   // one receive from the master
inline constexpr std::size_t kDeviceBufferSize = 1024;  // one receive from the device

// Requests held back while the device connection is being made. A master
// waits for its replies, so even a pipelining one keeps a handful in flight;
// 1,024 is far beyond any real master and bounds the memory of a session
// whose device never answers the connect (at most 1,024 x 512 bytes).
inline constexpr std::size_t kMaxHeldRequests = 1024;

struct RelayTimings {
    int sessionIdleTimeoutMs = kSessionIdleTimeoutMs;
    int listenRetryMs = kListenRetryMs;
    int stopWaitMs = kStopWaitMs;
    int stopGraceMs = kStopGraceMs;
};
