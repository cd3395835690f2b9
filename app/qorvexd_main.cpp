// The entry point of qorvexd, the relay without a window: what
// "qorvex --headless" does, in an executable that links no window toolkit,
// so that a server needs none of its libraries. The systemd unit runs it.
//
// "--version", "--help" and "--check" answer and end before anything else,
// as they do in qorvex. Every other argument is left to the run as there;
// "--headless" is accepted and changes nothing. "--config FILE" names the
// configuration file; the single-instance guard is per file.
#include "app/command_line.h"
#include "app/headless.h"

int main(int argc, char** argv) {
    if (const CommandLine command = ParseCommandLine(argc, argv, /*alwaysHeadless=*/true);
        command.action != CommandAction::Run)
        return RunCommand(command);
    else
        return RunHeadlessProgram(argc, argv, RunSetupOf(command));
}
