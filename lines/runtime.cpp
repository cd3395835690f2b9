// The line set: loading, starting, stopping and the development level of all
// lines, on the window thread.
#include "lines/runtime.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lines/config.h"
#include "log/event_log.h"
#include "relay/refresh_status.h"
#include "relay/session_loops.h"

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
    SessionLoop* targetsLoop = m_DestinosConfig.empty() ? nullptr : SessionLoops::Next();
    for (const DestinoConfig& config : m_DestinosConfig)
        m_Destinos.push_back(std::make_unique<CDestino>(config, targetsLoop));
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
    // The targets are built once, for the whole run: the lines that run
    // on keep routing to them as they are.
    if (reading.destinos != m_DestinosConfig)
        plan.needRestart.push_back(
            {"Destino<n>", std::to_string(reading.destinos.size()) + " seccion(es), con cambios",
             std::to_string(m_DestinosConfig.size()) + " seccion(es)"});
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
        LineaConfig sameLevel = config;
        sameLevel.m_ModoDesarrollo = linea->m_Config.m_ModoDesarrollo;
        if (config == linea->m_Config)
            plan.unchanged.push_back(config.m_NumLinea);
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

void CRuntime::ApplyReload(const ReloadPlan& plan) {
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
    std::erase_if(m_Lineas, isGoing);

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
                    const std::vector<int>& lines) {
    std::string text = std::to_string(count) + " " + (count == 1 ? one : many);
    if (lines.empty()) return text;
    text += " (";
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::string(kLineaSectionPrefix) + std::to_string(lines[i]);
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
