// The event loops that run every session of every line.
//
// A fixed set of loops, one per online CPU unless m_Hilos in [Opciones] says
// otherwise, started when the first session needs one and stopped at exit,
// after the runtime object (and with it every listener and session) is gone.
// The listener thread hands each accepted session to the next loop in turn;
// the session then lives on that loop until it ends. Each loop also keeps
// the list of its live sessions, so a stop request (a flag on the session)
// is carried out by a sweep that the stopper posts to the loop: a posted
// task never holds a pointer to a session that may have ended.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/event_loop.h"
#include "relay/send_batch.h"

// A session as its loop's list sees it: something a stop sweep can end.
class LoopSession {
  public:
    // Ends the session when its stop was requested (or its master
    // connection failed outside its own handlers). Loop thread only.
    virtual void OnStopSweep() = 0;
    std::size_t m_LoopIndex = 0;  // position in the loop's session list

  protected:
    ~LoopSession() = default;
};

struct SessionLoop {
    explicit SessionLoop(platform::LoopEngine engine = platform::LoopEngine::epoll)
        : loop(engine) {}
    platform::EventLoop loop;
    std::vector<LoopSession*> sessions;  // loop thread only
    // Where a session gathers what a pass's receives produced for the other side
    // (send_batch.h); loop thread only.
    std::array<unsigned char, kSendBatchSize> batch{};
    SendBatch Batch() { return SendBatch(batch.data(), batch.size()); }

    void Adopt(LoopSession* session);
    void Forget(LoopSession* session);
    // Ends every session of this loop whose stop was requested (or whose
    // master connection failed outside its own handlers).
    void SweepStops();
    // Thread-safe: posts a sweep to the loop.
    void RequestSweep() {
        loop.Post([this] { SweepStops(); });
    }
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
