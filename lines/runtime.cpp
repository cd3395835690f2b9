// The line set: loading, starting, stopping and the development level of all
// lines, on the window thread.
#include "lines/runtime.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lines/config.h"
#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/io/session_loops.h"

CRuntime g_Runtime;

CRuntime::~CRuntime() {
    ReleaseLines();
}

void CRuntime::ReleaseLines() {
    for (auto& linea : m_Lineas) linea.reset();
    m_Lineas.clear();
    m_Destinos.clear();
}

// An enabled line takes its settings, then its routes against the targets
// that run.
void CRuntime::ConfigureLine(CLinea& linea, const LineaConfig& config) {
    linea.Configure(config);
    if (config.m_Conexion == 0) return;
    std::vector<UnitRoute> routes;
    const std::string error = LineRoutesError(config, m_DestinosConfig, &routes);
    linea.m_Server.ConfigureRoutes(error, routes, m_Destinos);
}

bool CRuntime::LoadConfig() {
    if (m_Cargado) return false;
    m_Cargado = true;
    const ConfigReading reading = ReadConfigFile();
    m_Opciones = reading.opciones;
    // The errors of [Opciones] (a metrics endpoint on the lines' port among
    // them) are this object's to write; those of a line or a target are
    // written by the line or the target.
    for (const std::string& error : reading.opcionesErrors)
        LogEvento(g_EventosFile, kMainLogIndex, kOpcionesReadErrorFormat, error.c_str());
    // A file a reload would refuse as not whole is read all the same, as it
    // always was, and says so here.
    for (const std::string& fault : reading.Texts(FindingKind::form))
        LogEvento(g_EventosFile, kMainLogIndex, kConfigWarningFormat, fault.c_str());
    m_IPPort = m_Opciones.m_IPPort;
    m_DiasLog = m_Opciones.m_DiasLog;
    platform::LoopEngine engine = platform::LoopEngine::automatic;
    platform::ParseLoopEngine(m_Opciones.m_Motor, engine);
    SessionLoops::Configure(m_Opciones.m_Hilos, engine);
    m_Retention.SetDays(m_DiasLog);
    // Every target on one loop, where the sessions of the lines that route
    // to them will live too.
    m_DestinosConfig = reading.destinos;
    if (!m_DestinosConfig.empty()) m_pBucleDestinos = SessionLoops::Next();
    for (const DestinoConfig& config : m_DestinosConfig)
        m_Destinos.push_back(std::make_unique<CDestino>(config, m_pBucleDestinos));
    for (const LineaConfig& config : reading.lineas) {
        if (config.m_Conexion == 0) continue;
        auto linea = std::make_unique<CLinea>(m_Timings);
        ConfigureLine(*linea, config);
        m_Lineas.push_back(std::move(linea));
    }
    if (!m_Lineas.empty()) SessionLoops::Start();
    WM_REFRESH_STATUS.Send();
    return true;
}

ConfigReading CRuntime::ReadConfigFile() const {
    // A line without m_TiempoInactividad keeps the idle limit its listener
    // is built with.
    return ReadConfiguration(m_FicheroIni, m_Timings.sessionIdleTimeoutMs);
}

ReloadPlan CRuntime::PlanReload(const ConfigReading& reading) const {
    ReloadPlan plan;
    plan.opciones = reading.opciones;
    // The event loops are started once, for the whole run.
    if (reading.opciones.m_Hilos != m_Opciones.m_Hilos) {
        plan.needRestart.push_back({"m_Hilos", std::to_string(reading.opciones.m_Hilos),
                                    std::to_string(m_Opciones.m_Hilos)});
        plan.opciones.m_Hilos = m_Opciones.m_Hilos;
    }
    if (reading.opciones.m_Motor != m_Opciones.m_Motor) {
        plan.needRestart.push_back({"m_Motor", reading.opciones.m_Motor, m_Opciones.m_Motor});
        plan.opciones.m_Motor = m_Opciones.m_Motor;
    }
    // m_IPPort and m_Backlog reach every line's settings, so a change there
    // restarts the lines; it is named here too.
    if (reading.opciones.m_IPPort != m_Opciones.m_IPPort)
        plan.opcionesChanged.push_back("m_IPPort");
    if (reading.opciones.m_Backlog != m_Opciones.m_Backlog)
        plan.opcionesChanged.push_back("m_Backlog");
    if (reading.opciones.m_DiasLog != m_Opciones.m_DiasLog)
        plan.opcionesChanged.push_back("m_DiasLog");
    if (reading.opciones.m_PuertoMetricas != m_Opciones.m_PuertoMetricas)
        plan.opcionesChanged.push_back("m_PuertoMetricas");
    if (reading.opciones.m_DireccionMetricas != m_Opciones.m_DireccionMetricas)
        plan.opcionesChanged.push_back("m_DireccionMetricas");
    PlanTargets(reading.destinos, plan);
    plan.metricsChanged = reading.opciones.m_PuertoMetricas != m_Opciones.m_PuertoMetricas ||
                          reading.opciones.m_DireccionMetricas != m_Opciones.m_DireccionMetricas;

    auto running = [this](int n) -> const CLinea* {
        for (const auto& linea : m_Lineas)
            if (linea->m_NumLinea == n) return linea.get();
        return nullptr;
    };
    for (const LineaConfig& config : reading.lineas) {
        if (config.m_Conexion == 0) continue;
        const CLinea* linea = running(config.m_NumLinea);
        if (linea == nullptr) {
            plan.added.push_back(config);
            continue;
        }
        // The routes are compared by where they send each unit, not by
        // their text: renumbered sections with the routes renumbered to
        // match leave the line as it runs.
        std::vector<int> before;
        std::vector<int> after;
        std::vector<int> running(m_Destinos.size());
        for (std::size_t i = 0; i < running.size(); ++i) running[i] = static_cast<int>(i);
        const bool sameRoutes = RouteTargets(linea->m_Config, m_DestinosConfig, running, before) &&
                                RouteTargets(config, plan.destinos, plan.destinoKept, after) &&
                                before == after &&
                                std::find(after.begin(), after.end(), -1) == after.end();
        LineaConfig sameLevel = config;
        sameLevel.m_ModoDesarrollo = linea->m_Config.m_ModoDesarrollo;
        sameLevel.m_RutasUnidad = linea->m_Config.m_RutasUnidad;
        if (!sameRoutes)
            plan.restarted.push_back(config);
        else if (sameLevel.m_ModoDesarrollo == config.m_ModoDesarrollo &&
                 sameLevel == linea->m_Config)
            plan.unchanged.push_back(config);
        else if (sameLevel == linea->m_Config)
            plan.level.push_back(config);
        else
            plan.restarted.push_back(config);
    }
    for (const auto& linea : m_Lineas) {
        const bool kept = std::any_of(
            reading.lineas.begin(), reading.lineas.end(), [&](const LineaConfig& config) {
                return config.m_NumLinea == linea->m_NumLinea && config.m_Conexion != 0;
            });
        if (!kept) plan.removed.push_back(linea->m_NumLinea);
    }
    return plan;
}

namespace {

constexpr int kNotRouted = -2;

// The same target: the same section but for its number.
bool SameTarget(const DestinoConfig& a, const DestinoConfig& b) {
    DestinoConfig renumbered = b;
    renumbered.m_NumDestino = a.m_NumDestino;
    return a == renumbered;
}

}  // namespace

bool CRuntime::RouteTargets(const LineaConfig& config, const std::vector<DestinoConfig>& destinos,
                            const std::vector<int>& kept, std::vector<int>& out) {
    out.assign(kMaxRoutedUnit + 1, kNotRouted);
    std::vector<UnitRoute> routes;
    if (!LineRoutesError(config, destinos, &routes).empty()) return false;
    for (const UnitRoute& route : routes)
        for (std::size_t i = 0; i < destinos.size(); ++i)
            if (destinos[i].m_NumDestino == route.destino)
                for (int unit = route.first; unit <= route.last; ++unit) out[unit] = kept[i];
    return true;
}

// Each section of the file keeps the running target with its settings: the
// one of its own number first, so that two sections alike keep theirs, then
// any other left over. A target that is not used (its TLS files failed) is
// never kept: the file was judged good, so its files may have been mended.
// What is left on either side is changed (a number on both sides), removed
// or added.
void CRuntime::PlanTargets(const std::vector<DestinoConfig>& wanted, ReloadPlan& plan) const {
    plan.destinos = wanted;
    plan.destinoKept.assign(wanted.size(), -1);
    std::vector<bool> taken(m_DestinosConfig.size(), false);
    for (std::size_t j = 0; j < m_Destinos.size(); ++j)
        if (m_Destinos[j]->Device() == nullptr) taken[j] = true;
    auto keep = [&](std::size_t i, std::size_t j) {
        plan.destinoKept[i] = static_cast<int>(j);
        taken[j] = true;
    };
    for (std::size_t i = 0; i < wanted.size(); ++i)
        for (std::size_t j = 0; j < m_DestinosConfig.size(); ++j)
            if (!taken[j] && m_DestinosConfig[j] == wanted[i]) {
                keep(i, j);
                break;
            }
    for (std::size_t i = 0; i < wanted.size(); ++i)
        for (std::size_t j = 0; plan.destinoKept[i] < 0 && j < m_DestinosConfig.size(); ++j)
            if (!taken[j] && SameTarget(m_DestinosConfig[j], wanted[i])) keep(i, j);

    std::vector<bool> stays(m_DestinosConfig.size(), false);
    for (const int j : plan.destinoKept)
        if (j >= 0) stays[j] = true;
    auto goneWithNumber = [&](int number) {
        for (std::size_t j = 0; j < m_DestinosConfig.size(); ++j)
            if (!stays[j] && m_DestinosConfig[j].m_NumDestino == number) return true;
        return false;
    };
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const int number = wanted[i].m_NumDestino;
        const int kept = plan.destinoKept[i];
        if (kept >= 0) {
            plan.destinosUnchanged.push_back(number);
            if (m_DestinosConfig[kept].m_NumDestino != number) plan.destinosRenumbered = true;
        } else if (goneWithNumber(number)) {
            plan.destinosRestarted.push_back(number);
        } else {
            plan.destinosAdded.push_back(number);
        }
    }
    for (std::size_t j = 0; j < m_DestinosConfig.size(); ++j) {
        const int number = m_DestinosConfig[j].m_NumDestino;
        if (!stays[j] && std::find(plan.destinosRestarted.begin(), plan.destinosRestarted.end(),
                                   number) == plan.destinosRestarted.end())
            plan.destinosRemoved.push_back(number);
    }
}

void CRuntime::ApplyReload(const ReloadPlan& plan, const std::function<void()>& beforeDestroying) {
    // The targets that go answer what they hold while the sessions that
    // asked are still there to take it, and send nothing more; the lines
    // routed to them are among the going ones.
    std::vector<bool> targetKept(m_Destinos.size(), false);
    for (const int kept : plan.destinoKept)
        if (kept >= 0) targetKept[kept] = true;
    for (std::size_t j = 0; j < m_Destinos.size(); ++j)
        if (!targetKept[j]) m_Destinos[j]->Close(kStopWaitMs);

    std::vector<int> going = plan.removed;
    for (const LineaConfig& config : plan.restarted) going.push_back(config.m_NumLinea);
    auto isGoing = [&going](const std::unique_ptr<CLinea>& linea) {
        return std::find(going.begin(), going.end(), linea->m_NumLinea) != going.end();
    };
    // As StopAll: every going line is told first, then each is waited for,
    // so a line that comes back on the same address finds it free.
    for (auto& linea : m_Lineas)
        if (isGoing(linea)) linea->Stop();
    for (auto& linea : m_Lineas)
        if (isGoing(linea)) linea->WaitStopped();
    if (beforeDestroying) beforeDestroying();
    std::erase_if(m_Lineas, isGoing);

    // No session is left on a going target: it is destroyed. The kept ones
    // take the numbers of their sections, the new ones are built on the
    // loop of the others.
    std::vector<std::unique_ptr<CDestino>> destinos;
    for (std::size_t i = 0; i < plan.destinos.size(); ++i) {
        const int kept = plan.destinoKept[i];
        if (kept >= 0) {
            destinos.push_back(std::move(m_Destinos[kept]));
            if (destinos.back()->Config().m_NumDestino != plan.destinos[i].m_NumDestino)
                destinos.back()->Renumber(plan.destinos[i].m_NumDestino);
        }
    }
    m_Destinos.clear();
    if (m_pBucleDestinos == nullptr && !plan.destinos.empty())
        m_pBucleDestinos = SessionLoops::Next();
    for (std::size_t i = 0, k = 0; i < plan.destinos.size(); ++i) {
        if (plan.destinoKept[i] >= 0)
            m_Destinos.push_back(std::move(destinos[k++]));
        else
            m_Destinos.push_back(std::make_unique<CDestino>(plan.destinos[i], m_pBucleDestinos));
    }
    m_DestinosConfig = plan.destinos;

    // A kept line's routes may read otherwise (renumbered) for the same
    // targets: the text is kept for the next reload to compare.
    for (const LineaConfig& config : plan.unchanged)
        for (auto& linea : m_Lineas)
            if (linea->m_NumLinea == config.m_NumLinea) linea->m_Config = config;
    for (const LineaConfig& config : plan.level)
        for (auto& linea : m_Lineas)
            if (linea->m_NumLinea == config.m_NumLinea) {
                linea->m_Config = config;
                linea->m_Server.SetModoDesarrollo(config.m_ModoDesarrollo);
            }

    m_Opciones = plan.opciones;
    m_IPPort = m_Opciones.m_IPPort;
    m_DiasLog = m_Opciones.m_DiasLog;
    m_Retention.SetDays(m_DiasLog);

    std::vector<CLinea*> coming;
    for (const auto* list : {&plan.restarted, &plan.added})
        for (const LineaConfig& config : *list) {
            auto linea = std::make_unique<CLinea>(m_Timings);
            ConfigureLine(*linea, config);
            coming.push_back(linea.get());
            m_Lineas.push_back(std::move(linea));
        }
    std::stable_sort(m_Lineas.begin(), m_Lineas.end(),
                     [](const auto& a, const auto& b) { return a->m_NumLinea < b->m_NumLinea; });
    if (!coming.empty()) SessionLoops::Start();
    for (CLinea* linea : coming) linea->Start();
    WM_REFRESH_STATUS.Send();
}

namespace {

// "1 reiniciada (Linea1, Linea4)": the count, the word and the lines.
std::string Counted(std::size_t count, const char* one, const char* many,
                    const std::vector<int>& lines, const char* prefix = kLineaSectionPrefix) {
    std::string text = std::to_string(count) + " " + (count == 1 ? one : many);
    if (lines.empty()) return text;
    text += " (";
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::string(prefix) + std::to_string(lines[i]);
    return text + ")";
}

std::vector<int> Numbers(const std::vector<LineaConfig>& configs) {
    std::vector<int> numbers;
    for (const LineaConfig& config : configs) numbers.push_back(config.m_NumLinea);
    return numbers;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts) all += (all.empty() ? "" : ", ") + text;
    return all;
}

}  // namespace

std::string RestartRecord(const RestartKey& key) {
    return "RECARGA: " + key.name + ": requiere reiniciar (el fichero dice " + key.wanted +
           ", sigue " + key.running + ")";
}

std::string ReloadSummary(const ReloadPlan& plan) {
    std::string text =
        "RECARGA: " + Counted(plan.unchanged.size(), "sin cambios", "sin cambios", {}) + ", " +
        Counted(plan.restarted.size(), "reiniciada", "reiniciadas", Numbers(plan.restarted)) +
        ", " + Counted(plan.added.size(), "nueva", "nuevas", Numbers(plan.added)) + ", " +
        Counted(plan.removed.size(), "retirada", "retiradas", plan.removed);
    if (!plan.level.empty())
        text += ", " + Counted(plan.level.size(), "con nuevo nivel", "con nuevo nivel",
                               Numbers(plan.level));
    if (!plan.destinos.empty() || !plan.destinosRemoved.empty())
        text += "; destinos: " +
                Counted(plan.destinosUnchanged.size(), "sin cambios", "sin cambios", {}) + ", " +
                Counted(plan.destinosRestarted.size(), "reiniciado", "reiniciados",
                        plan.destinosRestarted, kDestinoSectionPrefix) +
                ", " +
                Counted(plan.destinosAdded.size(), "nuevo", "nuevos", plan.destinosAdded,
                        kDestinoSectionPrefix) +
                ", " +
                Counted(plan.destinosRemoved.size(), "retirado", "retirados", plan.destinosRemoved,
                        kDestinoSectionPrefix);
    if (!plan.opcionesChanged.empty()) text += "; Opciones: " + Joined(plan.opcionesChanged);
    if (!plan.needRestart.empty()) {
        std::vector<std::string> keys;
        for (const RestartKey& key : plan.needRestart) keys.push_back(key.name);
        text += "; requieren reiniciar: " + Joined(keys);
    }
    return text;
}

void CRuntime::StartAll() {
    for (auto& linea : m_Lineas) linea->Start();
}

void CRuntime::Tick() {
    StartAll();
    m_Retention.OnTick(m_DirectorioTrabajo);
}

void CRuntime::StopAll() {
    // Every line is told to stop before the first wait, so the listener
    // threads wind down together while the waits follow one another.
    for (auto& linea : m_Lineas) linea->Stop();
    for (auto& linea : m_Lineas) linea->WaitStopped();
    for (auto& destino : m_Destinos) destino->Shutdown(kStopWaitMs);
}

void CRuntime::ActivarDesarrollo() {
    for (auto& linea : m_Lineas) linea->m_Server.SetModoDesarrollo(2);
}

void CRuntime::DesactivarDesarrollo() {
    for (auto& linea : m_Lineas) linea->m_Server.SetModoDesarrollo(0);
}

void CRuntime::InstallCrtHandler() {
    m_pOldCrtHandler = platform::SetInvalidParameterHandler(CrtInvalidParameterHandler);
}

void CRuntime::RestoreCrtHandler() {
    platform::SetInvalidParameterHandler(m_pOldCrtHandler);
}

std::string CRuntime::StatusText() const {
    std::string all;
    std::string line;
    for (const auto& linea : m_Lineas) {
        linea->GetStatusText(line);
        all += line;
    }
    for (const auto& destino : m_Destinos) all += DestinoStatusText(*destino);
    return all;
}
