// Reading the configuration file: one value as text, and one line's section.
//
// The line set reads the common port from "Opciones" itself and then calls
// ReadLineaConfig for Linea0, Linea1, ... until a section defines no line.
// The keys are read in a fixed order, and those after m_ClientPort only for
// a section that defines a line. The numeric locale is forced to "C" around the reads, and stays so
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

}  // namespace

const char* ReadIniString(const char* section, const char* key, const char* defaultValue,
                          const char* path) {
    // One buffer for every call, as the callers are told: they copy the text
    // at once and all of them run on the window thread.
    static char buffer[kIniValueBufferSize];
    const std::string value = platform::GetProfileString(
        OrEmpty(section), OrEmpty(key), OrEmpty(defaultValue), kIniValueBufferSize, OrEmpty(path));
    const std::size_t length = std::min(value.size(), kIniValueBufferSize - 1);
    std::memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
    return buffer;
}

bool ReadLineaConfig(const std::string& path, int n, int port, LineaConfig& config) {
    std::setlocale(LC_NUMERIC, "C");

    config.m_NumLinea = n;
    const std::string section = kLineaSectionPrefix + std::to_string(n);
    config.m_ListenIPAddress = ReadIniString(section.c_str(), "m_ListenIPAddress", "", path.c_str());
    config.m_IPPort = port;
    config.m_ClientIPAddress = ReadIniString(section.c_str(), "m_ClientIPAddress", "", path.c_str());
    config.m_ClientPort = platform::GetProfileInt(section, "m_ClientPort", kDefaultClientPort, path);
    if (config.m_ClientIPAddress.empty()) return false;

    // Only the low 16 bits count: 65536 is a disabled line, 65537 an enabled one.
    const auto conexion =
        static_cast<std::uint16_t>(platform::GetProfileInt(section, "m_Conexion", 0, path));
    config.m_Conexion = static_cast<std::int16_t>(conexion);
    config.m_OffsetInputs = platform::GetProfileInt(section, "m_OffsetInputs", 0, path);
    config.m_OffsetCoils = platform::GetProfileInt(section, "m_OffsetCoils", 0, path);
    config.m_ModoDesarrollo = platform::GetProfileInt(section, "m_ModoDesarrollo", 0, path);

    const auto text = [&](const char* key) {
        return platform::GetProfileString(section, key, "", kLongIniValueBufferSize, path);
    };
    config.m_MaestrosPermitidos = text("m_MaestrosPermitidos");
    config.m_MaxSesiones = platform::GetProfileInt(section, "m_MaxSesiones", 0, path);
    config.m_SoloLectura = platform::GetProfileInt(section, "m_SoloLectura", 0, path);
    config.m_EscriturasPermitidas = text("m_EscriturasPermitidas");
    config.m_TLS = platform::GetProfileInt(section, "m_TLS", 0, path);
    config.m_Certificado = text("m_Certificado");
    config.m_ClavePrivada = text("m_ClavePrivada");
    config.m_CA = text("m_CA");
    config.m_RolesEscritura = text("m_RolesEscritura");
    config.m_TLSCliente = platform::GetProfileInt(section, "m_TLSCliente", 0, path);
    config.m_CertificadoCliente = text("m_CertificadoCliente");
    config.m_ClavePrivadaCliente = text("m_ClavePrivadaCliente");
    config.m_CACliente = text("m_CACliente");

    std::setlocale(LC_NUMERIC, "C");
    return true;
}
