// A target and its queue; see target.h.
#include "relay/upstream/target.h"

#include <memory>
#include <new>

#include "log/event_log.h"
#include "platform/signal.h"
#include "relay/io/timings.h"

QueueRules TargetQueueRules(const DestinoConfig& config) {
    QueueRules rules;
    rules.perAttempt = true;
    rules.retries = config.m_Reintentos;
    rules.broadcastUnanswered = config.Rtu();
    rules.traceToAsker = true;
    rules.holdLink = config.Serial();
    rules.unitFailures = config.m_FallosUnidad;
    rules.unitRetryMs = config.m_ReintentoUnidad;
    return rules;
}

// The queue's settings are the section's device side, taken whole (its
// keys are strict, so nothing is clamped), under the target's number; the
// rest of the section it reads through m_pDestino.
CDestino::CDestino(const DestinoConfig& config, SessionLoop* loop) : m_Config(config) {
    static_cast<DeviceConfig&>(m_Settings) = config;
    m_Settings.m_NumLinea = config.m_NumDestino;
    m_Settings.m_pDestino = &m_Config;
    // One request at a time on a bus (the queue keeps a serial line's
    // silence between them, BusPauseUs): the key counts on tcp only.
    if (config.Rtu()) m_Settings.m_PeticionesEnVuelo = 1;
    std::string error = DestinoSettingsError(config);
    if (error.empty()) LoadDeviceTls(config, m_Settings.m_TLSEquipo, &error);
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
    if (loop != nullptr) {
        QueueRules rules = TargetQueueRules(config);
        rules.units = &m_Unidades;
        m_pShared.reset(new (std::nothrow) DeviceQueue(m_Context, *loop, rules));
    }
    if (!m_pShared) m_Estado = kEstadoError;
    // A serial port is opened now and held for the whole run.
    else if (config.Serial())
        m_pShared->Hold();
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

void CDestino::Close(int timeoutMs) {
    if (m_pShared) m_pShared->Close(timeoutMs);
}

void CDestino::Renumber(int numDestino) {
    // The number is read by the loop (the settings, the traces): it is
    // changed there, between two events.
    auto change = [this, numDestino] {
        m_Config.m_NumDestino = numDestino;
        m_Settings.m_NumLinea = numDestino;
    };
    auto done = std::make_shared<platform::Signal>();
    if (!m_pShared || !m_pShared->Loop().loop.Post([change, done] {
            change();
            done->Set();
        }))
        return change();
    // A loop stuck past the limit is left alone: the name is only wrong.
    (void)done->Wait(kStopWaitMs);
}

std::string CDestino::Describe() const {
    if (m_Config.Serial()) return m_Config.m_Tipo + " " + m_Config.m_PuertoSerie;
    return m_Config.m_Tipo + " " + m_Config.m_ClientIPAddress + ":" +
           std::to_string(m_Config.m_ClientPort);
}
