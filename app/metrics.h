// The metrics endpoint: the per-line counters and a few process figures in
// the Prometheus text format, on http://<m_DireccionMetricas>:<m_PuertoMetricas>/metrics.
//
// Off unless m_PuertoMetricas is set. The HTTP side is civetweb, on threads of
// its own; a scrape reads only the relay's atomic counters and texts copied
// at start, so it never takes a lock of the relay or waits on its loops. It is
// started once the lines are loaded and stopped before they are stopped, so
// every counter it reads outlives it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "relay/line_stats.h"

class CRuntime;
struct mg_context;

inline constexpr int kDefaultPuertoMetricas = 0;
inline constexpr char kDefaultDireccionMetricas[] = "127.0.0.1";

// The endpoint's two settings, from [Opciones] of QORVEX.INI.
struct MetricsSettings {
    int port = kDefaultPuertoMetricas;                // m_PuertoMetricas; 0: no endpoint
    std::string address = kDefaultDireccionMetricas;  // m_DireccionMetricas
};
MetricsSettings ReadMetricsSettings(const std::string& ini);

// What a scrape reads about one line.
struct LineMetricsSource {
    int linea = 0;
    std::string escucha;  // listening address:port
    std::string destino;  // device address:port
    const CLineaStats* stats = nullptr;
    const std::atomic<int>* estado = nullptr;
};

struct ProcessMetrics {
    long openDescriptors = 0;
    int eventLoops = 0;  // running now, not as configured
};

// The exposition text (format 0.0.4) of the lines and the process.
std::string FormatMetrics(const std::vector<LineMetricsSource>& lines,
                          const ProcessMetrics& process);

// Open descriptors of this process (entries of /proc/self/fd), or -1.
long CountOpenDescriptors();

class MetricsServer {
  public:
    MetricsServer() = default;
    ~MetricsServer() { Stop(); }
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Reads m_PuertoMetricas and m_DireccionMetricas from the runtime's file
    // and serves its loaded lines. Does nothing when the port is 0; a port
    // that cannot be bound is written to the main log and the relay runs on
    // without metrics. True when serving.
    bool Start(const CRuntime& runtime);
    void Stop();
    bool Serving() const { return m_Context != nullptr; }

  private:
    static int OnMetrics(struct mg_connection* connection, void* self);

    mg_context* m_Context = nullptr;
    std::vector<LineMetricsSource> m_Lines;
};
