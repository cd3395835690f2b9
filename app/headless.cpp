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
#include "lines/runtime.h"
#include "log/event_log.h"
#include "platform/event.h"

namespace {

constexpr int kTickPeriodMs = 500;

// Code points of the bytes 0x80..0x9F in Windows-1252. The five bytes that
// the code page leaves undefined map to the C1 control of the same number,
// as the Windows conversion does.
constexpr char16_t kHighControlRange[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The status texts are 8-bit Windows-1252; a terminal or the journal
// expects UTF-8.
std::string Windows1252ToUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char byte : text) {
        if (byte >= 0x80 && byte < 0xA0)
            AppendUtf8(out, kHighControlRange[byte - 0x80]);
        else
            AppendUtf8(out, byte);
    }
    return out;
}

std::atomic<platform::Event*> g_stopRequest{nullptr};
static_assert(std::atomic<platform::Event*>::is_always_lock_free,
              "the signal handler reads the pointer");

extern "C" void OnStopSignal(int) {
    const int savedErrno = errno;
    if (platform::Event* event = g_stopRequest.load()) event->Set();
    errno = savedErrno;
}

// Prints the status text when it differs from what was printed last.
class StatusPrinter {
public:
    void Show(const std::string& text) {
        if (text == last_) return;
        last_ = text;
        const std::string utf8 = Windows1252ToUtf8(text);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
    }

private:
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

    StatusPrinter status;
    status.Show(g_Runtime.StatusText());
    while (!m_StopRequest.Wait(kTickPeriodMs)) {
        g_Runtime.StartAll();
        status.Show(g_Runtime.StatusText());
    }

    g_Runtime.StopAll();
    status.Show(g_Runtime.StatusText());
    LogEvento(g_EventosFile, kMainLogIndex, "CERRANDO SERVIDOR");
    UnmarkInstanceWindow();
    return 0;
}
