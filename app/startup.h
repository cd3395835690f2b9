// The application object: where a run of the program begins and ends.
//
// InitInstance settles the working directory ("/AUTO"), refuses a second
// instance, fixes the locale, the descriptor limit, the directories and the
// configuration path, installs the run-time fault capture, writes the first
// log record and then hands over to the main run (the window, or the headless
// tick loop) until it ends. ExitInstance undoes what start-up installed. The
// relays are neither started nor stopped here: the main run does that.
#pragma once

#include <functional>
#include <string>

class CZidoVivuzozuApp {
public:
    // The main run: the window or the headless loop. Its result becomes the
    // exit status of the process.
    using MainRun = std::function<int(int& argc, char** argv)>;

    // Constant-initialised, so it exists before every other process-wide
    // object, as the first of them.
    constexpr CZidoVivuzozuApp() = default;
    CZidoVivuzozuApp(const CZidoVivuzozuApp&) = delete;
    CZidoVivuzozuApp& operator=(const CZidoVivuzozuApp&) = delete;

    // Runs start-up and then run. True when the run took place; false when
    // a running instance was found (and asked to show its window), which
    // ends the start before anything is written. Either way the caller goes
    // on to ExitInstance.
    bool InitInstance(int& argc, char** argv, const MainRun& run);
    // Puts back what start-up installed; returns the exit status.
    int ExitInstance();

private:
    int m_ExitCode = 0;
};

extern CZidoVivuzozuApp theApp;

// The directory of the running executable, ending in "/": where QORVEX.INI is.
std::string ProgramDirectory();

