// Tests of one relayed master connection, driven directly: the test accepts a
// loopback connection, hands the accepted end to a CModTCP_Session the way the
// listener does, and plays the master on the other end against a fake device.
// No listener is made: the session sees a line context of the test's own,
// whose settings hold the offsets.
//
// What is checked is what the peers see (bytes at the device, bytes back at
// the master, closed connections) and the trace lines in the line's log file.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log/event_log.h"
#include "relay/line/line_context.h"
#include "relay/io/send_batch.h"
#include "relay/master/session.h"
#include "relay/io/session_loops.h"
#include "relay/io/timings.h"
#include "relay/io/tls.h"
#include "tests/support/detached_line.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLinea = 3;
constexpr int kTraceLevel = 2;
constexpr int kShortIdleMs = 300;
// Long enough never to end a session during a test: a held connect completes
// at a SYN retransmission 1 to 7 s after it began, and a session waiting for
// one must not time out first.
constexpr int kLongIdleMs = 10000;
constexpr auto kHeldReplyDeadline = 15s;

test::FakeDeviceOptions HoldingConnects() {
    test::FakeDeviceOptions options;
    options.holdConnects = true;
    return options;
}

test::FakeDeviceOptions ClosingAfter(int requests, bool reset) {
    test::FakeDeviceOptions options;
    options.closeAfterRequests = requests;
    options.resetOnClose = reset;
    return options;
}

test::FakeDeviceOptions Answering(test::Responder responder, std::size_t pieceSize = 0) {
    test::FakeDeviceOptions options;
    options.responder = std::move(responder);
    options.replyPieceSize = pieceSize;
    return options;
}

// The request as the device should see it: start address replaced.
std::string WithAddress(std::string request, unsigned address) {
    request[8] = static_cast<char>((address >> 8) & 0xFF);
    request[9] = static_cast<char>(address & 0xFF);
    return request;
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_EventosFile.m_Directorio = dir_.path();
        // The loops live for the whole process: started here, their own
        // descriptors are not counted against a session's.
        ASSERT_TRUE(SessionLoops::Start());
    }
    void TearDown() override { EndSession(); }

    // A session on the accepted end of a new loopback connection whose other
    // end is master_.
    void StartSession(int devicePort, int level, int idleMs,
                      const std::string& deviceAddress = "127.0.0.1") {
        int accepted = -1;
        ASSERT_TRUE(acceptor_.Pair(master_, accepted));
        sessionFd_ = accepted;
        session_ = std::make_unique<CModTCP_Session>(idleMs);
        session_->m_SessionSocket.Reset(accepted);
        session_->m_ClientIPAddress = deviceAddress;
        session_->m_ClientPort = devicePort;
        session_->m_pLine = &line_.context;
        session_->m_Linea = kLinea;
        session_->m_ModoDesarrollo = level;
        session_->Start();
    }

    bool WaitEnded(std::chrono::milliseconds deadline = 5s) {
        if (!ended_) ended_ = session_->m_EventoParado.Wait(static_cast<int>(deadline.count()));
        return ended_;
    }

    void EndSession() {
        if (session_ && !ended_) {
            session_->Stop();
            EXPECT_TRUE(WaitEnded());
        }
        session_.reset();
    }

    std::string LineFile() const { return dir_.File(test::DayLogName(kLinea)); }
    std::vector<std::string> Traces() const {
        return test::Traces(LineFile(), test::kSessionTraceTag);
    }

    bool WaitForTrace(const std::string& text, std::size_t count = 1,
                      std::chrono::milliseconds deadline = 10s) const {
        return test::WaitFor([&] { return test::CountOf(Traces(), text) >= count; }, deadline);
    }

    // Sends one block and waits until the session has read all of it, so
    // that the next block is a receive of its own.
    void SendBlock(const std::string& bytes) {
        ASSERT_TRUE(master_.Send(bytes));
        auto until = std::chrono::steady_clock::now() + 10s;
        while (test::UnreadBytes(sessionFd_) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the session stopped reading";
            std::this_thread::yield();
        }
    }

    std::string PidiendoTrace(int port) const {
        return test::Fmt("Cliente: 127.0.0.1:%d <PIDIENDO CONEXION>", port);
    }
    std::string ConectadoTrace(int port) const {
        return test::Fmt("Cliente: 127.0.0.1:%d <CONECTADO>", port);
    }

    test::TempDir dir_;
    // The line as a session sees it (the offsets are its settings).
    test::DetachedLine line_;
    test::LoopbackAcceptor acceptor_;
    test::RawMaster master_;
    std::unique_ptr<CModTCP_Session> session_;
    int sessionFd_ = -1;
    bool ended_ = false;
};

// Coils offset 100 and inputs offset 1000: each request must reach the device
// with only the offset its function code calls for, and every reply must come
// back to the master byte for byte, including the offset address that a
// device echoes for functions 5 and 15.
TEST_F(SessionTest, OffsetsMoveOnlyCoilAndInputAddressesAndCoilWriteEchoesComeBack) {
    struct Case {
        const char* name;
        std::string request;
        unsigned addressAtDevice;
        // Functions 5 and 15 echo the address: the master must read its own.
        bool echoRestored;
    };
    const std::vector<Case> cases = {
        {"read coils", test::ReadRequest(1, 1, 5, 16), 105, false},
        {"read discrete inputs", test::ReadRequest(2, 2, 5, 16), 1005, false},
        {"read holding registers", test::ReadRequest(3, 3, 5, 2), 5, false},
        {"read input registers", test::ReadRequest(4, 4, 5, 2), 5, false},
        {"write single coil", test::ReadRequest(5, 5, 5, 0xFF00), 105, true},
        {"write single register", test::ReadRequest(6, 6, 5, 0x1234), 5, false},
        {"write multiple coils", test::WriteCoilsRequest(7, 5, 20), 105, true},
        {"write multiple registers", test::WriteRegistersRequest(8, 5, 3), 5, false},
        {"coil address wraps past 65535", test::ReadRequest(9, 1, 0xFFF0, 8), 0x0054, false},
        {"coil write wraps past 65535", test::ReadRequest(11, 5, 0xFFF0, 0xFF00), 0x0054, true},
        {"unknown function code", test::ReadRequest(10, 0x2B, 5, 1), 5, false},
    };
    line_.settings.m_OffsetCoils = 100;
    line_.settings.m_OffsetInputs = 1000;
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    // Level 1: no traces, and the relay must behave exactly as with them.
    StartSession(device.port(), 1, kLongIdleMs);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(master_.Send(cases[i].request));
        const std::string atDevice = WithAddress(cases[i].request, cases[i].addressAtDevice);
        const std::string reply =
            test::PlausibleReply(cases[i].echoRestored ? cases[i].request : atDevice);
        EXPECT_EQ(master_.Read(reply.size()), reply);
        ASSERT_EQ(device.RequestCount(), i + 1);
        EXPECT_EQ(device.Requests()[i], atDevice);
    }
    EXPECT_FALSE(test::FileExists(LineFile()));
}

// Coil writes through a line with a coils offset, against libmodbus's own
// device: the device holds the coils at the shifted addresses, and the echo
// the master receives carries its own address, byte for byte (masters on
// current libmodbus reject any other echo as invalid data).
TEST_F(SessionTest, CoilWritesLandShiftedAndTheEchoCarriesTheMastersAddress) {
    constexpr int kOffset = 100;
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    line_.settings.m_OffsetCoils = kOffset;
    StartSession(device.port(), kTraceLevel, kLongIdleMs);

    const std::string single = test::ReadRequest(21, 5, 7, 0xFF00);  // coil 7 on
    ASSERT_TRUE(master_.Send(single));
    EXPECT_EQ(master_.Read(12), single);

    const std::string multiple = test::WriteCoilsRequest(22, 20, 10);  // coils 20..29
    ASSERT_TRUE(master_.Send(multiple));
    EXPECT_EQ(master_.Read(12), multiple.substr(0, 12).replace(5, 1, 1, '\x06'));

    device.WithMapping([&](modbus_mapping_t& map) {
        EXPECT_EQ(map.tab_bits[7 + kOffset], 1);
        EXPECT_EQ(map.tab_bits[7], 0);
        // 0xA5 then 0xA4: bits 0..7 = 1,0,1,0,0,1,0,1; bits 8..9 = 0,0.
        const int expected[10] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 0};
        for (int i = 0; i < 10; ++i) EXPECT_EQ(map.tab_bits[20 + kOffset + i], expected[i]) << i;
    });
}

// An exception to a coil write has no address to restore, and on a line
// without a coils offset every reply passes byte for byte.
TEST_F(SessionTest, ExceptionRepliesAndRepliesOfLinesWithoutCoilOffsetPassUnchanged) {
    const std::string exception("\x00\x05\x00\x00\x00\x03\x01\x85\x02", 9);
    test::FakeDevice device(Answering([&](const std::string&) { return exception; }));
    ASSERT_TRUE(device.Start());
    line_.settings.m_OffsetCoils = 100;
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    ASSERT_TRUE(master_.Send(test::ReadRequest(5, 5, 5, 0xFF00)));
    EXPECT_EQ(master_.Read(exception.size()), exception);
}

TEST_F(SessionTest, OnlyTheLowPortBitsCountAndTheTracesShowThePortAsConfigured) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int configuredPort = device.port() + 65536;
    StartSession(configuredPort, kTraceLevel, kLongIdleMs);

    const std::string request = test::ReadRequest(1, 3, 0, 1);
    ASSERT_TRUE(master_.Send(request));
    EXPECT_EQ(master_.Read(11), test::PlausibleReply(request));
    const auto traces = Traces();
    ASSERT_GE(traces.size(), 2u);
    EXPECT_EQ(traces[0], PidiendoTrace(configuredPort));
    EXPECT_EQ(test::CountOf(traces, ConectadoTrace(configuredPort)), 1u);
}

TEST_F(SessionTest, RequestHeldWhileConnectingIsRelayedWithItsTracesInOrder) {
    test::FakeDevice device(HoldingConnects());
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    // A second Start must not hand the session to a loop again: it would open
    // a second device connection and trace a second "<PIDIENDO CONEXION>".
    session_->Start();

    const std::string request = test::ReadRequest(1, 3, 10, 2);
    SendBlock(request);
    ASSERT_TRUE(WaitForTrace("SESSION RX(12)"));
    device.ReleaseConnects();

    const std::string reply = test::PlausibleReply(request);
    EXPECT_EQ(master_.Read(reply.size(), kHeldReplyDeadline), reply);
    ASSERT_TRUE(WaitForTrace(test::Fmt("SESSION TX(%zu)", reply.size())));
    const std::vector<std::string> expected = {
        PidiendoTrace(device.port()),
        "SESSION RX(12)",
        ConectadoTrace(device.port()),
        "CLIENT TX(12)",
        test::Fmt("CLIENT RX(%zu)", reply.size()),
        test::Fmt("SESSION TX(%zu)", reply.size()),
    };
    EXPECT_EQ(Traces(), expected);
}

TEST_F(SessionTest, HeldBackRequestsAreFramedAndReachTheDeviceInOrderOnce) {
    line_.settings.m_OffsetCoils = 100;
    test::FakeDevice device(HoldingConnects());
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);

    // Two requests in one block, then a third split after its header.
    const std::string first = test::ReadRequest(1, 1, 5, 8);
    const std::string second = test::ReadRequest(3, 3, 7, 1);
    const std::string third = test::WriteCoilsRequest(4, 20, 10);
    SendBlock(first + second);
    SendBlock(third.substr(0, 7));
    SendBlock(third.substr(7));
    ASSERT_TRUE(WaitForTrace(test::Fmt("SESSION RX(%zu)", third.size() - 7)));
    device.ReleaseConnects();

    const std::vector<std::string> expected = {WithAddress(first, 105), second,
                                               WithAddress(third, 120)};
    const std::string replies = test::PlausibleReply(expected[0]) + test::PlausibleReply(second) +
                                test::PlausibleReply(third);
    EXPECT_EQ(master_.Read(replies.size(), kHeldReplyDeadline), replies);
    EXPECT_EQ(device.Requests(), expected);
    EXPECT_EQ(device.ReceivedBytes().size(), first.size() + second.size() + third.size());

    EndSession();
}

// A master that keeps sending while the device never answers the connect:
// the session holds at most kMaxHeldRequests blocks, drops the rest with a
// trace, and delivers the ones it kept, in order, once the device is up.
TEST_F(SessionTest, HeldBackRequestsAreBoundedAndTheKeptOnesDeliveredInOrder) {
    constexpr std::size_t kSent = kMaxHeldRequests + 76;
    test::FakeDevice device(HoldingConnects());
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);

    for (std::size_t i = 0; i < kSent; ++i)
        SendBlock(test::ReadRequest(static_cast<std::uint16_t>(i), 3, 0, 1));
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(Traces(), "DESCARTADO") >= kSent - kMaxHeldRequests; }));
    EXPECT_EQ(test::CountContaining(Traces(), "DESCARTADO"), kSent - kMaxHeldRequests);

    device.ReleaseConnects();
    constexpr std::size_t kReplySize = 11;
    const std::string replies = master_.Read(kMaxHeldRequests * kReplySize, kHeldReplyDeadline);
    ASSERT_EQ(replies.size(), kMaxHeldRequests * kReplySize);
    const std::vector<std::string> requests = device.Requests();
    ASSERT_EQ(requests.size(), kMaxHeldRequests);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_EQ(test::TransactionOf(requests[i]), i);
        ASSERT_EQ(test::TransactionOf(replies.substr(i * kReplySize)), i);
    }

    EndSession();
}

TEST_F(SessionTest, HeldBackRequestsOfADeviceThatNeverAnswersStayBoundedUntilDeleted) {
    constexpr std::size_t kSent = kMaxHeldRequests + 10;
    test::FakeDevice device(HoldingConnects());
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), 0, kLongIdleMs);

    for (std::size_t i = 0; i < kSent; ++i)
        SendBlock(test::ReadRequest(static_cast<std::uint16_t>(i), 3, 0, 1));
    session_->Stop();
    ASSERT_TRUE(WaitEnded());

    // The thread has ended: the records kept are the oldest, and the session
    // still owns them until it is deleted.
    ASSERT_EQ(session_->m_Msgs.size(), kMaxHeldRequests);
    const CMsg& oldest = *session_->m_Msgs.front();
    const CMsg& newest = *session_->m_Msgs.back();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(oldest.m_pData.get()), oldest.m_Len),
              test::ReadRequest(0, 3, 0, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(newest.m_pData.get()), newest.m_Len),
              test::ReadRequest(kMaxHeldRequests - 1, 3, 0, 1));
    EXPECT_TRUE(device.ReceivedBytes().empty());
}

enum class EndCause {
    kStop,
    kMasterSilent,
    kDeviceNeverAnswers,
    kDeviceRefuses,
    kDeviceCloses,
    kMasterClosesWhileConnecting,
};

struct EndCase {
    const char* name;
    EndCause cause;
    // The last traces of the session; "%d" stands for the device's port.
    std::vector<const char*> tail;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<EndCase> {};

// Each way a session ends leaves its own last traces, closes the master's
// connection and marks the session ended.
TEST_P(SessionEndTest, EndsWithItsTracesAndClosesTheMaster) {
    const EndCase& c = GetParam();
    test::FakeDeviceOptions options;
    options.holdConnects = c.cause == EndCause::kDeviceNeverAnswers ||
                           c.cause == EndCause::kMasterClosesWhileConnecting;
    options.closeAfterRequests = c.cause == EndCause::kDeviceCloses ? 1 : -1;
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    const int port = c.cause == EndCause::kDeviceRefuses ? test::FreeLoopbackPort() : device.port();
    const int idleMs =
        c.cause == EndCause::kMasterSilent || c.cause == EndCause::kDeviceNeverAnswers
            ? kShortIdleMs
            : kLongIdleMs;
    StartSession(port, kTraceLevel, idleMs);

    switch (c.cause) {
        case EndCause::kStop:
            ASSERT_TRUE(WaitForTrace(ConectadoTrace(port)));
            session_->Stop();
            break;
        case EndCause::kDeviceCloses: {
            const std::string request = test::ReadRequest(1, 3, 0, 1);
            ASSERT_TRUE(master_.Send(request));
            // The device's last reply, sent just before its close, still
            // reaches the master.
            EXPECT_EQ(master_.Read(11), test::PlausibleReply(request));
            break;
        }
        case EndCause::kMasterClosesWhileConnecting:
            SendBlock(test::ReadRequest(1, 3, 0, 1));
            master_.Close();
            break;
        default:
            break;
    }
    ASSERT_TRUE(WaitEnded());

    std::vector<std::string> tail;
    for (const char* t : c.tail) tail.push_back(test::Fmt(t, port));
    const auto traces = Traces();
    EXPECT_EQ(test::Tail(traces, tail.size()), tail);
    EXPECT_FALSE(session_->m_SessionSocket.IsValid());
    EXPECT_EQ(session_->DeviceDescriptor(), -1);
    if (c.cause != EndCause::kMasterClosesWhileConnecting) {
        EXPECT_TRUE(master_.WaitClosed());
    }
    if (c.cause == EndCause::kDeviceRefuses || c.cause == EndCause::kMasterClosesWhileConnecting ||
        c.cause == EndCause::kDeviceNeverAnswers) {
        EXPECT_EQ(test::CountOf(traces, ConectadoTrace(port)), 0u);
        EXPECT_EQ(test::CountContaining(traces, "CLIENT TX"), 0u);
        EXPECT_TRUE(device.ReceivedBytes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SessionEndTest,
    ::testing::Values(
        EndCase{"Stop", EndCause::kStop, {"LOOP STOP", "CLOSE SOCKETS"}},
        EndCase{
            "MasterSilent", EndCause::kMasterSilent, {"TIMEOUT 2", "LOOP STOP", "CLOSE SOCKETS"}},
        EndCase{"DeviceNeverAnswersConnect",
                EndCause::kDeviceNeverAnswers,
                {"Cliente: 127.0.0.1:%d <PIDIENDO CONEXION>", "TIMEOUT 2", "LOOP STOP",
                 "CLOSE SOCKETS"}},
        EndCase{"DeviceRefuses",
                EndCause::kDeviceRefuses,
                {"Cliente: 127.0.0.1:%d <PIDIENDO CONEXION>",
                 "Cliente: 127.0.0.1:%d <ERROR CONEXION 111>", "LOOP STOP", "CLOSE SOCKETS"}},
        EndCase{"DeviceCloses",
                EndCause::kDeviceCloses,
                {"FIN CONEXION CLIENTE", "LOOP STOP", "CLOSE SOCKETS"}},
        EndCase{"MasterClosesWhileConnecting",
                EndCause::kMasterClosesWhileConnecting,
                {"SESSION RX(12)", "FIN SESION", "LOOP STOP", "CLOSE SOCKETS"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply longer than the device-side buffer reaches the master whole and in
// order, passed on in pieces of at most 1,024 bytes, each traced on receipt
// and on sending.
TEST_F(SessionTest, LongDeviceReplyReachesTheMasterInPiecesOfAtMost1024Bytes) {
    constexpr std::size_t kReplySize = 3000;
    std::string longReply(kReplySize, '\0');
    for (std::size_t i = 0; i < kReplySize; ++i) longReply[i] = static_cast<char>(i * 7 + i / 256);
    test::FakeDevice device(Answering([&](const std::string&) { return longReply; }));
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);

    ASSERT_TRUE(master_.Send(test::ReadRequest(1, 3, 0, 1)));
    EXPECT_EQ(master_.Read(kReplySize), longReply);

    std::size_t relayed = 0;
    std::vector<std::string> traces;
    ASSERT_TRUE(test::WaitFor([&] {
        traces = Traces();
        relayed = 0;
        for (const std::string& t : traces) {
            long n = 0;
            if (std::sscanf(t.c_str(), "SESSION TX(%ld)", &n) == 1)
                relayed += static_cast<std::size_t>(n);
        }
        return relayed >= kReplySize;
    }));
    EXPECT_EQ(relayed, kReplySize);
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        int n = 0;
        if (std::sscanf(traces[i].c_str(), "CLIENT RX(%d)", &n) != 1) continue;
        ++pieces;
        EXPECT_LE(n, static_cast<int>(kDeviceBufferSize));
        ASSERT_LT(i + 1, traces.size());
        EXPECT_EQ(traces[i + 1], test::Fmt("SESSION TX(%d)", n));
    }
    EXPECT_GE(pieces, (kReplySize + kDeviceBufferSize - 1) / kDeviceBufferSize);
}

// The master side reads at most 512 bytes at a time, and the request check
// judges each receive alone: a 600-byte block whose last 88 bytes are a whole
// request passes that request and drops the first 512 bytes.
struct FramingCase {
    std::string name;
    // What the master sends, each block read by the session before the next.
    std::vector<std::string> blocks;
    // What the device must receive, request by request.
    std::vector<std::string> atDevice;
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<FramingCase> FramingCases() {
    const std::string read = test::ReadRequest(1, 3, 10, 2);
    const std::string read2 = test::ReadRequest(2, 3, 20, 1);
    const std::string read3 = test::ReadRequest(3, 4, 30, 3);
    const std::string write = test::WriteRegistersRequest(4, 10, 3);
    std::string impossible = test::ReadRequest(5, 3, 0, 1);
    impossible[4] = 0x01;  // length 262: an ADU beyond 260 bytes
    std::vector<FramingCase> cases = {
        {"OneRequest", {read}, {read}},
        {"TwoInOneSegment", {read + read2}, {read, read2}},
        {"ThreeInOneSegment", {read + read2 + read3}, {read, read2, read3}},
        {"HeaderAndPduApart", {write.substr(0, 7), write.substr(7)}, {write}},
        {"OneAndAHalfThenTheRest", {read + read2.substr(0, 6), read2.substr(6)}, {read, read2}},
        {"ByteByByte", {}, {read}},
        {"ImpossibleLengthThenAGoodRequest", {impossible, read2}, {read2}},
        {"ZeroLengthThenAGoodRequest", {std::string("\0\x07\0\0\0\0\x01\x03", 8), read3}, {read3}},
    };
    for (char byte : read) cases[5].blocks.push_back(std::string(1, byte));
    // More than one receive of the master's: the pass reads on.
    FramingCase sixty{"SixtyInOneSegment", {""}, {}};
    for (std::uint16_t tid = 1; tid <= 60; ++tid) {
        sixty.blocks[0] += test::ReadRequest(tid, 3, tid, 1);
        sixty.atDevice.push_back(test::ReadRequest(tid, 3, tid, 1));
    }
    cases.push_back(sixty);
    for (std::size_t at = 1; at < read.size(); ++at)
        cases.push_back(
            {"ReadSplitAt" + std::to_string(at), {read.substr(0, at), read.substr(at)}, {read}});
    for (std::size_t at = 1; at < write.size(); ++at)
        cases.push_back({"WriteSplitAt" + std::to_string(at),
                         {write.substr(0, at), write.substr(at)},
                         {write}});
    return cases;
}

class SessionFramingTest : public SessionTest, public ::testing::WithParamInterface<FramingCase> {};

// However TCP cuts or merges the master's bytes, every complete request
// reaches the device whole, in order, exactly once, and the master gets a
// reply to each; a header whose length cannot frame a request is dropped
// and the next request is served. Each request reaches the device in a
// send, and a trace, of its own, also when one receive held several.
TEST_P(SessionFramingTest, EveryCompleteRequestReachesTheDeviceOnceAndIsAnswered) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    ASSERT_TRUE(WaitForTrace(ConectadoTrace(device.port())));

    for (const std::string& block : GetParam().blocks) SendBlock(block);
    std::string replies;
    for (const std::string& request : GetParam().atDevice) replies += test::PlausibleReply(request);
    EXPECT_EQ(master_.Read(replies.size()), replies);
    EXPECT_EQ(device.Requests(), GetParam().atDevice);
    std::vector<std::string> sends;
    for (const std::string& request : GetParam().atDevice)
        sends.push_back(test::Fmt("CLIENT TX(%zu)", request.size()));
    std::vector<std::string> made;
    for (const std::string& trace : Traces())
        if (trace.starts_with("CLIENT TX")) made.push_back(trace);
    EXPECT_EQ(made, sends);
}

INSTANTIATE_TEST_SUITE_P(Stream, SessionFramingTest, ::testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return info.param.name; });

// However the device cuts its replies (inside the header too), every send to
// the master ends on a reply's end: a master that reads a header and then
// its PDU never finds a reply cut short. Pipelined replies may leave
// together, whole.
class SessionReplyPiecesTest : public SessionTest,
                               public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SessionReplyPiecesTest, SendsToTheMasterEndOnReplyBoundaries) {
    test::FakeDevice device(Answering(test::PlausibleReply, GetParam()));
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    std::string requests;
    std::string replies;
    for (std::uint16_t tid = 1; tid <= 3; ++tid) {
        requests += test::ReadRequest(tid, 3, tid, 1);
        replies += test::PlausibleReply(test::ReadRequest(tid, 3, tid, 1));
    }
    ASSERT_TRUE(master_.Send(requests));
    EXPECT_EQ(master_.Read(replies.size()), replies);
    // A send is traced once it is done, so the last trace may follow the
    // master's read.
    std::vector<long> sends;
    EXPECT_TRUE(test::WaitFor([&] {
        sends.clear();
        long total = 0;
        for (const std::string& trace : Traces()) {
            long n = 0;
            if (std::sscanf(trace.c_str(), "SESSION TX(%ld)", &n) != 1) continue;
            sends.push_back(n);
            total += n;
        }
        return total == static_cast<long>(replies.size());
    }));
    constexpr long kReply = 11;
    for (long n : sends) EXPECT_EQ(n % kReply, 0) << "a send of " << n << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cuts, SessionReplyPiecesTest, ::testing::Values(1, 3, 5, 7, 10),
                         [](const auto& info) { return "PiecesOf" + std::to_string(info.param); });

struct MasterFault {
    const char* name;
    // Blocks the master sends, each read by the session before the next.
    std::vector<std::string> blocks;
};

void PrintTo(const MasterFault& c, std::ostream* os) {
    *os << c.name;
}

class SessionMasterFaultTest : public SessionTest,
                               public ::testing::WithParamInterface<MasterFault> {};

// Bytes that cannot be framed are dropped without an answer; the session
// carries on and serves the next valid request, and the device never sees
// anything but that request.
TEST_P(SessionMasterFaultTest, BadBlocksAreDroppedAndTheSessionCarriesOn) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int descriptorsBefore = test::OpenDescriptorCount();
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    ASSERT_TRUE(WaitForTrace(ConectadoTrace(device.port())));

    for (const std::string& block : GetParam().blocks) SendBlock(block);
    const std::string valid = test::ReadRequest(77, 3, 1, 1);
    ASSERT_TRUE(master_.Send(valid));
    EXPECT_EQ(master_.Read(11), test::PlausibleReply(valid));
    EXPECT_EQ(device.Requests(), std::vector<std::string>{valid});
    EXPECT_EQ(test::CountContaining(Traces(), "CLIENT TX"), 1u);

    EndSession();
    master_.Close();
    EXPECT_TRUE(test::WaitFor([&] { return test::OpenDescriptorCount() == descriptorsBefore; }));
}

std::string Garbage(std::size_t size) {
    // Bytes 4-5 read 0xA400: far beyond any ADU, so the first header found
    // already cannot frame.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = i % 6 == 5 ? '\0' : static_cast<char>(0xA0 + i % 61);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionMasterFaultTest,
    ::testing::Values(
        MasterFault{"Garbage", {Garbage(100)}},
        MasterFault{"LengthHighByteSet", {std::string("\0\x06\0\0\x01\x06\x01\x03\0\0\0\x01", 12)}},
        MasterFault{"SixtyFourKiBAtOnce", {std::string(65536, '\0')}},
        MasterFault{"ShorterThanAHeader", {std::string("\x00\x01\x00\x00\x00\x01\x01", 7)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeviceFault {
    const char* name;
    test::FakeDeviceOptions options;
    bool sendsARequest;
    // The trace before "LOOP STOP": a reset that lands before the session
    // has taken the outcome of its connect is reported as a failed connect.
    std::vector<const char*> endTraces;
};

void PrintTo(const DeviceFault& c, std::ostream* os) {
    *os << c.name;
}

class SessionDeviceFaultTest : public SessionTest,
                               public ::testing::WithParamInterface<DeviceFault> {};

// A device that drops its connection, gracefully or with a reset, ends the
// session: the master's connection is closed too and nothing is left open.
TEST_P(SessionDeviceFaultTest, DeviceThatDropsTheConnectionEndsTheSession) {
    test::FakeDevice device(GetParam().options);
    ASSERT_TRUE(device.Start());
    const int descriptorsBefore = test::OpenDescriptorCount();
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    if (GetParam().sendsARequest) {
        ASSERT_TRUE(master_.Send(test::ReadRequest(1, 3, 0, 1)));
    }

    ASSERT_TRUE(WaitEnded());
    EXPECT_TRUE(master_.WaitClosed());
    const auto traces = Traces();
    ASSERT_GE(traces.size(), 3u);
    EXPECT_EQ(test::Tail(traces, 2), (std::vector<std::string>{"LOOP STOP", "CLOSE SOCKETS"}));
    const std::string endTrace = traces[traces.size() - 3];
    EXPECT_TRUE(std::any_of(GetParam().endTraces.begin(), GetParam().endTraces.end(),
                            [&](const char* t) { return endTrace == test::Fmt(t, device.port()); }))
        << endTrace;

    EndSession();
    master_.Close();
    EXPECT_TRUE(test::WaitFor([&] { return test::OpenDescriptorCount() == descriptorsBefore; }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SessionDeviceFaultTest,
    ::testing::Values(
        DeviceFault{"ClosesOnAccept", ClosingAfter(0, false), false, {"FIN CONEXION CLIENTE"}},
        DeviceFault{"ResetsOnAccept",
                    ClosingAfter(0, true),
                    false,
                    {"FIN CONEXION CLIENTE", "Cliente: 127.0.0.1:%d <ERROR CONEXION 104>"}},
        DeviceFault{"ResetsAfterItsReply", ClosingAfter(1, true), true, {"FIN CONEXION CLIENTE"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the device sends travels back unchanged, even more than was asked
// and even in pieces: the relay does not frame replies.
TEST_F(SessionTest, DeviceBytesReachTheMasterUnchangedWhateverTheyAre) {
    const std::string unsolicited = "\x00\x63\x00\x00\x00\x03\x01\x83\x02";
    test::FakeDevice device(Answering(
        [&](const std::string& request) { return test::PlausibleReply(request) + unsolicited; },
        5));
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), 0, kLongIdleMs);

    for (std::uint16_t tid : {1, 2}) {
        const std::string request = test::ReadRequest(tid, 4, 10, 3);
        ASSERT_TRUE(master_.Send(request));
        const std::string expected = test::PlausibleReply(request) + unsolicited;
        EXPECT_EQ(master_.Read(expected.size()), expected);
    }
    EXPECT_EQ(device.RequestCount(), 2u);
}

// After a failed send to the master the session sends nothing more (no send
// on a closed descriptor, which the platform would report as a fault of the
// program) and ends: one failure traced, nothing in the main log, nothing
// reaches the master. The master's side is shut for writing on the relay's
// own socket, the one way to make that send fail while nothing on the socket
// tells the loop beforehand (a reset would be seen first).
class SendAfterFailureTest : public SessionTest {
  protected:
    void ExpectOneFailedSendAndTheEnd() {
        EXPECT_TRUE(WaitEnded());
        const std::vector<std::string> traces = Traces();
        EXPECT_EQ(test::CountContaining(traces, "Imposible enviar"), 1u);
        EXPECT_EQ(test::CountOf(traces, test::Fmt("Imposible enviar %d", EPIPE)), 1u);
        EXPECT_EQ(test::CountContaining(traces, "FFFFFFFF"), 0u);
        EXPECT_EQ(test::CountContaining(
                      test::ReadMessages(dir_.File(test::DayLogName(kMainLogIndex))), "CRT"),
                  0u);
        EXPECT_EQ(master_.Read(1, 100ms), "");
    }
};

// Several coil replies in one device receive, on a line with a coils offset.
TEST_F(SendAfterFailureTest, NothingIsSentAfterASendToTheMasterFailed) {
    line_.settings.m_OffsetCoils = 100;
    std::atomic<bool> release{false};
    std::vector<std::string> seen;  // device thread only
    test::FakeDevice device(Answering([&](const std::string& request) {
        seen.push_back(request);
        if (seen.size() < 3) return std::string();
        // All three replies in one send, once the master's side is shut.
        if (!test::WaitFor([&] { return release.load(); })) return std::string();
        std::string replies;
        for (const std::string& r : seen) replies += test::PlausibleReply(r);
        return replies;
    }));
    ASSERT_TRUE(device.Start());
    StartSession(device.port(), kTraceLevel, kLongIdleMs);
    ASSERT_TRUE(WaitForTrace(ConectadoTrace(device.port())));
    SendBlock(test::ReadRequest(1, 5, 1, 0xFF00) + test::ReadRequest(2, 5, 2, 0xFF00) +
              test::ReadRequest(3, 5, 3, 0xFF00));
    ASSERT_TRUE(device.WaitForRequests(3));
    ASSERT_EQ(shutdown(sessionFd_, SHUT_WR), 0);
    release = true;

    ExpectOneFailedSendAndTheEnd();
    EXPECT_EQ(test::CountOf(Traces(), "CLIENT RX(36)"), 1u);
}

// More replies than one batch to the master holds, in one write of the
// device. A plain device's bytes are read at most two receives to a pass,
// which a batch always holds; a TLS record of several receives is read
// whole in one pass (OpenSSL keeps what the socket no longer shows), so the
// batch fills and sends part-way: the failed send then comes with replies
// still to add, each of which would try the master again.
TEST_F(SendAfterFailureTest, NothingIsSentAfterAFailedSendInTheMiddleOfABatch) {
    test::TestPki pki;
    ASSERT_TRUE(pki.Ok()) << pki.Error();
    std::string error;
    ASSERT_TRUE(line_.settings.m_TLSEquipo.Load(
        relay::TlsSide::client, {pki.Cert("operator"), pki.Key("operator"), pki.Ca()}, &error))
        << error;
    relay::TlsContext deviceContext;
    ASSERT_TRUE(deviceContext.Load(relay::TlsSide::server,
                                   {pki.Cert("server"), pki.Key("server"), pki.Ca()}, &error))
        << error;
    line_.settings.m_OffsetCoils = 100;
    constexpr int kRounds = 100;  // 3 replies of 12 bytes each round
    static_assert(kRounds * 36 > kSendBatchSize);
    test::LoopbackAcceptor deviceListener;
    std::atomic<bool> requestsIn{false};
    std::atomic<bool> release{false};
    // The device: a blocking socket with a receive limit, so that it ends by
    // itself whatever the relay does.
    std::jthread device([&] {
        const int fd = deviceListener.Accept(10s);
        if (fd < 0) return;
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        {
            relay::TlsConnection tls(deviceContext, fd);
            if (tls.Handshake() == relay::TlsStep::done) {
                std::string requests;
                char buffer[256];
                while (requests.size() < 36) {
                    const relay::TlsIo io = tls.Read(buffer, sizeof buffer);
                    if (io.status != relay::TlsIo::ok) break;
                    requests.append(buffer, io.count);
                }
                requestsIn = requests.size() == 36;
                if (requestsIn && test::WaitFor([&] { return release.load(); })) {
                    std::string replies;
                    for (int round = 0; round < kRounds; ++round)
                        for (std::size_t at = 0; at < 36; at += 12)
                            replies += test::PlausibleReply(requests.substr(at, 12));
                    // The relay may close while the tail is still on its
                    // way (it stops at the failed send): no count to check.
                    tls.Write(replies.data(), replies.size());
                    // Open until the relay closes (or the limit passes).
                    while (tls.Read(buffer, sizeof buffer).status == relay::TlsIo::ok) {
                    }
                }
            }
        }
        close(fd);
    });
    StartSession(deviceListener.port(), kTraceLevel, kLongIdleMs);
    SendBlock(test::ReadRequest(1, 5, 1, 0xFF00) + test::ReadRequest(2, 5, 2, 0xFF00) +
              test::ReadRequest(3, 5, 3, 0xFF00));
    ASSERT_TRUE(test::WaitFor([&] { return requestsIn.load(); }));
    ASSERT_EQ(shutdown(sessionFd_, SHUT_WR), 0);
    release = true;

    ExpectOneFailedSendAndTheEnd();
    // The pass read more than one batch holds before it stopped.
    std::size_t read = 0;
    for (const std::string& trace : Traces()) {
        unsigned n = 0;
        if (std::sscanf(trace.c_str(), "CLIENT RX(%u)", &n) == 1) read += n;
    }
    EXPECT_GT(read, kSendBatchSize);
}

}  // namespace
