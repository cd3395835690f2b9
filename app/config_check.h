// "qorvex --check": reads QORVEX.INI as a start would, shows what would run,
// and says what the start and a reload would make of it.
//
// The reading and its verdict are the ones the start and a reload use
// (ReadConfiguration, lines/verdict.h): its errors are shown as the very
// records a start writes to the main log, its warnings and its faults of
// form (which a reload refuses) as "AVISO: ...". The summary names every
// line with its kind (sencilla, compartida, TLS, rutas) and every target.
//
// What depends on this machine rather than on the file is a note ("NOTA:
// ...") that leaves the exit status alone: a line's or the metrics' port
// already in use (most likely by the relay this file belongs to, running
// beside the check), a listening address this machine does not have, a
// port below the unprivileged range without root or CAP_NET_BIND_SERVICE,
// a serial port that another program has taken (the running relay holds its
// ports). Each serial port is opened as the running relay opens it, and
// closed: one that is not there, or that cannot be opened (not a terminal,
// no permission, a speed, a format or RS-485 the port does not take) is an
// error, as the start's record. Nothing is started and nothing is logged.
#pragma once

#include <string>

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

// path is the file a start would read (the caller resolves it).
CheckResult CheckConfiguration(const std::string& path, const CheckEnvironment& environment);

// "--check" itself: checks path (the file a start would read, as the caller
// resolves it), prints the report (on standard error when the file cannot
// be read) and returns the exit status.
int RunCheck(const std::string& path);
