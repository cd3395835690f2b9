// The INI reader: raw file texts and what a lookup returns from them, hostile
// files that must neither crash nor hang, a file that changes between reads,
// and one load answering many keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::string_literals;

// A size counts one place for a terminator, as the cuts expected below show: with 128 a lookup
// returns at most 127 characters. Changing this value breaks the rows and checks that spell out
// 127.
constexpr std::size_t kBuffer = 128;

// One row of the table: the raw file text, the lookup made in it and the result. An expected value
// of "dflt" means that the lookup found nothing usable and fell back to the default.
struct StringCase {
    std::string name;
    std::string ini;
    std::string section;
    std::string key;
    std::string expected;  // with the default "dflt"
};

TEST(ProfileStringTest, ReadsValuesAsTheProfileFunctionsDo) {
    // Longer than the 127 characters that fit, so a cut shows. In the quoted row the quotes must
    // go before the cut: cutting first would lose the closing quote and leave the opening one in
    // the result.
    const std::string long200(200, 'v');
    // Rows with a NUL inside need the s suffix, since a plain literal would end at the NUL when it
    // becomes a std::string. The literal "\xF1" "a" is split because a hex escape would otherwise
    // take in the a as another digit. The row with a NUL before the closing quote fixes an order:
    // the value ends at the NUL first, so the opening quote has no partner and stays.
    const std::vector<StringCase> cases = {
        {"plain value", "[Opciones]\nm_IPPort=1502\n", "Opciones", "m_IPPort", "1502"},
        {"names ignore letter case", "[LINEA0]\nM_CLIENTIPADDRESS=10.0.0.1\n", "Linea0", "m_ClientIPAddress", "10.0.0.1"},
        {"blanks around names and values", " \t[ Linea0 ] \n \t key \t= \t a b \t\n", "Linea0", "key", "a b"},
        {"CR LF line ends", "[A]\r\nkey=value\r\nother=x\r\n", "A", "key", "value"},
        {"first of repeated keys wins", "[A]\nkey=first\nkey=second\n", "A", "key", "first"},
        {"first of repeated sections wins", "[A]\nkey=first\n[B]\nkey=b\n[a]\nkey=second\n", "A", "key", "first"},
        {"repeated section is not searched", "[A]\nkey=1\n[A]\nextra=2\n", "A", "extra", "dflt"},
        {"later section found", "[A]\nkey=1\n[B]\nkey=2\n", "B", "key", "2"},
        {"key of another section not found", "[A]\nkey=1\n[B]\n", "B", "key", "dflt"},
        {"section name is not a prefix match", "[Linea10]\nkey=10\n", "Linea1", "key", "dflt"},
        {"key name is not a prefix match", "[A]\nkey2=2\n", "A", "key", "dflt"},
        {"comment line", "[A]\n;key=commented\nkey=real\n", "A", "key", "real"},
        {"indented comment line", "[A]\n   ; key=commented\n", "A", "key", "dflt"},
        {"line without '=' is skipped", "[A]\nnot a pair\nkey=v\n", "A", "key", "v"},
        {"value holds '='", "[A]\nkey=a=b\n", "A", "key", "a=b"},
        {"value holds ';'", "[A]\nkey=a;b\n", "A", "key", "a;b"},
        {"header without ']'", "[A\nkey=v\n", "A", "key", "v"},
        {"text after ']' is ignored", "[A] trailing\nkey=v\n", "A", "key", "v"},
        {"key before any section", "key=v\n[A]\n", "A", "key", "dflt"},
        {"empty value reads as default", "[A]\nkey=\n", "A", "key", "dflt"},
        {"blank value reads as default", "[A]\nkey= \t \n", "A", "key", "dflt"},
        {"missing section", "[B]\nkey=v\n", "A", "key", "dflt"},
        {"empty file", "", "A", "key", "dflt"},
        {"no final line end", "[A]\nkey=v", "A", "key", "v"},
        {"value cut at 127", "[A]\nkey=" + long200 + "\n", "A", "key", long200.substr(0, 127)},
        {"Windows-1252 bytes kept", "[A]\nkey=Espa\xF1" "a\n", "A", "key", "Espa\xF1" "a"},
        {"NUL ends the value", "[A]\nkey=ab\0cd\n"s, "A", "key", "ab"},
        // Files carried over from Windows quote their texts.
        {"double quotes dropped", "[A]\nkey=\"127.0.9.1\"\n", "A", "key", "127.0.9.1"},
        {"single quotes dropped", "[A]\nkey='127.0.9.1'\n", "A", "key", "127.0.9.1"},
        {"blanks inside quotes kept", "[A]\nkey = \"  a b  \" \t\n", "A", "key", "  a b  "},
        {"only one pair dropped", "[A]\nkey=\"\"x\"\"\n", "A", "key", "\"x\""},
        {"inner quote of an enclosed value kept", "[A]\nkey=\"a\"b\"\n", "A", "key", "a\"b"},
        {"lone double quote kept", "[A]\nkey=\"\n", "A", "key", "\""},
        {"lone single quote kept", "[A]\nkey='\n", "A", "key", "'"},
        {"mismatched quotes kept", "[A]\nkey=\"abc'\n", "A", "key", "\"abc'"},
        {"mismatched quotes kept, other way", "[A]\nkey='abc\"\n", "A", "key", "'abc\""},
        {"opening quote alone kept", "[A]\nkey=\"abc\n", "A", "key", "\"abc"},
        {"closing quote alone kept", "[A]\nkey=abc\"\n", "A", "key", "abc\""},
        {"quotes inside kept", "[A]\nkey=a\"b\"c\n", "A", "key", "a\"b\"c"},
        {"empty quotes read as default", "[A]\nkey=\"\"\n", "A", "key", "dflt"},
        {"quoted value cut at 127", "[A]\nkey=\"" + long200 + "\"\n", "A", "key", long200.substr(0, 127)},
        {"NUL before the closing quote", "[A]\nkey=\"ab\0cd\"\n"s, "A", "key", "\"ab"},
        {"binary garbage before the section",
         "\xFF\xFE\x00\x01[\n=\n]]]\n\x80=\x81\n[A]\nkey=v\n"s, "A", "key", "v"},
    };
    test::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const StringCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // A file per case, so a failing case can be looked at afterwards.
        const std::string path = dir.File("case" + std::to_string(i) + ".ini");
        test::WriteFile(path, c.ini);
        EXPECT_EQ(platform::GetProfileString(c.section, c.key, "dflt", kBuffer, path), c.expected);
    }
}

// Whatever keeps the file from being read, the caller gets the default, and the default obeys the
// same size limit as a value from a file.
TEST(ProfileStringTest, MissingOrUnreadableFileGivesTheDefaultCutToTheBuffer) {
    test::TempDir dir;
    EXPECT_EQ(platform::GetProfileString("A", "key", "dflt", kBuffer, dir.File("none.ini")), "dflt");
    EXPECT_EQ(platform::GetProfileString("A", "key", "dflt", kBuffer, ""), "dflt");
    // The directory itself: the path exists, but it has no text to read.
    EXPECT_EQ(platform::GetProfileString("A", "key", "dflt", kBuffer, dir.path()), "dflt");
    // A FIFO without a writer makes a plain blocking open for reading wait forever, so a reader
    // that opened the path without guarding against this would hang here.
    ASSERT_EQ(mkfifo(dir.File("fifo.ini").c_str(), 0600), 0);
    EXPECT_EQ(platform::GetProfileString("A", "key", "dflt", kBuffer, dir.File("fifo.ini")), "dflt");
    EXPECT_EQ(platform::GetProfileString("A", "key", std::string(300, 'd'), kBuffer, dir.File("none.ini")),
              std::string(127, 'd'));
    // Size 3 leaves two characters beside the terminator, hence "df".
    EXPECT_EQ(platform::GetProfileString("A", "key", "dflt", 3, dir.File("none.ini")), "df");
    // Size 0 has no room even for the terminator; the result is empty, not the uncut default.
    EXPECT_EQ(platform::GetProfileString("A", "key", "dflt", 0, dir.File("none.ini")), "");
}

struct IntCase {
    std::string value;  // the text after "key="; empty: the key is absent
    int expected;       // with the default 77
};

TEST(ProfileIntTest, ConvertsSignAndLeadingDigitsWrappingAt32Bits) {
    // The default stands in just for an empty value; text without leading digits gives 0. A sign
    // must touch its digit, so "- 5" is 0. Larger numbers keep their low 32 bits: 4294967297 is
    // 2^32 + 1 and gives 1, and 2147483648 is 2^31 and gives INT_MIN. 65537 would come back as 1
    // if the result were cut to 16 bits. An unpaired quote stays in the value, so "12 after a lone
    // quote starts with no digit and gives 0.
    const std::vector<IntCase> cases = {
        {"502", 502},
        {"12abc", 12},
        {"abc", 0},
        {"-5", -5},
        {"+7", 7},
        {"  42  ", 42},
        {"0x10", 0},
        {"-", 0},
        {"- 5", 0},
        {"65537", 65537},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MIN},
        {"4294967295", -1},
        {"4294967297", 1},
        {"-4294967297", -1},
        {"99999999999999999999", 1661992959},
        {"", 77},
        {"\"1502\"", 1502},
        {"'-7'", -7},
        {"\"12", 0},
        {"\"\"", 77},
    };
    test::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const IntCase& c = cases[i];
        SCOPED_TRACE("value \"" + c.value + "\"");
        const std::string path = dir.File("int" + std::to_string(i) + ".ini");
        // For the empty value this writes "key=", a key that is present without text. A key that
        // is not in the file at all is looked up after the loop.
        test::WriteFile(path, "[A]\nkey=" + c.value + "\n");
        EXPECT_EQ(platform::GetProfileInt("A", "key", 77, path), c.expected);
    }
    // int0.ini was written by the first pass of the loop, so the file and its section exist and
    // just the key is missing.
    EXPECT_EQ(platform::GetProfileInt("A", "absent", 77, dir.File("int0.ini")), 77);
    EXPECT_EQ(platform::GetProfileInt("A", "key", 77, dir.File("none.ini")), 77);
}

// Files no user writes on purpose but any user may point the program at.
TEST(ProfileHostileFileTest, LargeBinaryAndLongFilesNeitherCrashNorHang) {
    test::TempDir dir;
    constexpr std::size_t kTenMegabytes = 10u * 1024u * 1024u;

    std::string manyKeys;
    manyKeys.reserve(kTenMegabytes + 64);
    manyKeys += "[A]\n";
    // Builds well over half a million distinct keys, so key12345 is certain to be among them. The
    // key added after the loop lies beyond ten megabytes of its own section.
    for (int i = 0; manyKeys.size() < kTenMegabytes; ++i) manyKeys += "key" + std::to_string(i) + "=value\n";
    manyKeys += "last=found\n[B]\nkey=b\n";
    test::WriteFile(dir.File("many.ini"), manyKeys);
    EXPECT_EQ(platform::GetProfileString("A", "last", "", kBuffer, dir.File("many.ini")), "found");
    EXPECT_EQ(platform::GetProfileString("A", "key12345", "", kBuffer, dir.File("many.ini")), "value");
    // The value "b" has no digits and converts to 0. The default 5 would mean that section B,
    // behind the huge one, was not found.
    EXPECT_EQ(platform::GetProfileInt("B", "key", 5, dir.File("many.ini")), 0);

    // The value runs to the end of the file with no line end after it.
    std::string oneLine = "[A]\nkey=" + std::string(kTenMegabytes, 'x');
    test::WriteFile(dir.File("line.ini"), oneLine);
    EXPECT_EQ(platform::GetProfileString("A", "key", "", kBuffer, dir.File("line.ini")), std::string(127, 'x'));

    // The value overflows 32 bits again and again. A conversion that stopped at the largest int
    // would give INT_MAX instead of wrapping.
    std::string digits = "[A]\nkey=" + std::string(kTenMegabytes, '9');
    test::WriteFile(dir.File("digits.ini"), digits);
    // 10^n - 1 is -1 modulo 2^32 for every n >= 32.
    EXPECT_EQ(platform::GetProfileInt("A", "key", 0, dir.File("digits.ini")), -1);

    std::string garbage(kTenMegabytes, '\0');
    // The fixed seed yields the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (char& c : garbage) c = static_cast<char>(random());
    // The leading line end closes whatever line the random bytes left open; without it the header
    // would not start a line of its own.
    garbage += "\n[A]\nkey=after the garbage\n";
    test::WriteFile(dir.File("garbage.ini"), garbage);
    EXPECT_EQ(platform::GetProfileString("A", "key", "", kBuffer, dir.File("garbage.ini")), "after the garbage");

    // Each header lacks its ']' and is named after the length of the text so far, so no name
    // repeats: [S0 takes four bytes with its line end, and [S4 follows.
    std::string headers;
    while (headers.size() < kTenMegabytes) headers += "[S" + std::to_string(headers.size()) + "\n";
    headers += "[A]\nkey=v\n";
    test::WriteFile(dir.File("headers.ini"), headers);
    EXPECT_EQ(platform::GetProfileString("A", "key", "", kBuffer, dir.File("headers.ini")), "v");
}

// A file rewritten between two reads is read again even when its size, and
// even its modification time, stay the same.
TEST(ProfileChangeTest, ChangedFileIsReadAgain) {
    test::TempDir dir;
    const std::string path = dir.File("QORVEX.INI");
    // Access time and modification time, in the order utimensat takes them. Both writes below are
    // stamped with this same pair.
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};

    test::WriteFile(path, "[A]\nkey=1\n");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(platform::GetProfileInt("A", "key", 0, path), 1);

    // Same length as the first text, and the next step restores the same modification time. A
    // cache that compared size and modification time would still answer 1.
    test::WriteFile(path, "[A]\nkey=2\n");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(platform::GetProfileInt("A", "key", 0, path), 2);

    test::WriteFile(dir.File("new.ini"), "[A]\nkey=3\n");
    // The rename puts a different file under the same path. A reader that kept the earlier file
    // open would still see 2.
    ASSERT_EQ(std::rename(dir.File("new.ini").c_str(), path.c_str()), 0);
    EXPECT_EQ(platform::GetProfileInt("A", "key", 0, path), 3);

    ASSERT_EQ(unlink(path.c_str()), 0);
    // With the file gone the default comes back, so the last value read is not remembered.
    EXPECT_EQ(platform::GetProfileInt("A", "key", -9, path), -9);
}

// One load answers every key from one read: later changes to the file are
// not seen until the next load, and every key of the loaded text is found.
TEST(ProfileFileTest, OneLoadAnswersManyKeysFromOneRead) {
    test::TempDir dir;
    const std::string path = dir.File("QORVEX.INI");
    test::WriteFile(path, "[Opciones]\nm_IPPort=\"1502\"\n[Linea0]\nm_ClientIPAddress='10.0.0.9'\nm_Conexion=1\n");
    // The text is taken in by the constructor. The rewrite that follows must come after it, so
    // that an object reading the disk at lookup time would answer 7 instead of 1502.
    const platform::ProfileFile file(path);
    test::WriteFile(path, "[Opciones]\nm_IPPort=7\n");

    // The loaded value 1502, the rewritten 7 and the default 502 all differ, so a wrong answer
    // shows where it came from.
    EXPECT_EQ(file.GetInt("Opciones", "m_IPPort", 502), 1502);
    EXPECT_EQ(file.GetString("linea0", "M_CLIENTIPADDRESS", "", kBuffer), "10.0.0.9");
    EXPECT_EQ(file.GetInt("Linea0", "m_Conexion", 0), 1);
    EXPECT_EQ(file.GetInt("Linea1", "m_Conexion", -1), -1);
    // The size applies to each lookup, not to the load: the key read in full above is cut here to
    // three characters.
    EXPECT_EQ(file.GetString("Linea0", "m_ClientIPAddress", "", 4), "10.");
    // The free function and a newly built object both see the file as it is now, while the older
    // object keeps its text.
    EXPECT_EQ(platform::GetProfileInt("Opciones", "m_IPPort", 502, path), 7);
    EXPECT_EQ(platform::ProfileFile(path).GetInt("Opciones", "m_IPPort", 502), 7);

    // A missing file does not make construction fail; the object acts like an empty file, and its
    // lookups return their defaults.
    const platform::ProfileFile missing(dir.File("none.ini"));
    EXPECT_EQ(missing.GetString("A", "key", "dflt", kBuffer), "dflt");
    EXPECT_EQ(missing.GetInt("A", "key", 5), 5);
}

}  // namespace
