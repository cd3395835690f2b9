// The metrics endpoint; see metrics.h.
//
// Names follow the Prometheus conventions: counters end in _total, the reply
// time is in seconds, bytes in bytes, label names are English like the metric
// names. The histogram's buckets are kept per bucket by the relay; here they
// are added up into the cumulative le= series, and _count is the same sum, so
// +Inf and _count always agree in one scrape even while the relay adds to
// them. Texts from the file and the state texts are Windows-1252; the
// exposition and the page are UTF-8.
#include "app/metrics.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/reload.h"
#include "app/status_page.h"
#include "lines/linea.h"
#include "lines/runtime.h"
#include "log/event_log.h"
#include "platform/profile.h"
#include "platform/text_1252.h"
#include "relay/io/session_loops.h"

namespace {

constexpr char kMetricsPath[] = "/metrics";
constexpr char kStatusPath[] = "/";
// civetweb matches a handler by prefix: this one takes every path, and the
// handler answers the two it serves and 404 to the rest.
constexpr char kEveryPath[] = "/";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kPageType[] = "text/html; charset=utf-8";
constexpr char kPlainType[] = "text/plain; charset=utf-8";
// The page loads nothing and runs nothing: its own inline style only.
constexpr char kPagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// Scrapes are rare and short, and a scraper sends its whole request at
// once; the limits below only bound what slow or idle clients can hold. A
// connection holds a worker from its first byte until its request is whole
// or the request limit ends it: 224 connections that sent one byte each
// delay a scrape by about 224 / 64 x 0.5 s, where 16 workers and 2 s made
// it 28 s, past a scraper's own time limit.
constexpr char kServerThreads[] = "64";
// From the connection's first byte to the end of its request headers.
constexpr char kRequestTimeoutMs[] = "500";
constexpr char kConnectionQueue[] = "32";
constexpr char kServerBacklog[] = "1024";
// A scrape's or a browser's request is well under 1 KiB.
constexpr char kMaxRequestSize[] = "4096";
// A connection that sends nothing stays in the kernel for this long before
// it is handed to civetweb.
constexpr int kDeferAcceptSeconds = 30;
constexpr double kMicrosecondsPerSecond = 1e6;
constexpr char kQorvexVersion[] = QORVEX_VERSION;

// A label value, in UTF-8, with the three characters the format escapes.
std::string Escaped(const std::string& value) {
    std::string out;
    for (char c : platform::Windows1252ToUtf8(value)) {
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

// One label name for one meaning on every series: line and target are the
// sections, name the operator's name for either, device an address:port
// (or a serial port) that requests go to. A section without a name has no
// name label, which Prometheus reads as the empty name.
std::string NameLabel(const std::string& nombre) {
    return nombre.empty() ? std::string() : ",name=\"" + Escaped(nombre) + "\"";
}

std::string Labels(const LineMetricsSource& line) {
    return "line=\"" + std::to_string(line.linea) + "\"" + NameLabel(line.nombre) + ",listen=\"" +
           Escaped(line.escucha) + "\",device=\"" + Escaped(line.destino) + "\"";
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

using CounterField = CLineaStats::Field;

struct CounterMetric {
    const char* name;
    const char* help;
    CounterField field;
};

constexpr CounterMetric kCounters[] = {
    {"qorvex_line_sessions_total", "Master sessions accepted since the line started.",
     &CLineaCounters::sessionsTotal},
    {"qorvex_line_requests_forwarded_total", "Requests sent to the device.",
     &CLineaCounters::requestsForwarded},
    {"qorvex_line_requests_dropped_check_total", "Requests dropped by the length or framing check.",
     &CLineaCounters::requestsDroppedCheck},
    {"qorvex_line_requests_refused_rules_total",
     "Requests answered by the relay itself under the write rules.",
     &CLineaCounters::requestsRefusedRules},
    {"qorvex_line_held_requests_dropped_total",
     "Held-back requests dropped at the bound of the queue.", &CLineaCounters::heldDropped},
    {"qorvex_line_master_received_bytes_total", "Bytes received from the masters.",
     &CLineaCounters::bytesFromMasters},
    {"qorvex_line_master_sent_bytes_total", "Bytes sent to the masters.",
     &CLineaCounters::bytesToMasters},
    {"qorvex_line_device_sent_bytes_total", "Bytes sent to the device.",
     &CLineaCounters::bytesToDevice},
    {"qorvex_line_device_received_bytes_total", "Bytes received from the device.",
     &CLineaCounters::bytesFromDevice},
    {"qorvex_line_device_connects_total", "Connection attempts to the device.",
     &CLineaCounters::deviceConnects},
    {"qorvex_line_device_connect_failures_total", "Connection attempts to the device that failed.",
     &CLineaCounters::deviceConnectFailures},
    {"qorvex_line_device_timeouts_total",
     "Requests answered with exception 0x0B: the device did not reply in time.",
     &CLineaCounters::deviceTimeouts},
    {"qorvex_line_answers_unavailable_total",
     "Requests answered with exception 0x0A: queue full or device unreachable.",
     &CLineaCounters::answersUnavailable},
    {"qorvex_line_tls_handshake_failures_total",
     "Failed TLS handshakes, with the masters or with the device.",
     &CLineaCounters::tlsHandshakeFailures},
    {"qorvex_line_idle_closes_total",
     "Sessions closed for idleness or for not negotiating in time.", &CLineaCounters::idleCloses},
    {"qorvex_line_replies_mismatched_total", "Replies dropped: unit or function not the request's.",
     &CLineaCounters::repliesMismatched},
    {"qorvex_line_reads_merged_total",
     "Reads answered with the reply to an identical read, not sent to the device.",
     &CLineaCounters::readsMerged},
    {"qorvex_line_cache_hits_total", "Reads answered from the read cache (m_CacheLectura).",
     &CLineaCounters::cacheHits},
    {"qorvex_line_cache_misses_total",
     "Reads that found no reply young enough in the read cache (m_CacheLectura).",
     &CLineaCounters::cacheMisses},
    {"qorvex_line_replies_unknown_id_total",
     "Replies dropped: no request out has their transaction id.",
     &CLineaCounters::repliesUnknownId},
    {"qorvex_line_datagrams_dropped_total",
     "UDP datagrams dropped: not one whole request, or the line already has m_MaxCola "
     "requests out.",
     &CLineaCounters::datagramsDropped},
};

struct RefusalReason {
    const char* reason;
    CounterField field;
};

constexpr RefusalReason kRefusals[] = {
    {"allow_list", &CLineaCounters::mastersRefusedAllowList},
    {"cap", &CLineaCounters::mastersRefusedCap},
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

// One series of the reply time histogram: its buckets (cumulative), sum and
// count.
void ReplyHistogram(std::string& out, const std::string& name, const std::string& labels,
                    const CLineaStats& stats) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= kReplyTimeBucketsUs.size(); ++i) {
        cumulative += stats.ReadBucket(i);
        const std::string le =
            i < kReplyTimeBucketsUs.size() ? BucketBound(kReplyTimeBucketsUs[i]) : "+Inf";
        Sample(out, name + "_bucket", labels + ",le=\"" + le + "\"", Number(cumulative));
    }
    Sample(out, name + "_sum", labels,
           Seconds(stats.Read(&CLineaCounters::replyTimeSumUs) / kMicrosecondsPerSecond));
    Sample(out, name + "_count", labels, Number(cumulative));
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

// Whether address:port can be bound now: 0, or the error number. civetweb
// reports a failed start without its cause, so the cause is found here, on a
// socket set up as civetweb sets up its own.
int TryBind(in_addr address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    bound.sin_addr = address;
    const int err = bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 ? 0 : errno;
    close(fd);
    return err;
}

bool ParseAddress(const std::string& address, in_addr& parsed) {
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// One whole reply. HEAD gets the headers of the GET without the body.
int Reply(struct mg_connection* connection, int status, const char* type, const std::string& body,
          bool head, const char* policy = nullptr, const char* allow = nullptr) {
    const std::string length = std::to_string(body.size());
    mg_response_header_start(connection, status);
    mg_response_header_add(connection, "Content-Type", type, -1);
    mg_response_header_add(connection, "Content-Length", length.c_str(), -1);
    mg_response_header_add(connection, "Cache-Control", "no-store", -1);
    mg_response_header_add(connection, "X-Content-Type-Options", "nosniff", -1);
    if (policy != nullptr)
        mg_response_header_add(connection, "Content-Security-Policy", policy, -1);
    if (allow != nullptr) mg_response_header_add(connection, "Allow", allow, -1);
    mg_response_header_send(connection);
    if (!head) mg_write(connection, body.data(), body.size());
    return status;
}

}  // namespace

namespace {

std::string TargetLabels(const TargetMetricsSource& target) {
    return "target=\"" + Escaped(target.name) + "\"" + NameLabel(target.nombre) + ",kind=\"" +
           Escaped(target.kind) + "\",device=\"" + Escaped(target.address) + "\"";
}

constexpr CounterMetric kTargetCounters[] = {
    {"qorvex_target_requests_total", "Requests sent to the target, retries not counted.",
     &CLineaCounters::requestsForwarded},
    {"qorvex_target_replies_total", "Replies of the target handed to the masters.",
     &CLineaCounters::replyTimeCount},
    {"qorvex_target_timeouts_total",
     "Requests answered with exception 0x0B: no valid reply after the retries.",
     &CLineaCounters::deviceTimeouts},
    {"qorvex_target_unavailable_total",
     "Requests answered with exception 0x0A: queue full or target unreachable.",
     &CLineaCounters::answersUnavailable},
    {"qorvex_target_crc_errors_total", "RTU replies dropped for a wrong CRC.",
     &CLineaCounters::repliesBadCrc},
    {"qorvex_target_replies_mismatched_total",
     "Replies dropped: unit or function not the request's.", &CLineaCounters::repliesMismatched},
    {"qorvex_target_retries_total", "Requests sent again (m_Reintentos).",
     &CLineaCounters::retries},
    {"qorvex_target_late_replies_total",
     "RTU replies that came after their request was given up, dropped.",
     &CLineaCounters::repliesLate},
    {"qorvex_target_discarded_bytes_total",
     "RTU bytes waiting on the bus when a request was sent, discarded.",
     &CLineaCounters::bytesDiscarded},
    {"qorvex_target_connect_failures_total",
     "Failed attempts to open the port or to connect to the target.",
     &CLineaCounters::deviceConnectFailures},
    {"qorvex_target_reads_merged_total",
     "Reads answered with the reply to an identical read, not sent to the target.",
     &CLineaCounters::readsMerged},
    {"qorvex_target_cache_hits_total", "Reads answered from the read cache (m_CacheLectura).",
     &CLineaCounters::cacheHits},
    {"qorvex_target_cache_misses_total",
     "Reads that found no reply young enough in the read cache (m_CacheLectura).",
     &CLineaCounters::cacheMisses},
    {"qorvex_target_replies_unknown_id_total",
     "Replies dropped: no request out has their transaction id.",
     &CLineaCounters::repliesUnknownId},
    {"qorvex_target_datagrams_dropped_total",
     "UDP datagrams of the target dropped: not one whole reply.",
     &CLineaCounters::datagramsDropped},
};

struct UnitCounterMetric {
    const char* name;
    const char* help;
    std::atomic<std::uint64_t> CUnidadesStats::Unit::*field;
};

constexpr UnitCounterMetric kUnitCounters[] = {
    {"qorvex_target_unit_requests_total", "Requests sent to the unit, retries not counted.",
     &CUnidadesStats::Unit::requests},
    {"qorvex_target_unit_timeouts_total", "Attempts the unit did not answer in time.",
     &CUnidadesStats::Unit::timeouts},
    {"qorvex_target_unit_mismatches_total",
     "Replies to requests to the unit refused: CRC, unit, function or size.",
     &CUnidadesStats::Unit::mismatches},
};

// Only the units asked so far: at most 247 series per target.
void FormatUnits(std::string& out, const std::vector<TargetMetricsSource>& targets) {
    std::vector<std::vector<int>> asked;
    for (const TargetMetricsSource& target : targets)
        asked.push_back(target.units ? AskedUnits(*target.units) : std::vector<int>{});
    const auto labels = [&targets](std::size_t i, int unit) {
        return "target=\"" + Escaped(targets[i].name) + "\"" + NameLabel(targets[i].nombre) +
               ",unit=\"" + std::to_string(unit) + "\"";
    };
    for (const UnitCounterMetric& metric : kUnitCounters) {
        Header(out, metric.name, "counter", metric.help);
        for (std::size_t i = 0; i < targets.size(); ++i)
            for (int unit : asked[i])
                Sample(out, metric.name, labels(i, unit),
                       Number((targets[i].units->Get(unit).*metric.field)
                                  .load(std::memory_order_relaxed)));
    }
    Header(out, "qorvex_target_unit_up", "gauge",
           "1 while the unit answers; 0 while it is set apart after m_FallosUnidad time-outs in "
           "a row.");
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (int unit : asked[i])
            Sample(out, "qorvex_target_unit_up", labels(i, unit),
                   targets[i].units->Get(unit).up.load(std::memory_order_relaxed) ? "1" : "0");
}

void FormatTargets(std::string& out, const std::vector<TargetMetricsSource>& targets) {
    if (targets.empty()) return;
    Header(out, "qorvex_target_queue_depth", "gauge",
           "Requests in the target's queue or awaiting their reply.");
    for (const TargetMetricsSource& target : targets)
        Sample(out, "qorvex_target_queue_depth", TargetLabels(target),
               std::to_string(target.stats->queueDepth.load(std::memory_order_relaxed)));
    Header(out, "qorvex_target_queue_capacity", "gauge",
           "Requests the target's queue holds before it answers 0x0A (m_MaxCola).");
    for (const TargetMetricsSource& target : targets)
        Sample(out, "qorvex_target_queue_capacity", TargetLabels(target),
               std::to_string(target.maxCola));
    for (const CounterMetric& metric : kTargetCounters) {
        Header(out, metric.name, "counter", metric.help);
        for (const TargetMetricsSource& target : targets)
            Sample(out, metric.name, TargetLabels(target),
                   Number(target.stats->Read(metric.field)));
    }
    // Read once per target, so that the text and the code agree.
    std::vector<int> estados;
    for (const TargetMetricsSource& target : targets)
        estados.push_back(target.estado->load(std::memory_order_relaxed));
    Header(out, "qorvex_target_state", "gauge",
           "State of the target: one series per target, its current state text as a label, "
           "value 1.");
    for (std::size_t i = 0; i < targets.size(); ++i)
        Sample(out, "qorvex_target_state",
               TargetLabels(targets[i]) + ",state=\"" + Escaped(EstadoText(estados[i])) + "\"",
               "1");
    Header(out, "qorvex_target_state_code", "gauge", "State code of the target (0 to 14).");
    for (std::size_t i = 0; i < targets.size(); ++i)
        Sample(out, "qorvex_target_state_code", TargetLabels(targets[i]),
               std::to_string(estados[i]));
    Header(out, "qorvex_target_reply_seconds", "histogram",
           "Time from a request's send to the target to its reply.");
    for (const TargetMetricsSource& target : targets)
        ReplyHistogram(out, "qorvex_target_reply_seconds", TargetLabels(target), *target.stats);
    FormatUnits(out, targets);
}

}  // namespace

double ProcessStartSeconds() {
    // Taken while the process's statics are built, before main.
    static const double kStart =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return kStart;
}

std::string LineKindText(const LineaConfig& config) {
    std::string kind;
    const auto add = [&kind](const char* what) {
        kind += (kind.empty() ? "" : ", ") + std::string(what);
    };
    // Masters on a bus or in datagrams: the kind comes first.
    if (config.m_Tipo != kTipoTcp) add(config.m_Tipo.c_str());
    if (config.m_ConexionCompartida != 0) add("compartida");
    if (config.m_TLS != 0) add("TLS");
    if (config.m_TLSCliente != 0) add("TLS al equipo");
    if (!config.m_RutasUnidad.empty()) add("rutas");
    return kind.empty() ? "simple" : kind;
}

std::vector<int> AskedUnits(const CUnidadesStats& units) {
    std::vector<int> asked;
    for (int unit = 1; unit <= CUnidadesStats::kMaxUnit; ++unit)
        if (units.Asked(unit)) asked.push_back(unit);
    return asked;
}

std::string FormatMetrics(const std::vector<LineMetricsSource>& lines,
                          const ProcessMetrics& process,
                          const std::vector<TargetMetricsSource>& targets) {
    std::string out;
    FormatTargets(out, targets);
    Header(out, "qorvex_line_sessions_open", "gauge",
           "Master sessions open now (masters connected).");
    for (const LineMetricsSource& line : lines)
        Sample(out, "qorvex_line_sessions_open", Labels(line),
               std::to_string(line.stats->sessionsOpen.load(std::memory_order_relaxed)));
    // Only a shared line has a queue of its own in front of its device.
    Header(out, "qorvex_line_queue_depth", "gauge",
           "Requests in a shared line's queue or awaiting their reply.");
    for (const LineMetricsSource& line : lines)
        if (line.maxCola > 0)
            Sample(out, "qorvex_line_queue_depth", Labels(line),
                   std::to_string(line.stats->queueDepth.load(std::memory_order_relaxed)));
    Header(out, "qorvex_line_queue_capacity", "gauge",
           "Requests a shared line's queue holds before it answers 0x0A (m_MaxCola).");
    for (const LineMetricsSource& line : lines)
        if (line.maxCola > 0)
            Sample(out, "qorvex_line_queue_capacity", Labels(line), std::to_string(line.maxCola));
    for (const CounterMetric& metric : kCounters) {
        Header(out, metric.name, "counter", metric.help);
        for (const LineMetricsSource& line : lines)
            Sample(out, metric.name, Labels(line), Number(line.stats->Read(metric.field)));
    }
    Header(out, "qorvex_line_masters_refused_total", "counter",
           "Masters closed at accept, by reason: not on the allow-list, or beyond the session "
           "cap.");
    for (const LineMetricsSource& line : lines)
        for (const RefusalReason& refusal : kRefusals)
            Sample(out, "qorvex_line_masters_refused_total",
                   Labels(line) + ",reason=\"" + refusal.reason + "\"",
                   Number(line.stats->Read(refusal.field)));

    Header(out, "qorvex_line_info", "gauge",
           "One series per line, of value 1: how its masters reach it (kind: tcp, rtu, ascii, udp).");
    for (const LineMetricsSource& line : lines)
        Sample(out, "qorvex_line_info", Labels(line) + ",kind=\"" + Escaped(line.kind) + "\"",
               "1");

    // The state is read once per line, so that the text and the code agree.
    std::vector<int> estados;
    for (const LineMetricsSource& line : lines) estados.push_back(line.estado.Read());
    Header(out, "qorvex_line_state", "gauge",
           "State of the line: one series per line, its current state text as a label, value 1.");
    for (std::size_t i = 0; i < lines.size(); ++i)
        Sample(out, "qorvex_line_state",
               Labels(lines[i]) + ",state=\"" + Escaped(EstadoText(estados[i])) + "\"", "1");
    Header(out, "qorvex_line_state_code", "gauge", "State code of the line (0 to 14).");
    for (std::size_t i = 0; i < lines.size(); ++i)
        Sample(out, "qorvex_line_state_code", Labels(lines[i]), std::to_string(estados[i]));

    Header(out, "qorvex_line_device_reply_seconds", "histogram",
           "Time from a request's send to the device to its reply.");
    for (const LineMetricsSource& line : lines)
        ReplyHistogram(out, "qorvex_line_device_reply_seconds", Labels(line), *line.stats);

    Header(out, "qorvex_open_fds", "gauge", "Open file descriptors of the process.");
    Sample(out, "qorvex_open_fds", "", std::to_string(process.openDescriptors));
    Header(out, "qorvex_event_loops", "gauge", "Event loops running.");
    Sample(out, "qorvex_event_loops", "", std::to_string(process.eventLoops));
    Header(out, "qorvex_log_write_failures_total", "counter",
           "Log records that could not be written to their file.");
    Sample(out, "qorvex_log_write_failures_total", "", Number(LogWriteFailures()));
    // As Prometheus names these of its own, so that the usual alerts and
    // dashboards apply.
    Header(out, "qorvex_build_info", "gauge", "The version of qorvex, as a label; always 1.");
    Sample(out, "qorvex_build_info", "version=\"" + Escaped(kQorvexVersion) + "\"", "1");
    Header(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch, in seconds.");
    Sample(out, "process_start_time_seconds", "", Seconds(process.startTime));
    Header(out, "qorvex_config_last_reload_successful", "gauge",
           "1 when the last reload of the configuration was taken (or none was asked since the "
           "start), 0 when it was refused.");
    Sample(out, "qorvex_config_last_reload_successful", "", process.lastReloadOk ? "1" : "0");
    Header(out, "qorvex_config_last_reload_success_timestamp_seconds", "gauge",
           "Time of the last configuration taken, at start or by a reload, since the Unix epoch, "
           "in seconds.");
    Sample(out, "qorvex_config_last_reload_success_timestamp_seconds", "",
           Seconds(process.lastReloadSuccess));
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

void MetricsServer::ReadSources(const CRuntime& runtime) {
    m_Lines.clear();
    for (const auto& linea : runtime.m_Lineas) {
        const CModTCP_Server& server = linea->m_Server;
        // A bus line listens on its port: its kind and the port stand in the
        // listening address's place, on the page and in the labels.
        m_Lines.push_back(
            {linea->m_NumLinea,
             server.BusLine() ? server.m_Tipo + " " + server.m_PuertoSerie
                              : Endpoint(server.m_ListenIPAddress, server.m_IPPort),
             OwnDeviceText(server.m_ClientIPAddress, server.m_ClientPort & 0xFFFF), &server.m_Stats,
             server.EstadoLinea(), linea->m_Config.m_Nombre, LineKindText(linea->m_Config),
             linea->m_Config.m_ConexionCompartida != 0 ? linea->m_Config.m_MaxCola : 0,
             server.m_Tipo});
    }
    m_Targets.clear();
    for (const auto& destino : runtime.m_Destinos)
        m_Targets.push_back(
            {destino->Config().Name(), destino->Config().m_Tipo,
             destino->Config().Serial()
                 ? destino->Config().m_PuertoSerie
                 : Endpoint(destino->Config().m_ClientIPAddress, destino->Config().m_ClientPort),
             &destino->m_Stats, &destino->m_Estado, &destino->m_Unidades,
             destino->Config().m_Nombre, destino->Config().m_MaxCola});
}

bool MetricsServer::Start(const CRuntime& runtime) {
    if (Serving() || m_Retry.joinable()) return Serving();
    // [Opciones] as start-up read and judged it: a bad value, or a port that
    // collides with the lines', has already left the port at 0.
    if (runtime.m_Opciones.m_PuertoMetricas <= 0) return false;
    m_Address = runtime.m_Opciones.m_DireccionMetricas;
    m_Port = runtime.m_Opciones.m_PuertoMetricas;
    {
        std::unique_lock<std::shared_mutex> held = HoldSources();
        ReadSources(runtime);
    }

    // Only a dotted IPv4 address and a port reach civetweb's option text, so
    // nothing read from the file can add options of its own. Neither can
    // change while the program runs, so a bad one is not tried again.
    in_addr parsed{};
    if (!ParseAddress(m_Address, parsed) || m_Port > 0xFFFF) {
        LogEvento(g_EventosFile, kMainLogIndex,
                  "ERROR <NO SE PUEDEN SERVIR LAS METRICAS EN %s:%d> direccion o puerto no validos",
                  m_Address.c_str(), m_Port);
        return false;
    }
    mg_init_library(0);
    m_Library = true;
    m_Stopping = false;
    const int err = Open();
    if (err == 0) return true;
    // Once per episode: the retries are silent until one succeeds.
    LogEvento(g_EventosFile, kMainLogIndex,
              "ERROR %d <NO SE PUEDEN SERVIR LAS METRICAS EN %s:%d> reintento en %d s, luego con "
              "el doble de espera hasta cada %d s",
              err, m_Address.c_str(), m_Port, kMetricsFirstRetryMs / 1000,
              kMetricsLastRetryMs / 1000);
    m_Retry = std::thread([this] { RetryUntilBound(); });
    return false;
}

int MetricsServer::Open() {
    in_addr parsed{};
    ParseAddress(m_Address, parsed);
    if (const int err = TryBind(parsed, m_Port); err != 0) return err;

    const std::string listening = Endpoint(m_Address, m_Port);
    // civetweb serves one connection per worker thread, from the first byte
    // of its request to the end of the reply, so what a slow client can hold
    // is a worker for at most the request time limit. The connection queue
    // and the backlog bound what waits for a worker; beyond them the kernel
    // drops new connection attempts. No keep-alive: a scraper comes back
    // every few seconds anyway, and a kept connection would hold a worker
    // between scrapes. No document root: nothing but the two pages is served.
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
    mg_context* context = mg_start(&callbacks, nullptr, options);
    if (context == nullptr) {
        // Taken between the trial bind and civetweb's own.
        const int err = errno;
        return err != 0 ? err : EADDRINUSE;
    }
    DeferAccept(parsed, m_Port);
    mg_set_request_handler(context, kEveryPath, OnRequest, this);
    m_Context.store(context);
    LogEvento(g_EventosFile, kMainLogIndex, "METRICAS EN http://%s%s", listening.c_str(),
              kMetricsPath);
    return 0;
}

void MetricsServer::RetryUntilBound() {
    int waitMs = kMetricsFirstRetryMs;
    std::unique_lock<std::mutex> guard(m_RetryLock);
    while (!m_RetryWake.wait_for(guard, std::chrono::milliseconds(waitMs),
                                 [this] { return m_Stopping; })) {
        guard.unlock();
        const bool bound = Open() == 0;
        guard.lock();
        if (bound) return;
        waitMs = std::min(waitMs * 2, kMetricsLastRetryMs);
    }
}

void MetricsServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_RetryLock);
        m_Stopping = true;
    }
    m_RetryWake.notify_all();
    if (m_Retry.joinable()) m_Retry.join();
    // Returns once every civetweb thread has ended, so no request outlives
    // this call.
    if (mg_context* context = m_Context.exchange(nullptr)) mg_stop(context);
    if (m_Library) mg_exit_library();
    m_Library = false;
}

int MetricsServer::OnRequest(struct mg_connection* connection, void* self) {
    const auto* server = static_cast<const MetricsServer*>(self);
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string method = request->request_method != nullptr ? request->request_method : "";
    const std::string path = request->local_uri != nullptr ? request->local_uri : "";
    const bool head = method == "HEAD";
    // Read-only: nothing here takes a body or changes anything.
    if (method != "GET" && !head)
        return Reply(connection, 405, kPlainType, "Solo GET y HEAD.\n", false, nullptr,
                     "GET, HEAD");
    // The loops actually running, not the configured number: 0 while no
    // line has started them, fewer than asked when some could not start.
    const ReloadOutcome reload = LastReload();
    const ProcessMetrics process{CountOpenDescriptors(), static_cast<int>(SessionLoops::Count()),
                                 ProcessStartSeconds(), reload.successful, reload.lastSuccess};
    std::shared_lock<std::shared_mutex> reading(server->m_SourcesLock);
    if (path == kMetricsPath)
        return Reply(connection, 200, kMetricsType,
                     FormatMetrics(server->m_Lines, process, server->m_Targets), head);
    if (path == kStatusPath)
        return Reply(connection, 200, kPageType, FormatStatusPage(server->m_Lines, process, server->m_Targets), head,
                     kPagePolicy);
    return Reply(connection, 404, kPlainType, "No encontrado.\n", head);
}
