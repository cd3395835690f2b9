// WM_REFRESH_STATUS: "a line changed, rebuild the status text".
//
// The listeners send it from the window thread (Start, Stop, WaitStopped);
// every other change of a line's state is posted, from whichever thread makes
// it, by LineContext::ChangeState (line_context.h): listen failing and
// recovering on the listener thread, the device unreachable, reachable again
// or not answering on the loops. The line set sends it after loading and the
// window posts it after the level buttons.
// It is declared here, in the lowest layer that gives it, so that the
// listener does not depend on the line set; the window installs its handler.
#pragma once

#include "platform/notification.h"

extern platform::Notification WM_REFRESH_STATUS;
