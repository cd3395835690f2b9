// Runs the main window modally until it closes (start-up's last step).
// Returns false when no display can be opened; the caller then says so.
#pragma once

bool DisplayAvailable();
int RunMainWindow(int& argc, char** argv);
