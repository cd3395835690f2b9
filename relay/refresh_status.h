// WM_REFRESH_STATUS: "a line changed, rebuild the status text".
//
// The listeners give it (sent from the window thread by Start, Stop and
// WaitStopped; posted from the listener thread when listen fails), the line
// set sends it after loading and the window posts it after the level buttons.
// It is declared here, in the lowest layer that gives it, so that the
// listener does not depend on the line set; the window installs its handler.
#pragma once

#include "platform/notification.h"

extern platform::Notification WM_REFRESH_STATUS;
