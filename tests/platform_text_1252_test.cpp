// The Windows-1252 code page both ways: the 32 places where it differs from
// Latin-1, characters that have no byte, the undefined bytes, and every byte
// through a round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_1252.h"

namespace {

struct Mapping {
    unsigned char byte;
    char32_t codePoint;
};

// The upper control range as the code page defines it, written out from the
// code chart rather than from the implementation's table; the undefined
// bytes stand for the C1 control of the same value.
const std::vector<Mapping> kUpperRange = {
    {0x80, U'\u20AC'}, {0x81, U'\u0081'}, {0x82, U'\u201A'}, {0x83, U'\u0192'},
    {0x84, U'\u201E'}, {0x85, U'\u2026'}, {0x86, U'\u2020'}, {0x87, U'\u2021'},
    {0x88, U'\u02C6'}, {0x89, U'\u2030'}, {0x8A, U'\u0160'}, {0x8B, U'\u2039'},
    {0x8C, U'\u0152'}, {0x8D, U'\u008D'}, {0x8E, U'\u017D'}, {0x8F, U'\u008F'},
    {0x90, U'\u0090'}, {0x91, U'\u2018'}, {0x92, U'\u2019'}, {0x93, U'\u201C'},
    {0x94, U'\u201D'}, {0x95, U'\u2022'}, {0x96, U'\u2013'}, {0x97, U'\u2014'},
    {0x98, U'\u02DC'}, {0x99, U'\u2122'}, {0x9A, U'\u0161'}, {0x9B, U'\u203A'},
    {0x9C, U'\u0153'}, {0x9D, U'\u009D'}, {0x9E, U'\u017E'}, {0x9F, U'\u0178'},
};

TEST(Windows1252Test, UpperControlRangeMapsBothWays) {
    ASSERT_EQ(kUpperRange.size(), 32u);
    for (const Mapping& m : kUpperRange) {
        SCOPED_TRACE(testing::Message() << std::hex << "byte 0x" << int{m.byte});
        EXPECT_EQ(platform::Windows1252CodePoint(m.byte), m.codePoint);
        EXPECT_EQ(static_cast<unsigned char>(platform::ToWindows1252(m.codePoint)), m.byte);
    }
}

TEST(Windows1252Test, CharactersWithoutAByteEncodeAsQuestionMark) {
    const struct {
        const char* name;
        char32_t codePoint;
        char expected;
    } cases[] = {
        {"ASCII", U'A', 'A'},
        {"NUL", U'\0', '\0'},
        {"Latin-1 below the range", U'\u007F', '\x7F'},
        {"Latin-1 above the range", U'\u00A0', '\xA0'},
        {"last Latin-1 letter", U'\u00FF', '\xFF'},
        {"euro sign", U'\u20AC', '\x80'},
        {"right single quote", U'\u2019', '\x92'},
        // A C1 control whose byte the code page gives to another character.
        {"U+0080, byte of the euro sign", U'\u0080', '?'},
        {"U+0092, byte of a quote", U'\u0092', '?'},
        {"U+009F, byte of Y diaeresis", U'\u009F', '?'},
        {"first code point past Latin-1", U'\u0100', '?'},
        {"Greek alpha", U'\u0391', '?'},
        {"replacement character", U'\uFFFD', '?'},
        {"outside the basic plane", U'\U0001F600', '?'},
        {"beyond Unicode", char32_t{0x110000}, '?'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::ToWindows1252(c.codePoint), c.expected);
    }
}

TEST(Windows1252Test, WideTextEncodesCharacterByCharacter) {
    EXPECT_EQ(platform::ToWindows1252(std::wstring_view(L"Expresi\u00F3n \u201C\u20AC\u201D \u0391\u2014")),
              "Expresi\xF3n \x93\x80\x94 ?\x97");
    EXPECT_EQ(platform::ToWindows1252(std::wstring_view(L"")), "");
    EXPECT_EQ(platform::ToWindows1252(std::wstring_view(L"a\0b", 3)), std::string("a\0b", 3));
    // wchar_t is signed here: a negative value is no character.
    const wchar_t negative[] = {static_cast<wchar_t>(-1), L'x'};
    EXPECT_EQ(platform::ToWindows1252(std::wstring_view(negative, 2)), "?x");
}

TEST(Windows1252Test, Utf8OfTheUpperRangeAndUndefinedBytes) {
    EXPECT_EQ(platform::Windows1252ToUtf8("\x80\x85\x99\x9F"), "\u20AC\u2026\u2122\u0178");
    EXPECT_EQ(platform::Windows1252ToUtf8("\x81\x9D"), "\u0081\u009D");
    EXPECT_EQ(platform::Windows1252ToUtf8("PAR\xD3 \xBF"), "PAR\u00D3 \u00BF");
}

// Every byte decodes to a character that encodes to the same byte, so text
// read from the configuration and written to the log loses nothing.
TEST(Windows1252Test, EveryByteSurvivesARoundTrip) {
    std::wstring wide;
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const char32_t codePoint = platform::Windows1252CodePoint(byte);
        EXPECT_EQ(static_cast<unsigned char>(platform::ToWindows1252(codePoint)), byte) << b;
        wide += static_cast<wchar_t>(codePoint);
        bytes += static_cast<char>(byte);
    }
    EXPECT_EQ(platform::ToWindows1252(wide), bytes);
}

}  // namespace
