// The main run without a window.
//
// It does what the window does, minus the window: loads the lines, marks the
// process as the running instance, starts the lines on a 500 ms tick and
// prints the status text to standard output whenever it changes. SIGINT or
// SIGTERM runs the close sequence: every line stopped and waited for, then
// "CERRANDO SERVIDOR" in the main log. This is how the relay runs as a
// service: under systemd it also reports readiness, its status, watchdog
// pings and its stop (service_notify.h).
#pragma once

#include <csignal>

#include "platform/event.h"

// Constructed before start-up, so that a stop signal that arrives while
// start-up is still running is kept for the run instead of killing the
// process between its first record and its last; the signals get their old
// dispositions back when it is destroyed.
class HeadlessRun {
public:
    HeadlessRun();
    ~HeadlessRun();
    HeadlessRun(const HeadlessRun&) = delete;
    HeadlessRun& operator=(const HeadlessRun&) = delete;

    // False when the stop request cannot be made (no descriptors left).
    bool Ready() const { return m_StopRequest.IsValid(); }
    // Runs until SIGINT or SIGTERM; 0 after an orderly close.
    int Run(int& argc, char** argv);

private:
    platform::Event m_StopRequest;
    struct sigaction m_OldInt {};
    struct sigaction m_OldTerm {};
};
