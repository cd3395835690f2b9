// The configuration check; see config_check.h.
#include "app/config_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <vector>

#include "lines/config.h"
#include "lines/settings_table.h"
#include "log/event_log.h"
#include "platform/descriptor.h"
#include "platform/profile.h"
#include "platform/text_1252.h"
#include "relay/line_security.h"
#include "relay/timings.h"
#include "relay/tls.h"

namespace {

constexpr const char* kOpciones = kOpcionesSection;
constexpr const char* kLineaPrefix = kLineaSectionPrefix;
constexpr int kMaxOffset = 65535;
constexpr int kPortMask = 0xFFFF;
constexpr int kCapNetBindService = 10;  // bit of CAP_NET_BIND_SERVICE in CapEff
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Collects the report in Windows-1252, as the file and the program's texts
// are, and counts the warnings and the errors. An error is what a start
// would write to the main log, as it would write it.
class Report {
  public:
    void Line(const std::string& text) { m_Text += text + "\n"; }
    void Warn(const std::string& text) {
        ++m_Warnings;
        m_Text += "AVISO: " + text + "\n";
    }
    void Error(const std::string& record) {
        ++m_Errors;
        m_Text += record + "\n";
    }
    int Warnings() const { return m_Warnings; }
    int Errors() const { return m_Errors; }
    const std::string& Text() const { return m_Text; }

  private:
    std::string m_Text;
    int m_Warnings = 0;
    int m_Errors = 0;
};

// A record's text as LogEvento formats it.
template <typename... Args>
std::string Record(const char* format, Args... args) {
    char text[kLogEventoBufferSize];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

struct Section {
    std::string name;
    int lineNumber = 0;
    std::vector<std::pair<std::string, int>> keys;  // name and line number
};

// The sections and key names present, in file order, as the reader finds
// them; a key before the first section is one the reader never sees.
std::vector<Section> ScanNames(const platform::ProfileFile& file, Report& report) {
    std::vector<Section> sections;
    for (const platform::ProfileName& name : file.Names()) {
        if (name.isSection)
            sections.push_back({name.name, name.line, {}});
        else if (sections.empty())
            report.Warn("clave " + name.name + " (l\xEDnea " + std::to_string(name.line) +
                        ") antes de la primera secci\xF3n: se ignora");
        else
            sections.back().keys.emplace_back(name.name, name.line);
    }
    return sections;
}

// The section number of "<prefix><n>" (decimal, no leading zeros, any
// case), or -1 for any other name.
int NumberAfter(const char* sectionPrefix, const std::string& name) {
    const std::string prefix = Lower(sectionPrefix);
    const std::string lower = Lower(name);
    if (lower.size() <= prefix.size() || lower.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = lower.substr(prefix.size());
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoi(digits);
}

int LineaNumber(const std::string& name) {
    return NumberAfter(kLineaPrefix, name);
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

const char* Closest(const std::string& name, KeySection section) {
    const char* best = nullptr;
    std::size_t bestDistance = 0;
    for (const SettingKey& key : SettingKeys()) {
        if (key.section != section) continue;
        const std::size_t d = EditDistance(Lower(name), Lower(key.name));
        if (best == nullptr || d < bestDistance) {
            best = key.name;
            bestDistance = d;
        }
    }
    return best;
}

bool IsDottedDecimal(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool IsWildcard(const std::string& address) {
    return address.empty() || address == "0.0.0.0";
}

std::string Where(const std::string& section, int lineNumber) {
    return "[" + section + "] (l\xEDnea " + std::to_string(lineNumber) + ")";
}

void CheckNames(const std::vector<Section>& sections, int linesEnd, int destinosEnd,
                Report& report) {
    std::map<std::string, int> seenSections;
    for (const Section& section : sections) {
        const std::string lower = Lower(section.name);
        if (auto [it, inserted] = seenSections.emplace(lower, section.lineNumber); !inserted) {
            report.Warn("secci\xF3n " + Where(section.name, section.lineNumber) +
                        " repetida: solo se lee la primera (l\xEDnea " +
                        std::to_string(it->second) + ")");
            continue;
        }
        const bool isOpciones = lower == Lower(kOpciones);
        const int linea = LineaNumber(section.name);
        const int destino = NumberAfter(kDestinoSectionPrefix, section.name);
        if (!isOpciones && linea < 0 && destino < 0) {
            report.Warn("secci\xF3n desconocida " + Where(section.name, section.lineNumber) +
                        ": se ignora (las secciones son [Opciones], [Linea0], [Linea1], ... y "
                        "[Destino0], [Destino1], ...)");
            continue;
        }
        if (destino > destinosEnd) {
            report.Warn("secci\xF3n " + Where(section.name, section.lineNumber) +
                        " no se lee: la lista de destinos termina antes de [Destino" +
                        std::to_string(destinosEnd) + "]");
        }
        if (linea > linesEnd) {
            report.Warn("secci\xF3n " + Where(section.name, section.lineNumber) +
                        " no se lee: la lista de l\xEDneas termina en [Linea" +
                        std::to_string(linesEnd) + "], que no tiene m_ClientIPAddress");
        }
        std::map<std::string, int> seenKeys;
        for (const auto& [key, number] : section.keys) {
            if (auto [it, inserted] = seenKeys.emplace(Lower(key), number); !inserted) {
                report.Warn("clave " + key + " repetida en " + Where(section.name, number) +
                            ": vale la primera (l\xEDnea " + std::to_string(it->second) + ")");
                continue;
            }
            const KeySection own = isOpciones     ? KeySection::opciones
                                   : destino >= 0 ? KeySection::destino
                                                  : KeySection::linea;
            if (FindSettingKey(own, key) != nullptr) continue;
            std::string text = "clave desconocida " + key + " en " + Where(section.name, number);
            if (own != KeySection::linea && FindSettingKey(KeySection::linea, key) != nullptr)
                text += ": es de las secciones [Linea<n>]";
            else if (own != KeySection::opciones &&
                     FindSettingKey(KeySection::opciones, key) != nullptr)
                text += ": es de la secci\xF3n [Opciones]";
            else if (own != KeySection::destino &&
                     FindSettingKey(KeySection::destino, key) != nullptr)
                text += ": es de las secciones [Destino<n>]";
            else
                text += ": \xBFquiso decir " + std::string(Closest(key, own)) + "?";
            report.Warn(text);
        }
    }
}

std::string Endpoint(const std::string& address, int port) {
    return (address.empty() ? std::string("*") : address) + ":" + std::to_string(port & kPortMask);
}

// Binds the metrics address and port for a moment, as the endpoint's start
// would. A port in use is only a warning: the relay this file belongs to
// may be the one holding it, since the check runs beside a running relay.
// Any other failure is the start's own record.
void TryMetricsPort(const OpcionesConfig& opciones, Report& report) {
    const std::string endpoint =
        opciones.m_DireccionMetricas + ":" + std::to_string(opciones.m_PuertoMetricas);
    platform::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(opciones.m_PuertoMetricas));
    inet_pton(AF_INET, opciones.m_DireccionMetricas.c_str(), &address.sin_addr);
    if (fd.Get() >= 0 && setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return;
    if (errno == EADDRINUSE)
        report.Warn("[Opciones] m_PuertoMetricas=" + std::to_string(opciones.m_PuertoMetricas) +
                    ": " + endpoint +
                    " ya est\xE1 en uso (por otro programa, o por esta pasarela en marcha)");
    else
        report.Error("NO SE PUEDEN SERVIR LAS METRICAS EN " + endpoint + " (" +
                     std::strerror(errno) + ")");
}

}  // namespace

// The steps of the listener's Configure after the reading, in its order and
// with its texts: the allow-list, the write rules, then TLS toward the masters
// and toward the device. Empty when the line would listen.
std::string LineaSecurityError(const LineaConfig& config) {
    LineSecurity security;
    std::string error;
    if (LoadLineSecurity(config, security, &error)) return {};
    return error;
}

std::string ListenCollision(const LineaConfig& a, const LineaConfig& b, int ipPort) {
    const std::string& first = a.m_ListenIPAddress;
    const std::string& second = b.m_ListenIPAddress;
    if (first != second && !IsWildcard(first) && !IsWildcard(second)) return {};
    return "[Linea" + std::to_string(a.m_NumLinea) + "] y [Linea" + std::to_string(b.m_NumLinea) +
           "] escuchan en la misma direcci\xF3n (" + Endpoint(first, ipPort) + " y " +
           Endpoint(second, ipPort) + "): la segunda no podr\xE1 escuchar";
}

// What would keep a running line from listening, as its main-log record, or
// empty: the one verdict that a reload and --check give.
static std::string LineaErrorRecord(const LineaConfig& config,
                                    const std::vector<DestinoConfig>& destinos) {
    if (!config.m_ErrorLectura.empty())
        return Record(kLineaReadErrorFormat, config.m_NumLinea, config.m_ErrorLectura.c_str());
    if (const std::string error = LineaSecurityError(config); !error.empty())
        return Record(kLineaSecurityErrorFormat, config.m_NumLinea, error.c_str());
    if (const std::string error = LineRoutesError(config, destinos); !error.empty())
        return Record(kLineaReadErrorFormat, config.m_NumLinea, error.c_str());
    return {};
}

std::vector<std::string> RouteErrorsAgainstRunningTargets(
    const std::vector<const LineaConfig*>& starting, const std::vector<DestinoConfig>& running) {
    std::vector<std::string> errors;
    for (const LineaConfig* config : starting)
        if (const std::string error = LineRoutesError(*config, running); !error.empty())
            errors.push_back(
                Record(kLineaReadErrorFormat, config->m_NumLinea,
                       (error + " (los destinos en marcha solo cambian al reiniciar)").c_str()));
    return errors;
}

std::vector<std::string> ConfigurationErrors(const ConfigReading& reading) {
    std::vector<std::string> errors;
    for (const std::string& error : reading.opcionesErrors)
        errors.push_back(Record(kOpcionesReadErrorFormat, error.c_str()));
    std::vector<const LineaConfig*> running;
    for (const LineaConfig& config : reading.lineas) {
        if (config.m_Conexion == 0) continue;
        running.push_back(&config);
        if (std::string record = LineaErrorRecord(config, reading.destinos); !record.empty())
            errors.push_back(std::move(record));
    }
    for (const DestinoConfig& destino : reading.destinos)
        if (const std::string error = DestinoSettingsError(destino); !error.empty())
            errors.push_back(Record(kDestinoErrorFormat, destino.m_NumDestino, error.c_str()));
    std::vector<std::string> listens;
    for (const LineaConfig* config : running) listens.push_back(config->m_ListenIPAddress);
    if (std::string error; MetricsCollideWithLines(reading.opciones, listens, &error))
        errors.push_back(Record(kOpcionesReadErrorFormat, error.c_str()));
    for (std::size_t i = 0; i < running.size(); ++i)
        for (std::size_t j = i + 1; j < running.size(); ++j)
            if (std::string error =
                    ListenCollision(*running[i], *running[j], reading.opciones.m_IPPort);
                !error.empty())
                errors.push_back("ERROR: " + error);
    return errors;
}

CheckEnvironment CurrentCheckEnvironment() {
    CheckEnvironment environment;
    environment.canBindLowPorts = geteuid() == 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (mask & (1ull << kCapNetBindService)) environment.canBindLowPorts = true;
    }
    std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int value = 0;
    if (start >> value) environment.unprivilegedPortStart = value;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) environment.onlineCpus = static_cast<int>(online);
    std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
    if (somaxconn >> value) environment.somaxconn = value;
    return environment;
}

CheckResult CheckConfiguration(const std::string& path, const CheckEnvironment& environment) {
    CheckResult result;
    const platform::ProfileFile file(path);
    if (!file.Readable()) {
        result.exitCode = kCheckUnreadable;
        result.report = "qorvex: no se puede leer " + path + "\n";
        return result;
    }

    Report report;
    report.Line("Configuraci\xF3n: " + path);
    OpcionesConfig opciones;
    std::vector<std::string> errors, warnings;
    ReadOpcionesConfig(path, opciones, &errors, &warnings);
    const int ipPort = opciones.m_IPPort;
    const int hilos = opciones.m_Hilos;
    const int diasLog = opciones.m_DiasLog;
    report.Line("[Opciones] m_IPPort=" + std::to_string(ipPort) + " (escucha en el puerto " +
                std::to_string(ipPort & kPortMask) + ")");
    const int loops = hilos > 0 ? hilos : environment.onlineCpus;
    report.Line("[Opciones] m_Hilos=" + std::to_string(hilos) + " (" + std::to_string(loops) +
                " bucle(s) de eventos" + (hilos > 0 ? "" : ", uno por CPU") + ")");
    const int effectiveBacklog = opciones.m_Backlog > 0 ? opciones.m_Backlog : kListenBacklog;
    report.Line(
        "[Opciones] m_Backlog=" + std::to_string(opciones.m_Backlog) + " (cola de escucha de " +
        std::to_string(std::min(effectiveBacklog, environment.somaxconn)) +
        (effectiveBacklog > environment.somaxconn ? ": el n\xFA"
                                                    "cleo la limita a net.core.somaxconn=" +
                                                        std::to_string(environment.somaxconn)
                                                  : "") +
        ")");
    report.Line("[Opciones] m_DiasLog=" + std::to_string(diasLog) +
                (diasLog > 0 ? " (se borran los registros de m\xE1s de " + std::to_string(diasLog) +
                                   " d\xED"
                                   "as)"
                             : " (se conservan todos los registros)"));
    for (const std::string& error : errors)
        report.Error(Record(kOpcionesReadErrorFormat, error.c_str()));
    for (const std::string& warning : warnings) report.Warn("[Opciones] " + warning);

    // The targets, read and judged as the start reads and judges them.
    const std::vector<DestinoConfig> destinos = ReadDestinoConfigs(path);
    for (const DestinoConfig& destino : destinos) {
        const std::string name = destino.Name();
        report.Line("[" + name + "] " + destino.m_Tipo + " " +
                    (destino.Serial()
                         ? destino.m_PuertoSerie + " " + std::to_string(destino.m_Velocidad) + " " +
                               destino.m_Formato + (destino.m_RS485 ? " RS-485" : "")
                         : destino.m_ClientIPAddress + ":" + std::to_string(destino.m_ClientPort)) +
                    ", m_TiempoRespuesta=" + std::to_string(destino.m_TiempoRespuesta) +
                    ", m_Reintentos=" + std::to_string(destino.m_Reintentos));
        if (const std::string error = DestinoSettingsError(destino); !error.empty())
            report.Error(Record(kDestinoErrorFormat, destino.m_NumDestino, error.c_str()));
        else if (const std::string error = DestinoSecurityError(destino); !error.empty())
            report.Error(Record(kDestinoErrorFormat, destino.m_NumDestino, error.c_str()));
        else if (const std::string error = SerialPortError(destino); !error.empty())
            report.Error(Record(kDestinoPortErrorFormat, destino.m_NumDestino, error.c_str()));
    }

    // The lines, read exactly as the start reads them, and judged as their
    // listeners would judge them.
    std::vector<LineaConfig> running;
    int linesEnd = 0;
    for (int n = 0;; ++n) {
        LineaConfig config;
        std::vector<std::string> lineErrors, lineWarnings;
        if (!ReadLineaConfig(path, n, opciones, config, &lineErrors, &lineWarnings)) {
            linesEnd = n;
            break;
        }
        const std::string section = kLineaPrefix + std::to_string(n);
        if (config.m_Conexion == 0) {
            report.Line("[" + section + "] desactivada (m_Conexion=0): no se ejecuta");
            if (!config.m_ErrorLectura.empty())
                report.Warn("[" + section +
                            "] desactivada, con valores no validos: " + config.m_ErrorLectura);
            continue;
        }
        running.push_back(config);
        report.Line("[" + section + "] escucha " + Endpoint(config.m_ListenIPAddress, ipPort) +
                    " -> destino " + config.m_ClientIPAddress + ":" +
                    std::to_string(config.m_ClientPort & kPortMask) +
                    ", m_OffsetInputs=" + std::to_string(config.m_OffsetInputs) +
                    ", m_OffsetCoils=" + std::to_string(config.m_OffsetCoils) +
                    ", m_ModoDesarrollo=" + std::to_string(config.m_ModoDesarrollo) +
                    ", m_TiempoInactividad=" + std::to_string(config.m_TiempoInactividad) +
                    (config.m_TiempoInactividad > 0 ? "" : " (sin l\xEDmite)"));

        if (const std::string record = LineaErrorRecord(config, destinos); !record.empty())
            report.Error(record);
        else if (!config.m_RutasUnidad.empty())
            report.Line("[" + section + "] m_RutasUnidad=" + config.m_RutasUnidad);
        for (const std::string& warning : lineWarnings) report.Warn("[" + section + "] " + warning);
        if (platform::GetProfileString(section, "m_ClientPort", "", kIniValueBufferSize, path)
                .empty())
            report.Warn("[" + section + "] sin m_ClientPort: el destino usa el puerto 80");
        if (config.m_OffsetInputs < 0 || config.m_OffsetInputs > kMaxOffset)
            report.Warn("[" + section + "] m_OffsetInputs=" +
                        std::to_string(config.m_OffsetInputs) + " fuera de 0..65535");
        if (config.m_OffsetCoils < 0 || config.m_OffsetCoils > kMaxOffset)
            report.Warn("[" + section + "] m_OffsetCoils=" + std::to_string(config.m_OffsetCoils) +
                        " fuera de 0..65535");
        if (!config.m_ListenIPAddress.empty() && !IsDottedDecimal(config.m_ListenIPAddress))
            report.Warn("[" + section + "] m_ListenIPAddress=" + config.m_ListenIPAddress +
                        " no es una direcci\xF3n IPv4 en decimal con puntos: la l\xEDnea no "
                        "podr\xE1 escuchar");
        if (!IsDottedDecimal(config.m_ClientIPAddress))
            report.Warn("[" + section + "] m_ClientIPAddress=" + config.m_ClientIPAddress +
                        " no es una direcci\xF3n IPv4 en decimal con puntos: la l\xEDnea no "
                        "podr\xE1 conectar");
    }

    // The metrics endpoint, judged as the start judges it, then tried.
    std::vector<std::string> listens;
    for (const LineaConfig& config : running) listens.push_back(config.m_ListenIPAddress);
    if (std::string error; MetricsCollideWithLines(opciones, listens, &error)) {
        report.Error(Record(kOpcionesReadErrorFormat, error.c_str()));
        opciones.m_PuertoMetricas = 0;
    }
    report.Line("[Opciones] m_PuertoMetricas=" + std::to_string(opciones.m_PuertoMetricas) +
                (opciones.m_PuertoMetricas > 0
                     ? " (m\xE9tricas en http://" + opciones.m_DireccionMetricas + ":" +
                           std::to_string(opciones.m_PuertoMetricas) + "/metrics)"
                     : " (m\xE9tricas desactivadas)"));
    if (opciones.m_PuertoMetricas > 0) TryMetricsPort(opciones, report);

    // All lines share the port, so two lines collide when their addresses
    // are equal or either is every interface.
    for (std::size_t i = 0; i < running.size(); ++i)
        for (std::size_t j = i + 1; j < running.size(); ++j)
            if (const std::string error = ListenCollision(running[i], running[j], ipPort);
                !error.empty())
                report.Error("ERROR: " + error);

    const int port = ipPort & kPortMask;
    if (!running.empty() && port < environment.unprivilegedPortStart &&
        !environment.canBindLowPorts)
        report.Warn(
            "el puerto " + std::to_string(port) +
            " necesita root o la capacidad CAP_NET_BIND_SERVICE "
            "(setcap cap_net_bind_service=+ep qorvex, o AmbientCapabilities en el servicio)");
    if (running.empty()) report.Warn("ninguna l\xEDnea se ejecuta");

    CheckNames(ScanNames(file, report), linesEnd, static_cast<int>(destinos.size()), report);

    std::string summary =
        report.Warnings() == 0 ? "Sin avisos." : std::to_string(report.Warnings()) + " aviso(s).";
    if (report.Errors() > 0) summary = std::to_string(report.Errors()) + " error(es). " + summary;
    report.Line(summary);
    result.exitCode = report.Warnings() == 0 && report.Errors() == 0 ? kCheckClean : kCheckWarnings;
    result.report = platform::Windows1252ToUtf8(report.Text());
    return result;
}
