// The main run without a window.
//
// It does what the window does, minus the window: loads the lines, marks the
// process as the running instance, starts the lines on a 500 ms tick and
// prints the status text to standard output whenever it changes. SIGINT or
// SIGTERM runs the close sequence: every line stopped and waited for, then
// "CERRANDO SERVIDOR" in the main log. This is how the relay runs as a
// service.
#pragma once

// Runs until SIGINT or SIGTERM; 0 after an orderly close.
int RunHeadless(int& argc, char** argv);

