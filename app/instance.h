// Single instance: per user and display for the window, per user and
// configuration file for a run without a window.
//
// The running instance listens on a local (AF_UNIX) socket in the abstract
// namespace whose name is made from the user id and the display (the window)
// or from the user id and the configuration file's canonical path (qorvexd
// and --headless, so that two plants on one server, each with its own file,
// run side by side while the same file twice is refused). A second
// start connects to it, asks the first to show its window in normal size and
// raise it, and ends silently. It ends only when the listener on the name is
// proven to run as the same user: the name is predictable and any local user
// can take it first, and such a squatter must not stop us from starting. The
// start then goes on without the guard and its mark writes one main-log
// record that says so. The mark is set when the main window
// initialises (headless: right after the lines are loaded), so a second start
// before that moment is not detected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

// The same fixed, non-zero value in every instance; it is the request that a
// second start sends, so a stranger on the socket is not taken for one.
inline constexpr std::uint32_t kInstanceMarker = 0x51525658;

// The abstract socket name for this user and display: the window's guard.
std::string InstanceSocketName();
// The abstract socket name for this user and a configuration file, given by
// its absolute, canonical path: the guard of a run without a window. The
// path is kept readable in the name when it fits; a longer one is
// represented by a hash of the whole path and its last characters.
std::string InstanceSocketNameForFile(const std::string& canonicalPath);

// True when no running instance of this user was found under name and
// start-up may go on; false when one was found and has been asked to show and
// raise its window, and then *holder (when given) is its process id. Waits a
// bounded time for a busy instance to take the call.
bool FindRunningInstance(std::uint32_t marker, const std::string& name = InstanceSocketName(),
                         pid_t* holder = nullptr);

// Marks this process as the running instance under name. showWindow is
// called (on the guard's own thread) each time a second start asks; the
// window marshals it to the window thread. False when the mark cannot be set
// (another process holds the name); one main-log record then names the
// holder's user id, or says that it could not be asked. The mark lasts until
// UnmarkInstanceWindow or exit.
bool MarkInstanceWindow(std::function<void()> showWindow, std::uint32_t marker,
                        const std::string& name = InstanceSocketName());
void UnmarkInstanceWindow();
