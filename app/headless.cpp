// The headless run: the window's work without the window.
//
// The tick mirrors the window's timer: 500 ms counted from the end of the
// previous tick's work, so ticks never overlap. The wait between ticks is on
// the events that the signal handlers set, so a stop signal ends the wait at
// once and the close sequence runs on the main thread, as the window's close
// does; a reload request is answered on the main thread too.
//
// Readiness is reported once every line has made its first attempt to
// listen (it listens, or shows ERROR): until then the wait is cut into short
// slices so that READY=1 follows the listening ports closely.
#include "app/headless.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/instance.h"
#include "app/metrics.h"
#include "app/reload.h"
#include "app/run_signals.h"
#include "app/service_notify.h"
#include "app/startup.h"
#include "lines/config.h"
#include "lines/runtime.h"
#include "log/event_log.h"
#include "platform/event.h"
#include "platform/profile.h"
#include "platform/text_1252.h"
#include "platform/wait.h"
#include "relay/io/refresh_status.h"

namespace {

constexpr int kExitOtherInstance = 1;
constexpr int kExitCannotRun = 1;
constexpr int kExitNoConfiguration = 2;
constexpr char kOtherInstanceMessage[] =
    "qorvex: ya hay una instancia en marcha con %s (pid %d); esta termina\n";
constexpr char kNoConfigurationMessage[] =
    "qorvex: no se puede leer %s; sin configuración no se arranca ('qorvex --check' la "
    "revisa)\n";
// How often, before readiness, the lines' first attempts are looked at.
constexpr int kReadyPollMs = 10;
// Readiness is reported after this long even if a line has not tried yet (a
// line that cannot even create its socket retries in a minute): the service
// manager would otherwise give up on the whole relay.
constexpr auto kReadyLimit = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// Whether standard error is the journal's stream: JOURNAL_STREAM holds the
// device and inode of the stream the service manager connected it to.
bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Prints each status line that differs from what was printed for it last,
// and gives the whole text to the service manager when anything changed.
class StatusPrinter {
public:
    explicit StatusPrinter(ServiceNotifier& notifier) : notifier_(notifier) {}
    void Show(const std::string& text) {
        if (text == last_) return;
        last_ = text;
        std::vector<std::string> lines;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            lines.push_back(text.substr(pos, end - pos));
            pos = end;
        }
        // The status texts are Windows-1252; a terminal or the journal
        // expects UTF-8.
        std::string changed;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (i >= shown_.size() || shown_[i] != lines[i]) changed += lines[i];
        shown_ = std::move(lines);
        const std::string utf8 = platform::Windows1252ToUtf8(changed);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
        notifier_.Status(platform::Windows1252ToUtf8(text));
    }

private:
    ServiceNotifier& notifier_;
    std::string last_;
    std::vector<std::string> shown_;
};

// Whether every line has made its first attempt to listen.
bool EveryLineTriedToListen(CRuntime& runtime) {
    for (auto& linea : runtime.m_Lineas)
        if (!linea->m_Server.ListenAttemptMade()) return false;
    return true;
}

int Milliseconds(Clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int RunLines(RunSignals& signals) {
    ServiceNotifier notifier;
    StatusPrinter status(notifier);
    // Every state a line passes through is printed, as the window shows it:
    // a change made on this thread (loading, start, stop, the wait for the
    // stop) is printed before the change returns; one that a line's own
    // threads post wakes the wait below. The posted event is shared with
    // the handler, so a post that raced the uninstall still finds it.
    const auto refresh = std::make_shared<platform::Event>();
    WM_REFRESH_STATUS.Install([&status] { status.Show(g_Runtime.StatusText()); },
                              [refresh] { refresh->Set(); });
    g_Runtime.LoadConfig();
    // A headless instance has no window to show; a second start only needs
    // to find it.
    MarkInstanceWindow([] {}, kInstanceMarker, theApp.GuardName());

    MetricsServer metrics;
    metrics.Start(g_Runtime);
    status.Show(g_Runtime.StatusText());

    platform::Waitable* const waitSet[] = {&signals.StopRequest(), &signals.ReloadRequest(),
                                           refresh.get()};
    const Clock::time_point readyLimit = Clock::now() + kReadyLimit;
    bool ready = false;
    Clock::time_point nextTick = Clock::now() + std::chrono::milliseconds(kTickPeriodMs);
    while (true) {
        if (!ready && (EveryLineTriedToListen(g_Runtime) || Clock::now() >= readyLimit)) {
            ready = true;
            notifier.Ready();
        }
        int timeout = std::max(0, Milliseconds(nextTick - Clock::now()));
        if (!ready) timeout = std::min(timeout, kReadyPollMs);
        const int woken = platform::WaitAny(waitSet, timeout);
        if (woken == 0) break;
        if (woken == 1) {
            ReloadConfiguration(g_Runtime, metrics);
            status.Show(g_Runtime.StatusText());
            continue;
        }
        if (woken == 2) {
            status.Show(g_Runtime.StatusText());
            continue;
        }
        if (Clock::now() < nextTick) continue;
        g_Runtime.Tick();
        status.Show(g_Runtime.StatusText());
        notifier.Watchdog();
        nextTick = Clock::now() + std::chrono::milliseconds(kTickPeriodMs);
    }

    RepeatedStopNotes repeatedStops(signals);
    notifier.Stopping();
    metrics.Stop();
    g_Runtime.StopAll();
    status.Show(g_Runtime.StatusText());
    repeatedStops.End();
    WM_REFRESH_STATUS.Uninstall();
    LogEvento(g_EventosFile, kMainLogIndex, "CERRANDO SERVIDOR");
    UnmarkInstanceWindow();
    return 0;
}

}  // namespace

int RunHeadlessProgram(int& argc, char** argv, const RunSetup& setup) {
    const std::string ini = ConfigurationFile(setup);
    if (!platform::ProfileFile(ini).Readable()) {
        std::fprintf(stderr, kNoConfigurationMessage, ini.c_str());
        return kExitNoConfiguration;
    }
    RunSignals signals;
    if (!signals.Ready()) {
        std::fputs(kNoStopEventMessage, stderr);
        return kExitCannotRun;
    }
    SetStandardErrorUse(true, StandardErrorIsJournal());
    const bool ran =
        theApp.InitInstance(argc, argv, setup, [&signals](int&, char**) { return RunLines(signals); });
    const int status = theApp.ExitInstance();
    SetStandardErrorUse(false, false);
    if (!ran) {
        std::fprintf(stderr, kOtherInstanceMessage, ini.c_str(),
                     static_cast<int>(theApp.RunningInstance()));
        return kExitOtherInstance;
    }
    return status;
}
