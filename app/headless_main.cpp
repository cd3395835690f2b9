// The headless entry; see headless_main.h. HeadlessRun is made before
// start-up so that a stop signal during start-up is kept for the run.
#include "app/headless_main.h"

#include <cstdio>

#include "app/headless.h"
#include "app/startup.h"

namespace {

constexpr int kExitCannotRun = 1;
constexpr char kNoStopEventMessage[] = "qorvex: no se puede crear el evento de parada\n";

}  // namespace

int HeadlessMain(int argc, char** argv) {
    HeadlessRun headless;
    if (!headless.Ready()) {
        std::fputs(kNoStopEventMessage, stderr);
        return kExitCannotRun;
    }
    theApp.InitInstance(argc, argv, [&headless](int& c, char** v) { return headless.Run(c, v); });
    return theApp.ExitInstance();
}
