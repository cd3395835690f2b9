// The table of keys against what is written about it and what runs: the
// key table of the manual (docs/CONFIGURATION.md) must list the same keys, in the same order, with the
// same section, type, default and range, so the two cannot drift apart;
// every default must be a value its own strict reading accepts; and every
// key, written into a file, must reach the settings the loaded line or
// target runs with.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lines/config.h"
#include "lines/runtime.h"
#include "lines/settings_table.h"
#include "log/event_log.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"

namespace {

struct Row {
    std::string section, key, type, defaultValue, range;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "| `" << r.section << "` | `" << r.key << "` | " << r.type << " | "
              << r.defaultValue << " | " << r.range << " |";
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(' ');
    const auto end = text.find_last_not_of(' ');
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

std::string Unticked(const std::string& text) {
    return text.size() >= 2 && text.front() == '`' && text.back() == '`'
               ? text.substr(1, text.size() - 2)
               : text;
}

// The rows of the key table under "## Configuration: QORVEX.INI": its first
// five cells, the meaning left out.
std::vector<Row> ReadmeRows() {
    std::istringstream readme(test::ReadFile(std::string(QORVEX_SOURCE_DIR) + "/docs/CONFIGURATION.md"));
    std::vector<Row> rows;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Configuration: QORVEX.INI";
        if (!inSection || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::size_t pos = 1;
        for (int i = 0; i < 5; ++i) {
            const std::size_t bar = line.find('|', pos);
            if (bar == std::string::npos) break;
            cells.push_back(Trim(line.substr(pos, bar - pos)));
            pos = bar + 1;
        }
        if (cells.size() == 5)
            rows.push_back({Unticked(cells[0]), Unticked(cells[1]), cells[2], cells[3], cells[4]});
    }
    return rows;
}

TEST(SettingsTableTest, ReadmeKeyTableMatchesTheTable) {
    std::vector<Row> expected;
    for (const SettingKey& key : SettingKeys())
        expected.push_back({SettingSectionText(key.section), key.name, SettingTypeText(key),
                            SettingDefaultText(key), SettingRangeText(key)});
    const std::vector<Row> readme = ReadmeRows();
    ASSERT_FALSE(readme.empty()) << "no key table in docs/CONFIGURATION.md";
    EXPECT_EQ(readme.size(), expected.size());
    for (std::size_t i = 0; i < std::max(readme.size(), expected.size()); ++i) {
        const Row none;
        EXPECT_EQ(i < readme.size() ? readme[i] : none, i < expected.size() ? expected[i] : none)
            << "docs/CONFIGURATION.md row " << i + 1 << " should begin\n"
            << (i < expected.size() ? expected[i] : none);
    }
}

TEST(SettingsTableTest, EveryStrictDefaultIsInItsRange) {
    for (const SettingKey& key : SettingKeys()) {
        if (key.reading != KeyReading::strict) continue;
        SCOPED_TRACE(key.name);
        const std::string value = SettingDefaultText(key);
        switch (key.type) {
            case KeyType::flag:
            case KeyType::number:
            case KeyType::port: {
                const long long number = std::stoll(value);
                EXPECT_GE(number, key.minimum);
                EXPECT_LE(number, key.maximum);
                break;
            }
            case KeyType::address:
                // A target's address has no default: its kind may not need one.
                EXPECT_TRUE(value == "127.0.0.1" ||
                            (key.section == KeySection::destino && value == "empty"))
                    << value;
                break;
            case KeyType::choice:
                EXPECT_EQ(SettingChoice(key, value), value);
                break;
            case KeyType::text:
            case KeyType::list:
            case KeyType::name:
                EXPECT_EQ(value, "empty");
                break;
        }
    }
}

TEST(SettingsTableTest, KeysAreFoundInAnyLetterCaseInTheirOwnSectionOnly) {
    ASSERT_NE(FindSettingKey(KeySection::linea, "M_TLS"), nullptr);
    EXPECT_STREQ(FindSettingKey(KeySection::linea, "m_tiemponegociacion")->name,
                 "m_TiempoNegociacion");
    EXPECT_EQ(FindSettingKey(KeySection::opciones, "m_TLS"), nullptr);
    EXPECT_EQ(FindSettingKey(KeySection::linea, "m_IPPort"), nullptr);
}

// A value of key that is valid and is neither its default nor the base
// file's value. Keys whose values have a syntax of their own are given one
// here; every other key gets one from its type and range, so a new key is
// covered as soon as it is in the table.
std::string SampleValue(const SettingKey& key, const test::TempDir& dir) {
    static const std::map<std::string, std::string> kSamples = {
        {"m_MaestrosPermitidos", "127.0.0.2, 10.0.0.0/8"},
        {"m_EscriturasPermitidas", "6:100-199"},
        {"m_RolesEscritura", "Operator"},
        {"m_RutasUnidad", "1-2:Destino0"},
        {"m_Velocidad", "9600"},
    };
    if (const auto it = kSamples.find(key.name); it != kSamples.end()) return it->second;
    const std::string defaultText = SettingDefaultText(key);
    switch (key.type) {
        case KeyType::flag:
            return defaultText == "1" ? "0" : "1";
        case KeyType::number:
        case KeyType::port: {
            const long long value = std::stoll(defaultText);
            if (key.reading == KeyReading::historical || value < key.maximum)
                return std::to_string(value + 1);
            return std::to_string(key.minimum);
        }
        case KeyType::address:
            return "127.0.0.2";
        case KeyType::choice: {
            // The first of its words that is not the default.
            std::string_view rest = key.choices;
            while (!rest.empty()) {
                const std::string word(rest.substr(0, rest.find(", ")));
                if (word != defaultText) return word;
                rest.remove_prefix(std::min(rest.size(), word.size() + 2));
            }
            return defaultText;
        }
        case KeyType::name:
            // Windows-1252, as the file is read: the é is the byte E9.
            return "Bombeo <Norte> \"2\" caf\xE9";
        case KeyType::text:
        case KeyType::list:
            break;
    }
    return dir.File(std::string(key.name) + ".sample");
}

std::string Text(const std::string& value) {
    return value;
}
std::string Text(int value) {
    return std::to_string(value);
}

// The value of a field of a line's or a target's structure, as text; empty
// optional when the field is not one of that structure.
template <typename Config>
std::optional<std::string> FieldText(const SettingKey& key, const Config& config) {
    return std::visit(
        [&config](auto field) -> std::optional<std::string> {
            if constexpr (requires { config.*field; })
                return Text(config.*field);
            else
                return std::nullopt;
        },
        key.field);
}

// Every key of the table, written into the configuration file with a value
// of its own, arrives where the relay reads it once the file is loaded the
// way the program loads it (CRuntime::LoadConfig): a line's key in its
// listener's settings (LineSettings, which its sessions and its own queue
// read), a target's key in the settings of the target's queue (the device
// side under the queue's own fields, the rest in the section the queue
// reads through m_pDestino), an [Opciones] key in the runtime's options
// (m_IPPort and m_Backlog in every line's too). Each key is loaded alone over
// a base file of one line and one target that are both usable, and must
// leave them usable: a sample the relay refuses is no proof of arrival.
TEST(SettingsTableTest, EveryKeyWrittenReachesTheRunningSettings) {
    test::TempDir dir;
    g_EventosFile.m_Directorio = dir.path();
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok()) << pki.Error();
    using Section = std::vector<std::pair<std::string, std::string>>;
    const std::map<KeySection, Section> base = {
        {KeySection::opciones, {{"m_IPPort", "1502"}}},
        {KeySection::linea,
         {{"m_ListenIPAddress", "127.0.0.1"},
          {"m_ClientIPAddress", "127.0.0.1"},
          {"m_ClientPort", "1503"},
          {"m_Conexion", "1"},
          {"m_Certificado", pki.Cert("server")},
          {"m_ClavePrivada", pki.Key("server")},
          {"m_CA", pki.Ca()},
          {"m_CertificadoCliente", pki.Cert("operator")},
          {"m_ClavePrivadaCliente", pki.Key("operator")},
          {"m_CACliente", pki.Ca()},
          // What a bus line needs besides its kind, so that m_Tipo=rtu
          // leaves the line usable; a TCP line reads neither.
          {"m_PuertoSerie", "/dev/null"},
          {"m_Unidades", "5"}}},
        {KeySection::destino,
         {{"m_ClientIPAddress", "127.0.0.1"},
          {"m_ClientPort", "1504"},
          {"m_CertificadoCliente", pki.Cert("operator")},
          {"m_ClavePrivadaCliente", pki.Key("operator")},
          {"m_CACliente", pki.Ca()}}},
    };
    const char* const kSectionNames[] = {"Opciones", "Linea0", "Destino0"};
    for (const SettingKey& key : SettingKeys()) {
        const std::string name = std::string(SettingSectionText(key.section)) + " " + key.name;
        SCOPED_TRACE(name);
        const std::string value = SampleValue(key, dir);
        ASSERT_NE(value, SettingDefaultText(key)) << "no sample other than the default";
        std::string ini;
        for (const auto& [section, keys] : base) {
            ini += std::string("[") + kSectionNames[static_cast<int>(section)] + "]\n";
            for (const auto& [k, v] : keys)
                if (section != key.section || k != key.name) ini += k + "=" + v + "\n";
            if (section == key.section) ini += std::string(key.name) + "=" + value + "\n";
        }
        CRuntime runtime;
        runtime.m_FicheroIni = dir.File("QORVEX.INI");
        test::WriteFile(runtime.m_FicheroIni, ini);
        ASSERT_TRUE(runtime.LoadConfig());
        ASSERT_EQ(runtime.m_Lineas.size(), 1u);
        ASSERT_EQ(runtime.m_Destinos.size(), 1u);
        const CModTCP_Server& line = runtime.m_Lineas[0]->m_Server;
        const CDestino& target = *runtime.m_Destinos[0];
        EXPECT_FALSE(line.ConfigError()) << "the line does not take the sample " << value;
        EXPECT_NE(target.Device(), nullptr) << "the target does not take the sample " << value;
        ASSERT_NE(target.Settings().m_pDestino, nullptr);

        std::optional<std::string> arrived;
        switch (key.section) {
            case KeySection::opciones:
                arrived = FieldText(key, runtime.m_Opciones);
                break;
            case KeySection::linea:
                arrived = FieldText(key, static_cast<const LineaConfig&>(line));
                break;
            case KeySection::destino:
                arrived = FieldText(key, static_cast<const DeviceConfig&>(target.Settings()));
                if (!arrived) arrived = FieldText(key, *target.Settings().m_pDestino);
                break;
        }
        EXPECT_EQ(arrived.value_or("(no field)"), value) << name << " does not arrive";
        // What the line reads beside its section: the common settings, and
        // the level in use.
        EXPECT_EQ(line.m_IPPort, runtime.m_Opciones.m_IPPort);
        EXPECT_EQ(line.m_Backlog, runtime.m_Opciones.m_Backlog);
        EXPECT_EQ(line.m_ModoDesarrollo.load(), line.LineaConfig::m_ModoDesarrollo);
        runtime.StopAll();
    }
}

}  // namespace
