// The metrics endpoint: the per-line counters and a few process figures in
// the Prometheus text format, on http://<m_DireccionMetricas>:<m_PuertoMetricas>/metrics,
// and a read-only status page of the lines at / on the same port.
//
// Off unless m_PuertoMetricas is set. The HTTP side is civetweb, on threads of
// its own; a request reads only the relay's atomic counters, the small lock
// of each line's last failure and texts copied at start, so it never takes a
// lock of the relay or waits on its loops. It is started once the lines are
// loaded and stopped before they are stopped, so every counter it reads
// outlives it; across a reload it keeps serving, and a reload destroys a
// line or target only under HoldSources, which the scrapes wait for. A port
// that cannot be bound is tried again from a thread of its own until it
// can, or until Stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/io/line_stats.h"
#include "relay/io/unit_stats.h"
#include "relay/line/line_config.h"
#include "relay/line/line_state.h"

class CRuntime;
struct mg_context;
struct mg_connection;

// What a scrape reads about one line. The texts are Windows-1252, as read
// from the file.
struct LineMetricsSource {
    int linea = 0;
    std::string escucha;  // listening address:port; a bus line's kind and port
    std::string destino;  // device address:port
    const CLineaStats* stats = nullptr;
    // A copy of the line's own reader of its state (line_state.h), so that
    // the page and the metrics show what the status line shows.
    LineStateReader estado;
    std::string nombre;  // m_Nombre; empty: none
    std::string tipo;    // "simple", or what it has of "compartida", "TLS", "rutas"
    int maxCola = 0;     // a shared line's m_MaxCola; 0: no queue of its own
    std::string kind = "tcp";  // how masters reach it (m_Tipo): tcp, rtu, ascii, udp
};

// The kind of a line as the page shows it: "simple", or the list of what it
// has of a shared connection, TLS (toward the masters, the device) and routes.
std::string LineKindText(const LineaConfig& config);

// What a scrape reads about one target of [Destino<n>].
struct TargetMetricsSource {
    std::string name;     // "Destino0"
    std::string kind;     // tcp, rtu-tcp, rtu, udp
    std::string address;  // address:port or the serial port
    const CLineaStats* stats = nullptr;
    const std::atomic<int>* estado = nullptr;
    const CUnidadesStats* units = nullptr;  // each unit asked through it
    std::string nombre;                     // m_Nombre; empty: none
    int maxCola = 0;                        // m_MaxCola
};

// The units of a target that have been asked, read once per scrape so that
// every series and the page list the same ones.
std::vector<int> AskedUnits(const CUnidadesStats& units);

struct ProcessMetrics {
    long openDescriptors = 0;
    int eventLoops = 0;  // running now, not as configured
    double startTime = 0;  // seconds since the epoch
    bool lastReloadOk = true;
    double lastReloadSuccess = 0;  // the last configuration taken, seconds since the epoch
};

// When this process started, seconds since the epoch (wall clock).
double ProcessStartSeconds();

// The exposition text (format 0.0.4, UTF-8) of the lines and the process.
std::string FormatMetrics(const std::vector<LineMetricsSource>& lines,
                          const ProcessMetrics& process,
                          const std::vector<TargetMetricsSource>& targets = {});

// Open descriptors of this process (entries of /proc/self/fd), or -1.
long CountOpenDescriptors();

// The first wait before a taken metrics port is tried again; each further
// wait doubles, up to the last.
inline constexpr int kMetricsFirstRetryMs = 5000;
inline constexpr int kMetricsLastRetryMs = 60000;

class MetricsServer {
  public:
    MetricsServer() = default;
    ~MetricsServer() { Stop(); }
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Reads the settings from the runtime's file and serves its loaded
    // lines. Does nothing when the port is 0. A port that cannot be bound is
    // written to the main log with its error number, once, and tried again
    // until it binds (another record then); an address or port that can
    // never be served is written to the main log and left. The relay runs
    // on either way. True when serving now.
    bool Start(const CRuntime& runtime);
    void Stop();
    bool Serving() const { return m_Context.load() != nullptr; }

    // A reload holds this lock while the lines and targets that the
    // endpoint reads are destroyed and built again: the scrapes that come
    // meanwhile wait for it, and none reads a destroyed counter.
    std::unique_lock<std::shared_mutex> HoldSources() {
        return std::unique_lock<std::shared_mutex>(m_SourcesLock);
    }
    // Reads the runtime's lines and targets again; the caller holds the lock
    // of HoldSources.
    void ReadSources(const CRuntime& runtime);

  private:
    // One attempt to serve: 0, or the error number of the bind.
    int Open();
    void RetryUntilBound();
    static int OnRequest(struct mg_connection* connection, void* self);

    std::string m_Address;
    int m_Port = 0;
    // Guarded by m_SourcesLock: written under it held alone, read by the
    // scrapes under it shared.
    mutable std::shared_mutex m_SourcesLock;
    std::vector<LineMetricsSource> m_Lines;
    std::vector<TargetMetricsSource> m_Targets;
    std::atomic<mg_context*> m_Context{nullptr};
    bool m_Library = false;

    std::mutex m_RetryLock;
    std::condition_variable m_RetryWake;
    bool m_Stopping = false;
    std::thread m_Retry;
};
