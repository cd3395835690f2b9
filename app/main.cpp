// The entry point of qorvex.
//
// "--version", "--help" and "--check" answer and end before anything else,
// and so does an unknown switch (with the usage on standard error).
// "--headless" runs the relay without a window (services, terminals, tests).
// Otherwise the window is the main run; when no display can be opened the
// program says so in one line, points to the headless switch and ends before
// start-up, so it leaves no log record behind. Both runs answer SIGINT,
// SIGTERM and SIGHUP the same way (run_signals.h).
#include <cstdio>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/run_signals.h"
#include "app/startup.h"
#include "app/window/window_entry.h"

namespace {

constexpr int kExitCannotRun = 1;
constexpr int kExitNoDisplay = 2;
constexpr char kNoDisplayMessage[] =
    "qorvex: no hay pantalla disponible; 'qorvex --headless' funciona sin ventana\n";

}  // namespace

int main(int argc, char** argv) {
    const CommandLine command = ParseCommandLine(argc, argv);
    if (command.action != CommandAction::Run) return RunCommand(command);
    if (command.headless) return RunHeadlessProgram(argc, argv, RunSetupOf(command));
    if (!DisplayAvailable()) {
        std::fputs(kNoDisplayMessage, stderr);
        return kExitNoDisplay;
    }
    RunSignals signals;
    if (!signals.Ready()) {
        std::fputs(kNoStopEventMessage, stderr);
        return kExitCannotRun;
    }
    const WindowSignals windowSignals{&signals.StopRequest(), &signals.ReloadRequest()};
    theApp.InitInstance(argc, argv, RunSetupOf(command), [&windowSignals](int& c, char** v) {
        return RunMainWindow(c, v, windowSignals);
    });
    return theApp.ExitInstance();
}
