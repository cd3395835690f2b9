// "qorvex --check": reads QORVEX.INI as a start would, shows what would run,
// says what a start would refuse, and warns about what is likely a mistake.
//
// The values come from the readers the start uses (lines/config.h, which
// walk the table of keys in lines/settings_table.h), and every enabled line
// is then judged by the steps its listener takes before it listens: the
// allow-list, the write rules and the TLS files. Whatever keeps a line from
// listening, or stops a feature of [Opciones], is an error, shown as the very
// record a start writes to the main log ("ERROR <CONFIGURACION> Linea 0:
// m_TLS=yes no valido (0 o 1); la linea no escucha"); so is a metrics
// endpoint on the lines' port, an address it cannot bind, and two lines on
// one listening address. The targets of [Destino<n>] are judged as the
// start judges them (their values, their TLS files, a serial port that does
// not exist), and so are the lines' routes to them (LineRoutesError: a
// missing or unused target, a unit in two items, a unit beyond 247). A metrics port already in use
// is a warning: the relay itself may hold it.
//
// Warnings: values of the original keys that read as something other than
// what is written (trailing text, a port that wraps), unknown sections and
// keys (with the closest known key), repeated sections and keys (only the
// first counts), Linea sections after the end of the list (never read), a
// line without m_ClientPort (port 80), offsets outside 0..65535, an address
// that is not dotted decimal, a listening port below the unprivileged range
// without root or CAP_NET_BIND_SERVICE, bad values on a disabled line, and a
// file where no line runs. Nothing is started and nothing is logged.
#pragma once

#include <string>
#include <vector>

#include "lines/runtime.h"
#include "relay/line_config.h"

// What the check needs to know about the process that would run the relay;
// the real values come from the running process, tests choose them.
struct CheckEnvironment {
    bool canBindLowPorts = false;
    int unprivilegedPortStart = 1024;
    int onlineCpus = 1;    // event loops when m_Hilos is 0 or missing
    int somaxconn = 4096;  // the kernel's cap on a listen backlog
};

// The environment of this process: root or CAP_NET_BIND_SERVICE effective,
// net.ipv4.ip_unprivileged_port_start, the online CPUs and
// net.core.somaxconn.
CheckEnvironment CurrentCheckEnvironment();

struct CheckResult {
    int exitCode = 0;    // 0 clean, 1 errors or warnings, 2 file missing or unreadable
    std::string report;  // UTF-8, one item per line
};

inline constexpr int kCheckClean = 0;
inline constexpr int kCheckWarnings = 1;
inline constexpr int kCheckUnreadable = 2;

CheckResult CheckConfiguration(const std::string& path, const CheckEnvironment& environment);

// The steps of the listener's Configure after the reading, in its order and
// with its texts: the allow-list, the write rules, then TLS toward the
// masters and toward the device. Empty when the line would listen.
std::string LineaSecurityError(const LineaConfig& config);

// Two enabled lines on one listening address (they share the port): the
// text of the error, or empty.
std::string ListenCollision(const LineaConfig& a, const LineaConfig& b, int ipPort);

// Every error the check would report about a file read for the lines, as
// the records it shows: bad values in [Opciones], an enabled line that would
// not listen (a value that cannot be read, its lists, its TLS files), the
// metrics endpoint on the lines' port, and two lines on one address. What
// depends on the machine rather than the file (binding the metrics port) is
// left out. A reload refuses a file with any of them.
std::vector<std::string> ConfigurationErrors(const ConfigReading& reading);

// The routes of lines that a reload would start, judged against the targets
// that run (a reload keeps them as they are): a route to a target the file
// adds or mends would leave its line in ERROR, so the reload is refused.
std::vector<std::string> RouteErrorsAgainstRunningTargets(
    const std::vector<const LineaConfig*>& starting, const std::vector<DestinoConfig>& running);
