// Reading the configuration again while the relay runs (SIGHUP, in both
// main runs, on the main thread).
#pragma once

class CRuntime;
class MetricsServer;

// The main thread's answer to SIGHUP, in both main runs: QORVEX.INI is read
// again, once, and judged by the verdict --check and the start give
// (lines/verdict.h). A file that cannot be read, that defines no line, that
// has an error, or a fault of form (no line end at its end, a line that is
// not key=value, a key that is not known, a change while it was read) is
// refused ("RECARGA RECHAZADA: <reasons, | between them>; se mantiene la
// configuracion en uso", in the main log and on standard error) and nothing
// changes. A file's warnings do not refuse it (--check shows them).
// Otherwise the targets are matched by their settings: a [Destino<n>]
// section the same as a running target's but for its number keeps that
// target, its connection and its queue (under the new number); a target
// whose section changed or is gone is closed (the requests waiting in it
// get 0x0A, those already sent 0x0B) and destroyed; a new one starts. The
// lines are matched by section number: an unchanged line keeps its listener
// and its sessions, a changed one is stopped and started again, and so is
// every line whose routes now send a unit to another target or to one that
// restarts (the routes are judged against the targets of the file); a
// removed or disabled one stops, a new one starts, and a change of
// m_ModoDesarrollo alone is applied live. The metrics endpoint keeps
// serving: a scrape waits while a line or target it reads is destroyed and
// built again, and reads the new set after; a change of m_PuertoMetricas or
// m_DireccionMetricas stops it before the reload and starts it after.
// m_Hilos and m_Motor need a restart and keep their values. One record sums
// it up ("RECARGA: ...").
void ReloadConfiguration(CRuntime& runtime, MetricsServer& metrics);

// The outcome of the last reload, for the metrics: whether it was taken
// (true before any), and when the configuration in use was last taken, at
// start or by a reload (seconds since the epoch). Any thread.
struct ReloadOutcome {
    bool successful = true;
    double lastSuccess = 0;
};
ReloadOutcome LastReload();

// The rejection record's text.
inline constexpr char kReloadRefusedFormat[] =
    "RECARGA RECHAZADA: %s; se mantiene la configuracion en uso";
