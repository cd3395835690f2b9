// The process's signals, answered the same way by both main runs.
//
// SIGINT and SIGTERM ask for the close sequence (every line stopped in
// order, "CERRANDO SERVIDOR", status 0); SIGHUP asks for the configuration
// to be read again. The handlers do nothing but set an event (a write to an
// eventfd, which is async-signal-safe); the main thread waits on those
// events (the headless loop in its wait set, the window through a socket
// notifier) and does the work itself, never the handler. Constructed before
// start-up, so that a signal that arrives while start-up runs is kept for the
// run instead of killing the process between its first record and its last;
// the signals get their old dispositions back when it is destroyed.
#pragma once

#include <csignal>

#include "platform/event.h"

class CRuntime;
class MetricsServer;

class RunSignals {
  public:
    RunSignals();
    ~RunSignals();
    RunSignals(const RunSignals&) = delete;
    RunSignals& operator=(const RunSignals&) = delete;

    // False when the events cannot be made (no descriptors left); nothing is
    // installed then.
    bool Ready() const { return m_StopRequest.IsValid() && m_ReloadRequest.IsValid(); }
    // Set by SIGINT and SIGTERM.
    platform::Event& StopRequest() { return m_StopRequest; }
    // Set by SIGHUP.
    platform::Event& ReloadRequest() { return m_ReloadRequest; }

  private:
    platform::Event m_StopRequest;
    platform::Event m_ReloadRequest;
    struct sigaction m_OldInt {};
    struct sigaction m_OldTerm {};
    struct sigaction m_OldHup {};
};

// The main thread's answer to SIGHUP, in both main runs: QORVEX.INI is read
// again and judged as --check judges it. A file that cannot be read, that
// defines no line, or that --check finds an error in is refused ("RECARGA
// RECHAZADA: <reason>; se mantiene la configuracion en uso") and nothing
// changes. Otherwise the lines are matched by section number: an unchanged
// line keeps its listener and its sessions, a changed one is stopped and
// started again, a removed or disabled one stops, a new one starts, and a
// change of m_ModoDesarrollo alone is applied live. The metrics endpoint is
// stopped before any line it reads is destroyed and started again after.
// m_Hilos needs a restart and keeps its value. One record sums it up
// ("RECARGA: ...").
void ReloadConfiguration(CRuntime& runtime, MetricsServer& metrics);

// The rejection record's text.
inline constexpr char kReloadRefusedFormat[] =
    "RECARGA RECHAZADA: %s; se mantiene la configuracion en uso";

// The message for a process that cannot make its stop events.
inline constexpr char kNoStopEventMessage[] = "qorvex: no se puede crear el evento de parada\n";
