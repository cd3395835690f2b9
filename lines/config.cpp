// Reading the configuration file: one value as text, and one line's section.
//
// The line set reads the common port from "Opciones" itself and then calls
// ReadLineaConfig for Linea0, Linea1, ... until a section defines no line.
// The keys are read in a fixed order, and those after m_ClientPort only for
// a section that defines a line. One section is read from one load of the
// file, so its keys all come from the same version of it. The numeric locale is forced to "C" around the reads, and stays so
// for the rest of the run, so that no later number formatting depends on the
// user's regional settings.
#include "lines/config.h"

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>

#include "platform/profile.h"

namespace {

constexpr char kLineaSectionPrefix[] = "Linea";

const char* OrEmpty(const char* text) { return text ? text : ""; }

// The shared-buffer read of ReadIniString, from a file already loaded.
const char* IniValue(const platform::ProfileFile& file, const char* section, const char* key,
                     const char* defaultValue) {
    // One buffer for every call, as the callers are told: they copy the text
    // at once and all of them run on the window thread.
    static char buffer[kIniValueBufferSize];
    const std::string value =
        file.GetString(OrEmpty(section), OrEmpty(key), OrEmpty(defaultValue), kIniValueBufferSize);
    const std::size_t length = std::min(value.size(), kIniValueBufferSize - 1);
    std::memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
    return buffer;
}

}  // namespace

const char* ReadIniString(const char* section, const char* key, const char* defaultValue,
                          const char* path) {
    return IniValue(platform::ProfileFile(OrEmpty(path)), section, key, defaultValue);
}

bool ReadLineaConfig(const std::string& path, int n, int port, LineaConfig& config) {
    std::setlocale(LC_NUMERIC, "C");

    const platform::ProfileFile file(path);
    config.m_NumLinea = n;
    const std::string section = kLineaSectionPrefix + std::to_string(n);
    config.m_ListenIPAddress = IniValue(file, section.c_str(), "m_ListenIPAddress", "");
    config.m_IPPort = port;
    config.m_ClientIPAddress = IniValue(file, section.c_str(), "m_ClientIPAddress", "");
    config.m_ClientPort = file.GetInt(section, "m_ClientPort", kDefaultClientPort);
    if (config.m_ClientIPAddress.empty()) return false;

    // Only the low 16 bits count: 65536 is a disabled line, 65537 an enabled one.
    const auto conexion = static_cast<std::uint16_t>(file.GetInt(section, "m_Conexion", 0));
    config.m_Conexion = static_cast<std::int16_t>(conexion);
    config.m_OffsetInputs = file.GetInt(section, "m_OffsetInputs", 0);
    config.m_OffsetCoils = file.GetInt(section, "m_OffsetCoils", 0);
    config.m_ModoDesarrollo = file.GetInt(section, "m_ModoDesarrollo", 0);
    config.m_TiempoInactividad =
        file.GetInt(section, "m_TiempoInactividad", config.m_TiempoInactividad);
    config.m_ConexionCompartida = file.GetInt(section, "m_ConexionCompartida", 0);
    config.m_PeticionesEnVuelo = file.GetInt(section, "m_PeticionesEnVuelo", config.m_PeticionesEnVuelo);
    config.m_TiempoRespuesta = file.GetInt(section, "m_TiempoRespuesta", config.m_TiempoRespuesta);
    config.m_EsperaConexion = file.GetInt(section, "m_EsperaConexion", config.m_EsperaConexion);
    config.m_PausaPeticiones = file.GetInt(section, "m_PausaPeticiones", config.m_PausaPeticiones);
    config.m_MaxCola = file.GetInt(section, "m_MaxCola", config.m_MaxCola);

    const auto text = [&](const char* key) {
        return file.GetString(section, key, "", kLongIniValueBufferSize);
    };
    config.m_MaestrosPermitidos = text("m_MaestrosPermitidos");
    config.m_MaxSesiones = file.GetInt(section, "m_MaxSesiones", 0);
    config.m_SoloLectura = file.GetInt(section, "m_SoloLectura", 0);
    config.m_EscriturasPermitidas = text("m_EscriturasPermitidas");
    config.m_TLS = file.GetInt(section, "m_TLS", 0);
    config.m_Certificado = text("m_Certificado");
    config.m_ClavePrivada = text("m_ClavePrivada");
    config.m_CA = text("m_CA");
    config.m_RolesEscritura = text("m_RolesEscritura");
    config.m_TLSCliente = file.GetInt(section, "m_TLSCliente", 0);
    config.m_CertificadoCliente = text("m_CertificadoCliente");
    config.m_ClavePrivadaCliente = text("m_ClavePrivadaCliente");
    config.m_CACliente = text("m_CACliente");

    std::setlocale(LC_NUMERIC, "C");
    return true;
}
