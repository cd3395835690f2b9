// The reload; see reload.h.
#include "app/reload.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/metrics.h"
#include "lines/runtime.h"
#include "lines/verdict.h"
#include "log/event_log.h"

namespace {

// Written by the main thread at each reload, read by scrapes. The start-up's
// reading counts as the first configuration taken.
std::atomic<bool> g_LastReloadOk{true};
std::atomic<double> g_LastReloadSuccess{ProcessStartSeconds()};

void NoteReload(bool ok) {
    g_LastReloadOk.store(ok);
    if (ok)
        g_LastReloadSuccess.store(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count());
}

}  // namespace

ReloadOutcome LastReload() {
    return {g_LastReloadOk.load(), g_LastReloadSuccess.load()};
}

// A refused file leaves everything as it runs; the reasons go to the main
// log and to standard error, in the window too, so that whoever sent the
// signal sees them.
static void Refuse(const std::vector<std::string>& refusals) {
    NoteReload(false);
    std::string reasons;
    for (const std::string& refusal : refusals) reasons += (reasons.empty() ? "" : " | ") + refusal;
    LogEventoSeen(g_EventosFile, kReloadRefusedFormat, reasons.c_str());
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
        // A fault of form is only a warning at start, where the file is all
        // there is; here a configuration that runs would give way to a file
        // that is likely not the one meant (cut, misspelt, half written).
        for (const ConfigFinding& finding : reading.findings)
            if (finding.kind != FindingKind::warning) refusals.push_back(finding.text);
    if (!refusals.empty()) return Refuse(refusals);

    // The verdict judged every line's routes against the file's targets,
    // which are the ones the reload runs.
    const ReloadPlan plan = runtime.PlanReload(reading);
    for (const RestartKey& key : plan.needRestart)
        LogEvento(g_EventosFile, kMainLogIndex, "%s", RestartRecord(key).c_str());
    // The endpoint holds pointers to the counters of the lines and the
    // targets. It goes on serving through the reload: its scrapes wait
    // while the lines and targets are destroyed and built again, and read
    // the new set afterwards. Only its own address or port restarts it.
    if (plan.metricsChanged) metrics.Stop();
    std::unique_lock<std::shared_mutex> held;
    runtime.ApplyReload(plan, [&] { held = metrics.HoldSources(); });
    if (!held.owns_lock()) held = metrics.HoldSources();
    metrics.ReadSources(runtime);
    held.unlock();
    NoteReload(true);
    if (plan.metricsChanged) metrics.Start(runtime);
    LogEvento(g_EventosFile, kMainLogIndex, "%s", ReloadSummary(plan).c_str());
}
