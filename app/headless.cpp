// The headless run: the window's work without the window.
//
// The tick mirrors the window's timer: 500 ms counted from the end of the
// previous tick's work, so ticks never overlap. The wait between ticks is on
// the stop event that the SIGINT/SIGTERM handler sets, so a signal ends the
// wait at once and the close sequence runs on the main thread, as the
// window's close does. The handler does nothing but write to the eventfd,
// which is async-signal-safe; it is installed with SA_RESETHAND, so that a
// second signal during a long stop (up to about 20 s per line) ends the
// process the ordinary way.
#include "app/headless.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <atomic>

#include "app/instance.h"
#include "app/metrics.h"
#include "app/service_notify.h"
#include "lines/runtime.h"
#include "log/event_log.h"
#include "platform/event.h"
#include "platform/text_1252.h"

namespace {

std::atomic<platform::Event*> g_stopRequest{nullptr};
static_assert(std::atomic<platform::Event*>::is_always_lock_free,
              "the signal handler reads the pointer");

extern "C" void OnStopSignal(int) {
    const int savedErrno = errno;
    if (platform::Event* event = g_stopRequest.load()) event->Set();
    errno = savedErrno;
}

// Prints the status text when it differs from what was printed last, and
// tells the service manager.
class StatusPrinter {
public:
    explicit StatusPrinter(ServiceNotifier& notifier) : notifier_(notifier) {}
    void Show(const std::string& text) {
        if (text == last_) return;
        last_ = text;
        // The status texts are Windows-1252; a terminal or the journal expects
        // UTF-8.
        const std::string utf8 = platform::Windows1252ToUtf8(text);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
        notifier_.Status(utf8);
    }

private:
    ServiceNotifier& notifier_;
    std::string last_;
};

}  // namespace

HeadlessRun::HeadlessRun() {
    if (!Ready()) return;
    g_stopRequest.store(&m_StopRequest);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &m_OldInt);
    sigaction(SIGTERM, &action, &m_OldTerm);
}

HeadlessRun::~HeadlessRun() {
    if (!Ready()) return;
    sigaction(SIGINT, &m_OldInt, nullptr);
    sigaction(SIGTERM, &m_OldTerm, nullptr);
    g_stopRequest.store(nullptr);
}

int HeadlessRun::Run(int&, char**) {
    g_Runtime.LoadConfig();
    // A headless instance has no window to show; a second start only needs
    // to find it.
    MarkInstanceWindow([] {}, kInstanceMarker);

    MetricsServer metrics;
    metrics.Start(g_Runtime);
    ServiceNotifier notifier;
    notifier.Ready();
    StatusPrinter status(notifier);
    status.Show(g_Runtime.StatusText());
    while (!m_StopRequest.Wait(kTickPeriodMs)) {
        g_Runtime.Tick();
        status.Show(g_Runtime.StatusText());
        notifier.Watchdog();
    }

    notifier.Stopping();
    metrics.Stop();
    g_Runtime.StopAll();
    status.Show(g_Runtime.StatusText());
    LogEvento(g_EventosFile, kMainLogIndex, "CERRANDO SERVIDOR");
    UnmarkInstanceWindow();
    return 0;
}
