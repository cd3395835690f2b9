// The window's entry points for start-up: whether an X display can be
// opened at all, and running the main window until it closes.
#include "app/window/window_entry.h"

#include <xcb/xcb.h>

#include <QApplication>

#include "app/window/servidor_dlg.h"

// A bare connection attempt: QApplication itself would abort the process
// when no display can be opened, and start-up wants to say so instead.
bool DisplayAvailable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool available = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return available;
}

int RunMainWindow(int& argc, char** argv) {
    QApplication application(argc, argv);
    // The window hides into the notification area and opens its About box and
    // message boxes on its own; closing one of those must never end the run,
    // only the window's close sequence does.
    QApplication::setQuitOnLastWindowClosed(false);
    CServidorDlg dialog;
    return dialog.DoModal();
}
