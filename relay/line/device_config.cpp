// The device side's texts and TLS; see device_config.h.
#include "relay/line/device_config.h"

bool LoadDeviceTls(const DeviceConfig& config, relay::TlsContext& out, std::string* error) {
    // Closes whatever an earlier load left, so with m_TLSCliente at 0 the call succeeds and
    // Loaded() is false.
    out = relay::TlsContext();
    if (config.m_TLSCliente == 0) return true;
    std::string reason;
    if (out.Load(relay::TlsSide::client,
                 {config.m_CertificadoCliente, config.m_ClavePrivadaCliente, config.m_CACliente},
                 &reason))
        return true;
    // A failed Load must not leave a half-filled context behind: out ends closed whatever it did.
    out = relay::TlsContext();
    if (error) *error = "TLS hacia el equipo: " + reason;
    return false;
}

std::string OwnDeviceText(const std::string& address, int port) {
    if (address.empty()) return kSinDispositivoPropio;
    return address + ":" + std::to_string(port);
}

std::string NameBeside(const std::string& nombre) {
    if (nombre.empty()) return {};
    // The leading space lets "Linea %d%s" join both: 3 and "Bombeo norte" give "Linea 3 (Bombeo
    // norte)".
    return " (" + nombre + ")";
}
