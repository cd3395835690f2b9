// Reading the configuration again while the relay runs (SIGHUP, in both
// main runs, on the main thread).
#pragma once

class CRuntime;
class MetricsServer;

// The main thread's answer to SIGHUP, in both main runs: QORVEX.INI is read
// again and judged as --check judges it. A file that cannot be read, that
// defines no line, or that --check finds an error in is refused ("RECARGA
// RECHAZADA: <reason>; se mantiene la configuracion en uso") and nothing
// changes. Otherwise the lines are matched by section number: an unchanged
// line keeps its listener and its sessions, a changed one is stopped and
// started again, a removed or disabled one stops, a new one starts, and a
// change of m_ModoDesarrollo alone is applied live. The metrics endpoint is
// stopped before any line it reads is destroyed and started again after.
// m_Hilos needs a restart and keeps its value. One record sums it up
// ("RECARGA: ...").
void ReloadConfiguration(CRuntime& runtime, MetricsServer& metrics);

// The rejection record's text.
inline constexpr char kReloadRefusedFormat[] =
    "RECARGA RECHAZADA: %s; se mantiene la configuracion en uso";
