// The command line's switches that answer and end without starting the
// relay: --version, --help and --check [FICHERO]; and --config FICHERO, the
// configuration file that a run (or --check) reads instead of QORVEX.INI
// beside the executable.
//
// They are handled before start-up, so they take no instance guard, write no
// log record and open no display; they work beside a running relay. A
// switch the program does not know (an argument that starts with "-") is
// refused with the usage on standard error and status 2, rather than let a
// mistyped "--check" start a relay. Known switches that run: "--headless";
// in the window, also the toolkit's own options (-platform, -display,
// -style...). Arguments that are not switches are left alone, as before
// ("/AUTO" anywhere on the command line).
#pragma once

#include <string>

#include "app/startup.h"

enum class CommandAction { Run, Version, Help, Check, Unknown };

struct CommandLine {
    CommandAction action = CommandAction::Run;
    bool headless = false;
    // The executable without a window (qorvexd): its own usage.
    bool windowless = false;
    // --check's file; empty: --config's, or QORVEX.INI beside the
    // executable.
    std::string checkPath;
    // --config's file, as given; empty: QORVEX.INI beside the executable.
    std::string configPath;
    // "/AUTO" appears in an argument other than --config's file.
    bool autoSwitch = false;
    // The switch that was not understood (CommandAction::Unknown).
    std::string unknown;
};

// alwaysHeadless: the executable has no window (qorvexd), so the window
// toolkit's own options are unknown switches there too.
CommandLine ParseCommandLine(int argc, char** argv, bool alwaysHeadless = false);

// What a run started by this command line reads, and its guard: per file
// for a run without a window, per user and display for the window.
RunSetup RunSetupOf(const CommandLine& command);

// Prints what the action asks for on standard output (the refusal of an
// unknown switch on standard error) and returns the exit status. Not for
// CommandAction::Run.
int RunCommand(const CommandLine& command);
