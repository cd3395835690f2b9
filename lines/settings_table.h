// The one table of the configuration file's keys.
//
// Each key has its section, its type, its reading (historical for the keys
// the program always had, strict for every key added since), the range a
// strict number must fall in, and the field it fills. The readers
// (lines/config.h), "qorvex --check" (its known keys and its "did you mean")
// and the manual's key table in docs/CONFIGURATION.md (held against it by a test) all come from here.
// The defaults are not written here: they are the initialisers of
// LineaConfig, DestinoConfig, the DeviceConfig they share, and
// OpcionesConfig, read through the same fields. A line and a target read
// their settings from those structures as the reader left them (see
// relay/line_context.h), so a key reaches what uses it with no copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lines/config.h"
#include "relay/line/target_config.h"

enum class KeySection { opciones, linea, destino };

// flag: 0 or 1. number and port: decimal. address: dotted IPv4. text: one
// value (a file name). list: comma-separated items. choice: one of the
// words in `choices`. name: free text shown to the operator.
enum class KeyType { flag, number, port, address, text, list, choice, name };

// historical: as GetPrivateProfileInt and a 128-character buffer read it,
// never an error. strict: anything but a valid value is an error.
enum class KeyReading { historical, strict };

// A field of the section's structure; a DeviceConfig or SerialConfig field
// is the one a line and a target share, and the key's section tells whose
// it is.
using SettingField =
    std::variant<int LineaConfig::*, std::int16_t LineaConfig::*, std::string LineaConfig::*,
                 int OpcionesConfig::*, std::string OpcionesConfig::*, int DestinoConfig::*,
                 std::string DestinoConfig::*, int DeviceConfig::*, std::string DeviceConfig::*,
                 int SerialConfig::*, std::string SerialConfig::*>;

struct SettingKey {
    const char* name;
    KeySection section;
    KeyType type;
    KeyReading reading;
    SettingField field;
    long long minimum = 0;  // strict numbers, ports and flags
    long long maximum = 0;
    const char* unit = nullptr;  // shown beside the type ("ms")
    // Line keys read for every section; the others only for a section that
    // defines a line.
    bool readAlways = false;
    // [Opciones]: what a bad value leaves; none: the default.
    const char* onError = nullptr;
    // choice: the words it takes, ", " between them.
    const char* choices = nullptr;
};

// The word of key's choices that text is in any letter case, or empty.
std::string SettingChoice(const SettingKey& key, std::string_view text);

// Every key, [Opciones] first, in the order the manual's key table lists them.
std::span<const SettingKey> SettingKeys();

// The key of that section with that name in any letter case, or null.
const SettingKey* FindSettingKey(KeySection section, std::string_view name);

// The texts of the manual's key table for one key: "Opciones",
// "Linea<n>" or "Destino<n>"; "integer (ms)", "flag", ...; the default ("502", "empty");
// the range ("1..256", "0, 1", "historical", ...).
const char* SettingSectionText(KeySection section);
std::string SettingTypeText(const SettingKey& key);
std::string SettingDefaultText(const SettingKey& key);
std::string SettingRangeText(const SettingKey& key);
