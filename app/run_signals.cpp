// The signal handlers of both main runs; see run_signals.h.
//
// SIGINT and SIGTERM are installed with SA_RESETHAND, so that a second stop
// signal during a long close (up to about 20 s per line) ends the process
// the ordinary way. SIGHUP keeps its handler: every one asks again.
#include "app/run_signals.h"

#include <atomic>
#include <cerrno>

namespace {

std::atomic<platform::Event*> g_stopRequest{nullptr};
std::atomic<platform::Event*> g_reloadRequest{nullptr};
static_assert(std::atomic<platform::Event*>::is_always_lock_free,
              "the signal handlers read the pointers");

extern "C" void OnStopSignal(int) {
    const int savedErrno = errno;
    if (platform::Event* event = g_stopRequest.load()) event->Set();
    errno = savedErrno;
}

extern "C" void OnReloadSignal(int) {
    const int savedErrno = errno;
    if (platform::Event* event = g_reloadRequest.load()) event->Set();
    errno = savedErrno;
}

void Install(int signal, void (*handler)(int), int flags, struct sigaction* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, old);
}

}  // namespace

RunSignals::RunSignals() {
    if (!Ready()) return;
    g_stopRequest.store(&m_StopRequest);
    g_reloadRequest.store(&m_ReloadRequest);
    Install(SIGINT, OnStopSignal, SA_RESETHAND, &m_OldInt);
    Install(SIGTERM, OnStopSignal, SA_RESETHAND, &m_OldTerm);
    Install(SIGHUP, OnReloadSignal, SA_RESTART, &m_OldHup);
}

RunSignals::~RunSignals() {
    if (!Ready()) return;
    sigaction(SIGINT, &m_OldInt, nullptr);
    sigaction(SIGTERM, &m_OldTerm, nullptr);
    sigaction(SIGHUP, &m_OldHup, nullptr);
    g_stopRequest.store(nullptr);
    g_reloadRequest.store(nullptr);
}
