// Judging a target's settings and a line's routes; see target_config.h.
// Start-up and "qorvex --check" both call these, so they reach the same
// verdicts with the same texts.
#include "relay/line/target_config.h"

#include "relay/line/line_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int kSerialSpeeds[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                                 38400, 57600, 115200, 230400, 460800, 921600};
constexpr long kUsPerSecond = 1000000;
constexpr int kFastBaud = 19200;
constexpr long kFastSilenceUs = 1750;

std::string Trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    const auto end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

bool ParseUnit(const std::string& text, int& out) {
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = std::stoi(text);
    return true;
}

// "5" or "5-9" (blanks around the dash allowed), each unit 0..999.
bool ParseUnitRange(const std::string& units, int& first, int& last) {
    const std::size_t dash = units.find('-');
    if (dash == std::string::npos) return ParseUnit(units, first) && (last = first, true);
    return ParseUnit(Trimmed(units.substr(0, dash)), first) &&
           ParseUnit(Trimmed(units.substr(dash + 1)), last);
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

bool KnownKind(const std::string& tipo) {
    return tipo == kTipoTcp || tipo == kTipoRtuTcp || tipo == kTipoRtu || tipo == kTipoAscii ||
           tipo == kTipoUdp;
}

}  // namespace

bool ParseSerialFormat(const std::string& text, SerialFormat& out) {
    static constexpr const char* kFormats[] = {"8E1", "8N1", "8O1", "8N2"};
    for (const char* format : kFormats)
        if (EqualsIgnoreCase(text, format)) {
            out.dataBits = 8;
            out.parity = format[1];
            out.stopBits = format[2] - '0';
            return true;
        }
    return false;
}

bool IsSerialSpeed(int baud) {
    return std::find(std::begin(kSerialSpeeds), std::end(kSerialSpeeds), baud) !=
           std::end(kSerialSpeeds);
}

long SerialCharacterBits(const SerialFormat& format) {
    return 1 + format.dataBits + (format.parity == 'N' ? 0 : 1) + format.stopBits;
}

long SerialCharacterUs(int baud, const SerialFormat& format) {
    return (SerialCharacterBits(format) * kUsPerSecond + baud - 1) / std::max(baud, 1);
}

long RtuSilenceUs(int baud, const SerialFormat& format) {
    if (baud > kFastBaud) return kFastSilenceUs;
    return (SerialCharacterUs(baud, format) * 7 + 1) / 2;
}

std::string SerialSettingsError(const SerialConfig& config, const std::string& kind) {
    if (config.m_PuertoSerie.empty()) return kind + " sin m_PuertoSerie";
    SerialFormat format;
    if (!ParseSerialFormat(config.m_Formato, format))
        return "m_Formato=" + config.m_Formato + " no valido (8E1, 8N1, 8O1 o 8N2)";
    if (!IsSerialSpeed(config.m_Velocidad))
        return "m_Velocidad=" + std::to_string(config.m_Velocidad) +
               " no es una velocidad del puerto serie (300 a 921600, las habituales)";
    return {};
}

bool IsBusLineKind(const std::string& tipo) {
    return tipo == kTipoRtu || tipo == kTipoAscii;
}

// Each comma-separated item of a list, trimmed (an empty one too), to
// item(text); false as soon as one is refused.
template <class Item>
bool ForEachListItem(const std::string& text, Item&& item) {
    for (std::size_t pos = 0;;) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        if (!item(Trimmed(text.substr(pos, comma - pos)))) return false;
        if (comma == text.size()) return true;
        pos = comma + 1;
    }
}

bool ParseUnitList(const std::string& text, std::array<bool, 256>& out, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = "m_Unidades: " + why;
        return false;
    };
    std::array<bool, 256> units{};
    const bool read = ForEachListItem(text, [&](const std::string& item) {
        int first = 0;
        int last = 0;
        if (item.empty()) return fail("elemento vacio");
        if (!ParseUnitRange(item, first, last)) return fail(item + ": unidades no validas");
        if (first > last) return fail(item + ": rango al reves");
        // 0 is the broadcast, every slave's: not a unit a line answers as.
        if (first < 1 || last > kMaxRoutedUnit) return fail(item + ": unidad fuera de 1..247");
        for (int unit = first; unit <= last; ++unit) units[unit] = true;
        return true;
    });
    if (!read) return false;
    out = units;
    return true;
}

std::string LineBusError(const LineaConfig& config) {
    if (!IsBusLineKind(config.m_Tipo)) return {};
    if (std::string error = SerialSettingsError(config, "m_Tipo=" + config.m_Tipo); !error.empty())
        return error;
    if (config.m_Unidades.empty()) return "m_Tipo=" + config.m_Tipo + " sin m_Unidades";
    std::array<bool, 256> units{};
    std::string error;
    if (!ParseUnitList(config.m_Unidades, units, &error)) return error;
    return {};
}

std::string DestinoSettingsError(const DestinoConfig& config) {
    if (!config.m_ErrorLectura.empty()) return config.m_ErrorLectura;
    if (!KnownKind(config.m_Tipo))
        return "m_Tipo=" + config.m_Tipo + " no valido (tcp, rtu-tcp, rtu, ascii o udp)";
    if (config.Serial()) return SerialSettingsError(config, "m_Tipo=" + config.m_Tipo);
    if (config.m_ClientIPAddress.empty())
        return "m_Tipo=" + config.m_Tipo + " sin m_ClientIPAddress";
    if (config.m_TLSCliente != 0 && config.m_Tipo != kTipoTcp)
        return "m_TLSCliente=1 solo vale con m_Tipo=tcp";
    return {};
}

std::string SerialPortError(const DestinoConfig& config) {
    return config.Serial() ? SerialPortError(static_cast<const SerialConfig&>(config))
                           : std::string();
}

std::string SerialPortError(const SerialConfig& config) {
    if (config.m_PuertoSerie.empty()) return {};
    struct stat info {};
    if (::stat(config.m_PuertoSerie.c_str(), &info) != 0)
        return "m_PuertoSerie=" + config.m_PuertoSerie + " no existe (" + std::strerror(errno) +
               ")";
    if (!S_ISCHR(info.st_mode))
        return "m_PuertoSerie=" + config.m_PuertoSerie + " no es un dispositivo de caracteres";
    return {};
}

bool DestinoKindReads(const std::string& tipo, const std::string& key) {
    struct KindKey {
        const char* key;
        std::initializer_list<const char*> kinds;
    };
    static const KindKey kKindKeys[] = {
        {"m_PuertoSerie", {kTipoRtu, kTipoAscii}},
        {"m_Velocidad", {kTipoRtu, kTipoAscii}},
        {"m_Formato", {kTipoRtu, kTipoAscii}},
        {"m_RS485", {kTipoRtu, kTipoAscii}},
        {"m_TiempoEntreCaracteres", {kTipoAscii}},
        {"m_ClientIPAddress", {kTipoTcp, kTipoRtuTcp, kTipoUdp}},
        {"m_ClientPort", {kTipoTcp, kTipoRtuTcp, kTipoUdp}},
        {"m_CertificadoCliente", {kTipoTcp}},
        {"m_ClavePrivadaCliente", {kTipoTcp}},
        {"m_CACliente", {kTipoTcp}},
        // A bus takes one request at a time, whatever the key says.
        {"m_PeticionesEnVuelo", {kTipoTcp, kTipoUdp}},
    };
    if (!KnownKind(tipo)) return true;
    for (const KindKey& entry : kKindKeys)
        if (EqualsIgnoreCase(key, entry.key))
            return std::any_of(entry.kinds.begin(), entry.kinds.end(),
                               [&](const char* kind) { return tipo == kind; });
    return true;
}

std::string DestinoSecurityError(const DestinoConfig& config) {
    relay::TlsContext tls;
    std::string error;
    return LoadDeviceTls(config, tls, &error) ? std::string() : error;
}

bool ParseUnitRoutes(const std::string& text, const std::vector<int>& destinos,
                     std::vector<UnitRoute>& out, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = "m_RutasUnidad: " + why;
        return false;
    };
    std::vector<UnitRoute> routes;
    if (Trimmed(text).empty()) {  // no routes
        out.clear();
        return true;
    }
    const bool read = ForEachListItem(text, [&](const std::string& item) {
        if (item.empty()) return fail("elemento vacio");
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) return fail(item + " no es unidades:Destino<n>");
        const std::string units = Trimmed(item.substr(0, colon));
        const std::string target = Trimmed(item.substr(colon + 1));
        UnitRoute route;
        if (!ParseUnitRange(units, route.first, route.last))
            return fail(item + ": unidades no validas");
        if (route.first > route.last) return fail(item + ": rango al reves");
        if (route.last > kMaxRoutedUnit)
            return fail(item + ": unidad fuera de 0..247 (0 es la difusion)");
        const std::string prefix = kDestinoSectionPrefix;
        int number = -1;
        if (target.size() > prefix.size() &&
            EqualsIgnoreCase(target.substr(0, prefix.size()), kDestinoSectionPrefix) &&
            (target.size() == prefix.size() + 1 || target[prefix.size()] != '0') &&
            target.size() - prefix.size() <= 6 &&
            std::all_of(target.begin() + static_cast<long>(prefix.size()), target.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            number = std::stoi(target.substr(prefix.size()));
        if (number < 0) return fail(item + ": " + target + " no es Destino<n>");
        if (std::find(destinos.begin(), destinos.end(), number) == destinos.end())
            return fail(item + ": no hay seccion [" + target + "]");
        route.destino = number;
        for (const UnitRoute& other : routes)
            if (route.first <= other.last && other.first <= route.last)
                return fail(item + ": unidades ya asignadas a Destino" +
                            std::to_string(other.destino));
        routes.push_back(route);
        return true;
    });
    if (!read) return false;
    out = std::move(routes);
    return true;
}
