// The configuration file QORVEX.INI: the common port and one section per line.
//
// Section "Opciones" holds m_IPPort (default 502); sections "Linea0",
// "Linea1", ... each hold one line. The list of lines ends at the first
// section whose m_ClientIPAddress is empty or missing. Nothing is validated
// here: addresses are texts handed to the listener as they are. Read on the
// window thread only, while loading.
#pragma once

#include <cstdint>
#include <string>

inline constexpr char kIniFileName[] = "QORVEX.INI";
inline constexpr int kDefaultIPPort = 502;
inline constexpr int kDefaultClientPort = 80;
// Days of daily log files kept (m_DiasLog); 0 keeps them all.
inline constexpr int kDefaultDiasLog = 0;
inline constexpr std::size_t kIniValueBufferSize = 128;
inline constexpr int kDefaultTiempoInactividad = 10000;
inline constexpr int kDefaultHilos = 0;  // one event loop per online CPU
inline constexpr std::size_t kLongIniValueBufferSize = 4096;

// One value of the file, cut to 127 characters. The returned text lives in
// one buffer shared by every call, valid until the next call: callers copy it
// at once. Window thread only.
const char* ReadIniString(const char* section, const char* key, const char* defaultValue,
                          const char* path);

struct LineaConfig {
    int m_NumLinea = 0;
    std::string m_ListenIPAddress;
    int m_IPPort = 0;
    std::string m_ClientIPAddress;
    int m_ClientPort = 0;
    std::int16_t m_Conexion = 0;
    int m_OffsetInputs = 0;
    int m_OffsetCoils = 0;
    int m_ModoDesarrollo = 0;
    // The sessions' idle limit in ms (0 = none); masters that poll less
    // often than this lose their connection between polls.
    int m_TiempoInactividad = kDefaultTiempoInactividad;
    // One device connection shared by all masters of the line (off: one
    // connection per master), and its queue's limits.
    int m_ConexionCompartida = 0;
    int m_PeticionesEnVuelo = 1;
    int m_TiempoRespuesta = 1000;
    int m_EsperaConexion = 0;
    int m_PausaPeticiones = 0;
    int m_MaxCola = 256;

    // Security, all off by default. The list and path texts are read whole
    // (up to kLongIniValueBufferSize - 1 characters), not cut at 127: a list
    // cut in the middle of an address could name another address.
    std::string m_MaestrosPermitidos;  // IPv4 addresses and CIDR blocks; empty: every master
    int m_MaxSesiones = 0;             // 0: no cap
    int m_SoloLectura = 0;
    std::string m_EscriturasPermitidas;  // "6:100-199,5:0-15"
    int m_TLS = 0;                       // toward the masters
    std::string m_Certificado;
    std::string m_ClavePrivada;
    std::string m_CA;
    std::string m_RolesEscritura;  // comma-separated role names
    int m_TLSCliente = 0;          // toward the device
    std::string m_CertificadoCliente;
    std::string m_ClavePrivadaCliente;
    std::string m_CACliente;
};

// Reads section "Linea<n>"; true when it defines a line (m_ClientIPAddress
// not empty), whether or not the line is enabled.
bool ReadLineaConfig(const std::string& path, int n, int port, LineaConfig& config);
