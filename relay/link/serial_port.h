// Opening a serial port for a bus: the one way the serial link opens it and
// "qorvex --check" tries it, so that the check meets what the running relay
// will meet, and says which step failed.
//
// The port is opened non-blocking and never as a controlling terminal, and
// it is taken before anything in it is changed: an advisory lock that every
// program that locks the port sees (flock), then the tty's exclusive mode
// (TIOCEXCL: any other open but root's fails with EBUSY). A port locked by
// another program is left as it is, never shared. Then it is set: raw 8-bit
// bytes at the target's speed and format, modem lines ignored, and kept up
// on close (no HUPCL), so that closing the port after an error, or after a
// check, does not drop them under the devices; and, when asked, the kernel's
// RS-485 mode. A driver may take a speed or a format it cannot do as another
// one without an error, so both are read back. A pseudo-terminal has no wire
// and no parity: it is set without.
#pragma once

#include <string>

#include "platform/descriptor.h"
#include "relay/line/target_config.h"

struct SerialLinkSettings {
    std::string path;
    int baud = 19200;
    SerialFormat format;
    bool rs485 = false;
    int destino = 0;  // in the main-log records
};

// The settings a target's section gives its port (a section whose format
// does not parse is refused before any port is opened).
SerialLinkSettings SerialLinkSettingsOf(const DestinoConfig& config);
// The same for any section with a port's keys (a bus line's too).
SerialLinkSettings SerialLinkSettingsOf(const SerialConfig& config, int number);

enum class SerialOpenFault {
    none,
    permission,   // open: EACCES or EPERM
    busy,         // open: EBUSY, another program holds the port in exclusive mode
    locked,       // flock: another program has locked the port
    notTerminal,  // tcgetattr: ENOTTY (a regular file, /dev/null, ...)
    speed,        // read back at another speed
    format,       // read back in another format
    rs485,        // TIOCSRS485 refused
    other,
};

struct SerialOpenResult {
    SerialOpenFault fault = SerialOpenFault::none;
    const char* what = "";  // the step that failed: "open", "flock", "tcsetattr", ...
    int error = 0;          // its errno; 0 for a setting read back as another
    std::string asked;      // speed or format: what was asked ("921600", "8E1")

    bool Ok() const { return fault == SerialOpenFault::none; }
    // The failure as the link traces it and the main log records it:
    // "open error 13 (Permission denied)", "flock error 11 (...): otro
    // programa tiene el puerto", "tcsetattr: el puerto no toma 8E1".
    std::string Text() const;
};

// "<what> error <n> (<strerror>)", the form of every failed call's trace.
std::string SerialErrorText(const char* what, int error);

// Opens and takes the port as above. The descriptor is in port as soon as
// the open succeeds, also when a later step fails: closing it is the
// caller's.
SerialOpenResult OpenSerialPort(const SerialLinkSettings& settings, platform::Descriptor& port);
