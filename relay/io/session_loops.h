// The event loops that run every session of every line.
//
// A fixed set of loops, one per online CPU unless m_Hilos in [Opciones] says
// otherwise, started when the first session needs one and stopped at exit,
// after the runtime object (and with it every listener and session) is gone.
// The listener thread hands each accepted session to the next loop in turn;
// the session then lives on that loop until it ends.
//
// Stops. A stop request (a flag on the session) is carried out on the
// session's loop. The stopper queues the session on its loop and posts a
// sweep only when none is pending, so a line of N sessions stopped at once
// costs one or a few sweeps, each of which walks only the sessions queued
// since the last: N in all, not N for each of them. A queued session may
// end (and be freed by its owner) before the sweep comes, so the queue holds
// addresses that the sweep only compares with the loop's set of live
// sessions, and dereferences only once it has found them there; a session
// freed and another made at the same address is asked whether its own stop
// was requested, which is harmless.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/event_loop.h"
#include "relay/io/send_batch.h"

// A session as its loop's list sees it: something a stop sweep can end.
class LoopSession {
  public:
    // Ends the session when its stop was requested (or its master
    // connection failed outside its own handlers). Loop thread only.
    virtual void OnStopSweep() = 0;

  protected:
    ~LoopSession() = default;

  private:
    friend struct SessionLoop;
    // In its loop's stop queue: a second request before the sweep adds
    // nothing.
    std::atomic<bool> stopQueued_{false};
};

struct SessionLoop {
    explicit SessionLoop(platform::LoopEngine engine = platform::LoopEngine::epoll)
        : loop(engine) {}
    platform::EventLoop loop;
    std::unordered_set<LoopSession*> sessions;  // live, loop thread only
    // Where a session gathers what a pass's receives produced for the other side
    // (send_batch.h); loop thread only.
    std::array<unsigned char, kSendBatchSize> batch{};
    SendBatch Batch() { return SendBatch(batch.data(), batch.size()); }

    void Adopt(LoopSession* session);
    void Forget(LoopSession* session);
    // Thread-safe: session's OnStopSweep is to run on this loop (its stop
    // was requested, or its master connection failed outside its own
    // handlers). The session must be alive at the call; it may end before
    // the sweep. False only when no sweep could be posted (no memory).
    bool RequestStop(LoopSession* session);

  private:
    void SweepStops();

    std::mutex stopLock_;
    std::vector<LoopSession*> stopQueue_;  // under stopLock_
    bool sweepPending_ = false;            // under stopLock_
    std::vector<LoopSession*> sweeping_;   // loop thread only
};

namespace SessionLoops {

// The number of loops to run (0 = one per online CPU) and their engine
// (m_Motor). Only before the first session starts; later calls change
// nothing.
void Configure(int count, platform::LoopEngine engine = platform::LoopEngine::automatic);
// The engine of the running loops (epoll before they start).
platform::LoopEngine Engine();
// Starts the loops now (the main log names how many), rather than when the
// first session needs one. False when not a single loop could be started.
bool Start();
// The next loop in turn, starting the loops on first use. Null when not a
// single loop could be started.
SessionLoop* Next();
// The number of loops running (0 before the first session).
std::size_t Count();
// Stops and joins every loop. At exit only, once no session is left.
void Shutdown();

}  // namespace SessionLoops
