// The process's session loops. They are created on first use under a lock
// and then never change until Shutdown, so Next only reads a fixed vector.
#include "relay/io/session_loops.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "log/event_log.h"
#include "relay/io/line_stats.h"

namespace {

struct Pool {
    std::mutex lock;
    int configured = 0;
    platform::LoopEngine engine = platform::LoopEngine::automatic;
    std::vector<std::unique_ptr<SessionLoop>> loops;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> next{0};

    ~Pool() { Stop(); }

    void Stop() {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& slot : loops) slot->loop.Stop();
        loops.clear();
        started = 0;
    }
};

// Destroyed after the runtime object, whose listeners' sessions live on
// these loops (the runtime is constructed later, so it is destroyed first).
Pool g_Pool __attribute__((init_priority(102)));

std::size_t OnlineCpus() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

bool StartLoops() {
    std::lock_guard<std::mutex> guard(g_Pool.lock);
    if (g_Pool.started.load(std::memory_order_acquire) > 0) return true;
    std::size_t wanted =
        g_Pool.configured > 0 ? static_cast<std::size_t>(g_Pool.configured) : OnlineCpus();
    int err = 0;
    for (std::size_t i = 0; i < wanted; ++i) {
        auto slot = std::make_unique<SessionLoop>(g_Pool.engine);
        // The traces of one pass are appended together when it ends.
        slot->loop.SetPassHooks([] { CEventosFile::BeginBatch(); },
                                [] { g_EventosFile.EndBatch(); });
        if (!slot->loop.Start()) {
            err = errno;
            break;
        }
        // A ring asked for by name and refused is said once; the loops run
        // on epoll. Under auto the refusal is the expected case of an older
        // kernel and goes unsaid.
        if (i == 0 && g_Pool.engine == platform::LoopEngine::io_uring &&
            slot->loop.Engine() != platform::LoopEngine::io_uring)
            LogEvento(g_EventosFile, kMainLogIndex,
                      "m_Motor=io_uring NO DISPONIBLE: %s (ERROR %d); SE USA epoll",
                      slot->loop.EngineRefusal().c_str(), slot->loop.EngineRefusalError());
        // Each loop counts into a block of the lines' counters of its own
        // (line_stats.h); the first block is the other threads'.
        const unsigned shard = static_cast<unsigned>(i + 1);
        slot->loop.Post([shard] { SetStatsShard(shard); });
        g_Pool.loops.push_back(std::move(slot));
    }
    if (g_Pool.loops.empty()) {
        LogEvento(g_EventosFile, kMainLogIndex, "ERROR %d <IMPOSIBLE CREAR BUCLES DE EVENTOS>",
                  err);
        return false;
    }
    LogEvento(g_EventosFile, kMainLogIndex, "Bucles de eventos: %d (%s)",
              static_cast<int>(g_Pool.loops.size()),
              platform::LoopEngineName(g_Pool.loops.front()->loop.Engine()));
    g_Pool.started.store(g_Pool.loops.size(), std::memory_order_release);
    return true;
}

}  // namespace

void SessionLoop::Adopt(LoopSession* session) {
    sessions.insert(session);
}

void SessionLoop::Forget(LoopSession* session) {
    sessions.erase(session);
}

bool SessionLoop::RequestStop(LoopSession* session) {
    // Acquire-release, as the sweep's clearing: a request that finds the
    // session queued is seen by the sweep that takes it off the queue.
    if (session->stopQueued_.exchange(true, std::memory_order_acq_rel)) return true;
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(stopLock_);
        try {
            stopQueue_.push_back(session);
        } catch (const std::bad_alloc&) {
            session->stopQueued_.store(false, std::memory_order_release);
            return false;
        }
        post = !sweepPending_;
        sweepPending_ = true;
    }
    if (post && !loop.Post([this] { SweepStops(); })) {
        // The queue stays; the next request posts again.
        std::lock_guard<std::mutex> guard(stopLock_);
        sweepPending_ = false;
        return false;
    }
    return true;
}

void SessionLoop::SweepStops() {
    {
        std::lock_guard<std::mutex> guard(stopLock_);
        sweeping_.swap(stopQueue_);
        sweepPending_ = false;
    }
    for (LoopSession* session : sweeping_) {
        // Compared, not dereferenced, until found live (see the header).
        if (sessions.count(session) == 0) continue;
        session->stopQueued_.exchange(false, std::memory_order_acq_rel);
        session->OnStopSweep();
    }
    sweeping_.clear();
}

namespace SessionLoops {

void Configure(int count, platform::LoopEngine engine) {
    std::lock_guard<std::mutex> guard(g_Pool.lock);
    g_Pool.configured = count;
    g_Pool.engine = engine;
}

platform::LoopEngine Engine() {
    if (Count() == 0) return platform::LoopEngine::epoll;
    return g_Pool.loops.front()->loop.Engine();
}

bool Start() {
    return Count() > 0 || StartLoops();
}

SessionLoop* Next() {
    std::size_t n = g_Pool.started.load(std::memory_order_acquire);
    if (n == 0) {
        if (!StartLoops()) return nullptr;
        n = g_Pool.started.load(std::memory_order_acquire);
    }
    std::size_t i = g_Pool.next.fetch_add(1, std::memory_order_relaxed) % n;
    return g_Pool.loops[i].get();
}

std::size_t Count() {
    return g_Pool.started.load(std::memory_order_acquire);
}

void Shutdown() {
    g_Pool.Stop();
}

}  // namespace SessionLoops
