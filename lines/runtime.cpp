// The line set: loading, starting, stopping and the development level of all
// lines, on the window thread.
#include "lines/runtime.h"

#include <string>
#include <vector>

#include "lines/config.h"
#include "log/event_log.h"
#include "relay/refresh_status.h"
#include "relay/session_loops.h"

CRuntime g_Runtime;

CRuntime::~CRuntime() {
    for (auto& linea : m_Lineas) linea.reset();
    m_Lineas.clear();
}

bool CRuntime::LoadConfig() {
    if (m_Cargado) return false;
    m_Cargado = true;
    std::vector<std::string> errors;
    ReadOpcionesConfig(m_FicheroIni, m_Opciones, &errors);
    for (const std::string& error : errors)
        LogEvento(g_EventosFile, kMainLogIndex, kOpcionesReadErrorFormat, error.c_str());
    m_IPPort = m_Opciones.m_IPPort;
    m_DiasLog = m_Opciones.m_DiasLog;
    SessionLoops::Configure(m_Opciones.m_Hilos);
    m_Retention.SetDays(m_DiasLog);
    // The list ends at the first section that defines no line; sections
    // after it are never read.
    for (int n = 0; n >= 0; ++n) {
        auto linea = std::make_unique<CLinea>(m_Timings);
        if (!linea->ReadConfig(n, m_FicheroIni, m_Opciones)) break;
        if (linea->m_Conexion != 0) m_Lineas.push_back(std::move(linea));
    }
    // Only one of the two can have the port; the lines are what the relay
    // is for, so the metrics endpoint gives way.
    std::vector<std::string> listens;
    for (const auto& linea : m_Lineas) listens.push_back(linea->m_Server.m_ListenIPAddress);
    if (std::string error; MetricsCollideWithLines(m_Opciones, listens, &error)) {
        LogEvento(g_EventosFile, kMainLogIndex, kOpcionesReadErrorFormat, error.c_str());
        m_Opciones.m_PuertoMetricas = 0;
    }
    if (!m_Lineas.empty()) SessionLoops::Start();
    WM_REFRESH_STATUS.Send();
    return true;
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
    return all;
}
