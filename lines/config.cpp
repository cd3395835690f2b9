// Reading the configuration file through the table of keys.
//
// One section is read from one load of the file, so its keys all come from
// the same version of it. A key's reading follows its entry: historical keys
// through the profile reader's integer and 128-character text, exactly as
// always; strict keys from their whole text, which must be a valid value.
// The numeric locale is forced to "C" around the reads, and stays so for the
// rest of the run, so that no later number formatting depends on the user's
// regional settings.
#include "lines/config.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "lines/settings_table.h"
#include "platform/profile.h"

namespace {

constexpr std::size_t kShownValueLength = 40;
constexpr int kPortMask = 0xFFFF;

const char* OrEmpty(const char* text) {
    return text ? text : "";
}

// One value of a file already loaded, cut to 127 characters, in one buffer
// shared by every call.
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

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A value as a record quotes it: a long one is cut, so that a stray line of
// digits cannot fill the record.
std::string Shown(const std::string& value) {
    if (value.size() <= kShownValueLength) return value;
    return value.substr(0, kShownValueLength) + "...";
}

// Decimal digits only, within [minimum, maximum].
bool ParseNumber(const std::string& text, long long minimum, long long maximum, long long& out) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), IsDigit)) return false;
    long long value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        if (value > maximum) return false;
    }
    if (value < minimum) return false;
    out = value;
    return true;
}

// Four decimal parts of 0..255 without leading zeros (which some readers
// take for octal).
bool IsDottedQuad(const std::string& text) {
    int parts = 0;
    std::size_t pos = 0;
    while (parts < 4) {
        std::size_t end = pos;
        while (end < text.size() && IsDigit(text[end])) ++end;
        const std::size_t length = end - pos;
        if (length == 0 || length > 3 || (length > 1 && text[pos] == '0')) return false;
        if (std::stoi(text.substr(pos, length)) > 255) return false;
        ++parts;
        if (parts < 4) {
            if (end >= text.size() || text[end] != '.') return false;
            pos = end + 1;
        } else if (end != text.size()) {
            return false;
        }
    }
    return true;
}

// An integer as the historical reading takes it: an optional sign and
// digits, and nothing after them.
bool IsPlainInteger(const std::string& text) {
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    return start < text.size() &&
           std::all_of(text.begin() + static_cast<long>(start), text.end(), IsDigit);
}

std::string ExpectedText(const SettingKey& key) {
    switch (key.type) {
        case KeyType::flag:
            return "0 o 1";
        case KeyType::number:
        case KeyType::port:
            return std::to_string(key.minimum) + " a " + std::to_string(key.maximum);
        case KeyType::address:
            return "direccion IPv4 a.b.c.d";
        case KeyType::choice:
            return key.choices;
        case KeyType::text:
        case KeyType::list:
        case KeyType::name:
            break;
    }
    return "mas de " + std::to_string(kLongIniValueBufferSize - 1) + " caracteres";
}

// Reads one key into config, whose field keeps its value when the key is
// missing or empty. A strict value that does not fit gives the text of the
// error, and the field is left as it was.
template <typename Config>
void ReadKey(const platform::ProfileFile& file, const std::string& section, const SettingKey& key,
             Config& config, std::vector<std::string>& errors, std::vector<std::string>* warnings) {
    std::visit(
        [&](auto field) {
            if constexpr (requires { config.*field; }) {
                auto& target = config.*field;
                using Field = std::decay_t<decltype(target)>;
                if (key.reading == KeyReading::historical) {
                    if constexpr (std::is_same_v<Field, std::string>) {
                        target = IniValue(file, section.c_str(), key.name, "");
                    } else {
                        const int value = file.GetInt(section, key.name, target);
                        if (warnings != nullptr) {
                            const std::string raw =
                                file.GetString(section, key.name, "", kLongIniValueBufferSize);
                            if (!raw.empty() && !IsPlainInteger(raw))
                                warnings->push_back(std::string(key.name) + "=" + Shown(raw) +
                                                    " no es un numero entero: se lee " +
                                                    std::to_string(value));
                            else if (!raw.empty() && key.type == KeyType::port &&
                                     (value < 1 || value > kPortMask))
                                warnings->push_back(std::string(key.name) + "=" + Shown(raw) +
                                                    " fuera de 1..65535: se usa el puerto " +
                                                    std::to_string(value & kPortMask));
                        }
                        // Only the low 16 bits of a 16-bit field count:
                        // m_Conexion=65536 is a disabled line.
                        target =
                            static_cast<Field>(static_cast<std::make_unsigned_t<Field>>(value));
                    }
                    return;
                }
                // One character more than the limit tells a value that does
                // not fit from one that just does.
                const std::string raw =
                    file.GetString(section, key.name, "", kLongIniValueBufferSize + 1);
                if (raw.empty()) return;
                if constexpr (std::is_same_v<Field, std::string>) {
                    if (key.type == KeyType::choice) {
                        if (const std::string word = SettingChoice(key, raw); !word.empty()) {
                            target = word;
                            return;
                        }
                        errors.push_back(std::string(key.name) + "=" + Shown(raw) + " no valido (" +
                                         ExpectedText(key) + ")");
                        return;
                    }
                    if (key.type == KeyType::address ? IsDottedQuad(raw)
                                                     : raw.size() < kLongIniValueBufferSize) {
                        target = raw;
                        return;
                    }
                    if (key.type != KeyType::address && key.type != KeyType::choice) {
                        errors.push_back(std::string(key.name) + " no valido (" +
                                         ExpectedText(key) + ")");
                        return;
                    }
                } else {
                    long long value = 0;
                    if (ParseNumber(raw, key.minimum, key.maximum, value)) {
                        target = static_cast<Field>(value);
                        return;
                    }
                }
                errors.push_back(std::string(key.name) + "=" + Shown(raw) + " no valido (" +
                                 ExpectedText(key) + ")");
            }
        },
        key.field);
}

std::string Join(const std::vector<std::string>& texts, const char* separator) {
    std::string all;
    for (const std::string& text : texts) all += (all.empty() ? "" : separator) + text;
    return all;
}

bool IsEveryInterface(const std::string& address) {
    return address.empty() || address == "0.0.0.0";
}

}  // namespace

bool ReadOpcionesConfig(const std::string& path, OpcionesConfig& out,
                        std::vector<std::string>* errors, std::vector<std::string>* warnings) {
    return ReadOpcionesConfig(platform::ProfileFile(path), out, errors, warnings);
}

bool ReadOpcionesConfig(const platform::ProfileFile& file, OpcionesConfig& out,
                        std::vector<std::string>* errors, std::vector<std::string>* warnings) {
    std::setlocale(LC_NUMERIC, "C");
    bool metricsOff = false;
    for (const SettingKey& key : SettingKeys()) {
        if (key.section != KeySection::opciones) continue;
        std::vector<std::string> found;
        ReadKey(file, kOpcionesSection, key, out, found, warnings);
        if (found.empty()) continue;
        if (key.field == SettingField(&OpcionesConfig::m_PuertoMetricas) ||
            key.field == SettingField(&OpcionesConfig::m_DireccionMetricas))
            metricsOff = true;
        const std::string instead = key.onError != nullptr ? key.onError
                                                           : "se usa el valor por omision (" +
                                                                 SettingDefaultText(key) + ")";
        if (errors != nullptr) errors->push_back(found.front() + "; " + instead);
    }
    if (metricsOff) out.m_PuertoMetricas = 0;
    return file.Readable();
}

bool ReadLineaConfig(const std::string& path, int n, const OpcionesConfig& opciones,
                     LineaConfig& config, std::vector<std::string>* errors,
                     std::vector<std::string>* warnings) {
    return ReadLineaConfig(platform::ProfileFile(path), n, opciones, config, errors, warnings);
}

bool ReadLineaConfig(const platform::ProfileFile& file, int n, const OpcionesConfig& opciones,
                     LineaConfig& config, std::vector<std::string>* errors,
                     std::vector<std::string>* warnings) {
    std::setlocale(LC_NUMERIC, "C");
    const std::string section = kLineaSectionPrefix + std::to_string(n);
    config.m_NumLinea = n;
    config.m_IPPort = opciones.m_IPPort;
    config.m_Backlog = opciones.m_Backlog;
    config.m_ErrorLectura.clear();
    std::vector<std::string> found;
    for (const SettingKey& key : SettingKeys())
        if (key.section == KeySection::linea && key.readAlways)
            ReadKey(file, section, key, config, found, warnings);
    // A line without an own device is one whose units all have routes (the
    // rest are answered 0x0A); without routes either, the section ends the
    // list of lines, as it always did.
    if (config.m_ClientIPAddress.empty() &&
        file.GetString(section, "m_RutasUnidad", "", kIniValueBufferSize).empty())
        return false;

    for (const SettingKey& key : SettingKeys())
        if (key.section == KeySection::linea && !key.readAlways)
            ReadKey(file, section, key, config, found, warnings);
    config.m_ErrorLectura = Join(found, ", ");
    if (errors != nullptr) errors->insert(errors->end(), found.begin(), found.end());

    std::setlocale(LC_NUMERIC, "C");
    return true;
}

bool ReadDestinoConfig(const std::string& path, int n, DestinoConfig& config,
                       std::vector<std::string>* errors) {
    return ReadDestinoConfig(platform::ProfileFile(path), n, config, errors);
}

bool ReadDestinoConfig(const platform::ProfileFile& file, int n, DestinoConfig& config,
                       std::vector<std::string>* errors) {
    std::setlocale(LC_NUMERIC, "C");
    const std::string section = kDestinoSectionPrefix + std::to_string(n);
    const bool present = std::ranges::any_of(file.Names(), [&section](const auto& name) {
        return name.isSection && name.name.size() == section.size() &&
               std::equal(section.begin(), section.end(), name.name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    });
    if (!present) return false;
    config.m_NumDestino = n;
    config.m_ErrorLectura.clear();
    std::vector<std::string> found;
    for (const SettingKey& key : SettingKeys())
        if (key.section == KeySection::destino) ReadKey(file, section, key, config, found, nullptr);
    config.m_ErrorLectura = Join(found, ", ");
    if (errors != nullptr) errors->insert(errors->end(), found.begin(), found.end());
    return true;
}

std::vector<DestinoConfig> ReadDestinoConfigs(const std::string& path) {
    return ReadDestinoConfigs(platform::ProfileFile(path));
}

std::vector<DestinoConfig> ReadDestinoConfigs(const platform::ProfileFile& file) {
    std::vector<DestinoConfig> destinos;
    for (int n = 0;; ++n) {
        DestinoConfig config;
        if (!ReadDestinoConfig(file, n, config)) break;
        destinos.push_back(std::move(config));
    }
    return destinos;
}

std::string LineRoutesError(const LineaConfig& line, const std::vector<DestinoConfig>& destinos,
                            std::vector<UnitRoute>* routes) {
    if (line.m_RutasUnidad.empty()) return {};
    std::vector<int> numbers;
    for (const DestinoConfig& destino : destinos) numbers.push_back(destino.m_NumDestino);
    std::vector<UnitRoute> parsed;
    std::string error;
    if (!ParseUnitRoutes(line.m_RutasUnidad, numbers, parsed, &error)) return error;
    for (const UnitRoute& route : parsed)
        for (const DestinoConfig& destino : destinos)
            // A target that is not used (its values, or its TLS files) is
            // never replaced by the line's own device.
            if (destino.m_NumDestino == route.destino &&
                (!DestinoSettingsError(destino).empty() || !DestinoSecurityError(destino).empty()))
                return "m_RutasUnidad: " + destino.Name() +
                       " no se usa (sus valores no son validos)";
    if (routes != nullptr) *routes = std::move(parsed);
    return {};
}

bool ReadLineaConfig(const std::string& path, int n, int port, LineaConfig& config) {
    OpcionesConfig opciones;
    opciones.m_IPPort = port;
    return ReadLineaConfig(path, n, opciones, config);
}

bool MetricsCollideWithLines(const OpcionesConfig& opciones,
                             const std::vector<std::string>& listenAddresses, std::string* error) {
    if (opciones.m_PuertoMetricas <= 0 ||
        opciones.m_PuertoMetricas != (opciones.m_IPPort & kPortMask))
        return false;
    const std::string& metrics = opciones.m_DireccionMetricas;
    for (const std::string& listen : listenAddresses) {
        if (listen != metrics && !IsEveryInterface(listen) && !IsEveryInterface(metrics)) continue;
        if (error != nullptr)
            *error = "m_PuertoMetricas=" + std::to_string(opciones.m_PuertoMetricas) +
                     " es el puerto de las lineas (m_IPPort) en " +
                     (IsEveryInterface(listen) ? std::string("0.0.0.0") : listen) + "; " +
                     kNoMetricsText;
        return true;
    }
    return false;
}
