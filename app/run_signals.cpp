// The signal handlers of both main runs; see run_signals.h.
//
// Every handler stays installed for the rest of the process: a second stop
// signal is answered like the first (its event set again), and SIGHUP asks
// again each time. The stop handler also keeps the signal's number for the
// record of a repeated one.
#include "app/run_signals.h"

#include <atomic>
#include <cerrno>

#include "log/event_log.h"
#include "platform/wait.h"

namespace {

std::atomic<platform::Event*> g_stopRequest{nullptr};
std::atomic<platform::Event*> g_reloadRequest{nullptr};
std::atomic<int> g_lastStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler writes it");
static_assert(std::atomic<platform::Event*>::is_always_lock_free,
              "the signal handlers read the pointers");

extern "C" void OnStopSignal(int signal) {
    const int savedErrno = errno;
    g_lastStopSignal.store(signal);
    if (platform::Event* event = g_stopRequest.load()) event->Set();
    errno = savedErrno;
}

extern "C" void OnReloadSignal(int) {
    const int savedErrno = errno;
    if (platform::Event* event = g_reloadRequest.load()) event->Set();
    errno = savedErrno;
}

void Install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

}  // namespace

RunSignals::RunSignals() {
    if (!Ready()) return;
    g_stopRequest.store(&m_StopRequest);
    g_reloadRequest.store(&m_ReloadRequest);
    Install(SIGINT, OnStopSignal, 0);
    Install(SIGTERM, OnStopSignal, 0);
    Install(SIGHUP, OnReloadSignal, SA_RESTART);
}

RunSignals::~RunSignals() {
    g_stopRequest.store(nullptr);
    g_reloadRequest.store(nullptr);
}

RepeatedStopNotes::RepeatedStopNotes(RunSignals& signals) : m_StopRequest(signals.StopRequest()) {
    // The signal that started the close was consumed by the run's wait; one
    // that came since is a repeat too, and is noted at once.
    if (m_Done.IsValid() && m_Thread.Create([this] { Watch(); }, platform::ThreadPriority::kNormal))
        m_Thread.Resume();
}

void RepeatedStopNotes::End() {
    if (!m_Thread.Joinable()) return;
    m_Done.Set();
    m_Thread.Join();
}

void RepeatedStopNotes::Watch() {
    // Done is first so that the end of the close wins over a signal that
    // arrives with it: the close's last record stays its last.
    platform::Waitable* set[] = {&m_Done, &m_StopRequest};
    while (platform::WaitAny(set, platform::kNoTimeLimit) == 1)
        LogEvento(g_EventosFile, kMainLogIndex,
                  "SE\xD1" "AL %d DURANTE EL CIERRE: EL CIERRE SIGUE",
                  g_lastStopSignal.load());
}
