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
// run instead of killing the process between its first record and its last.
// The handlers stay installed until the process ends: once the object is
// destroyed they do nothing, so that a signal that comes as the program
// returns cannot turn an orderly exit into a killed one.
//
// A stop signal that comes again while the close sequence runs (systemd's
// stop repeated, Ctrl+C pressed twice) does not cut the close short: the
// close has time limits of its own, and a process killed in the middle of it
// would end without "CERRANDO SERVIDOR" and with the signal's status.
// RepeatedStopNotes writes a main-log record for each such signal instead.
#pragma once

#include <csignal>

#include "platform/event.h"
#include "platform/thread.h"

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
};

// Held while the close sequence runs: each further SIGINT or SIGTERM writes
// one main-log record, from a thread of its own (a handler may not write),
// and changes nothing else.
class RepeatedStopNotes {
  public:
    explicit RepeatedStopNotes(RunSignals& signals);
    ~RepeatedStopNotes() { End(); }
    RepeatedStopNotes(const RepeatedStopNotes&) = delete;
    RepeatedStopNotes& operator=(const RepeatedStopNotes&) = delete;

    // Stops noting, before the close's last record.
    void End();

  private:
    void Watch();

    platform::Event& m_StopRequest;
    platform::Event m_Done;
    platform::Thread m_Thread;
};

// The message for a process that cannot make its stop events.
inline constexpr char kNoStopEventMessage[] = "qorvex: no se puede crear el evento de parada\n";
