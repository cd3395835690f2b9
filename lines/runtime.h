// The runtime object: the state of one run of the program.
//
// Start-up fills the directories and the configuration path; the window's
// initialisation loads the lines once; every tick starts the lines that are
// not running; the level buttons switch tracing on all lines; the window's
// close stops every line and waits for each. Only the main (window) thread
// touches it. Exactly one lives in the program (g_Runtime); tests make their
// own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lines/config.h"
#include "lines/linea.h"
#include "lines/verdict.h"
#include "log/retention.h"
#include "platform/invalid_parameter.h"
#include "relay/io/timings.h"

// A key of [Opciones] that cannot change while running.
struct RestartKey {
    std::string name;
    std::string wanted;   // in the file
    std::string running;  // kept
};

// What a reload changes, line by line (matched by section number), target
// by target (matched by their settings) and in [Opciones].
//
// A target is the same target when its whole section is the same but for
// its number: renumbering the sections (with the routes renumbered to keep
// their meaning) keeps every target with its connection and queue. A line is
// the same line when its section is the same but for m_RutasUnidad, and its
// routes send every unit to the same running target as before.
struct ReloadPlan {
    std::vector<LineaConfig> unchanged;        // listener and sessions untouched
    std::vector<LineaConfig> level;            // only m_ModoDesarrollo: applied live
    std::vector<LineaConfig> restarted;        // stopped and started again
    std::vector<LineaConfig> added;            // started
    std::vector<int> removed;                  // stopped and gone (or now disabled)
    std::vector<std::string> opcionesChanged;  // applied live
    // Keys that cannot change while running; the value in use is kept.
    std::vector<RestartKey> needRestart;
    bool metricsChanged = false;  // m_PuertoMetricas or m_DireccionMetricas
    OpcionesConfig opciones;      // [Opciones] as it runs after the reload

    // The targets as they run after the reload, in section order, and for
    // each the index of the running target it keeps (in CRuntime::m_Destinos),
    // or -1 for one built anew.
    std::vector<DestinoConfig> destinos;
    std::vector<int> destinoKept;
    // For the summary, by section number: kept (perhaps under another
    // number), changed (a section whose settings changed: the old target
    // closes and a new one starts), added and removed.
    std::vector<int> destinosUnchanged;
    std::vector<int> destinosRestarted;
    std::vector<int> destinosAdded;
    std::vector<int> destinosRemoved;
    bool destinosRenumbered = false;

    bool TargetsChange() const {
        return !destinosRestarted.empty() || !destinosAdded.empty() || !destinosRemoved.empty() ||
               destinosRenumbered;
    }
    // Whether a line or a target is created, destroyed or renamed: whatever
    // reads their counters and names (the metrics endpoint) must let them go
    // first.
    bool LinesChange() const {
        return !restarted.empty() || !added.empty() || !removed.empty() || TargetsChange();
    }
};

// The main-log record that sums up a reload ("RECARGA: 2 sin cambios, 1
// reiniciada (Linea1), ...").
std::string ReloadSummary(const ReloadPlan& plan);
// The record of a key that needs a restart ("RECARGA: m_Hilos: requiere
// reiniciar (el fichero dice 4, sigue 0)").
std::string RestartRecord(const RestartKey& key);

// The period of the tick that starts the lines, in the window and headless
// alike: counted from the end of one tick's work to the next tick.
inline constexpr int kTickPeriodMs = 500;

class CRuntime {
  public:
    explicit CRuntime(const RelayTimings& timings = {}) : m_Timings(timings) {}
    virtual ~CRuntime();
    CRuntime(const CRuntime&) = delete;
    CRuntime& operator=(const CRuntime&) = delete;

    // Reads m_FicheroIni once (ReadConfiguration) and builds the targets and
    // the lines from it. Its errors are written by whatever they stop (the
    // line's listener, the target, [Opciones] here); its faults of form
    // (what a reload would refuse) are written to the main log here as
    // warnings, and the file is read all the same, as it always was.
    bool LoadConfig();
    // Reads and judges m_FicheroIni as LoadConfig does, without changing
    // anything.
    ConfigReading ReadConfigFile() const;
    // Matches a reading (already judged good) against the targets and the
    // lines that run.
    ReloadPlan PlanReload(const ConfigReading& reading) const;
    // Applies a plan. The targets that go are closed first (every request
    // they hold answered, nothing more sent); then the changed and removed
    // lines, among them every line routed to a target that goes, are
    // stopped (waiting for each, up to the stop limit) and destroyed; then
    // those targets are destroyed, the kept ones take their new numbers and
    // the new ones are built; last the changed and new lines are created,
    // their routes judged against the targets that now run, and started. A
    // line whose level alone changed gets it live. beforeDestroying runs
    // once, after the going lines and targets have stopped and before the
    // first of them is destroyed: whoever reads their counters lets go of
    // them there (and may read the new set once this returns), so that the
    // readers wait for the quick part only, never for a line's stop.
    void ApplyReload(const ReloadPlan& plan, const std::function<void()>& beforeDestroying = {});
    void StartAll();
    void StopAll();
    // Destroys the lines (after StopAll): their listeners wait for the last
    // sessions' ends while the event loops still run them.
    void ReleaseLines();
    // The work of one tick: starts the lines that are not running and, once
    // a day, removes the log files older than m_DiasLog days.
    void Tick();
    void ActivarDesarrollo();
    void DesactivarDesarrollo();
    void InstallCrtHandler();
    void RestoreCrtHandler();

    // The status lines of every line, joined in order, then those of the
    // targets.
    std::string StatusText() const;

    std::string m_DirectorioTrabajo;
    std::string m_DirectorioPrograma;
    std::string m_FicheroIni;
    bool m_Cargado = false;
    // [Opciones] as loaded, read once: a value that could not be read holds
    // its default (for the metrics keys: port 0, no endpoint).
    OpcionesConfig m_Opciones;
    int m_IPPort = 0;
    int m_DiasLog = 0;
    platform::InvalidParameterHandler m_pOldCrtHandler = nullptr;
    std::vector<std::unique_ptr<CLinea>> m_Lineas;
    // The targets of [Destino<n>], in section order, built at load before
    // the lines and released after them; a reload changes only those whose
    // sections changed.
    std::vector<DestinoConfig> m_DestinosConfig;
    std::vector<std::unique_ptr<CDestino>> m_Destinos;

  private:
    void ConfigureLine(CLinea& linea, const LineaConfig& config);
    void PlanTargets(const std::vector<DestinoConfig>& wanted, ReloadPlan& plan) const;
    // Where a line's routes send each unit: the running target (by its
    // index in m_Destinos, -1 for none or one not yet built), judged against
    // the targets given and what each of them keeps. False when the routes
    // cannot be read.
    static bool RouteTargets(const LineaConfig& config, const std::vector<DestinoConfig>& destinos,
                             const std::vector<int>& kept, std::vector<int>& out);

    // The loop every target lives on (null until the first one is built).
    SessionLoop* m_pBucleDestinos = nullptr;

    RelayTimings m_Timings;
    CLogRetention m_Retention;
};

// The program's runtime object, constructed after the log's process-wide
// objects and destroyed before them.
extern CRuntime g_Runtime;
