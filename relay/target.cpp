// A target and its queue; see target.h.
#include "relay/target.h"

#include <algorithm>
#include <new>

#include "log/event_log.h"
#include "relay/timings.h"

CDestino::CDestino(const DestinoConfig& config, SessionLoop* loop) : m_Config(config) {
    m_Settings.m_NumLinea = config.m_NumDestino;
    m_Settings.m_ClientIPAddress = config.m_ClientIPAddress;
    m_Settings.m_ClientPort = config.m_ClientPort;
    m_Settings.m_TiempoRespuesta = std::max(config.m_TiempoRespuesta, 1);
    m_Settings.m_MaxCola = std::max(config.m_MaxCola, 1);
    m_Settings.m_pDestino = &m_Config;
    // One request at a time on a bus (the queue keeps a serial line's
    // silence between them, BusPauseUs).
    m_Settings.m_PeticionesEnVuelo = config.Rtu() ? 1 : std::max(config.m_PeticionesEnVuelo, 1);
    m_Settings.m_PausaPeticiones = std::max(config.m_PausaPeticiones, 0);
    std::string error = DestinoSettingsError(config);
    if (error.empty()) LoadDestinoTls(config, m_Settings.m_TLSEquipo, &error);
    if (!error.empty()) {
        LogEvento(g_EventosFile, kMainLogIndex, kDestinoErrorFormat, config.m_NumDestino,
                  error.c_str());
        m_Stats.lastFailure.Set("ERROR <CONFIGURACION> %s", error.c_str());
        m_Estado = kEstadoError;
        return;
    }
    // A port missing now may come (a USB adapter plugged in later): said,
    // and the queue opens it when it is there.
    if (const std::string port = SerialPortError(config); !port.empty())
        LogEvento(g_EventosFile, kMainLogIndex, kDestinoPortErrorFormat, config.m_NumDestino,
                  port.c_str());
    if (loop != nullptr) m_pShared.reset(new (std::nothrow) CSharedDevice(m_Context, *loop));
    if (!m_pShared) m_Estado = kEstadoError;
}

CDestino::~CDestino() {
    // A loop that does not close the connection in time still holds the
    // queue: it is left allocated rather than freed under it.
    if (m_pShared && !m_pShared->Shutdown(kStopWaitMs)) (void)m_pShared.release();
}

void CDestino::Shutdown(int timeoutMs) {
    if (m_pShared) m_pShared->Shutdown(timeoutMs);
    // A target that was never used keeps showing why.
    if (m_Estado.load() != kEstadoError) m_Estado = kEstadoParada;
}

std::string CDestino::Describe() const {
    if (m_Config.Serial()) return m_Config.m_Tipo + " " + m_Config.m_PuertoSerie;
    return m_Config.m_Tipo + " " + m_Config.m_ClientIPAddress + ":" +
           std::to_string(m_Config.m_ClientPort);
}
