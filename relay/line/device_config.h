// The keys of the device side that a line ("Linea<n>", toward its own
// device) and a target ("Destino<n>") share: where the device is, TLS toward
// it, and the limits of the queue in front of it; and the name the operator
// gives either, so that a target's queue and link see it as a line's do.
//
// LineaConfig and DestinoConfig both derive from it, so each key has one
// field and one default, and a queue reads it where the reader wrote it: a
// line's queue through the line's settings (LineSettings derives from
// LineaConfig), a target's through the slice its CDestino takes whole. The
// table of keys (lines/settings_table.h) names these fields once per section
// that has the key; the reading of a key (historical or strict, its range)
// may differ between the sections, the field does not. TLS toward the
// device is loaded from these fields by one function for both.
#pragma once

#include <string>

#include "relay/io/tls.h"

// The kinds of m_Tipo: how a target is reached, and how a line's masters
// reach it (tcp, rtu and ascii on a serial bus, udp).
inline constexpr char kTipoTcp[] = "tcp";
inline constexpr char kTipoRtuTcp[] = "rtu-tcp";
inline constexpr char kTipoRtu[] = "rtu";
inline constexpr char kTipoAscii[] = "ascii";
inline constexpr char kTipoUdp[] = "udp";

inline constexpr int kDefaultClientPort = 80;
inline constexpr int kDefaultDestinoPort = 502;

struct DeviceConfig {
    // The only default that differs between a line and a target: a line's
    // device port has always been 80 when the key is missing.
    explicit DeviceConfig(int defaultPort) : m_ClientPort(defaultPort) {}

    // Free text shown beside the number wherever the line or target is
    // named (status line, status page, metrics, main log); empty: the
    // number alone, as always.
    std::string m_Nombre;
    std::string m_ClientIPAddress;
    int m_ClientPort;
    int m_TLSCliente = 0;
    std::string m_CertificadoCliente;
    std::string m_ClavePrivadaCliente;
    std::string m_CACliente;
    // The queue (device_queue.h): requests outstanding at once, ms for a
    // reply, ms after the connection before the first request (a line's
    // key only; a target waits none), ms from the end of a reply to the next
    // request, and queued requests before exception 0x0A.
    int m_PeticionesEnVuelo = 1;
    int m_TiempoRespuesta = 1000;
    int m_EsperaConexion = 0;
    int m_PausaPeticiones = 0;
    int m_MaxCola = 256;
    // One read for many masters (device_queue.h): identical reads waiting
    // or outstanding are sent once; and ms a read's reply answers the same
    // read again without the device (0: never).
    int m_AgruparLecturas = 1;
    int m_CacheLectura = 0;

    bool operator==(const DeviceConfig&) const = default;
};

// A line whose m_ClientIPAddress is empty has no device of its own (its
// units without a route get 0x0A); the status line, the status page, the
// metrics' labels and --check all show it with this text instead of an
// address and the default port.
inline constexpr char kSinDispositivoPropio[] = "sin dispositivo propio";
// "address:port", or kSinDispositivoPropio for an empty address. The port is
// shown as the caller gives it (some mask it to 16 bits, the status line
// never did).
std::string OwnDeviceText(const std::string& address, int port);

// The name as it follows a number in a text (" (Bombeo norte)"), or
// nothing when there is none, so that a record without a name reads as it
// always did.
std::string NameBeside(const std::string& nombre);

// TLS toward the device when m_TLSCliente=1, loaded into out (closed
// otherwise); false with the text of the failure ("TLS hacia el equipo:
// ..."), out then closed. A line's protections (line_security.h) and a
// target (target_config.h) both load it here.
bool LoadDeviceTls(const DeviceConfig& config, relay::TlsContext& out, std::string* error);
