// A line's settings as the configuration file gives them: one section
// "Linea<n>" read whole (lines/settings_table.h holds the table of keys
// that fills it; the defaults are the initialisers here and in
// DeviceConfig, and nowhere else). The running line keeps it whole: its
// listener's settings (LineSettings, line_context.h) derive from it, and
// CModTCP_Server::Configure takes it in one assignment before it parses the
// lists and loads the TLS files; nothing is copied from it field by field.
#pragma once

#include <cstdint>
#include <string>

#include "relay/line/device_config.h"
#include "relay/line/serial_config.h"
#include "relay/io/timings.h"

inline constexpr int kDefaultTiempoInactividad = kSessionIdleTimeoutMs;
inline constexpr int kDefaultTiempoNegociacion = 5000;

// The main-log records of a line that does not listen because of its
// settings: a value that could not be read (m_ErrorLectura), and a list
// that does not parse or a TLS file that does not load. The line's number is
// followed by its name (NameBeside), as in every record about a line.
inline constexpr char kLineaReadErrorFormat[] =
    "ERROR <CONFIGURACION> Linea %d%s: %s; la linea no escucha";
// A bus line's serial port that cannot be had now: the line keeps trying.
inline constexpr char kLineaPortErrorFormat[] =
    "ERROR <PUERTO SERIE> Linea %d%s: %s; se reintenta";
inline constexpr char kLineaSecurityErrorFormat[] =
    "ERROR <CONFIGURACION DE SEGURIDAD> Linea %d%s: %s; la linea no escucha";

// The device side (address, port, TLS toward the device, the queue's
// limits) is the part a target shares (device_config.h); a bus line's port
// is the part a bus target shares (serial_config.h).
struct LineaConfig : DeviceConfig, SerialConfig {
    LineaConfig() : DeviceConfig(kDefaultClientPort) {}

    int m_NumLinea = 0;
    // Where the line's masters are: "tcp" (they connect to the listening
    // address, a session each), "rtu" / "ascii" (they are on the serial bus
    // of m_PuertoSerie, and the line answers there as the slaves m_Unidades),
    // or "udp" (each datagram to m_ListenIPAddress:m_IPPort is one request,
    // answered to its sender; no sessions, so no idle limit).
    std::string m_Tipo = kTipoTcp;
    std::string m_Unidades;
    std::string m_ListenIPAddress;
    int m_IPPort = 0;  // the common port of [Opciones]
    std::int16_t m_Conexion = 0;
    int m_OffsetInputs = 0;
    int m_OffsetCoils = 0;
    int m_ModoDesarrollo = 0;
    // The sessions' idle limit in ms (0 = none); masters that poll less
    // often than this lose their connection between polls.
    int m_TiempoInactividad = kDefaultTiempoInactividad;
    // From accept to the end of the TLS handshake (and, on a line with a
    // session cap, to the master's first complete request), in ms; bytes do
    // not extend it.
    int m_TiempoNegociacion = kDefaultTiempoNegociacion;
    // One device connection shared by all masters of the line (off: one
    // connection per master); its queue's limits are in DeviceConfig.
    int m_ConexionCompartida = 0;

    // Security, all off by default. The list and path texts are read whole,
    // not cut at 127 characters: a list cut in the middle of an address
    // could name another address.
    std::string m_MaestrosPermitidos;  // IPv4 addresses and CIDR blocks; empty: every master
    int m_MaxSesiones = 0;             // 0: no cap
    int m_SoloLectura = 0;
    std::string m_EscriturasPermitidas;  // "6:100-199,5:0-15"
    int m_TLS = 0;                       // toward the masters
    std::string m_Certificado;
    std::string m_ClavePrivada;
    std::string m_CA;
    std::string m_RolesEscritura;  // comma-separated role names
    // TLS toward the device: DeviceConfig.
    // Requests by unit id to targets ("1-2:Destino0,3:Destino1"); units not
    // listed go to the line's own device.
    std::string m_RutasUnidad;

    // [Opciones] m_Backlog, the same for every line (0: kListenBacklog,
    // ListenBacklog).
    int m_Backlog = kListenBacklog;

    // Not a key: the values of this section that could not be read (keys
    // and values, in Spanish, for the main log). Not empty: the listener
    // records it and the line never listens.
    std::string m_ErrorLectura;

    bool operator==(const LineaConfig&) const = default;
};
