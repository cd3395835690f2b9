// The entry point of qorvex.
//
// "--version", "--help" and "--check" answer and end before anything else.
// "--headless" runs the relay without a window (services, terminals, tests).
// Otherwise the window is the main run; when no display can be opened the
// program says so in one line, points to the headless switch and ends before
// start-up, so it leaves no log record behind.
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/headless_main.h"
#include "app/startup.h"
#include "app/window/window_entry.h"

namespace {

constexpr char kHeadlessSwitch[] = "--headless";
constexpr int kExitNoDisplay = 2;
constexpr char kNoDisplayMessage[] =
    "qorvex: no hay pantalla disponible; 'qorvex --headless' funciona sin ventana\n";

bool HasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (const CommandLine command = ParseCommandLine(argc, argv);
        command.action != CommandAction::Run)
        return RunCommand(command);
    if (HasArgument(argc, argv, kHeadlessSwitch)) return HeadlessMain(argc, argv);
    if (!DisplayAvailable()) {
        std::fputs(kNoDisplayMessage, stderr);
        return kExitNoDisplay;
    }
    theApp.InitInstance(argc, argv, RunMainWindow);
    return theApp.ExitInstance();
}
