// The trace writers of the listener and the session: the development-level
// gate, the prefixes with their socket values, and where each buffer cuts.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>
#include <vector>

#include "log/event_log.h"
#include "log/trace.h"
#include "tests/support/log_dir.h"
#include "tests/support/test_env.h"

namespace {

// Passed where a socket is absent. The server prefix then shows empty brackets, while the session
// prefix prints it as FFFFFFFF, the 32-bit pattern of -1.
constexpr int kNoSocket = -1;

// Declared apart from the definition because GCC doesn't accept an attribute after the parameter
// list of a definition. The 5 and 6 are the positions of the format and of its first argument,
// which lets the compiler check the calls.
void ServerTrace(int level, int listenSocket, int numLinea, std::size_t bufferSize, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// WriteServerTrace takes a va_list, so this wrapper lets the tests pass plain arguments.
void ServerTrace(int level, int listenSocket, int numLinea, std::size_t bufferSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteServerTrace(level, listenSocket, numLinea, bufferSize, format, args);
    va_end(args);
}

void SessionTrace(int level, int sessionSocket, int clientSocket, int linea, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Takes no buffer size, unlike ServerTrace: the session writer has a single limit of its own. No
// tag is passed either, so the records have the sockets alone in their prefix.
void SessionTrace(int level, int sessionSocket, int clientSocket, int linea, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteSessionTrace(level, sessionSocket, clientSocket, linea, format, args);
    va_end(args);
}

void TaggedTrace(SessionTraceTag tag, int linea, const char* format, ...) __attribute__((format(printf, 3, 4)));
void TaggedTrace(SessionTraceTag tag, int linea, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Level 2 is the lowest that writes, and the fixed sockets give the "[2D||2E]" all the tagged
    // cases expect. That leaves the tag and the text as the only things that vary.
    WriteSessionTrace(2, 0x2D, 0x2E, linea, format, args, tag);
    va_end(args);
}

class TraceTest : public test::LogDirFixture {};

TEST_F(TraceTest, GateOpensAboveLevelOne) {
    // The extremes of int show that the gate is an ordered comparison: negative levels stay shut
    // and everything from 2 up is open.
    const struct {
        int level;
        bool writes;
    } cases[] = {{INT_MIN, false}, {-1, false}, {0, false}, {1, false}, {2, true}, {3, true}, {INT_MAX, true}};
    // Each call gets a line number of its own, 0 to 13 over the seven levels, and with it its own
    // file, so a file's existence can be traced to one call.
    int line = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const int serverLine = line++;
        const int sessionLine = line++;
        ServerTrace(c.level, kNoSocket, serverLine, kServerLogBufferSize, "Modo desarrollo %d", 0);
        SessionTrace(c.level, 9, kNoSocket, sessionLine, "Conectando");
        SKIP_IF_DAY_TURNED();
        EXPECT_EQ(test::FileExists(Path(serverLine)), c.writes);
        EXPECT_EQ(test::FileExists(Path(sessionLine)), c.writes);
        if (c.writes) {
            EXPECT_EQ(Messages(serverLine), std::vector<std::string>{"CModTCP_Server []: Modo desarrollo 0"});
            EXPECT_EQ(Messages(sessionLine), std::vector<std::string>{"CModTCP_Session [9||FFFFFFFF]: Conectando"});
        }
    }
    // Traces go to the file of their line and leave no copy in the main log.
    EXPECT_FALSE(test::FileExists(Path(kMainLogIndex)));
}

// All six records go to one line, so the comparison also fixes their order and number.
TEST_F(TraceTest, PrefixesShowSocketsInUpperCaseHex) {
    constexpr int kLine = 4;
    ServerTrace(2, kNoSocket, kLine, kServerLogBufferSize, "Servidor Activo: %s:%d", "0.0.0.0", 1502);
    ServerTrace(2, 0x1AB, kLine, kServerLogErrorBufferSize, "ERROR %d <IMPOSIBLE ACTIVAR LISTEN>", 98);
    // Zero is printed as a socket value, "[0]"; only kNoSocket empties the server's brackets.
    ServerTrace(2, 0, kLine, kServerLogBufferSize, "Conexion aceptada");
    // The newline that ends this text is kept besides the log's own line end, which gives the
    // empty entry after it in the expected list.
    SessionTrace(2, 0x2C, kNoSocket, kLine, "recv() error %d\n", 104);
    SessionTrace(2, kNoSocket, kNoSocket, kLine, "x");
    SessionTrace(2, 0xABC, 0xDEF, kLine, "y");
    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kLine), (std::vector<std::string>{
                                   "CModTCP_Server []: Servidor Activo: 0.0.0.0:1502",
                                   "CModTCP_Server [1AB]: ERROR 98 <IMPOSIBLE ACTIVAR LISTEN>",
                                   "CModTCP_Server [0]: Conexion aceptada",
                                   "CModTCP_Session [2C||FFFFFFFF]: recv() error 104",
                                   "",
                                   "CModTCP_Session [FFFFFFFF||FFFFFFFF]: x",
                                   "CModTCP_Session [ABC||DEF]: y",
                               }));
}

// The caller's text is cut at the writer's buffer less one; the prefix comes
// on top of that.
TEST_F(TraceTest, EachWriterCutsItsTextAtItsBuffer) {
    // Longer than either buffer, so each writer has to cut.
    const std::string long5000(5000, 'x');
    const std::string server = "CModTCP_Server [7]: ";
    const std::string session = "CModTCP_Session [7||8]: ";
    // A cut at 4095 means a buffer of 4096 with room for the terminating zero, and 2047 one of
    // 2048. The prefix isn't counted: the first record is the whole server prefix plus 4095
    // characters.
    const struct {
        const char* writer;
        int line;
        std::string expected;
    } cases[] = {
        {"Log", 1, server + long5000.substr(0, 4095)},
        {"LogError", 2, server + long5000.substr(0, 2047)},
        {"session Log", 3, session + long5000.substr(0, 2047)},
    };
    // The long text is an argument of "%s", so it is the formatted result that gets cut; the
    // format itself is two characters.
    ServerTrace(2, 7, 1, kServerLogBufferSize, "%s", long5000.c_str());
    ServerTrace(2, 7, 2, kServerLogErrorBufferSize, "%s", long5000.c_str());
    SessionTrace(2, 7, 8, 3, "%s", long5000.c_str());
    SKIP_IF_DAY_TURNED();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        EXPECT_EQ(Messages(c.line), std::vector<std::string>{c.expected});
    }
}

// A session's number goes beside its sockets, and the master's address on
// its first record; the message after "]: " is the same with or without
// them. The widest prefix still leaves the caller's text whole.
TEST_F(TraceTest, SessionNumberAndMasterGoBesideTheSockets) {
    // The widest IPv4 address and port, 21 characters. It is a named string because the last case
    // keeps a pointer into it, which must stay valid through the loop.
    const std::string longest = "255.255.255.255:65535";
    // Number 0 stands for no session number and also suppresses the master, as the second row
    // shows; a null master leaves out only the address. 4294967295 is the largest 32-bit number,
    // so the last row has the widest tag.
    const struct {
        SessionTraceTag tag;
        const char* text;
        std::string expected;
    } cases[] = {
        {{0, nullptr}, "x", "CModTCP_Session [2D||2E]: x"},
        {{0, "10.0.0.1:502"}, "x", "CModTCP_Session [2D||2E]: x"},
        {{17, nullptr}, "SESSION RX(12)", "CModTCP_Session [2D||2E] [S17]: SESSION RX(12)"},
        {{17, "10.1.2.3:40312"}, "Conectando", "CModTCP_Session [2D||2E] [S17] [10.1.2.3:40312]: Conectando"},
        {{4294967295u, longest.c_str()}, "y", "CModTCP_Session [2D||2E] [S4294967295] [" + longest + "]: y"},
    };
    int line = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A fresh line for each row puts its record in a file of its own, where exactly one
        // message is expected.
        TaggedTrace(c.tag, line, "%s", c.text);
        SKIP_IF_DAY_TURNED();
        EXPECT_EQ(Messages(line), std::vector<std::string>{c.expected});
        ++line;
    }
}

}  // namespace
