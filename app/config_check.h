// "qorvex --check": reads QORVEX.INI as a start would, shows what would run,
// and warns about what is likely a mistake.
//
// The values come from the same readers the start uses (lines/config.h and
// the profile reader), so what is shown is what would run. Only the names of
// the sections and keys present are found by a scan of our own, because the
// profile reader answers for named keys only; the scan follows the reader's
// rules for what is a header, a key or a comment.
//
// Warnings: unknown sections and keys (with the closest known key), repeated
// sections and keys (only the first counts), Linea sections after the end of
// the list (never read), a line without m_ClientPort (port 80), offsets
// outside 0..65535, two lines on the same listening address, an address that
// is not dotted decimal, a listening port below the unprivileged range
// without root or CAP_NET_BIND_SERVICE, negative m_Hilos, m_Backlog or
// m_TiempoInactividad (each then means something other than its number),
// and a file where no line runs.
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
    int exitCode = 0;    // 0 clean, 1 warnings, 2 file missing or unreadable
    std::string report;  // UTF-8, one item per line
};

inline constexpr int kCheckClean = 0;
inline constexpr int kCheckWarnings = 1;
inline constexpr int kCheckUnreadable = 2;

CheckResult CheckConfiguration(const std::string& path, const CheckEnvironment& environment);
