// The window's entry points for start-up. DisplayAvailable says whether an
// X display can be opened at all, without creating the application object
// (which would end the process when none can); start-up asks first and, when
// there is none, says so itself. RunMainWindow runs the main window until
// its dialog ends (start-up's last step) and returns the dialog's result.
#pragma once

bool DisplayAvailable();
int RunMainWindow(int& argc, char** argv);
