// The event log: file names, the record format byte for byte, the general
// writer's limit, a log directory that is not there, the run-time fault
// record, and many threads appending to one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/event_log.h"
#include "platform/invalid_parameter.h"
#include "tests/support/log_dir.h"
#include "tests/support/test_env.h"

namespace {

// "%x %X" and the blank after it, as the C locale writes them.
constexpr char kStampShape[] = "99/99/99 99:99:99 ";
constexpr std::size_t kStampThenBlankLength = sizeof kStampShape - 1;

bool StartsWithStamp(const std::string& record) {
    if (record.size() < kStampThenBlankLength) return false;
    for (std::size_t i = 0; i < kStampThenBlankLength; ++i) {
        const bool digit = record[i] >= '0' && record[i] <= '9';
        if (kStampShape[i] == '9' ? !digit : record[i] != kStampShape[i]) return false;
    }
    return true;
}

class EventLogTest : public test::LogDirFixture {};

TEST(LogFilePathTest, MainAndLineFileNames) {
    const struct {
        int index;
        const char* path;
    } cases[] = {
        {-1, "/var/log/q/210309.TXT"},
        {-7, "/var/log/q/210309.TXT"},
        {0, "/var/log/q/210309_00.TXT"},
        {7, "/var/log/q/210309_07.TXT"},
        {123, "/var/log/q/210309_123.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(LogFilePath("/var/log/q", "210309", c.index), c.path);
    }
}

TEST_F(EventLogTest, EachIndexWritesItsOwnDayFile) {
    const int indexes[] = {kMainLogIndex, 0, 7, 123};
    for (int index : indexes) g_EventosFile.Write(("to " + std::to_string(index)).c_str(), index);
    SKIP_IF_DAY_TURNED();

    for (int index : indexes) {
        SCOPED_TRACE(index);
        EXPECT_EQ(Messages(index), std::vector<std::string>{"to " + std::to_string(index)});
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, std::size(indexes));
}

TEST_F(EventLogTest, RecordIsStampBlankTextAndCrLfForEveryLineFeed) {
    const struct {
        const char* text;
        const char* bytesAfterStamp;
    } cases[] = {
        {"CERRANDO SERVIDOR", "CERRANDO SERVIDOR\r\n"},
        {"recv() error 5\n", "recv() error 5\r\n\r\n"},
        {"first\nsecond", "first\r\nsecond\r\n"},
        {"", "\r\n"},
        {"carriage\r return kept", "carriage\r return kept\r\n"},
        {"Expresi\xF3n \x80\xFF", "Expresi\xF3n \x80\xFF\r\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        g_EventosFile.Write(c.text, index);
        const std::string bytes = test::ReadFile(Path(index));
        SKIP_IF_DAY_TURNED();
        EXPECT_TRUE(StartsWithStamp(bytes)) << bytes;
        EXPECT_EQ(bytes.substr(std::min(bytes.size(), kStampThenBlankLength)), c.bytesAfterStamp);
        ++index;
    }
}

TEST_F(EventLogTest, RecordsAreAppended) {
    g_EventosFile.Write("uno", kMainLogIndex);
    LogEvento(g_EventosFile, kMainLogIndex, "CARGANDO CONFIGURACION DE <%s>", "/opt/qorvex/QORVEX.INI");
    g_EventosFile.Write("tres", kMainLogIndex);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kMainLogIndex),
              (std::vector<std::string>{"uno", "CARGANDO CONFIGURACION DE </opt/qorvex/QORVEX.INI>", "tres"}));
}

// The general writer cuts at 2047 characters; the writer below it has no
// limit of its own.
TEST_F(EventLogTest, LogEventoCutsAt2047AndWriteTakesAnyLength) {
    const std::string long3000(3000, 'a');
    const std::string long100k(100000, 'b');
    LogEvento(g_EventosFile, kMainLogIndex, "%s", long3000.c_str());
    g_EventosFile.Write(long100k.c_str(), kMainLogIndex);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kMainLogIndex), (std::vector<std::string>{long3000.substr(0, 2047), long100k}));
}

TEST_F(EventLogTest, MissingDirectoryLosesTheRecordSilently) {
    const std::string missing = dir_.File("missing");
    g_EventosFile.m_Directorio = missing;
    LogEvento(g_EventosFile, kMainLogIndex, "lost");
    g_EventosFile.Write("lost too", 3);
    EXPECT_FALSE(test::FileExists(missing));

    g_EventosFile.m_Directorio = dir_.path();
    LogEvento(g_EventosFile, kMainLogIndex, "kept");
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kMainLogIndex), std::vector<std::string>{"kept"});
}

TEST_F(EventLogTest, RunTimeFaultRecordInWindows1252) {
    const struct {
        const wchar_t* expression;
        const wchar_t* function;
        const wchar_t* file;
        unsigned line;
        const char* message;
    } cases[] = {
        {L"(buffer != nullptr)", L"Event::Set", L"platform/event.cpp", 42,
         "ERROR CRT capturado en funci\xF3n: Event::Set Fichero: platform/event.cpp Linea: 42 "
         "Expresi\xF3n: (buffer != nullptr)"},
        {nullptr, nullptr, nullptr, 0,
         "ERROR CRT capturado en funci\xF3n: (null) Fichero: (null) Linea: 0 Expresi\xF3n: (null)"},
        // The euro sign has a byte of its own in the code page; Greek has none.
        {L"a\u00F1o \u20AC", L"f\u00FC", L"\u0391.cpp", 7,
         "ERROR CRT capturado en funci\xF3n: f\xFC Fichero: ?.cpp Linea: 7 Expresi\xF3n: a\xF1o \x80"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        CrtInvalidParameterHandler(c.expression, c.function, c.file, c.line, 0);
        expected.push_back(c.message);
    }
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kMainLogIndex), expected);
}

// The platform layer reports a bad argument through its hook; with the
// fault handler installed the report becomes a record in the main file.
TEST_F(EventLogTest, PlatformHookReachesTheMainFile) {
    platform::InvalidParameterHandler previous = platform::SetInvalidParameterHandler(CrtInvalidParameterHandler);
    platform::ReportInvalidParameter(L"fd >= 0", L"Wait", L"wait.cpp", 9);
    platform::SetInvalidParameterHandler(previous);
    platform::ReportInvalidParameter(L"after", L"restore", L"x", 1);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kMainLogIndex),
              std::vector<std::string>{
                  "ERROR CRT capturado en funci\xF3n: Wait Fichero: wait.cpp Linea: 9 Expresi\xF3n: fd >= 0"});
}

// Records of many threads in one file: each present once, none torn or
// interleaved with another. Every tenth record is longer than the stream
// buffer, so it reaches the file in several writes and only the lock keeps
// other records out of its middle.
TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kRecordsPerThread = 2000;
    constexpr int kLine = 5;
    const std::string shortPadding(200, '.');
    const std::string longPadding(3 * BUFSIZ, ':');
    auto text = [&](int t, int r) {
        return "T" + std::to_string(t) + " R" + std::to_string(r) + " " +
               (r % 10 == 9 ? longPadding : shortPadding) + "|";
    };
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t, &text] {
                // Both writers that end in the same lock, on the same file.
                for (int r = 0; r < kRecordsPerThread; ++r) {
                    if (r % 2 == 0)
                        LogEvento(g_EventosFile, kLine, "%s", text(t, r).c_str());
                    else
                        g_EventosFile.Write(text(t, r).c_str(), kLine);
                }
            });
    }
    SKIP_IF_DAY_TURNED();

    std::map<int, std::set<int>> seen;
    const std::vector<std::string> records = test::ReadRecords(Path(kLine));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
    for (const std::string& record : records) {
        ASSERT_TRUE(StartsWithStamp(record)) << record;
        const std::string message = record.substr(kStampThenBlankLength);
        int t = -1;
        int r = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "T%d R%d", &t, &r), 2) << message;
        ASSERT_TRUE(message == text(t, r)) << "torn record: " << message.substr(0, 80);
        EXPECT_TRUE(seen[t].insert(r).second) << message;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[t].size(), static_cast<std::size_t>(kRecordsPerThread)) << t;
}

}  // namespace
