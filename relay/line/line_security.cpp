#include "relay/line/line_security.h"

bool LoadLineSecurity(const LineaConfig& config, LineSecurity& out, std::string* error) {
    std::string reason;
    // Each step leaves its rules closed when it fails, and a TLS side that is
    // asked for but not loaded keeps the line from listening at all: it must
    // never fall back to clear text.
    bool ok = out.allowList.Parse(config.m_MaestrosPermitidos, &reason) &&
              out.rules.Parse(config.m_SoloLectura, config.m_EscriturasPermitidas, &reason);
    out.masters = relay::TlsContext();
    out.device = relay::TlsContext();
    // Datagrams have no TLS: a line asked for it must not listen in clear.
    if (ok && config.m_TLS != 0 && config.m_Tipo == kTipoUdp) {
        reason = "m_TLS=1 solo vale con m_Tipo=tcp";
        ok = false;
    }
    if (ok && config.m_TLS != 0 &&
        !out.masters.Load(relay::TlsSide::server,
                          {config.m_Certificado, config.m_ClavePrivada, config.m_CA}, &reason)) {
        reason = "TLS hacia los maestros: " + reason;
        ok = false;
    }
    if (ok && !LoadDeviceTls(config, out.device, &reason)) ok = false;
    if (ok) return true;
    out.masters = relay::TlsContext();
    out.device = relay::TlsContext();
    if (error) *error = reason.empty() ? "configuracion de seguridad no valida" : reason;
    return false;
}
