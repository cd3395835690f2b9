// The metrics endpoint; see metrics.h.
//
// Names follow the Prometheus conventions: counters end in _total, the reply
// time is in seconds, bytes in bytes. The histogram's buckets are kept per
// bucket by the relay; here they are added up into the cumulative le= series,
// and _count is the same sum, so +Inf and _count always agree in one scrape
// even while the relay adds to them.
#include "app/metrics.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lines/runtime.h"
#include "log/event_log.h"
#include "platform/profile.h"
#include "relay/session_loops.h"

namespace {

constexpr char kOpciones[] = "Opciones";
constexpr char kMetricsPath[] = "/metrics";
// civetweb matches a handler by prefix; "$" keeps it to the one path.
constexpr char kMetricsPattern[] = "/metrics$";
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::size_t kAddressBufferSize = 128;
// Scrapes are rare and short, and a scraper sends its whole request at
// once; the limits below only bound what slow or idle clients can hold.
constexpr char kServerThreads[] = "16";
// From the connection's first byte to the end of its request headers.
constexpr char kRequestTimeoutMs[] = "2000";
constexpr char kConnectionQueue[] = "32";
constexpr char kServerBacklog[] = "1024";
// A scrape's or a browser's request is well under 1 KiB.
constexpr char kMaxRequestSize[] = "4096";
// A connection that sends nothing stays in the kernel for this long before
// it is handed to civetweb.
constexpr int kDeferAcceptSeconds = 30;
constexpr double kMicrosecondsPerSecond = 1e6;

// A label value with the three characters the format escapes.
std::string Escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Labels(const LineMetricsSource& line) {
    return "linea=\"" + std::to_string(line.linea) + "\",escucha=\"" + Escaped(line.escucha) +
           "\",destino=\"" + Escaped(line.destino) + "\"";
}

std::uint64_t Read(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Sample(std::string& out, const std::string& name, const std::string& labels,
            const std::string& value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

using CounterField = std::atomic<std::uint64_t> CLineaStats::*;

struct CounterMetric {
    const char* name;
    const char* help;
    CounterField field;
};

constexpr CounterMetric kCounters[] = {
    {"qorvex_line_sessions_total", "Sesiones de maestros aceptadas desde el arranque.",
     &CLineaStats::sessionsTotal},
    {"qorvex_line_requests_forwarded_total", "Peticiones enviadas al equipo.",
     &CLineaStats::requestsForwarded},
    {"qorvex_line_requests_dropped_check_total",
     "Peticiones descartadas por la comprobacion de longitud o de trama.",
     &CLineaStats::requestsDroppedCheck},
    {"qorvex_line_requests_refused_rules_total",
     "Peticiones respondidas por la pasarela segun las reglas de escritura.",
     &CLineaStats::requestsRefusedRules},
    {"qorvex_line_masters_refused_total",
     "Maestros cerrados al aceptar (lista de permitidos o limite de sesiones).",
     &CLineaStats::mastersRefused},
    {"qorvex_line_held_requests_dropped_total",
     "Peticiones retenidas descartadas al llegar al limite de la cola.", &CLineaStats::heldDropped},
    {"qorvex_line_master_received_bytes_total", "Bytes recibidos de los maestros.",
     &CLineaStats::bytesFromMasters},
    {"qorvex_line_master_sent_bytes_total", "Bytes enviados a los maestros.",
     &CLineaStats::bytesToMasters},
    {"qorvex_line_device_sent_bytes_total", "Bytes enviados al equipo.",
     &CLineaStats::bytesToDevice},
    {"qorvex_line_device_received_bytes_total", "Bytes recibidos del equipo.",
     &CLineaStats::bytesFromDevice},
    {"qorvex_line_device_connects_total", "Intentos de conexion con el equipo.",
     &CLineaStats::deviceConnects},
    {"qorvex_line_device_connect_failures_total", "Intentos de conexion con el equipo fallidos.",
     &CLineaStats::deviceConnectFailures},
};

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string BucketBound(std::uint32_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", us / kMicrosecondsPerSecond);
    return text;
}

std::string Endpoint(const std::string& address, int port) {
    return (address.empty() ? std::string("0.0.0.0") : address) + ":" +
           std::to_string(port & 0xFFFF);
}

int DiscardLog(const struct mg_connection*, const char*) {
    return 1;
}

// Sets TCP_DEFER_ACCEPT on civetweb's listening socket, found among the
// process's descriptors by its address (civetweb does not hand it out): the
// kernel then completes a connection for accept() only once its first data
// arrives, so connections that never send anything do not reach the worker
// queue and cannot make a scrape wait behind them. No other socket can be
// listening on the same address and port.
void DeferAccept(in_addr address, int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
            continue;
        sockaddr_in bound{};
        size = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
            bound.sin_family != AF_INET || ntohs(bound.sin_port) != port ||
            bound.sin_addr.s_addr != address.s_addr)
            continue;
        int seconds = kDeferAcceptSeconds;
        setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    closedir(dir);
}

}  // namespace

MetricsSettings ReadMetricsSettings(const std::string& ini) {
    MetricsSettings settings;
    settings.port =
        platform::GetProfileInt(kOpciones, "m_PuertoMetricas", kDefaultPuertoMetricas, ini);
    settings.address = platform::GetProfileString(
        kOpciones, "m_DireccionMetricas", kDefaultDireccionMetricas, kAddressBufferSize, ini);
    return settings;
}

std::string FormatMetrics(const std::vector<LineMetricsSource>& lines,
                          const ProcessMetrics& process) {
    std::string out;
    Header(out, "qorvex_line_sessions_open", "gauge", "Sesiones de maestros abiertas.");
    for (const LineMetricsSource& line : lines)
        Sample(out, "qorvex_line_sessions_open", Labels(line),
               std::to_string(line.stats->sessionsOpen.load(std::memory_order_relaxed)));
    for (const CounterMetric& metric : kCounters) {
        Header(out, metric.name, "counter", metric.help);
        for (const LineMetricsSource& line : lines)
            Sample(out, metric.name, Labels(line), Number(Read(line.stats->*metric.field)));
    }
    Header(out, "qorvex_line_state", "gauge", "Codigo de estado de la linea (m_Estado).");
    for (const LineMetricsSource& line : lines)
        Sample(out, "qorvex_line_state", Labels(line), std::to_string(line.estado->load()));

    Header(out, "qorvex_line_device_reply_seconds", "histogram",
           "Tiempo desde el envio de una peticion al equipo hasta su respuesta.");
    for (const LineMetricsSource& line : lines) {
        const std::string labels = Labels(line);
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < line.stats->replyTimeBuckets.size(); ++i) {
            cumulative += Read(line.stats->replyTimeBuckets[i]);
            const std::string le =
                i < kReplyTimeBucketsUs.size() ? BucketBound(kReplyTimeBucketsUs[i]) : "+Inf";
            Sample(out, "qorvex_line_device_reply_seconds_bucket", labels + ",le=\"" + le + "\"",
                   Number(cumulative));
        }
        Sample(out, "qorvex_line_device_reply_seconds_sum", labels,
               Seconds(Read(line.stats->replyTimeSumUs) / kMicrosecondsPerSecond));
        Sample(out, "qorvex_line_device_reply_seconds_count", labels, Number(cumulative));
    }

    Header(out, "qorvex_open_fds", "gauge", "Descriptores abiertos del proceso.");
    Sample(out, "qorvex_open_fds", "", std::to_string(process.openDescriptors));
    Header(out, "qorvex_event_loops", "gauge", "Bucles de eventos de la pasarela.");
    Sample(out, "qorvex_event_loops", "", std::to_string(process.eventLoops));
    return out;
}

long CountOpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    // Less the descriptor of the listing itself.
    return count - 1;
}

bool MetricsServer::Start(const CRuntime& runtime) {
    if (m_Context != nullptr) return true;
    const MetricsSettings settings = ReadMetricsSettings(runtime.m_FicheroIni);
    const int port = settings.port;
    const std::string& address = settings.address;
    if (port <= 0) return false;

    m_Lines.clear();
    for (const auto& linea : runtime.m_Lineas) {
        const CModTCP_Server& server = linea->m_Server;
        m_Lines.push_back({linea->m_NumLinea, Endpoint(server.m_ListenIPAddress, server.m_IPPort),
                           Endpoint(server.m_ClientIPAddress, server.m_ClientPort), &server.m_Stats,
                           &server.m_Estado});
    }

    // Only a dotted IPv4 address and a port reach civetweb's option text, so
    // nothing read from the file can add options of its own.
    const std::string listening = Endpoint(address, port);
    in_addr parsed{};
    const bool valid = inet_pton(AF_INET, address.c_str(), &parsed) == 1 && port <= 0xFFFF;
    // civetweb serves one connection per worker thread, from the first byte
    // of its request to the end of the reply, so what a slow or idle client
    // can hold is a worker for at most the request time limit. The
    // connection queue and the backlog bound what waits for a worker; beyond
    // them the kernel drops new connection attempts. No keep-alive: a
    // scraper reconnects every few seconds anyway, and a kept connection
    // would hold a worker between scrapes.
    const char* options[] = {"listening_ports",
                             listening.c_str(),
                             "num_threads",
                             kServerThreads,
                             "request_timeout_ms",
                             kRequestTimeoutMs,
                             "enable_keep_alive",
                             "no",
                             "connection_queue",
                             kConnectionQueue,
                             "listen_backlog",
                             kServerBacklog,
                             "max_request_size",
                             kMaxRequestSize,
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = DiscardLog;
    mg_init_library(0);
    m_Context = valid ? mg_start(&callbacks, nullptr, options) : nullptr;
    if (m_Context == nullptr) {
        mg_exit_library();
        LogEvento(g_EventosFile, kMainLogIndex, "NO SE PUEDEN SERVIR LAS METRICAS EN %s:%d",
                  address.c_str(), port);
        return false;
    }
    DeferAccept(parsed, port);
    mg_set_request_handler(m_Context, kMetricsPattern, OnMetrics, this);
    LogEvento(g_EventosFile, kMainLogIndex, "METRICAS EN http://%s%s", listening.c_str(),
              kMetricsPath);
    return true;
}

void MetricsServer::Stop() {
    if (m_Context == nullptr) return;
    // Returns once every civetweb thread has ended, so no scrape outlives
    // this call.
    mg_stop(m_Context);
    m_Context = nullptr;
    mg_exit_library();
}

int MetricsServer::OnMetrics(struct mg_connection* connection, void* self) {
    const auto* server = static_cast<const MetricsServer*>(self);
    // The loops actually running, not the configured number: 0 while no
    // line has started them, fewer than asked when some could not start.
    const std::string text = FormatMetrics(
        server->m_Lines, {CountOpenDescriptors(), static_cast<int>(SessionLoops::Count())});
    mg_send_http_ok(connection, kContentType, static_cast<long long>(text.size()));
    mg_write(connection, text.data(), text.size());
    return 200;
}
