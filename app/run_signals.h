// The process's signals, answered the same way by both main runs.
//
// SIGINT and SIGTERM ask for the close sequence (every line stopped in
// order, "CERRANDO SERVIDOR", status 0); SIGHUP asks for the configuration
// to be read again. The handlers do nothing but set an event (a write to an
// eventfd, which is async-signal-safe); the main thread waits on those
// events (the headless loop in its wait set, the window through a socket
// notifier) and does the work itself, never the handler (for SIGHUP,
// ReloadConfiguration in app/reload.h). Constructed before
// start-up, so that a signal that arrives while start-up runs is kept for the
// run instead of killing the process between its first record and its last;
// the signals get their old dispositions back when it is destroyed.
#pragma once

#include <csignal>

#include "platform/event.h"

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

// The message for a process that cannot make its stop events.
inline constexpr char kNoStopEventMessage[] = "qorvex: no se puede crear el evento de parada\n";
