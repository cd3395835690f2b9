// The window's entry points for start-up: whether an X display can be
// opened at all, and running the main window until it closes.
//
// The signal handlers only set events; a socket notifier on each event's
// descriptor brings the request to the window thread, between two of its
// events, where the window does the work.
#include "app/window/window_entry.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "app/window/servidor_dlg.h"

namespace {

// Calls answer on the window thread each time event is set.
std::unique_ptr<QSocketNotifier> Watch(platform::Event* event, std::function<void()> answer) {
    if (event == nullptr || !event->IsValid()) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(event->fd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [event, answer] {
        if (event->TryConsume()) answer();
    });
    return notifier;
}

}  // namespace

// A bare connection attempt: QApplication itself would abort the process
// when no display can be opened, and start-up wants to say so instead.
bool DisplayAvailable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool available = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return available;
}

int RunMainWindow(int& argc, char** argv, const WindowSignals& requests) {
    QApplication application(argc, argv);
    // The window hides into the notification area and opens its About box and
    // message boxes on its own; closing one of those must never end the run,
    // only the window's close sequence does.
    QApplication::setQuitOnLastWindowClosed(false);
    CServidorDlg dialog;
    const auto stop = Watch(requests.stop, [&dialog] { dialog.OnStopSignal(); });
    const auto reload = Watch(requests.reload, [&dialog] { dialog.OnReloadSignal(); });
    return dialog.DoModal();
}
