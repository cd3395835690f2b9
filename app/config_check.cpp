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
#include <vector>

#include "lines/config.h"
#include "lines/verdict.h"
#include "log/event_log.h"
#include "platform/descriptor.h"
#include "platform/text_1252.h"
#include "relay/io/timings.h"
#include "relay/link/serial_port.h"

namespace {

constexpr int kPortMask = 0xFFFF;
constexpr int kCapNetBindService = 10;  // bit of CAP_NET_BIND_SERVICE in CapEff

// Collects the report in Windows-1252, as the file and the program's texts
// are, and counts what sets the exit status: the errors and the warnings.
// Notes are shown and not counted.
class Report {
  public:
    void Line(const std::string& text) { m_Text += text + "\n"; }
    void Add(const ConfigFinding& finding) {
        if (finding.kind == FindingKind::error) {
            ++m_Errors;
            m_Text += finding.text + "\n";
        } else {
            ++m_Warnings;
            m_Text += "AVISO: " + finding.text + "\n";
        }
    }
    void Note(const std::string& text) {
        ++m_Notes;
        m_Text += "NOTA: " + text + "\n";
    }
    void Error(const std::string& record) { Add({FindingKind::error, record}); }
    int Warnings() const { return m_Warnings; }
    int Errors() const { return m_Errors; }
    int Notes() const { return m_Notes; }
    const std::string& Text() const { return m_Text; }

  private:
    std::string m_Text;
    int m_Warnings = 0;
    int m_Errors = 0;
    int m_Notes = 0;
};

// A record's text as LogEvento formats it.
template <typename... Args>
std::string Record(const char* format, Args... args) {
    char text[kLogEventoBufferSize];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string Endpoint(const std::string& address, int port) {
    return (address.empty() ? std::string("*") : address) + ":" + std::to_string(port & kPortMask);
}

// Binds address:port for a moment, as a listener would; 0 when it could,
// the errno otherwise.
int TryBind(const std::string& address, int port, bool datagram = false) {
    platform::Descriptor fd(
        ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return errno;
    const int on = 1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port & kPortMask));
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return EINVAL;
    // A UDP line binds without it (it would share the port), so it is tried
    // without it too.
    if (!datagram && setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return errno;
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
        return errno;
    return 0;
}

const char kInUse[] = " ya est\xE1 en uso (por otro programa, o por esta pasarela en marcha)";

// The metrics endpoint's port, tried as its start would. A port in use is
// a note: the relay this file belongs to may hold it, since the check runs
// beside a running relay. Any other failure is the start's own record.
void TryMetricsPort(const OpcionesConfig& opciones, Report& report) {
    const std::string endpoint =
        opciones.m_DireccionMetricas + ":" + std::to_string(opciones.m_PuertoMetricas);
    const int error = TryBind(opciones.m_DireccionMetricas, opciones.m_PuertoMetricas);
    if (error == 0) return;
    if (error == EADDRINUSE)
        report.Note("[Opciones] m_PuertoMetricas=" + std::to_string(opciones.m_PuertoMetricas) +
                    ": " + endpoint + kInUse);
    else
        report.Error("NO SE PUEDEN SERVIR LAS METRICAS EN " + endpoint + " (" +
                     std::strerror(error) + ")");
}

// A line's listening port, tried as its listener would: whatever keeps it
// from binding here is of this machine, not of the file.
void TryLinePort(const LineaConfig& config, int ipPort, const CheckEnvironment& environment,
                 Report& report) {
    const int port = ipPort & kPortMask;
    if (port == 0 || (port < environment.unprivilegedPortStart && !environment.canBindLowPorts))
        return;
    const int error = TryBind(config.m_ListenIPAddress, ipPort, config.m_Tipo == kTipoUdp);
    if (error == 0 || error == EINVAL) return;
    const std::string where = "[Linea" + std::to_string(config.m_NumLinea) + "] " +
                              Endpoint(config.m_ListenIPAddress, ipPort);
    if (error == EADDRINUSE)
        report.Note(where + kInUse);
    else
        report.Note(where + ": no se puede escuchar en esta m\xE1quina (" + std::strerror(error) +
                    ")");
}

// A serial port (a bus target's, or a bus line's), opened and taken as the
// relay opens it, then closed. A port taken by another program is a note: the running relay
// holds its ports locked, and the check runs beside it. What keeps the
// port from being opened otherwise is an error, named by its step.
// section: "Destino0", "Linea1"; the error, if any, is the text of the
// caller's record.
std::string TrySerialPort(const SerialConfig& config, const std::string& section,
                          Report& report) {
    const SerialLinkSettings settings = SerialLinkSettingsOf(config, 0);
    platform::Descriptor port;
    const SerialOpenResult opened = OpenSerialPort(settings, port);
    const std::string name = "m_PuertoSerie=" + config.m_PuertoSerie;
    std::string error;
    switch (opened.fault) {
        case SerialOpenFault::none:
            return {};
        case SerialOpenFault::busy:
        case SerialOpenFault::locked:
            report.Note("[" + section + "] " + name + kInUse + " (" + opened.Text() + ")");
            return {};
        case SerialOpenFault::permission:
            error = name + ": sin permiso para abrirlo (" + opened.Text() +
                    "); el usuario del servicio debe estar en el grupo dialout";
            break;
        case SerialOpenFault::notTerminal:
            error = name + " no es un puerto serie (" + opened.Text() + ")";
            break;
        case SerialOpenFault::speed:
            error = name + " no toma m_Velocidad=" + std::to_string(config.m_Velocidad);
            break;
        case SerialOpenFault::format:
            error = name + " no toma m_Formato=" + config.m_Formato;
            break;
        case SerialOpenFault::rs485:
            error = name + " no acepta el modo RS-485 (" + opened.Text() +
                    "); con un adaptador que conmuta solo, m_RS485=0";
            break;
        case SerialOpenFault::other:
            error = name + " no se puede abrir (" + opened.Text() + ")";
            break;
    }
    return error;
}

// "sencilla", or what the line does beyond relaying to its one device.
std::string LineKind(const LineaConfig& config) {
    std::vector<std::string> kinds;
    if (IsBusLineKind(config.m_Tipo)) kinds.push_back("bus " + config.m_Tipo);
    if (config.m_Tipo == kTipoUdp) kinds.push_back("udp (sin sesiones: m_TiempoInactividad no se usa)");
    if (config.m_ConexionCompartida != 0) kinds.push_back("compartida");
    if (config.m_TLS != 0 || config.m_TLSCliente != 0) kinds.push_back("TLS");
    if (!config.m_RutasUnidad.empty()) kinds.push_back("rutas");
    if (kinds.empty()) return "sencilla";
    std::string text;
    for (const std::string& kind : kinds) text += (text.empty() ? "" : ", ") + kind;
    return text;
}

}  // namespace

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
    const ConfigReading reading = ReadConfiguration(path);
    if (!reading.readable) {
        result.exitCode = kCheckUnreadable;
        result.report = "qorvex: no se puede leer " + path + "\n";
        return result;
    }

    Report report;
    report.Line("Configuraci\xF3n: " + path);
    const OpcionesConfig& opciones = reading.opciones;
    const int ipPort = opciones.m_IPPort;
    const int hilos = opciones.m_Hilos;
    const int diasLog = opciones.m_DiasLog;
    report.Line("[Opciones] m_IPPort=" + std::to_string(ipPort) + " (escucha en el puerto " +
                std::to_string(ipPort & kPortMask) + ")");
    const int loops = hilos > 0 ? hilos : environment.onlineCpus;
    report.Line("[Opciones] m_Hilos=" + std::to_string(hilos) + " (" + std::to_string(loops) +
                " bucle(s) de eventos" + (hilos > 0 ? "" : ", uno por CPU") + ")");
    const int effectiveBacklog = ListenBacklog(opciones.m_Backlog);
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
    report.Line("[Opciones] m_PuertoMetricas=" + std::to_string(opciones.m_PuertoMetricas) +
                (opciones.m_PuertoMetricas > 0
                     ? " (m\xE9tricas en http://" + opciones.m_DireccionMetricas + ":" +
                           std::to_string(opciones.m_PuertoMetricas) + "/metrics)"
                     : " (m\xE9tricas desactivadas)"));

    for (const DestinoConfig& destino : reading.destinos)
        report.Line("[" + destino.Name() + "] " + destino.m_Tipo + " " +
                    (destino.Serial()
                         ? destino.m_PuertoSerie + " " + std::to_string(destino.m_Velocidad) + " " +
                               destino.m_Formato + (destino.m_RS485 ? " RS-485" : "")
                         : destino.m_ClientIPAddress + ":" + std::to_string(destino.m_ClientPort)) +
                    (destino.m_TLSCliente != 0 ? " TLS" : "") +
                    ", m_TiempoRespuesta=" + std::to_string(destino.m_TiempoRespuesta) +
                    ", m_Reintentos=" + std::to_string(destino.m_Reintentos));

    std::vector<const LineaConfig*> running;
    for (const LineaConfig& config : reading.lineas) {
        const std::string section = kLineaSectionPrefix + std::to_string(config.m_NumLinea);
        if (config.m_Conexion == 0) {
            report.Line("[" + section + "] desactivada (m_Conexion=0): no se ejecuta");
            continue;
        }
        running.push_back(&config);
        const std::string listens =
            IsBusLineKind(config.m_Tipo)
                ? "escucha en el bus " + config.m_Tipo + " " + config.m_PuertoSerie + " " +
                      std::to_string(config.m_Velocidad) + " " + config.m_Formato +
                      (config.m_RS485 ? " RS-485" : "") + " como m_Unidades=" + config.m_Unidades
                : "escucha " + Endpoint(config.m_ListenIPAddress, ipPort);
        report.Line("[" + section + "] " + listens +
                    (config.m_ClientIPAddress.empty()
                         ? std::string(" ") + kSinDispositivoPropio + " (solo rutas)"
                         : " -> destino " + OwnDeviceText(config.m_ClientIPAddress,
                                                          config.m_ClientPort & kPortMask)) +
                    ", m_OffsetInputs=" + std::to_string(config.m_OffsetInputs) +
                    ", m_OffsetCoils=" + std::to_string(config.m_OffsetCoils) +
                    ", m_ModoDesarrollo=" + std::to_string(config.m_ModoDesarrollo) +
                    ", m_TiempoInactividad=" + std::to_string(config.m_TiempoInactividad) +
                    (config.m_TiempoInactividad > 0 ? "" : " (sin l\xEDmite)"));
        report.Line("[" + section + "] tipo: " + LineKind(config) +
                    (config.m_RutasUnidad.empty() ? "" : ", m_RutasUnidad=" + config.m_RutasUnidad));
    }

    for (const ConfigFinding& finding : reading.findings) report.Add(finding);

    // What this machine says, whichever the file.
    if (opciones.m_PuertoMetricas > 0) TryMetricsPort(opciones, report);
    for (const LineaConfig* config : running)
        if (!IsBusLineKind(config->m_Tipo)) TryLinePort(*config, ipPort, environment, report);
    // A serial port that is not there stays an error: a name mistyped in the
    // file and an adapter not plugged in look the same from here, and the
    // running relay does not hide the port (it locks the port, not its
    // name). One that is there is opened as the relay would.
    for (const DestinoConfig& destino : reading.destinos) {
        if (!destino.Serial() || !DestinoSettingsError(destino).empty() ||
            !DestinoSecurityError(destino).empty())
            continue;
        std::string error = SerialPortError(destino);
        if (error.empty()) error = TrySerialPort(destino, destino.Name(), report);
        if (!error.empty())
            report.Error(Record(kDestinoPortErrorFormat, destino.m_NumDestino, error.c_str()));
    }
    for (const LineaConfig* config : running) {
        if (!IsBusLineKind(config->m_Tipo) || !LineBusError(*config).empty()) continue;
        std::string error = SerialPortError(static_cast<const SerialConfig&>(*config));
        if (error.empty())
            error = TrySerialPort(*config, "Linea" + std::to_string(config->m_NumLinea), report);
        if (!error.empty())
            report.Error(Record(kLineaPortErrorFormat, config->m_NumLinea,
                                NameBeside(config->m_Nombre).c_str(), error.c_str()));
    }
    const int port = ipPort & kPortMask;
    const bool listens = std::any_of(running.begin(), running.end(), [](const LineaConfig* c) {
        return !IsBusLineKind(c->m_Tipo);
    });
    if (listens && port < environment.unprivilegedPortStart &&
        !environment.canBindLowPorts)
        report.Note(
            "el puerto " + std::to_string(port) +
            " necesita root o la capacidad CAP_NET_BIND_SERVICE "
            "(setcap cap_net_bind_service=+ep qorvex, o AmbientCapabilities en el servicio)");

    std::string summary =
        report.Warnings() == 0 ? "Sin avisos." : std::to_string(report.Warnings()) + " aviso(s).";
    if (report.Errors() > 0) summary = std::to_string(report.Errors()) + " error(es). " + summary;
    if (report.Notes() > 0) summary += " " + std::to_string(report.Notes()) + " nota(s).";
    report.Line(summary);
    result.exitCode = report.Warnings() == 0 && report.Errors() == 0 ? kCheckClean : kCheckWarnings;
    result.report = platform::Windows1252ToUtf8(report.Text());
    return result;
}

int RunCheck(const std::string& path) {
    const CheckResult result = CheckConfiguration(path, CurrentCheckEnvironment());
    std::fputs(result.report.c_str(), result.exitCode == kCheckUnreadable ? stderr : stdout);
    return result.exitCode;
}
