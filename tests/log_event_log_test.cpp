// The event log: file names, the record format byte for byte, the general
// writer's limit, a log directory that is not there, the run-time fault
// record, many threads appending to one file, files that are not what their
// name promises (links, pipes), files moved or deleted while held, writes
// that fail, and standard error as a second reader.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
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

// Standard error, taken over for one test: what the log writes there is
// read back from the other end of a stream socket pair (a socket, as the
// journal's stream is; a plain write works on it too).
class StderrCapture {
  public:
    StderrCapture() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Everything written so far.
    const std::string& Text() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0)
            text_.append(buffer, static_cast<std::size_t>(n));
        return text_;
    }
    std::size_t Count(const std::string& part) {
        std::size_t count = 0;
        for (std::size_t at = Text().find(part); at != std::string::npos;
             at = text_.find(part, at + 1))
            ++count;
        return count;
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
};

// What may lie under today's name of a line's file before the relay writes
// there. None of them may receive a record, be followed or block the writer;
// each failure episode says so once on standard error, the record with it,
// and the first record written after the obstacle is gone ends it.
struct PlantedCase {
    const char* name;
    // Plants the obstacle at path; other is a scratch path beside it.
    std::function<void(const std::string& path, const std::string& other)> plant;
    const char* reason;
};

class EventLogPlantedTest : public EventLogTest,
                            public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(EventLogPlantedTest, NothingReachesTheTargetAndTheEpisodeIsReportedOnce) {
    constexpr int kLine = 4;
    const std::string path = Path(kLine);
    const std::string other = dir_.File("other");
    GetParam().plant(path, other);
    struct stat before {};
    const bool otherExisted = lstat(other.c_str(), &before) == 0;
    const std::string otherContent = test::ReadFile(other);
    // A reader on a pipe, so that the open itself would succeed.
    struct stat planted {};
    const int reader = lstat(path.c_str(), &planted) == 0 && S_ISFIFO(planted.st_mode)
                           ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                           : -1;

    const std::uint64_t failures = LogWriteFailures();
    StderrCapture err;
    g_EventosFile.Write("secreto uno", kLine);
    g_EventosFile.Write("secreto dos", kLine);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(LogWriteFailures() - failures, 2u);
    EXPECT_EQ(err.Count(GetParam().reason), 1u) << err.Text();
    EXPECT_EQ(err.Count(path), 1u) << err.Text();
    EXPECT_EQ(err.Count("secreto uno"), 1u) << err.Text();
    EXPECT_EQ(err.Count("secreto dos"), 0u) << err.Text();

    EXPECT_EQ(lstat(other.c_str(), &before) == 0, otherExisted) << "a dangling link was followed";
    EXPECT_EQ(test::ReadFile(other), otherContent);
    if (reader >= 0) {
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << "the pipe received a record";
        close(reader);
    }

    std::filesystem::remove(path);
    g_EventosFile.Write("despues", kLine);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kLine), std::vector<std::string>{"despues"});
    EXPECT_EQ(LogWriteFailures() - failures, 2u);
    EXPECT_EQ(err.Count("ESCRITURA REANUDADA EN " + path), 1u) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, EventLogPlantedTest,
    ::testing::Values(PlantedCase{"LinkToAFile",
                                  [](const std::string& path, const std::string& other) {
                                      test::WriteFile(other, "ajeno\n");
                                      std::filesystem::create_symlink(other, path);
                                  },
                                  "<IMPOSIBLE ABRIR REGISTRO"},
                      PlantedCase{"DanglingLink",
                                  [](const std::string& path, const std::string& other) {
                                      std::filesystem::create_symlink(other, path);
                                  },
                                  "<IMPOSIBLE ABRIR REGISTRO"},
                      PlantedCase{"PipeWithReader",
                                  [](const std::string& path, const std::string&) {
                                      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                                  },
                                  "NO ES UN FICHERO NORMAL"},
                      PlantedCase{"Directory",
                                  [](const std::string& path, const std::string&) {
                                      std::filesystem::create_directory(path);
                                  },
                                  "<IMPOSIBLE ABRIR REGISTRO"}),
    [](const auto& info) { return info.param.name; });

// A pipe nobody reads is refused at the open, without waiting for a reader.
TEST_F(EventLogTest, PipeWithoutReaderNeverBlocksTheWriter) {
    ASSERT_EQ(mkfifo(Path(kMainLogIndex).c_str(), 0600), 0);
    const std::uint64_t failures = LogWriteFailures();
    StderrCapture err;
    g_EventosFile.Write("ERROR 1 <perdido>", kMainLogIndex);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(LogWriteFailures() - failures, 1u);
    EXPECT_EQ(err.Count("<IMPOSIBLE ABRIR REGISTRO " + Path(kMainLogIndex) + ">"), 1u)
        << err.Text();
    EXPECT_EQ(err.Count("ERROR 1 <perdido>"), 1u) << err.Text();

    std::filesystem::remove(Path(kMainLogIndex));
    g_EventosFile.Write("fin", kMainLogIndex);
    EXPECT_EQ(err.Count("ESCRITURA REANUDADA"), 1u) << err.Text();
}

// The held file is compared with its name at most once a second: after it
// is moved away or deleted, the records go to a new file of the right name
// within the interval, and from the first record there on none is missing.
// A moved file keeps what was written to it before, so across a move no
// record is lost at all.
struct PathChangeCase {
    const char* name;
    bool rename;
    bool batch;
};

class EventLogPathChangeTest : public EventLogTest,
                               public ::testing::WithParamInterface<PathChangeCase> {};

TEST_P(EventLogPathChangeTest, LaterRecordsLandInANewFileOfTheRightName) {
    constexpr int kLine = 2;
    constexpr int kAfter = 20;
    const std::string path = Path(kLine);
    const std::string moved = dir_.File("moved.TXT");
    auto write = [&](int n) {
        if (GetParam().batch) CEventosFile::BeginBatch();
        g_EventosFile.Write(("r" + std::to_string(n)).c_str(), kLine);
        if (GetParam().batch) g_EventosFile.EndBatch();
    };
    int next = 0;
    write(next++);
    ASSERT_TRUE(test::FileExists(path));
    if (GetParam().rename)
        std::filesystem::rename(path, moved);
    else
        std::filesystem::remove(path);

    ASSERT_TRUE(test::WaitFor(
        [&] {
            write(next++);
            return test::FileExists(path);
        },
        std::chrono::seconds(5)));
    const int firstInNew = next - 1;
    for (int i = 0; i < kAfter; ++i) write(next++);
    SKIP_IF_DAY_TURNED();

    std::vector<std::string> expectedNew;
    for (int n = firstInNew; n < next; ++n) expectedNew.push_back("r" + std::to_string(n));
    EXPECT_EQ(Messages(kLine), expectedNew);
    if (GetParam().rename) {
        std::vector<std::string> expectedMoved;
        for (int n = 0; n < firstInNew; ++n) expectedMoved.push_back("r" + std::to_string(n));
        EXPECT_EQ(test::ReadMessages(moved), expectedMoved);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, EventLogPathChangeTest,
                         ::testing::Values(PathChangeCase{"Renamed", true, false},
                                           PathChangeCase{"Deleted", false, false},
                                           PathChangeCase{"RenamedInBatches", true, true},
                                           PathChangeCase{"DeletedInBatches", false, true}),
                         [](const auto& info) { return info.param.name; });

// A write that fails (here the file size limit, as a full disk would) is
// counted for every record lost, said once on standard error, and the first
// record that gets through again ends the episode with one note. The writer
// returns every time.
TEST_F(EventLogTest, FailingWritesAreCountedAndReportedOncePerEpisode) {
    constexpr int kLine = 6;
    g_EventosFile.Write("antes", kLine);
    ASSERT_TRUE(test::FileExists(Path(kLine)));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const std::uint64_t failures = LogWriteFailures();
    StderrCapture err;
    {
        rlimit small = saved;
        small.rlim_cur = std::filesystem::file_size(Path(kLine));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        g_EventosFile.Write("perdido uno", kLine);
        CEventosFile::BeginBatch();
        g_EventosFile.Write("perdido dos", kLine);
        g_EventosFile.Write("perdido tres", kLine);
        g_EventosFile.EndBatch();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(LogWriteFailures() - failures, 3u);
    EXPECT_EQ(err.Count("ERROR " + std::to_string(EFBIG) + " <IMPOSIBLE ESCRIBIR REGISTRO " +
                        Path(kLine) + ">"),
              1u)
        << err.Text();
    EXPECT_EQ(err.Count("perdido uno"), 1u) << err.Text();
    EXPECT_EQ(err.Count("perdido dos"), 0u) << err.Text();

    g_EventosFile.Write("despues", kLine);
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kLine), (std::vector<std::string>{"antes", "despues"}));
    EXPECT_EQ(err.Count("ESCRITURA REANUDADA EN " + Path(kLine)), 1u) << err.Text();
    g_EventosFile.Write("otro", kLine);
    EXPECT_EQ(err.Count("ESCRITURA REANUDADA"), 1u) << err.Text();
    EXPECT_EQ(LogWriteFailures() - failures, 3u);
}

// The priority of a main-log record by its text, as the journal reads it.
TEST(JournalPriorityTest, ErrorsWarningsAndTheRest) {
    const struct {
        const char* text;
        int priority;
    } cases[] = {
        {"ERROR 98 <IMPOSIBLE BIND PUERTO 502 en > Linea 0: reintento cada 60 s", kJournalError},
        {"ERROR CRT capturado en funci\xF3n: f", kJournalError},
        {"MAESTRO RECHAZADO 10.0.0.1 Linea 0: fuera de la lista", kJournalWarning},
        {"ESCRITURA RECHAZADA 10.0.0.1 Linea 0: UNIDAD 1 FC 6 DIRECCION 7: ROL SIN ESCRITURA",
         kJournalWarning},
        {"NO SE PUEDEN SERVIR LAS METRICAS EN 127.0.0.1:9502", kJournalWarning},
        {"GUARDA DE INSTANCIA <@q> OCUPADA Y SIN RESPUESTA: SE ARRANCA SIN ELLA", kJournalWarning},
        {"RECARGA RECHAZADA: no se puede leer /x/QORVEX.INI", kJournalWarning},
        {"AVISO <CONFIGURACION> clave desconocida m_X en [Linea0] (l\xEDnea 9)", kJournalWarning},
        {"RECARGA: 1 sin cambios", kJournalInfo},
        {"CARGANDO CONFIGURACION DE </x/QORVEX.INI>", kJournalInfo},
        {"Linea 0 escuchando en 127.0.0.1:502", kJournalInfo},
        {"error in lower case", kJournalInfo},
        {"", kJournalInfo},
    };
    for (const auto& c : cases) EXPECT_EQ(JournalPriority(c.text), c.priority) << c.text;
}

// With the copy on, every main-log record also goes to standard error, in
// UTF-8, one line per line of the record: with the journal's priority before
// it when the journal reads, with the program's name otherwise. Line files
// are never copied.
TEST_F(EventLogTest, MainLogCopiedToStandardErrorWithOrWithoutPriorities) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal);
        StderrCapture err;
        SetStandardErrorUse(true, journal);
        g_EventosFile.Write("ERROR 5 <a\xF1o>", kMainLogIndex);
        CEventosFile::BeginBatch();
        g_EventosFile.Write("MAESTRO RECHAZADO 10.0.0.1 Linea 0: x", kMainLogIndex);
        g_EventosFile.Write("traza", 0);
        g_EventosFile.EndBatch();
        g_EventosFile.Write("dos\nlineas", kMainLogIndex);
        SetStandardErrorUse(false, false);
        g_EventosFile.Write("no copiado", kMainLogIndex);
        EXPECT_EQ(
            err.Text(),
            journal
                ? "<3>ERROR 5 <a\xC3\xB1o>\n<4>MAESTRO RECHAZADO 10.0.0.1 Linea 0: x\n"
                  "<6>dos\n<6>lineas\n"
                : "qorvex: ERROR 5 <a\xC3\xB1o>\nqorvex: MAESTRO RECHAZADO 10.0.0.1 Linea 0: x\n"
                  "qorvex: dos\nqorvex: lineas\n");
    }
}

}  // namespace
