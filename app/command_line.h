// The command line's switches that answer and end without starting the
// relay: --version, --help and --check [FICHERO].
//
// They are handled before start-up, so they take no instance guard, write no
// log record and open no display; they work beside a running relay. Every
// other argument is left to the run as before ("--headless", "/AUTO", the
// toolkit's own options).
#pragma once

#include <string>

enum class CommandAction { Run, Version, Help, Check };

struct CommandLine {
    CommandAction action = CommandAction::Run;
    // --check's file; empty: QORVEX.INI beside the executable.
    std::string checkPath;
};

CommandLine ParseCommandLine(int argc, char** argv);

// Prints what the action asks for on standard output and returns the exit
// status. Not for CommandAction::Run.
int RunCommand(const CommandLine& command);
