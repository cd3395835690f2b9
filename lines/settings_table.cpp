// The table of keys; see settings_table.h.
//
// The ranges of the strict numbers: each holds its default and every value
// that means something to the relay; beyond them a value is far more likely
// a typing mistake (a missing unit, an extra digit) than a wish. The relay
// uses these values as they are, with no clamp of its own, so a range is
// also what keeps a value safe to use (m_PeticionesEnVuelo within the device
// ids a queue has).
#include "lines/settings_table.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <type_traits>

#include "relay/upstream/device_queue.h"

namespace {

using enum KeySection;
using enum KeyType;
using enum KeyReading;

// The top of the strict port ranges. The port rows read as historical don't use it: they give no
// bounds, and SettingRangeText never prints any for them.
constexpr long long kMaxPort = 65535;
// Written out in milliseconds: 60 * 60 * 1000 = 3600000. The day below is 24 of these, 86400000,
// which still fits a 32-bit int.
constexpr long long kHourMs = 3600000;
constexpr long long kDayMs = 24 * kHourMs;
// A named array with static storage, so the rows can hold a plain pointer to it as their unit.
constexpr char kMs[] = "ms";
// A reply older than a minute is rarely what a master polling it wants.
constexpr long long kMaxCacheMs = 60000;

// The values are positional: after the field pointer come minimum, maximum, unit, a flag, a text
// and the choices, so a row that needs only choices must still fill every place before them. A
// name may stand in two sections (m_Nombre, m_Tipo, m_MaxCola), each with its own field and range,
// so a key is known by its section and name together. The field must point into the config struct
// of the row's section, or SettingDefaultText finds no default for it.
const SettingKey kSettingKeys[] = {
    // [Opciones]
    {"m_IPPort", opciones, port, historical, &OpcionesConfig::m_IPPort},
    {"m_Hilos", opciones, number, strict, &OpcionesConfig::m_Hilos, 0, 1024, nullptr, false,
     "se usa un bucle de eventos por CPU"},
    {"m_Motor", opciones, choice, strict, &OpcionesConfig::m_Motor, 0, 0, nullptr, false, nullptr,
     "auto, epoll, io_uring"},
    {"m_Backlog", opciones, number, strict, &OpcionesConfig::m_Backlog, 0, 1048576},
    {"m_DiasLog", opciones, number, strict, &OpcionesConfig::m_DiasLog, 0, 36500, nullptr, false,
     "se conservan todos los registros"},
    {"m_PuertoMetricas", opciones, port, strict, &OpcionesConfig::m_PuertoMetricas, 0, kMaxPort,
     nullptr, false, kNoMetricsText},
    {"m_DireccionMetricas", opciones, address, strict, &OpcionesConfig::m_DireccionMetricas, 0, 0,
     nullptr, false, kNoMetricsText},

    // [Linea<n>]: the original keys, the first three read for every section
    {"m_ListenIPAddress", linea, address, historical, &LineaConfig::m_ListenIPAddress, 0, 0,
     nullptr, true},
    {"m_ClientIPAddress", linea, address, historical, &LineaConfig::m_ClientIPAddress, 0, 0,
     nullptr, true},
    {"m_ClientPort", linea, port, historical, &LineaConfig::m_ClientPort, 0, 0, nullptr, true},
    {"m_Conexion", linea, number, historical, &LineaConfig::m_Conexion, 0, 0, "low 16 bits"},
    {"m_OffsetInputs", linea, number, historical, &LineaConfig::m_OffsetInputs},
    {"m_OffsetCoils", linea, number, historical, &LineaConfig::m_OffsetCoils},
    {"m_ModoDesarrollo", linea, number, historical, &LineaConfig::m_ModoDesarrollo},

    // [Linea<n>]: the keys added since
    {"m_Nombre", linea, name, strict, &LineaConfig::m_Nombre},
    {"m_TiempoInactividad", linea, number, strict, &LineaConfig::m_TiempoInactividad, 0, kDayMs,
     kMs},
    {"m_TiempoNegociacion", linea, number, strict, &LineaConfig::m_TiempoNegociacion, 1, kHourMs,
     kMs},
    {"m_ConexionCompartida", linea, flag, strict, &LineaConfig::m_ConexionCompartida, 0, 1},
    {"m_PeticionesEnVuelo", linea, number, strict, &LineaConfig::m_PeticionesEnVuelo, 1,
     kMaxDeviceTid},
    {"m_TiempoRespuesta", linea, number, strict, &LineaConfig::m_TiempoRespuesta, 1, kHourMs, kMs},
    {"m_EsperaConexion", linea, number, strict, &LineaConfig::m_EsperaConexion, 0, kHourMs, kMs},
    {"m_PausaPeticiones", linea, number, strict, &LineaConfig::m_PausaPeticiones, 0, kHourMs, kMs},
    {"m_MaxCola", linea, number, strict, &LineaConfig::m_MaxCola, 1, 65535},
    {"m_AgruparLecturas", linea, flag, strict, &LineaConfig::m_AgruparLecturas, 0, 1},
    {"m_CacheLectura", linea, number, strict, &LineaConfig::m_CacheLectura, 0, kMaxCacheMs, kMs},
    {"m_MaestrosPermitidos", linea, list, strict, &LineaConfig::m_MaestrosPermitidos},
    {"m_MaxSesiones", linea, number, strict, &LineaConfig::m_MaxSesiones, 0, 1000000},
    {"m_SoloLectura", linea, flag, strict, &LineaConfig::m_SoloLectura, 0, 1},
    {"m_EscriturasPermitidas", linea, list, strict, &LineaConfig::m_EscriturasPermitidas},
    {"m_TLS", linea, flag, strict, &LineaConfig::m_TLS, 0, 1},
    {"m_Certificado", linea, text, strict, &LineaConfig::m_Certificado},
    {"m_ClavePrivada", linea, text, strict, &LineaConfig::m_ClavePrivada},
    {"m_CA", linea, text, strict, &LineaConfig::m_CA},
    {"m_RolesEscritura", linea, list, strict, &LineaConfig::m_RolesEscritura},
    {"m_TLSCliente", linea, flag, strict, &LineaConfig::m_TLSCliente, 0, 1},
    {"m_CertificadoCliente", linea, text, strict, &LineaConfig::m_CertificadoCliente},
    {"m_ClavePrivadaCliente", linea, text, strict, &LineaConfig::m_ClavePrivadaCliente},
    {"m_CACliente", linea, text, strict, &LineaConfig::m_CACliente},
    {"m_RutasUnidad", linea, list, strict, &LineaConfig::m_RutasUnidad},
    {"m_Tipo", linea, choice, strict, &LineaConfig::m_Tipo, 0, 0, nullptr, false, nullptr,
     "tcp, rtu, ascii, udp"},
    {"m_Unidades", linea, list, strict, &LineaConfig::m_Unidades},
    {"m_PuertoSerie", linea, text, strict, &LineaConfig::m_PuertoSerie},
    {"m_Velocidad", linea, number, strict, &LineaConfig::m_Velocidad, 300, 921600, "baud"},
    {"m_Formato", linea, choice, strict, &LineaConfig::m_Formato, 0, 0, nullptr, false, nullptr,
     "8E1, 8N1, 8O1, 8N2"},
    {"m_RS485", linea, flag, strict, &LineaConfig::m_RS485, 0, 1},
    {"m_TiempoEntreCaracteres", linea, number, strict, &LineaConfig::m_TiempoEntreCaracteres, 1,
     kHourMs, kMs},

    // [Destino<n>]
    {"m_Nombre", destino, name, strict, &DestinoConfig::m_Nombre},
    {"m_Tipo", destino, choice, strict, &DestinoConfig::m_Tipo, 0, 0, nullptr, false, nullptr,
     "tcp, rtu-tcp, rtu, ascii, udp"},
    {"m_ClientIPAddress", destino, address, strict, &DestinoConfig::m_ClientIPAddress},
    {"m_ClientPort", destino, port, strict, &DestinoConfig::m_ClientPort, 1, kMaxPort},
    {"m_TLSCliente", destino, flag, strict, &DestinoConfig::m_TLSCliente, 0, 1},
    {"m_CertificadoCliente", destino, text, strict, &DestinoConfig::m_CertificadoCliente},
    {"m_ClavePrivadaCliente", destino, text, strict, &DestinoConfig::m_ClavePrivadaCliente},
    {"m_CACliente", destino, text, strict, &DestinoConfig::m_CACliente},
    {"m_PuertoSerie", destino, text, strict, &DestinoConfig::m_PuertoSerie},
    {"m_Velocidad", destino, number, strict, &DestinoConfig::m_Velocidad, 300, 921600, "baud"},
    {"m_Formato", destino, choice, strict, &DestinoConfig::m_Formato, 0, 0, nullptr, false, nullptr,
     "8E1, 8N1, 8O1, 8N2"},
    {"m_RS485", destino, flag, strict, &DestinoConfig::m_RS485, 0, 1},
    {"m_TiempoEntreCaracteres", destino, number, strict, &DestinoConfig::m_TiempoEntreCaracteres,
     1, kHourMs, kMs},
    {"m_TiempoRespuesta", destino, number, strict, &DestinoConfig::m_TiempoRespuesta, 1, kHourMs,
     kMs},
    {"m_Reintentos", destino, number, strict, &DestinoConfig::m_Reintentos, 0, 10},
    {"m_FallosUnidad", destino, number, strict, &DestinoConfig::m_FallosUnidad, 0, 1000},
    {"m_ReintentoUnidad", destino, number, strict, &DestinoConfig::m_ReintentoUnidad, 1, kHourMs,
     kMs},
    {"m_PausaPeticiones", destino, number, strict, &DestinoConfig::m_PausaPeticiones, 0, kHourMs,
     kMs},
    {"m_PeticionesEnVuelo", destino, number, strict, &DestinoConfig::m_PeticionesEnVuelo, 1,
     kMaxDeviceTid},
    {"m_MaxCola", destino, number, strict, &DestinoConfig::m_MaxCola, 1, 65535},
    {"m_AgruparLecturas", destino, flag, strict, &DestinoConfig::m_AgruparLecturas, 0, 1},
    {"m_CacheLectura", destino, number, strict, &DestinoConfig::m_CacheLectura, 0, kMaxCacheMs,
     kMs},
};

// Views of different lengths are unequal, so a key name never matches a mere prefix of itself.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // Folds A to Z only, whatever the locale: 'M' (77) becomes 77 - 65 + 97 = 109, 'm'. Other
        // bytes, accented letters among them, must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

// A view of the static table, not a copy: it stays valid for the whole run, as do the pointers
// FindSettingKey returns.
std::span<const SettingKey> SettingKeys() {
    return kSettingKeys;
}

// Scans the table in order and gives the first row whose section and name both match. With
// destino, "M_TIPO" finds the row that offers rtu-tcp; with linea, the one that does not. The
// caller must not free the result.
const SettingKey* FindSettingKey(KeySection section, std::string_view name) {
    for (const SettingKey& key : kSettingKeys)
        if (key.section == section && EqualsIgnoreCase(key.name, name)) return &key;
    // Null means the name is not a key of this section, even if another section has it: m_CA is
    // found under linea but not under destino.
    return nullptr;
}

const char* SettingSectionText(KeySection section) {
    switch (section) {
        case opciones:
            return "Opciones";
        case linea:
            return "Linea<n>";
        // Leaves the switch for the return below it, so that every path out of the function
        // returns a text.
        case destino:
            break;
    }
    return "Destino<n>";
}

std::string SettingTypeText(const SettingKey& key) {
    // Indexed by the numeric value of KeyType, so the names must stay in the order of its
    // enumerators. A type added there needs its name at the same position here, or the lookup
    // names the wrong type or reads past the array.
    static constexpr const char* kNames[] = {"flag",      "integer", "port",   "address",
                                             "file name", "list",    "choice", "text"};
    std::string text = kNames[static_cast<int>(key.type)];
    // The test is needed because a std::string cannot be built from a null pointer. A row whose
    // unit is "baud" gets " (baud)" after its type.
    if (key.unit != nullptr) text += std::string(" (") + key.unit + ")";
    return text;
}

std::string SettingDefaultText(const SettingKey& key) {
    // Default-built settings, made once on the first call. Reading the defaults from the structs
    // themselves means that a default changed there shows here with no edit to the table.
    static const LineaConfig kLinea;
    static const OpcionesConfig kOpciones;
    static const DestinoConfig kDestino;
    const auto text = [&key](const auto& config) {
        // The field is a variant of member pointers, and visit compiles the inner lambda for every
        // alternative against each config type, including pairs that do not belong together.
        return std::visit(
            [&config](auto field) -> std::string {
                // Drops the pairs where the pointer is not a member of this config; without it
                // they would not compile.
                if constexpr (requires { config.*field; }) {
                    const auto& value = config.*field;
                    // The value is a const reference, so decay_t must strip that before the
                    // comparison; otherwise strings would fall through to std::to_string, which
                    // does not take them.
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                        return value.empty() ? "empty" : value;
                    else
                        return std::to_string(value);
                }
                // Reached only when the row's section and its field's struct disagree; the default
                // then reads as an empty text.
                return {};
            },
            key.field);
    };
    switch (key.section) {
        case opciones:
            return text(kOpciones);
        case linea:
            return text(kLinea);
        case destino:
            break;
    }
    return text(kDestino);
}

std::string SettingRangeText(const SettingKey& key) {
    // Must come before the switch: historical rows may carry no real bounds, and m_Conexion, with
    // 0 and 0, would otherwise show as "0..0".
    if (key.reading == historical) return "historical";
    switch (key.type) {
        case flag:
            return "0, 1";
        case number:
        case port:
            // Both ends are included: m_Reintentos gives "0..10".
            return std::to_string(key.minimum) + ".." + std::to_string(key.maximum);
        case address:
            return "a.b.c.d";
        case choice:
            // A choice row must have its choices set, since a null pointer cannot become a
            // std::string.
            return key.choices;
        case text:
        case list:
        case name:
            break;
    }
    // The rows of these three types hold no bounds, so they share one fixed text.
    return "4,095 chars";
}

// Returns the word as the table spells it, so "8e1" comes back as "8E1" and later comparisons can
// be exact. An empty result means no match, or a key without choices.
std::string SettingChoice(const SettingKey& key, std::string_view text) {
    if (key.choices == nullptr) return {};
    std::string_view rest = key.choices;
    while (!rest.empty()) {
        // With "auto, epoll, io_uring" and the text "EPOLL", the first separator is at 4 and
        // "auto" fails; six characters are dropped, the next separator is at 5 and "epoll"
        // matches.
        const std::size_t end = rest.find(", ");
        // For the last word end is npos, and substr then takes all that is left.
        const std::string_view word = rest.substr(0, end);
        // The lengths must be compared first: std::equal reads as many characters of text as the
        // word has, so "rtu" tested against "rtu-tcp" would run past its end.
        if (word.size() == text.size() &&
            std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
                // The casts matter because tolower is undefined for negative values, which a plain
                // char above 127 can be.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return std::string(word);
        // Without this stop, npos + 2 would wrap round to 1 and the loop would go on, testing the
        // last word again without its first letter.
        if (end == std::string_view::npos) break;
        // The 2 is the length of ", ", so the choices in the table must be parted by exactly a
        // comma and one space.
        rest.remove_prefix(end + 2);
    }
    return {};
}
