// The application object: where a run of the program begins and ends.
//
// InitInstance settles the working directory ("/AUTO"), refuses a second
// instance, fixes the locale, the descriptor limit, the directories and the
// configuration path, installs the run-time fault capture, writes the first
// log record and then hands over to the main run (the window, or the headless
// tick loop) until it ends. ExitInstance undoes what start-up installed. The
// relays are neither started nor stopped here: the main run does that.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// What a run reads and how it is told apart from other runs.
struct RunSetup {
    // The configuration file, absolute; empty: QORVEX.INI beside the
    // executable.
    std::string configFile;
    // The single-instance guard per configuration file (a run without a
    // window) rather than per user and display (the window).
    bool guardPerFile = false;
    // "/AUTO" was on the command line (anywhere but in a file name given
    // with --config).
    bool autoSwitch = false;
};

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
    bool InitInstance(int& argc, char** argv, const RunSetup& setup, const MainRun& run);
    // Puts back what start-up installed; returns the exit status.
    int ExitInstance();

    // The name of this run's single-instance guard, set by InitInstance.
    const std::string& GuardName() const { return m_GuardName; }
    // After InitInstance found a running instance: its process id.
    pid_t RunningInstance() const { return m_RunningInstance; }

private:
    int m_ExitCode = 0;
    std::string m_GuardName;
    pid_t m_RunningInstance = 0;
};

extern CZidoVivuzozuApp theApp;

// The directory of the running executable, ending in "/": where QORVEX.INI is.
std::string ProgramDirectory();

// The configuration file a run reads: setup's, or QORVEX.INI beside the
// executable.
std::string ConfigurationFile(const RunSetup& setup);

// path made absolute against the working directory, unchanged otherwise.
std::string AbsolutePath(const std::string& path);

