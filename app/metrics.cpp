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

std::string Labels(const LineMetricsSource& line) {
    return "line=\"" + std::to_string(line.linea) + "\",listen=\"" + Escaped(line.escucha) +
           "\",target=\"" + Escaped(line.destino) + "\"";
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
    {"qorvex_line_sessions_total", "Sesiones de maestros aceptadas desde el arranque.",
     &CLineaCounters::sessionsTotal},
    {"qorvex_line_requests_forwarded_total", "Peticiones enviadas al equipo.",
     &CLineaCounters::requestsForwarded},
    {"qorvex_line_requests_dropped_check_total",
     "Peticiones descartadas por la comprobacion de longitud o de trama.",
     &CLineaCounters::requestsDroppedCheck},
    {"qorvex_line_requests_refused_rules_total",
     "Peticiones respondidas por la pasarela segun las reglas de escritura.",
     &CLineaCounters::requestsRefusedRules},
    {"qorvex_line_held_requests_dropped_total",
     "Peticiones retenidas descartadas al llegar al limite de la cola.",
     &CLineaCounters::heldDropped},
    {"qorvex_line_master_received_bytes_total", "Bytes recibidos de los maestros.",
     &CLineaCounters::bytesFromMasters},
    {"qorvex_line_master_sent_bytes_total", "Bytes enviados a los maestros.",
     &CLineaCounters::bytesToMasters},
    {"qorvex_line_device_sent_bytes_total", "Bytes enviados al equipo.",
     &CLineaCounters::bytesToDevice},
    {"qorvex_line_device_received_bytes_total", "Bytes recibidos del equipo.",
     &CLineaCounters::bytesFromDevice},
    {"qorvex_line_device_connects_total", "Intentos de conexion con el equipo.",
     &CLineaCounters::deviceConnects},
    {"qorvex_line_device_connect_failures_total", "Intentos de conexion con el equipo fallidos.",
     &CLineaCounters::deviceConnectFailures},
    {"qorvex_line_device_timeouts_total",
     "Peticiones respondidas con la excepcion 0x0B: el equipo no respondio a tiempo.",
     &CLineaCounters::deviceTimeouts},
    {"qorvex_line_answers_unavailable_total",
     "Peticiones respondidas con la excepcion 0x0A: cola llena o equipo inalcanzable.",
     &CLineaCounters::answersUnavailable},
    {"qorvex_line_tls_handshake_failures_total",
     "Negociaciones TLS fallidas, con los maestros o con el equipo.",
     &CLineaCounters::tlsHandshakeFailures},
    {"qorvex_line_idle_closes_total",
     "Sesiones cerradas por inactividad o por no negociar a tiempo.", &CLineaCounters::idleCloses},
    {"qorvex_line_replies_mismatched_total",
     "Respuestas descartadas: unidad o funcion distinta de la peticion.",
     &CLineaCounters::repliesMismatched},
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
    return "target=\"" + Escaped(target.name) + "\",kind=\"" + Escaped(target.kind) +
           "\",address=\"" + Escaped(target.address) + "\"";
}

constexpr CounterMetric kTargetCounters[] = {
    {"qorvex_target_requests_total", "Peticiones enviadas al destino (sin contar reintentos).",
     &CLineaCounters::requestsForwarded},
    {"qorvex_target_replies_total", "Respuestas del destino entregadas a los maestros.",
     &CLineaCounters::replyTimeCount},
    {"qorvex_target_timeouts_total",
     "Peticiones respondidas con la excepcion 0x0B: sin respuesta valida tras los reintentos.",
     &CLineaCounters::deviceTimeouts},
    {"qorvex_target_unavailable_total",
     "Peticiones respondidas con la excepcion 0x0A: cola llena o destino inalcanzable.",
     &CLineaCounters::answersUnavailable},
    {"qorvex_target_crc_errors_total", "Respuestas RTU descartadas por CRC erroneo.",
     &CLineaCounters::repliesBadCrc},
    {"qorvex_target_replies_mismatched_total",
     "Respuestas descartadas: unidad o funcion distinta de la peticion.",
     &CLineaCounters::repliesMismatched},
    {"qorvex_target_retries_total", "Peticiones enviadas de nuevo (m_Reintentos).",
     &CLineaCounters::retries},
    {"qorvex_target_late_replies_total",
     "Respuestas RTU llegadas tras dar por perdida su peticion, descartadas.",
     &CLineaCounters::repliesLate},
    {"qorvex_target_discarded_bytes_total",
     "Bytes RTU que esperaban en el bus al enviar una peticion, descartados.",
     &CLineaCounters::bytesDiscarded},
    {"qorvex_target_connect_failures_total",
     "Intentos fallidos de abrir el puerto o de conectar con el destino.",
     &CLineaCounters::deviceConnectFailures},
};

struct UnitCounterMetric {
    const char* name;
    const char* help;
    std::atomic<std::uint64_t> CUnidadesStats::Unit::*field;
};

constexpr UnitCounterMetric kUnitCounters[] = {
    {"qorvex_target_unit_requests_total",
     "Peticiones enviadas a la unidad (sin contar reintentos).",
     &CUnidadesStats::Unit::requests},
    {"qorvex_target_unit_timeouts_total", "Intentos sin respuesta de la unidad a tiempo.",
     &CUnidadesStats::Unit::timeouts},
    {"qorvex_target_unit_mismatches_total",
     "Respuestas rechazadas a peticiones a la unidad: CRC, unidad, funcion o tamano.",
     &CUnidadesStats::Unit::mismatches},
};

// Only the units asked so far: at most 247 series per target.
void FormatUnits(std::string& out, const std::vector<TargetMetricsSource>& targets) {
    std::vector<std::vector<int>> asked;
    for (const TargetMetricsSource& target : targets)
        asked.push_back(target.units ? AskedUnits(*target.units) : std::vector<int>{});
    const auto labels = [&targets](std::size_t i, int unit) {
        return "target=\"" + Escaped(targets[i].name) + "\",unit=\"" + std::to_string(unit) +
               "\"";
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
           "1 si la unidad responde; 0 si esta apartada por m_FallosUnidad tiempos de espera "
           "seguidos.");
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (int unit : asked[i])
            Sample(out, "qorvex_target_unit_up", labels(i, unit),
                   targets[i].units->Get(unit).up.load(std::memory_order_relaxed) ? "1" : "0");
}

void FormatTargets(std::string& out, const std::vector<TargetMetricsSource>& targets) {
    if (targets.empty()) return;
    Header(out, "qorvex_target_queue_depth", "gauge",
           "Peticiones en la cola del destino o pendientes de respuesta.");
    for (const TargetMetricsSource& target : targets)
        Sample(out, "qorvex_target_queue_depth", TargetLabels(target),
               std::to_string(target.stats->queueDepth.load(std::memory_order_relaxed)));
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
           "Estado del destino: una serie por destino, con el texto de su estado actual, de valor "
           "1.");
    for (std::size_t i = 0; i < targets.size(); ++i)
        Sample(out, "qorvex_target_state",
               TargetLabels(targets[i]) + ",state=\"" + Escaped(EstadoText(estados[i])) + "\"",
               "1");
    Header(out, "qorvex_target_state_code", "gauge", "Codigo de estado del destino (0 a 14).");
    for (std::size_t i = 0; i < targets.size(); ++i)
        Sample(out, "qorvex_target_state_code", TargetLabels(targets[i]),
               std::to_string(estados[i]));
    Header(out, "qorvex_target_reply_seconds", "histogram",
           "Tiempo desde el envio de una peticion al destino hasta su respuesta.");
    for (const TargetMetricsSource& target : targets)
        ReplyHistogram(out, "qorvex_target_reply_seconds", TargetLabels(target), *target.stats);
    FormatUnits(out, targets);
}

}  // namespace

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
    Header(out, "qorvex_line_sessions_open", "gauge", "Sesiones de maestros abiertas.");
    for (const LineMetricsSource& line : lines)
        Sample(out, "qorvex_line_sessions_open", Labels(line),
               std::to_string(line.stats->sessionsOpen.load(std::memory_order_relaxed)));
    for (const CounterMetric& metric : kCounters) {
        Header(out, metric.name, "counter", metric.help);
        for (const LineMetricsSource& line : lines)
            Sample(out, metric.name, Labels(line), Number(line.stats->Read(metric.field)));
    }
    Header(out, "qorvex_line_masters_refused_total", "counter",
           "Maestros cerrados al aceptar, por causa: fuera de la lista de permitidos o por "
           "encima del limite de sesiones.");
    for (const LineMetricsSource& line : lines)
        for (const RefusalReason& refusal : kRefusals)
            Sample(out, "qorvex_line_masters_refused_total",
                   Labels(line) + ",reason=\"" + refusal.reason + "\"",
                   Number(line.stats->Read(refusal.field)));

    // The state is read once per line, so that the text and the code agree.
    std::vector<int> estados;
    for (const LineMetricsSource& line : lines) estados.push_back(line.estado.Read());
    Header(
        out, "qorvex_line_state", "gauge",
        "Estado de la linea: una serie por linea, con el texto de su estado actual, de valor 1.");
    for (std::size_t i = 0; i < lines.size(); ++i)
        Sample(out, "qorvex_line_state",
               Labels(lines[i]) + ",state=\"" + Escaped(EstadoText(estados[i])) + "\"", "1");
    Header(out, "qorvex_line_state_code", "gauge", "Codigo de estado de la linea (0 a 14).");
    for (std::size_t i = 0; i < lines.size(); ++i)
        Sample(out, "qorvex_line_state_code", Labels(lines[i]), std::to_string(estados[i]));

    Header(out, "qorvex_line_device_reply_seconds", "histogram",
           "Tiempo desde el envio de una peticion al equipo hasta su respuesta.");
    for (const LineMetricsSource& line : lines)
        ReplyHistogram(out, "qorvex_line_device_reply_seconds", Labels(line), *line.stats);

    Header(out, "qorvex_open_fds", "gauge", "Descriptores abiertos del proceso.");
    Sample(out, "qorvex_open_fds", "", std::to_string(process.openDescriptors));
    Header(out, "qorvex_event_loops", "gauge", "Bucles de eventos de la pasarela.");
    Sample(out, "qorvex_event_loops", "", std::to_string(process.eventLoops));
    Header(out, "qorvex_log_write_failures_total", "counter",
           "Registros que no se pudieron escribir en su fichero.");
    Sample(out, "qorvex_log_write_failures_total", "", Number(LogWriteFailures()));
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
        m_Lines.push_back({linea->m_NumLinea, Endpoint(server.m_ListenIPAddress, server.m_IPPort),
                           OwnDeviceText(server.m_ClientIPAddress, server.m_ClientPort & 0xFFFF),
                           &server.m_Stats, server.EstadoLinea()});
    }
    m_Targets.clear();
    for (const auto& destino : runtime.m_Destinos)
        m_Targets.push_back(
            {destino->Config().Name(), destino->Config().m_Tipo,
             destino->Config().Serial()
                 ? destino->Config().m_PuertoSerie
                 : Endpoint(destino->Config().m_ClientIPAddress, destino->Config().m_ClientPort),
             &destino->m_Stats, &destino->m_Estado, &destino->m_Unidades});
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
    const ProcessMetrics process{CountOpenDescriptors(), static_cast<int>(SessionLoops::Count())};
    std::shared_lock<std::shared_mutex> reading(server->m_SourcesLock);
    if (path == kMetricsPath)
        return Reply(connection, 200, kMetricsType,
                     FormatMetrics(server->m_Lines, process, server->m_Targets), head);
    if (path == kStatusPath)
        return Reply(connection, 200, kPageType, FormatStatusPage(server->m_Lines, process, server->m_Targets), head,
                     kPagePolicy);
    return Reply(connection, 404, kPlainType, "No encontrado.\n", head);
}
