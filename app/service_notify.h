// Telling systemd how the headless run is doing (sd_notify).
//
// READY=1 once every line has made its first attempt to listen (listening,
// or showing ERROR; 10 s at most), STATUS= with the status text whenever it
// changes, WATCHDOG=1 from every tick when the unit sets WatchdogSec (a hung
// main thread then stops the pings and systemd restarts the service), and
// STOPPING=1 when the close sequence begins. Outside systemd (no
// NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <string>

class ServiceNotifier {
  public:
    ServiceNotifier();

    void Ready();
    // text: the status text as shown (UTF-8); its lines are joined into one,
    // because a notification line ends at a line feed.
    void Status(const std::string& text);
    void Watchdog();
    void Stopping();

  private:
    bool m_Watchdog = false;
};
