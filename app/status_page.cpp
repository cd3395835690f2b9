// The status page; see status_page.h.
//
// The layout is a grid of cards, one per line, then one per target of
// [Destino<n>], as many columns as the width allows and one on a phone. A
// card's border shows the state at a glance: green while the line or the
// target runs ("TAREA CARGADA"), red in "ERROR", grey otherwise (a line
// whose target cannot be reached shows that target's state). A line's state
// and last failure are read through its LineStateReader, as its status line
// and its metrics are.
#include "app/status_page.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "lines/linea.h"
#include "platform/text_1252.h"
#include "relay/master/server.h"

namespace {

constexpr char kStyle[] = R"(
*{box-sizing:border-box}
body{margin:0;padding:1rem;font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
background:#f3f4f6;color:#111827}
header{margin-bottom:1rem}
h1{font-size:1.4rem;margin:0 0 .25rem}
header p{margin:0;color:#4b5563;font-size:.9rem}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(19rem,1fr));gap:1rem}
h2.group{font-size:1.2rem;margin:1.5rem 0 .75rem}
article{background:#fff;border-radius:.5rem;border-left:.5rem solid #9ca3af;padding:.75rem 1rem;
box-shadow:0 1px 2px rgba(0,0,0,.1)}
article.ok{border-left-color:#16a34a}
article.error{border-left-color:#dc2626}
article h2{font-size:1.15rem;margin:0 0 .5rem;display:flex;justify-content:space-between;
gap:.5rem;flex-wrap:wrap}
.state{font-size:.85rem;font-weight:600;padding:.1rem .5rem;border-radius:1rem;
background:#e5e7eb}
.ok .state{background:#dcfce7;color:#166534}
.error .state{background:#fee2e2;color:#991b1b}
.route{margin:0 0 .5rem;padding-bottom:.5rem;border-bottom:1px solid #e5e7eb}
.route div{display:flex;justify-content:space-between;flex-wrap:wrap;column-gap:.75rem}
.route span{color:#4b5563}
.route b{font-weight:600;overflow-wrap:anywhere}
dl{display:grid;grid-template-columns:1fr auto;gap:.2rem .75rem;margin:0}
dt{color:#4b5563}
dt.wide{grid-column:1/-1}
dd{margin:0;text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
dd.failure{text-align:left;grid-column:1/-1;font-size:.85rem;color:#991b1b;white-space:normal;
overflow-wrap:anywhere;background:#fef2f2;padding:.25rem .5rem;border-radius:.25rem}
.none{color:#6b7280}
h2 .name{font-weight:400;color:#374151}
.since{font-size:.8rem;color:#6b7280;margin:.5rem 0 0}
footer{margin-top:1rem;font-size:.8rem;color:#6b7280}
table.units{width:100%;border-collapse:collapse;margin-top:.5rem;font-size:.9rem;
font-variant-numeric:tabular-nums}
.units th,.units td{padding:.1rem .25rem;text-align:right}
.units th:first-child,.units td:first-child,.units td.up,.units td.down{text-align:left}
.units th{color:#4b5563;font-weight:600;border-bottom:1px solid #e5e7eb}
.units td.down{color:#991b1b;font-weight:600}
)";

std::string Utf8Escaped(const std::string& windows1252) {
    return HtmlEscaped(platform::Windows1252ToUtf8(windows1252));
}

std::string Milliseconds(double us) {
    if (us < 0) return "<span class=\"none\">—</span>";
    char text[48];
    if (std::isinf(us))
        std::snprintf(text, sizeof text, "&gt; %.0f ms", kReplyTimeBucketsUs.back() / 1000.0);
    else if (us < 10000)
        std::snprintf(text, sizeof text, "%.1f ms", us / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.0f ms", us / 1000.0);
    return text;
}

std::string LocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

void Row(std::string& out, const char* name, const std::string& value) {
    out += "<dt>";
    out += name;
    out += "</dt><dd>";
    out += value;
    out += "</dd>\n";
}

// The head of a card: its border by state, its title (HTML) and the state.
void CardHead(std::string& out, const std::string& titleHtml, int estado) {
    const char* kind = estado == kEstadoCargada ? "ok" : estado == kEstadoError ? "error" : "other";
    out += "<article class=\"";
    out += kind;
    out += "\">\n<h2><span>" + titleHtml + "</span><span class=\"state\">" +
           Utf8Escaped(EstadoText(estado)) + "</span></h2>\n<div class=\"route\">\n";
}

void RouteRow(std::string& out, const char* name, const std::string& value) {
    out += "<div><span>";
    out += name;
    out += "</span><b>" + Utf8Escaped(value) + "</b></div>\n";
}

// A card's title: the section, then the operator's name for it.
std::string Title(const std::string& section, const std::string& nombre) {
    if (nombre.empty()) return section;
    return section + " <span class=\"name\">" + Utf8Escaped(nombre) + "</span>";
}

// The counters of a line or a target are born with it: a line that a reload
// restarts counts again from zero, so the card says since when.
void Since(std::string& out, const CLineaStats& stats, const char* restartsWith) {
    out += "<p class=\"since\">Contadores desde " + LocalTime(stats.started) +
           " (se reinician con " + restartsWith + ")</p>\n";
}

std::string QueueText(const CLineaStats& stats, int maxCola) {
    return std::to_string(stats.queueDepth.load(std::memory_order_relaxed)) + " de " +
           std::to_string(maxCola);
}

void Failure(std::string& out, const CUltimoFallo::Value& failure) {
    if (failure.text.empty()) {
        Row(out, "Último fallo", "<span class=\"none\">ninguno</span>");
    } else {
        out += "<dt class=\"wide\">Último fallo, " + LocalTime(failure.when) +
               "</dt><dd class=\"failure\">" + Utf8Escaped(failure.text) + "</dd>\n";
    }
}

void ReplyTimes(std::string& out, const CLineaStats& stats) {
    Row(out, "Respuestas medidas", std::to_string(stats.Read(&CLineaCounters::replyTimeCount)));
    Row(out, "Respuesta p50", Milliseconds(ReplyTimeQuantileUs(stats, 0.50)));
    Row(out, "Respuesta p90", Milliseconds(ReplyTimeQuantileUs(stats, 0.90)));
    Row(out, "Respuesta p99", Milliseconds(ReplyTimeQuantileUs(stats, 0.99)));
}

// Reads answered without a device read of their own.
void SharedReads(std::string& out, const CLineaStats& stats) {
    Row(out, "Lecturas agrupadas", std::to_string(stats.Read(&CLineaCounters::readsMerged)));
    Row(out, "Aciertos de caché", std::to_string(stats.Read(&CLineaCounters::cacheHits)));
    Row(out, "Fallos de caché", std::to_string(stats.Read(&CLineaCounters::cacheMisses)));
}

void Card(std::string& out, const LineMetricsSource& line) {
    const CLineaStats& stats = *line.stats;
    CardHead(out, Title("Línea " + std::to_string(line.linea), line.nombre), line.estado.Read());
    RouteRow(out, "Tipo", line.tipo.empty() ? "simple" : line.tipo);
    // A UDP line has no sessions: its datagrams dropped show instead.
    const bool udp = line.kind == kTipoUdp;
    RouteRow(out, "Escucha", line.escucha);
    RouteRow(out, "Destino", line.destino);
    out += "</div>\n<dl>\n";
    Failure(out, line.estado.LastFailure());
    if (udp) {
        Row(out, "Datagramas descartados",
            std::to_string(stats.Read(&CLineaCounters::datagramsDropped)));
    } else {
        Row(out, "Maestros conectados",
            std::to_string(stats.sessionsOpen.load(std::memory_order_relaxed)));
    }
    if (line.maxCola > 0) Row(out, "En cola", QueueText(stats, line.maxCola));
    if (!udp) Row(out, "Sesiones", std::to_string(stats.Read(&CLineaCounters::sessionsTotal)));
    Row(out, "Peticiones al equipo",
        std::to_string(stats.Read(&CLineaCounters::requestsForwarded)));
    Row(out, "Rechazados: no permitidos",
        std::to_string(stats.Read(&CLineaCounters::mastersRefusedAllowList)));
    Row(out, "Rechazados: límite de sesiones",
        std::to_string(stats.Read(&CLineaCounters::mastersRefusedCap)));
    Row(out, "Sin respuesta (0x0B)", std::to_string(stats.Read(&CLineaCounters::deviceTimeouts)));
    Row(out, "No disponible (0x0A)",
        std::to_string(stats.Read(&CLineaCounters::answersUnavailable)));
    Row(out, "Conexiones al equipo fallidas",
        std::to_string(stats.Read(&CLineaCounters::deviceConnectFailures)));
    Row(out, "Fallos TLS", std::to_string(stats.Read(&CLineaCounters::tlsHandshakeFailures)));
    Row(out, "Cierres por inactividad", std::to_string(stats.Read(&CLineaCounters::idleCloses)));
    SharedReads(out, stats);
    ReplyTimes(out, stats);
    out += "</dl>\n";
    Since(out, stats, "la línea");
    out += "</article>\n";
}

// Each unit asked through a target: whether it answers or is set apart,
// and its requests and time-outs.
void Units(std::string& out, const CUnidadesStats& units) {
    const std::vector<int> asked = AskedUnits(units);
    if (asked.empty()) return;
    out += "<table class=\"units\">\n<thead><tr><th>Unidad</th><th>Estado</th>"
           "<th>Peticiones</th><th>Sin respuesta</th></tr></thead>\n<tbody>\n";
    for (int unit : asked) {
        const CUnidadesStats::Unit& u = units.Get(unit);
        const bool up = u.up.load(std::memory_order_relaxed);
        out += "<tr><td>" + std::to_string(unit) + "</td>" +
               (up ? "<td class=\"up\">responde</td>" : "<td class=\"down\">caída</td>") +
               "<td>" + std::to_string(u.requests.load(std::memory_order_relaxed)) + "</td><td>" +
               std::to_string(u.timeouts.load(std::memory_order_relaxed)) + "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
}

void Card(std::string& out, const TargetMetricsSource& target) {
    const CLineaStats& stats = *target.stats;
    CardHead(out, Title(Utf8Escaped(target.name), target.nombre),
             target.estado->load(std::memory_order_relaxed));
    RouteRow(out, "Tipo", target.kind);
    RouteRow(out, target.kind == "rtu" || target.kind == "ascii" ? "Puerto" : "Dirección",
             target.address);
    out += "</div>\n<dl>\n";
    Failure(out, stats.lastFailure.Get());
    Row(out, "Peticiones", std::to_string(stats.Read(&CLineaCounters::requestsForwarded)));
    Row(out, "En cola",
        target.maxCola > 0 ? QueueText(stats, target.maxCola)
                           : std::to_string(stats.queueDepth.load(std::memory_order_relaxed)));
    Row(out, "Sin respuesta (0x0B)", std::to_string(stats.Read(&CLineaCounters::deviceTimeouts)));
    Row(out, "No disponible (0x0A)",
        std::to_string(stats.Read(&CLineaCounters::answersUnavailable)));
    Row(out, "Reintentos", std::to_string(stats.Read(&CLineaCounters::retries)));
    Row(out, "Respuestas con CRC erróneo", std::to_string(stats.Read(&CLineaCounters::repliesBadCrc)));
    Row(out, "Respuestas de otra petición",
        std::to_string(stats.Read(&CLineaCounters::repliesMismatched)));
    Row(out, "Respuestas sin petición",
        std::to_string(stats.Read(&CLineaCounters::repliesUnknownId)));
    Row(out, "Respuestas tardías", std::to_string(stats.Read(&CLineaCounters::repliesLate)));
    Row(out, "Bytes descartados antes de enviar",
        std::to_string(stats.Read(&CLineaCounters::bytesDiscarded)));
    if (target.kind == kTipoUdp)
        Row(out, "Datagramas descartados",
            std::to_string(stats.Read(&CLineaCounters::datagramsDropped)));
    Row(out, "Conexiones fallidas",
        std::to_string(stats.Read(&CLineaCounters::deviceConnectFailures)));
    SharedReads(out, stats);
    ReplyTimes(out, stats);
    out += "</dl>\n";
    if (target.units) Units(out, *target.units);
    Since(out, stats, "el destino");
    out += "</article>\n";
}

}  // namespace

double ReplyTimeQuantileUs(const CLineaStats& stats, double q) {
    // One reading of every bucket, so that the total and the walk agree.
    std::array<std::uint64_t, kReplyTimeBucketsUs.size() + 1> counts{};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = stats.ReadBucket(i);
        total += counts[i];
    }
    if (total == 0) return -1;
    const double rank = q * static_cast<double>(total);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < kReplyTimeBucketsUs.size(); ++i) {
        if (counts[i] > 0 && static_cast<double>(below + counts[i]) >= rank) {
            const double lower = i == 0 ? 0.0 : kReplyTimeBucketsUs[i - 1];
            const double upper = kReplyTimeBucketsUs[i];
            return lower + (upper - lower) * (rank - static_cast<double>(below)) /
                               static_cast<double>(counts[i]);
        }
        below += counts[i];
    }
    return std::numeric_limits<double>::infinity();
}

std::string HtmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string FormatStatusPage(const std::vector<LineMetricsSource>& lines,
                             const ProcessMetrics& process,
                             const std::vector<TargetMetricsSource>& targets) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"refresh\" content=\"" +
        std::to_string(kStatusPageRefreshSeconds) +
        "\">\n<title>QORVEX: estado de las líneas</title>\n<style>" + kStyle +
        "</style>\n</head>\n<body>\n<header>\n<h1>QORVEX: estado de las líneas</h1>\n<p>" +
        LocalTime(std::time(nullptr)) + " · se actualiza cada " +
        std::to_string(kStatusPageRefreshSeconds) + " s · " + std::to_string(lines.size()) +
        (lines.size() == 1 ? " línea" : " líneas");
    if (!targets.empty())
        out += " · " + std::to_string(targets.size()) +
               (targets.size() == 1 ? " destino" : " destinos");
    out += "</p>\n</header>\n<main>\n<section class=\"cards\" id=\"lineas\">\n";
    for (const LineMetricsSource& line : lines) Card(out, line);
    if (lines.empty()) out += "<p>No hay líneas en marcha.</p>\n";
    out += "</section>\n";
    if (!targets.empty()) {
        out += "<h2 class=\"group\">Destinos</h2>\n<section class=\"cards\" id=\"destinos\">\n";
        for (const TargetMetricsSource& target : targets) Card(out, target);
        out += "</section>\n";
    }
    out += "</main>\n<footer>Bucles de eventos: " + std::to_string(process.eventLoops) +
           " · descriptores abiertos: " + std::to_string(process.openDescriptors) +
           " · métricas en <a href=\"/metrics\">/metrics</a></footer>\n</body>\n</html>\n";
    return out;
}
