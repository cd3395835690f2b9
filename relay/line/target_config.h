// A target's settings as the configuration file gives them: one section
// "Destino<n>" read whole (lines/settings_table.h holds its keys; the
// defaults are the initialisers here and in DeviceConfig, whose keys a
// line shares). A target is a device, or a bus of
// devices, that lines send requests to by their unit id (m_RutasUnidad):
// Modbus/TCP ("tcp"), RTU frames over a TCP connection to a serial
// converter in transparent mode ("rtu-tcp"), RTU or ASCII on a serial
// port ("rtu", "ascii"; the port's keys are SerialConfig's, which a bus line
// shares), or Modbus/UDP ("udp").
#pragma once

#include <array>
#include <string>
#include <vector>

#include "relay/line/device_config.h"
#include "relay/line/serial_config.h"
#include "relay/io/tls.h"

inline constexpr char kDestinoSectionPrefix[] = "Destino";

// The main-log record of a target that is not used because of its settings.
inline constexpr char kDestinoErrorFormat[] =
    "ERROR <CONFIGURACION> Destino%d: %s; el destino no se usa";
// A serial port missing at start: the target is kept and opens the port
// when it appears.
inline constexpr char kDestinoPortErrorFormat[] =
    "ERROR <PUERTO SERIE> Destino%d: %s; se reintenta";

// The device side (DeviceConfig): m_ClientIPAddress and m_ClientPort for
// tcp, rtu-tcp and udp, TLS (m_TLSCliente) for tcp only, and the queue's
// limits for every kind: m_TiempoRespuesta is the time of each attempt, and
// m_PeticionesEnVuelo counts on tcp and udp only (a bus takes one request
// at a time). m_EsperaConexion is not a target's key.
struct DestinoConfig : DeviceConfig, SerialConfig {
    DestinoConfig() : DeviceConfig(kDefaultDestinoPort) {}

    int m_NumDestino = 0;
    std::string m_Tipo = kTipoTcp;
    // every kind
    int m_Reintentos = 0;  // attempts after the first
    // A unit behind the target that leaves this many attempts in a row
    // without a reply is set apart (0: never), and asked again with one
    // request every m_ReintentoUnidad ms until it answers.
    int m_FallosUnidad = 3;
    int m_ReintentoUnidad = 5000;

    // Not a key: the values of this section that could not be read.
    std::string m_ErrorLectura;

    std::string Name() const { return kDestinoSectionPrefix + std::to_string(m_NumDestino); }
    // The RTU codec: on a serial port (in RTU or ASCII framing) or over TCP.
    bool Rtu() const { return m_Tipo == kTipoRtu || m_Tipo == kTipoRtuTcp || m_Tipo == kTipoAscii; }
    bool Serial() const { return m_Tipo == kTipoRtu || m_Tipo == kTipoAscii; }
    bool Ascii() const { return m_Tipo == kTipoAscii; }

    bool operator==(const DestinoConfig&) const = default;
};

// The serial line's framing: data bits, parity ('N', 'E', 'O') and stop bits.
struct SerialFormat {
    int dataBits = 8;
    char parity = 'E';
    int stopBits = 1;
};
bool ParseSerialFormat(const std::string& text, SerialFormat& out);
// Whether the serial driver can be set to this speed.
bool IsSerialSpeed(int baud);
// The time of one character on the wire, in microseconds (start bit, data,
// parity, stop bits).
long SerialCharacterUs(int baud, const SerialFormat& format);
// Start, data, parity and stop bits: one character on the wire.
long SerialCharacterBits(const SerialFormat& format);
// The silence that ends an RTU frame: 3.5 characters, and 1,750 us above
// 19,200 baud.
long RtuSilenceUs(int baud, const SerialFormat& format);

// What keeps a serial port's settings from being used (no port, a format
// or a speed it cannot take): the text, or empty. kind: "m_Tipo=rtu", ...
std::string SerialSettingsError(const SerialConfig& config, const std::string& kind);

// A bus line (m_Tipo rtu or ascii): its masters are on a serial bus, and it
// answers there as the slaves in m_Unidades ("5-6,9", units 1..247).
bool IsBusLineKind(const std::string& tipo);
// Parses m_Unidades into out (out[u] true for each unit listed). False with
// the text of the first fault.
bool ParseUnitList(const std::string& text, std::array<bool, 256>& out, std::string* error);

// What keeps a bus line from running: its port's settings, or m_Unidades
// missing or not parsing. Empty for a line of any other kind.
struct LineaConfig;
std::string LineBusError(const LineaConfig& config);

// What keeps a target from being used (an unknown kind, a missing address
// or port, a format or speed the port cannot take, TLS on a kind that is
// not tcp): the text of the error, or empty. A serial port that does not
// exist is not judged here (see SerialPortError).
std::string DestinoSettingsError(const DestinoConfig& config);
// A serial port that cannot be found now: the text, or empty.
std::string SerialPortError(const DestinoConfig& config);
std::string SerialPortError(const SerialConfig& config);

// Whether a target of kind tipo reads key (any letter case) at all: the
// serial keys only rtu, the device's address and port only tcp and
// rtu-tcp, the files of TLS toward the device and m_PeticionesEnVuelo only
// tcp. Every other key, and every key of an unknown kind, counts.
bool DestinoKindReads(const std::string& tipo, const std::string& key);

// The text of the failure to load TLS toward a tcp target with
// m_TLSCliente=1 (LoadDeviceTls, device_config.h), or empty; it loads
// nothing it keeps.
std::string DestinoSecurityError(const DestinoConfig& config);

// One item of a line's m_RutasUnidad: units first..last go to a target.
struct UnitRoute {
    int first = 0;
    int last = 0;
    int destino = 0;  // the n of "Destino<n>"
};
inline constexpr int kMaxRoutedUnit = 247;

// Parses "1-2:Destino0,3:Destino1": ranges or single units 0..247 (0 is the
// broadcast), no unit in two items, each naming one of the targets given
// (by number). False with the text of the first fault.
bool ParseUnitRoutes(const std::string& text, const std::vector<int>& destinos,
                     std::vector<UnitRoute>& out, std::string* error);
