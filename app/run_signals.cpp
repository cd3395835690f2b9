// The signal handlers of both main runs; see run_signals.h.
//
// SIGINT and SIGTERM are installed with SA_RESETHAND, so that a second stop
// signal during a long close (up to about 20 s per line) ends the process
// the ordinary way. SIGHUP keeps its handler: every one asks again.
#include "app/run_signals.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "app/config_check.h"
#include "app/metrics.h"
#include "lines/runtime.h"
#include "log/event_log.h"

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

void ReloadConfiguration(CRuntime& runtime, MetricsServer& metrics) {
    const ConfigReading reading = runtime.ReadConfigFile();
    std::vector<std::string> refusals;
    if (!reading.readable)
        refusals.push_back("no se puede leer " + runtime.m_FicheroIni);
    else if (reading.lineas.empty())
        // Most likely a file caught half written: stopping every line on it
        // is never what was meant. A file whose lines are all disabled
        // (m_Conexion=0) is taken.
        refusals.push_back("el fichero no define ninguna linea");
    else
        refusals = ConfigurationErrors(reading);
    if (!refusals.empty()) {
        std::string reasons;
        for (const std::string& refusal : refusals)
            reasons += (reasons.empty() ? "" : " | ") + refusal;
        LogEvento(g_EventosFile, kMainLogIndex, kReloadRefusedFormat, reasons.c_str());
        return;
    }

    const ReloadPlan plan = runtime.PlanReload(reading);
    for (const RestartKey& key : plan.needRestart)
        LogEvento(g_EventosFile, kMainLogIndex, "%s", RestartRecord(key).c_str());
    // The endpoint holds pointers to the lines' counters: it lets them go
    // before any line is destroyed, and serves the new set afterwards.
    const bool restartMetrics = plan.LinesChange() || plan.metricsChanged;
    if (restartMetrics) metrics.Stop();
    runtime.ApplyReload(plan);
    if (restartMetrics) metrics.Start(runtime);
    LogEvento(g_EventosFile, kMainLogIndex, "%s", ReloadSummary(plan).c_str());
}
