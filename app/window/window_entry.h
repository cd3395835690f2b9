// The window's entry points for start-up. DisplayAvailable says whether an
// X display can be opened at all, without creating the application object
// (which would end the process when none can); start-up asks first and, when
// there is none, says so itself. RunMainWindow runs the main window until
// its dialog ends (start-up's last step) and returns the dialog's result.
#pragma once

#include "platform/event.h"

// What the process's signal handlers set, for the window thread to answer:
// stop runs the window's close sequence without the question, reload reads
// the configuration again on the window thread. Either event may be absent.
struct WindowSignals {
    platform::Event* stop = nullptr;
    platform::Event* reload = nullptr;
};

bool DisplayAvailable();
int RunMainWindow(int& argc, char** argv, const WindowSignals& requests = {});
