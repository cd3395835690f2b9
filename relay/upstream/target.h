// A target: one device, or one bus of devices, that lines route requests to
// by unit id (m_RutasUnidad), from a section "Destino<n>".
//
// Each target is one DeviceQueue (device_queue.h), the upstream of its
// units for every master of every line routed to it: requests in order of
// arrival, the masters in turn, each master's transaction id given back on
// its reply. Its link is the one its kind calls for (link_factory.h); on a
// serial bus and on an RTU-over-TCP link one request is out at a time, on a
// Modbus/TCP target up to m_PeticionesEnVuelo. What a target's queue does
// that a line's does not is in its rules (TargetQueueRules): each attempt
// has the whole reply time, a request without a valid reply is sent again
// up to m_Reintentos times, and on a bus a broadcast is sent and never
// awaited; a unit that stops answering is set apart (m_FallosUnidad) and
// probed every m_ReintentoUnidad. The queue sees its target through a LineContext of the
// target's own (settings, counters, a state, the traces), exactly as a
// shared line's queue sees its line.
//
// Threads: every target lives on one event loop, chosen when the targets
// are built, and every session of a line with routes lives on that same
// loop (so does the line's own shared connection, if it has one): a queue
// and the sessions that submit to it are touched by one thread only.
// Targets are built at load, before the lines, and destroyed after them. A
// reload keeps a target whose settings are the same (whatever its section
// number now), closes one whose settings changed or that is gone (after
// which the lines routed to it stop) and builds the new ones on the same
// loop.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/socket.h"
#include "relay/io/descriptor_budget.h"
#include "relay/line/line_context.h"
#include "relay/io/line_stats.h"
#include "relay/io/session_loops.h"
#include "relay/upstream/device_queue.h"
#include "relay/line/target_config.h"

// A target's queue rules, from its section.
QueueRules TargetQueueRules(const DestinoConfig& config);

class CDestino {
  public:
    // Judges the settings (DestinoSettingsError, then TLS); a target that
    // fails is written to the main log and never used (Device() is null).
    CDestino(const DestinoConfig& config, SessionLoop* loop);
    ~CDestino();
    CDestino(const CDestino&) = delete;
    CDestino& operator=(const CDestino&) = delete;

    const DestinoConfig& Config() const { return m_Config; }
    // What its queue reads: the device side of the section, its number and
    // the section itself (m_pDestino).
    const LineSettings& Settings() const { return m_Settings; }
    // The queue, or null for a target that is not used.
    DeviceQueue* Device() const { return m_pShared.get(); }
    // Any thread: closes the connection and answers nothing more (the
    // lines routed to it have stopped); the target then shows "TAREA
    // PARADA", as a stopped line does.
    void Shutdown(int timeoutMs);
    // Any thread, before a reload destroys the target: every request in the
    // queue is answered (0x0B sent, 0x0A waiting) and nothing more is sent.
    void Close(int timeoutMs);
    // Main thread, on a reload that moves the same settings to another
    // section: the target takes the new number, its connection and queue
    // untouched.
    void Renumber(int numDestino);

    // "tcp 10.0.0.5:502", "rtu /dev/ttyUSB0": for the status and metrics.
    std::string Describe() const;

    // What its status line, its section of the status page and
    // qorvex_target_state show: "TAREA CARGADA", "EL R7K NO CONECTA" while
    // its last connect or open failed, "EL R7K NO RESPONDE" after a request
    // timed out until the next reply, "ERROR" when never used, "TAREA
    // PARADA" after Shutdown. The lines routed to it show the middle two too
    // (line_state.h).
    std::atomic<int> m_Estado{kEstadoCargada};
    CLineaStats m_Stats;
    // Each unit asked through the target: its counters and whether it is
    // set apart (m_FallosUnidad), for the metrics and the status page.
    CUnidadesStats m_Unidades;

  private:
    DestinoConfig m_Config;
    LineSettings m_Settings;
    DescriptorShare m_Descriptors;
    platform::SocketHandle m_NoSocket;
    LineContext m_Context{m_Settings, m_Estado, m_Stats, m_Descriptors, m_NoSocket};
    std::unique_ptr<DeviceQueue> m_pShared;
};
