// The main run without a window.
//
// It does what the window does, minus the window: loads the lines, marks the
// process as the running instance, starts the lines on a 500 ms tick and
// prints each status line to standard output when it changes. Every main-log
// record is also written to standard error, where the service manager's
// journal collects it (with its priority when the journal is the reader).
// SIGINT or SIGTERM runs the close sequence: every line stopped and waited
// for, then "CERRANDO SERVIDOR" in the main log; SIGHUP asks for the
// configuration to be read again (run_signals.h). This is how the relay runs
// as a service: under systemd it also reports readiness, its status,
// watchdog pings and its stop (service_notify.h).
#pragma once

#include "app/startup.h"

// The whole program without a window, once the command line has been read:
// start-up, the run and exit. Returns the exit status: 0 after an orderly
// close; 1 when another instance of this user runs with the same
// configuration file (the message names its process id), or the stop events
// cannot be made; 2 when the configuration file cannot be read. Each refusal
// says why on standard error and leaves no log record.
int RunHeadlessProgram(int& argc, char** argv, const RunSetup& setup);
