// The table of keys against what is written about it: the README's key
// table must list the same keys, in the same order, with the same section,
// type, default and range, so the two cannot drift apart; and every default
// must be a value its own strict reading accepts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lines/config.h"
#include "lines/settings_table.h"
#include "tests/support/test_env.h"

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
    std::istringstream readme(test::ReadFile(std::string(QORVEX_SOURCE_DIR) + "/README.md"));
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
    ASSERT_FALSE(readme.empty()) << "no key table in README.md";
    EXPECT_EQ(readme.size(), expected.size());
    for (std::size_t i = 0; i < std::max(readme.size(), expected.size()); ++i) {
        const Row none;
        EXPECT_EQ(i < readme.size() ? readme[i] : none, i < expected.size() ? expected[i] : none)
            << "README row " << i + 1 << " should begin\n"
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

}  // namespace
