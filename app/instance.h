// Single instance per user and display.
//
// The running instance listens on a local (AF_UNIX) socket in the abstract
// namespace whose name is made from the user id and the display. A second
// start connects to it, asks the first to show its window in normal size and
// raise it, and ends silently. It ends only when the listener on the name is
// proven to run as the same user: the name is predictable and any local user
// can take it first, and such a squatter must not stop us from starting. The
// start then goes on without the guard and its mark writes one main-log
// record that says so. The mark is set when the main window
// initialises (headless: right after the lines are loaded), so a second start
// before that moment is not detected.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The same fixed, non-zero value in every instance; it is the request that a
// second start sends, so a stranger on the socket is not taken for one.
inline constexpr std::uint32_t kInstanceMarker = 0x51525658;

// The abstract socket name for this user and display.
std::string InstanceSocketName();

// True when no running instance of this user was found and start-up may go
// on; false when one was found and has been asked to show and raise its
// window. Waits a bounded time for a busy instance to take the call.
bool FindRunningInstance(std::uint32_t marker);

// Marks this process as the running instance. showWindow is called (on the
// guard's own thread) each time a second start asks; the window marshals it
// to the window thread. False when the mark cannot be set (another process
// holds the name); one main-log record then names the holder's user id, or
// says that it could not be asked. The mark lasts until UnmarkInstanceWindow
// or exit.
bool MarkInstanceWindow(std::function<void()> showWindow, std::uint32_t marker);
void UnmarkInstanceWindow();
