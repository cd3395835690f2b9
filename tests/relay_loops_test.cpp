// Tests of the sessions on their event loops, through real listeners and real
// sockets: many sessions sharing two loops, peers that get stuck (a device
// that never answers the connect, a master that sends nothing, a master that
// never reads) next to a healthy one, back-pressure toward a master that does
// not read, a stop with a thousand sessions open, the line state while the
// device refuses connects, the per-line idle limit, and running out of
// descriptors in the real binary.
//
// Every process of this suite runs two loops, so that sessions share them
// the way they do on a small machine, and may open many descriptors (the
// soft limit is raised to the hard one).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/master/server.h"
#include "relay/master/session.h"
#include "relay/io/session_loops.h"
#include "relay/io/timings.h"
#include "tests/support/fake_device.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 2;
constexpr int kTraceLevel = 2;
constexpr int kLongIdleMs = 10000;
constexpr int kShortIdleMs = 400;
constexpr int kTestStopWaitMs = test::kFastStopWaitMs;
constexpr int kTestGraceMs = test::kFastStopGraceMs;
// Threads the process may add while it serves any number of masters: the
// listener's own thread and some slack for the runtime.
constexpr int kThreadSlack = 3;
constexpr std::size_t kBigReply = 1 << 20;

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int ThreadCount() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// 1 MiB whose every 4-byte word holds its own index: a lost, repeated or
// moved piece shows as a word out of place.
const std::string& BigReply() {
    static const std::string reply = [] {
        std::string bytes(kBigReply, '\0');
        for (std::size_t i = 0; i < kBigReply / 4; ++i) {
            bytes[4 * i] = static_cast<char>(i >> 24);
            bytes[4 * i + 1] = static_cast<char>(i >> 16);
            bytes[4 * i + 2] = static_cast<char>(i >> 8);
            bytes[4 * i + 3] = static_cast<char>(i);
        }
        return bytes;
    }();
    return reply;
}

// A device that answers every request with BigReply, in 64 KiB sends so
// that its progress can be watched.
test::FakeDeviceOptions SendingBigReplies() {
    test::FakeDeviceOptions options;
    options.responder = [](const std::string&) { return BigReply(); };
    options.replyPieceSize = 64 * 1024;
    options.pieceGapMs = 0;
    return options;
}

test::FakeDeviceOptions HoldingConnects() {
    test::FakeDeviceOptions options;
    options.holdConnects = true;
    return options;
}

// A master with a small receive window, so that a master that does not read
// pushes back on the relay after a few kilobytes rather than after the
// kernel's autotuned megabytes.
test::RawMaster SmallWindowMaster(int port) {
    test::RawMaster master;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return master;
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return master;
    }
    master.Adopt(fd);
    return master;
}

// One FC 3 request and its reply, byte for byte (transaction id and values).
bool RoundTrip(test::RawMaster& master, std::uint16_t tid, std::uint16_t address,
               std::chrono::milliseconds deadline = 5s) {
    const std::string request = test::ReadRequest(tid, 3, address, 2);
    const std::string reply = test::PlausibleReply(request);
    return master.Send(request) && master.Read(reply.size(), deadline) == reply;
}

// Neither data nor a close is waiting on the master's socket.
bool QuietAndOpen(const test::RawMaster& master) {
    pollfd p{master.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// The descriptors of the only session of a listener: its master side and its
// device side (-1 while there is none).
std::pair<int, int> SessionSockets(CModTCP_Server& server) {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    if (server.m_Sesiones.size() != 1) return {-1, -1};
    return {server.m_Sesiones[0]->m_SessionSocket.Get(), server.m_Sesiones[0]->DeviceDescriptor()};
}

// A master that does not read, as the relay sees it: on loopback the kernel
// would otherwise absorb megabytes (its 64 KiB segments autotune the send
// buffer past 1 MiB at once) before the relay itself had to hold anything
// back. A small, fixed send buffer on the relay's side of the master
// connection puts the relay's own back-pressure to work after a few
// kilobytes. Returns a master connected to the listener's only session.
test::RawMaster SlowMaster(CModTCP_Server& server) {
    test::RawMaster master = SmallWindowMaster(server.m_IPPort);
    int relaySide = -1;
    if (master.fd() < 0 ||
        !test::WaitFor([&] { return (relaySide = SessionSockets(server).first) >= 0; }))
        return master;
    int size = 4096;
    setsockopt(relaySide, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return master;
}

class LoopsTest : public test::ListenerFixture {
  protected:
    static void SetUpTestSuite() {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        SessionLoops::Configure(kLoops, test::LoopEngine());
        ASSERT_TRUE(SessionLoops::Start());
        ASSERT_EQ(SessionLoops::Count(), static_cast<std::size_t>(kLoops));
    }

    // A started listener on a free loopback port; it is stopped at the end
    // of the test unless the test destroys it itself.
    CModTCP_Server& Listen(int devicePort, int idleMs, int linea, int level = 0,
                           const std::function<void(CModTCP_Server&)>& configure = {}) {
        return ListenerFixture::Listen(devicePort, linea, level, test::FastTimings(idleMs),
                                       configure);
    }
};

// A thousand masters connect at once and each gets its own reply, on two
// loops and the listener, without a thread per connection. Then a stop ends
// every one of them within the listener's limits.
TEST_F(LoopsTest, ThousandMastersShareTwoLoopsAndAllEndOnStop) {
    constexpr int kMasters = 1000;
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int threadsBefore = ThreadCount();
    CModTCP_Server& server = Listen(device.port(), kLongIdleMs, 1);

    std::vector<test::RawMaster> masters(kMasters);
    for (auto& master : masters) ASSERT_TRUE(master.Connect(server.m_IPPort));
    std::vector<std::string> requests;
    for (int i = 0; i < kMasters; ++i) {
        requests.push_back(test::ReadRequest(static_cast<std::uint16_t>(i + 1), 3,
                                             static_cast<std::uint16_t>(i % 150), 2));
        ASSERT_TRUE(masters[i].Send(requests.back()));
    }
    int threadsMost = ThreadCount();
    for (int i = 0; i < kMasters; ++i) {
        const std::string reply = test::PlausibleReply(requests[i]);
        ASSERT_EQ(masters[i].Read(reply.size(), 10s), reply) << "master " << i;
        if (i % 100 == 0) threadsMost = std::max(threadsMost, ThreadCount());
    }
    EXPECT_LE(threadsMost, threadsBefore + kThreadSlack);
    EXPECT_EQ(device.RequestCount(), static_cast<std::size_t>(kMasters));
    EXPECT_EQ(server.SessionCount(), static_cast<std::size_t>(kMasters));

    const auto stopStart = Clock::now();
    server.Stop();
    EXPECT_TRUE(server.WaitStopped());
    const auto waited = Clock::now() - stopStart;
    EXPECT_GE(Ms(waited), kTestGraceMs);
    EXPECT_LE(Ms(waited), kTestStopWaitMs + kTestGraceMs + 1000);
    for (int i = 0; i < kMasters; ++i) ASSERT_TRUE(masters[i].WaitClosed(5s)) << "master " << i;

    // Ended sessions are freed without waiting on anything: well within
    // the time one stop may take.
    const auto destroyStart = Clock::now();
    listeners_.clear();
    EXPECT_LT(Ms(Clock::now() - destroyStart), kTestStopWaitMs);
    EXPECT_TRUE(test::WaitFor([&] { return device.OpenConnections() == 0; }));
}

// A line of thousands of sessions stopped at once on a loop that carries as
// many of another line: every stop is carried out, each stopped session is
// asked once and the others never, however the stops and the loop's sweeps
// interleave. A sweep per stop that walked the loop's whole list would ask
// at least 5,000 times 5,000 (seconds of the loop's time); the deadline only
// bounds a failure.
TEST(StopSweepTest, LineOfThousandsStoppedBesideAnotherAsksOnlyItsOwnOnce) {
    constexpr int kLine = 5000;
    constexpr int kOthers = 5000;
    struct Session : LoopSession {
        SessionLoop* slot = nullptr;
        std::atomic<bool> stop{false};
        std::atomic<int>* asked = nullptr;
        std::atomic<int>* ended = nullptr;
        void OnStopSweep() override {
            asked->fetch_add(1, std::memory_order_relaxed);
            if (!stop.load(std::memory_order_acquire)) return;
            slot->Forget(this);
            ended->fetch_add(1, std::memory_order_release);
        }
    };
    SessionLoop slot(test::LoopEngine());
    ASSERT_TRUE(slot.loop.Start());
    std::atomic<int> asked{0};
    std::atomic<int> ended{0};
    std::vector<Session> sessions(kLine + kOthers);
    std::atomic<bool> adopted{false};
    for (Session& session : sessions) {
        session.slot = &slot;
        session.asked = &asked;
        session.ended = &ended;
    }
    ASSERT_TRUE(slot.loop.Post([&] {
        for (Session& session : sessions) slot.Adopt(&session);
        adopted.store(true, std::memory_order_release);
    }));
    ASSERT_TRUE(test::WaitFor([&] { return adopted.load(std::memory_order_acquire); }));

    const auto start = Clock::now();
    for (int i = 0; i < kLine; ++i) {
        sessions[i].stop.store(true, std::memory_order_release);
        ASSERT_TRUE(slot.RequestStop(&sessions[i]));
        // A second request before the sweep adds nothing.
        ASSERT_TRUE(slot.RequestStop(&sessions[i]));
    }
    EXPECT_TRUE(
        test::WaitFor([&] { return ended.load(std::memory_order_acquire) == kLine; }, 60s))
        << ended.load() << " of " << kLine << " ended";
    // The loop is free again once a task posted after the stops has run.
    std::atomic<std::size_t> left{0};
    std::atomic<bool> idle{false};
    ASSERT_TRUE(slot.loop.Post([&] {
        left.store(slot.sessions.size());
        idle.store(true, std::memory_order_release);
    }));
    EXPECT_TRUE(test::WaitFor([&] { return idle.load(std::memory_order_acquire); }, 60s));
    const long tookMs = Ms(Clock::now() - start);
    slot.loop.Stop();
    EXPECT_EQ(asked.load(), kLine);
    EXPECT_EQ(left.load(), static_cast<std::size_t>(kOthers));
    std::printf("%d sessions stopped beside %d, loop free again in %ld ms\n", kLine, kOthers, tookMs);
}

// Stuck peers on every loop: sessions whose device never answers the
// connect, masters that send nothing, masters that never read while their
// device sends 1 MiB. Two of each kind are made one right after the other,
// and consecutive sessions go to different loops, so each loop carries every
// kind. A healthy master's round trips go on meanwhile, each well within a
// bound that a loop blocked by a held connect or a full send never meets
// (how fast they go is the benchmarks' business), and the stuck ones stay
// stuck.
TEST_F(LoopsTest, StuckPeersDoNotDelayAHealthySession) {
    constexpr int kStuck = 2;
    constexpr int kRoundTrips = 200;
    test::FakeDevice holding(HoldingConnects());
    test::FakeDevice healthy;
    ASSERT_TRUE(holding.Start());
    ASSERT_TRUE(healthy.Start());
    std::vector<std::unique_ptr<test::FakeDevice>> big;
    std::vector<CModTCP_Server*> bigLines;
    for (int i = 0; i < kStuck; ++i) {
        big.push_back(std::make_unique<test::FakeDevice>(SendingBigReplies()));
        ASSERT_TRUE(big.back()->Start());
        bigLines.push_back(&Listen(big.back()->port(), kLongIdleMs, 3 + i));
    }
    CModTCP_Server& heldLine = Listen(holding.port(), kLongIdleMs, 1, kTraceLevel);
    CModTCP_Server& healthyLine = Listen(healthy.port(), kLongIdleMs, 2);

    std::vector<test::RawMaster> held(kStuck);
    for (int i = 0; i < kStuck; ++i) {
        ASSERT_TRUE(held[i].Connect(heldLine.m_IPPort));
        ASSERT_TRUE(held[i].Send(test::ReadRequest(static_cast<std::uint16_t>(i), 3, 0, 1)));
        ASSERT_TRUE(test::WaitFor(
            [&] { return test::CountContaining(SessionTraces(1), "SESSION RX(12)") == i + 1u; }));
    }
    std::vector<test::RawMaster> silent(kStuck);
    for (int i = 0; i < kStuck; ++i) {
        ASSERT_TRUE(silent[i].Connect(healthyLine.m_IPPort));
        ASSERT_TRUE(test::WaitFor([&] { return healthyLine.SessionCount() == i + 1u; }));
    }
    std::vector<test::RawMaster> notReading;
    for (int i = 0; i < kStuck; ++i) {
        notReading.push_back(SlowMaster(*bigLines[i]));
        ASSERT_GE(notReading.back().fd(), 0);
        ASSERT_TRUE(notReading.back().Send(test::ReadRequest(1, 3, 0, 1)));
        ASSERT_TRUE(test::WaitFor([&] { return test::UnreadBytes(notReading.back().fd()) > 0; }));
    }

    test::RawMaster good;
    ASSERT_TRUE(good.Connect(healthyLine.m_IPPort));
    for (int i = 0; i < kRoundTrips; ++i)
        ASSERT_TRUE(
            RoundTrip(good, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i % 100), 3s))
            << "round trip " << i;

    EXPECT_EQ(holding.RequestCount(), 0u);
    EXPECT_EQ(heldLine.SessionCount(), static_cast<std::size_t>(kStuck));
    for (auto& master : held) EXPECT_TRUE(QuietAndOpen(master));
    for (auto& master : silent) EXPECT_TRUE(QuietAndOpen(master));
    EXPECT_EQ(healthyLine.SessionCount(), kStuck + 1u);
    for (int i = 0; i < kStuck; ++i) {
        EXPECT_LT(test::UnreadBytes(notReading[i].fd()), static_cast<int>(kBigReply));
        EXPECT_EQ(bigLines[i]->SessionCount(), 1u);
    }
}

// A master that does not read while its device sends 1 MiB: the relay stops
// reading the device (bytes wait unread on its device socket) instead of
// buffering the reply, and once the master reads, every byte arrives in order.
TEST_F(LoopsTest, MasterThatDoesNotReadGetsTheWholeReplyInOrderLater) {
    test::FakeDevice device(SendingBigReplies());
    ASSERT_TRUE(device.Start());
    CModTCP_Server& server = Listen(device.port(), kLongIdleMs, 1);
    test::RawMaster master = SlowMaster(server);
    ASSERT_GE(master.fd(), 0);
    ASSERT_TRUE(master.Send(test::ReadRequest(7, 3, 0, 1)));

    // Stalled: the master has unread bytes, the relay has left bytes unread
    // on its device socket, and both stay the same over consecutive looks.
    // Bytes on both sides are part of the wait, not a look after it: a device
    // thread the machine has not run for a while leaves the device side empty
    // for a moment, and a relay that reads the device whatever its master
    // does leaves it empty for good. The device gives up a send after 10 s,
    // so the master must read well before that.
    int steady = 0;
    std::pair<int, int> last{-1, -1};
    ASSERT_TRUE(test::WaitFor(
        [&] {
            const std::pair<int, int> now{test::UnreadBytes(master.fd()),
                                          test::UnreadBytes(SessionSockets(server).second)};
            steady = (now == last && now.first > 0 && now.second > 0) ? steady + 1 : 0;
            last = now;
            return steady >= 50;
        },
        5s))
        << "never stalled with bytes left unread on both sides; last look: master " << last.first
        << ", device " << last.second << "; the device sent " << device.SentBytes().size()
        << " of " << kBigReply;

    const std::string got = master.Read(kBigReply, 20s);
    ASSERT_EQ(got.size(), kBigReply);
    EXPECT_TRUE(got == BigReply()) << "bytes lost, repeated or reordered";
    EXPECT_EQ(device.SentBytes().size(), kBigReply);
    // The session goes on afterwards.
    EXPECT_EQ(server.SessionCount(), 1u);
    EXPECT_TRUE(QuietAndOpen(master));
}

// A master that stays unwritable for the idle limit ends its session with a
// trace that counts what was left undelivered: at most one batch of a
// pass's device receives, the bound on what the relay keeps for a master
// that does not read.
TEST_F(LoopsTest, MasterUnwritableForTheIdleLimitEndsItsSession) {
    test::FakeDevice device(SendingBigReplies());
    ASSERT_TRUE(device.Start());
    // Long enough for the master to connect, shrink its window and send
    // before its session is idle.
    constexpr int kIdleMs = 1500;
    CModTCP_Server& server = Listen(device.port(), kIdleMs, 1, kTraceLevel);
    test::RawMaster master = SlowMaster(server);
    ASSERT_GE(master.fd(), 0);
    ASSERT_TRUE(master.Send(test::ReadRequest(7, 3, 0, 1)));

    std::string timeout;
    ASSERT_TRUE(test::WaitFor([&] {
        for (const std::string& trace : SessionTraces(1))
            if (trace.rfind("TIMEOUT ENVIO: ", 0) == 0) timeout = trace;
        return !timeout.empty();
    })) << testing::PrintToString(test::Tail(SessionTraces(1), 12));
    int pending = -1;
    ASSERT_EQ(std::sscanf(timeout.c_str(), "TIMEOUT ENVIO: %d BYTES SIN ENTREGAR", &pending), 1)
        << timeout;
    EXPECT_GT(pending, 0);
    EXPECT_LE(pending, static_cast<int>(kSendBatchSize));
    EXPECT_EQ(test::CountOf(SessionTraces(1), "TIMEOUT 2"), 0u);
    // The master still gets what was delivered, then the close.
    EXPECT_TRUE(master.WaitClosed(5s));
}

// A stop made before the session's loop took it: the session ends as soon as
// the loop does, and never connects to its device.
TEST_F(LoopsTest, SessionStoppedBeforeItsLoopTookItNeverConnects) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    test::LoopbackAcceptor acceptor;
    test::RawMaster master;
    int accepted = -1;
    ASSERT_TRUE(acceptor.Pair(master, accepted));
    CModTCP_Session session(kLongIdleMs);
    session.m_SessionSocket.Reset(accepted);
    session.m_ClientIPAddress = "127.0.0.1";
    session.m_ClientPort = device.port();
    session.m_Linea = 1;
    session.m_ModoDesarrollo = kTraceLevel;

    session.Stop();
    session.Start();
    ASSERT_TRUE(session.m_EventoParado.Wait(2000));
    EXPECT_TRUE(master.WaitClosed(2s));
    EXPECT_EQ(device.AcceptedCount(), 0);
    EXPECT_EQ(test::CountContaining(SessionTraces(1), "PIDIENDO CONEXION"), 0u);
    EXPECT_EQ(test::CountOf(SessionTraces(1), "LOOP STOP"), 1u);
}

// The line shows "EL R7K NO CONECTA" while its sessions' last connect failed
// and its listening state after the next one that succeeds, posting a status
// refresh on each change and only then.
TEST_F(LoopsTest, LineStateFollowsTheLastDeviceConnect) {
    // Bound but not listening: connects are refused until listen().
    int deviceFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(deviceFd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(deviceFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(deviceFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int devicePort = ntohs(address.sin_port);

    CModTCP_Server& server = Listen(devicePort, kLongIdleMs, 1);
    EXPECT_EQ(server.m_Estado, kEstadoCargada);
    const int postedBefore = posted_;

    for (int i = 0; i < 2; ++i) {
        test::RawMaster master;
        ASSERT_TRUE(master.Connect(server.m_IPPort));
        EXPECT_TRUE(master.WaitClosed(5s));
        EXPECT_EQ(server.m_Estado, kEstadoNoConecta);
        EXPECT_EQ(posted_, postedBefore + 1) << "failure " << i;
    }

    ASSERT_EQ(listen(deviceFd, 16), 0);
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(server.m_IPPort));
    // The state is stored before its refresh is posted: wait for both.
    EXPECT_TRUE(test::WaitFor([&] {
        return server.m_Estado == kEstadoCargada && posted_ == postedBefore + 2;
    })) << server.m_Estado
        << " " << posted_ - postedBefore;
    EXPECT_TRUE(QuietAndOpen(master));
    close(deviceFd);
}

// m_TiempoInactividad is per line: 0 keeps an idle session for as long as it
// stays open, while a line with a short limit ends its own idle sessions.
TEST_F(LoopsTest, IdleLimitZeroKeepsSessionsThatAShortLimitEnds) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    CModTCP_Server& unlimited =
        Listen(device.port(), kShortIdleMs, 1, 0,
               [](CModTCP_Server& server) { server.m_TiempoInactividad = 0; });
    CModTCP_Server& limited = Listen(device.port(), kShortIdleMs, 2, kTraceLevel);

    test::RawMaster kept;
    ASSERT_TRUE(kept.Connect(unlimited.m_IPPort));
    ASSERT_TRUE(test::WaitFor([&] { return device.AcceptedCount() == 1; }));
    test::RawMaster ended;
    ASSERT_TRUE(ended.Connect(limited.m_IPPort));
    const auto start = Clock::now();
    ASSERT_TRUE(ended.WaitClosed(5s));
    EXPECT_GE(Ms(Clock::now() - start), kShortIdleMs - 50);
    EXPECT_TRUE(test::WaitFor([&] { return test::CountOf(SessionTraces(2), "TIMEOUT 2") == 1u; }));

    // Opened first, idle just as long, and still served.
    EXPECT_TRUE(QuietAndOpen(kept));
    EXPECT_TRUE(RoundTrip(kept, 5, 10));
    EXPECT_EQ(unlimited.SessionCount(), 1u);
}

// On a shared line a master waiting for its answer is not idle, however long
// the device takes within the reply limit: a late reply reaches it, and a
// reply that never comes gives it 0x0B. Once answered and quiet, the idle
// limit ends it as usual.
TEST_F(LoopsTest, MasterWaitingForTheSharedConnectionOutlivesTheIdleLimit) {
    constexpr int kReplyLimitMs = 6 * kShortIdleMs;
    struct Case {
        const char* name;
        bool deviceAnswers;
    };
    for (const Case c : {Case{"late reply", true}, Case{"no reply", false}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> release{false};
        test::FakeDeviceOptions options;
        options.responder = [&](const std::string& request) {
            // The device answers when the test lets it, or never.
            if (!c.deviceAnswers || !test::WaitFor([&] { return release.load(); }))
                return std::string();
            return test::PlausibleReply(request);
        };
        test::FakeDevice device(options);
        ASSERT_TRUE(device.Start());
        const int linea = c.deviceAnswers ? 5 : 6;
        CModTCP_Server& server =
            Listen(device.port(), kShortIdleMs, linea, kTraceLevel, [](CModTCP_Server& s) {
                s.m_ConexionCompartida = 1;
                s.m_TiempoRespuesta = kReplyLimitMs;
            });

        test::RawMaster master;
        ASSERT_TRUE(master.Connect(server.m_IPPort));
        const std::string request = test::ReadRequest(7, 3, 10, 2);
        ASSERT_TRUE(master.Send(request));
        ASSERT_TRUE(device.WaitForRequests(1));
        const auto sent = Clock::now();
        // Three idle limits pass while the answer is awaited.
        EXPECT_FALSE(test::WaitFor([&] { return !QuietAndOpen(master); },
                                   std::chrono::milliseconds(3 * kShortIdleMs)));
        release = true;
        const std::string expected =
            c.deviceAnswers
                ? test::PlausibleReply(request)
                : request.substr(0, 4) + std::string{0, 3, 1, static_cast<char>(0x83), 0x0B};
        EXPECT_EQ(master.Read(expected.size(), 5s), expected);
        if (!c.deviceAnswers) {
            EXPECT_GE(Ms(Clock::now() - sent), kReplyLimitMs - 50);
        }

        // Answered and quiet: the idle limit applies again, and only then.
        // The order of the traces says so whenever the test looks.
        EXPECT_TRUE(master.WaitClosed(5s));
        EXPECT_TRUE(
            test::WaitFor([&] { return test::CountOf(SessionTraces(linea), "TIMEOUT 2") == 1u; }));
        const std::vector<std::string> traces = SessionTraces(linea);
        const auto answered = std::find_if(traces.begin(), traces.end(), [](const auto& t) {
            return t.rfind("COMPARTIDA RESPONDIDA TID 7 ", 0) == 0 ||
                   t.rfind("COMPARTIDA SIN RESPUESTA TID 7 ", 0) == 0;
        });
        EXPECT_LT(answered, std::find(traces.begin(), traces.end(), "TIMEOUT 2"))
            << testing::PrintToString(test::Tail(traces, 12));
        EXPECT_EQ(server.m_Stats.Read(&CLineaCounters::idleCloses), 1u);
    }
}

// ---------------------------------------------------------------------------
// Running out of descriptors, in the real binary: its descriptor limit is
// lowered while it runs, or set low from its start, and the lines share
// what there is.

class ExhaustionTest : public ::testing::Test {
  protected:
    // The relay with one line toward each device port, line n listening on
    // 127.0.0.(n+1); nofile > 0 starts it under that descriptor limit.
    std::unique_ptr<test::Child> StartRelay(int port, const std::vector<int>& devicePorts,
                                            int nofile = 0) {
        std::string ini = "[Opciones]\nm_IPPort=" + std::to_string(port) +
                          "\nm_Hilos=" + std::to_string(kLoops) + "\n" + test::MotorKey();
        for (std::size_t n = 0; n < devicePorts.size(); ++n)
            ini += "[Linea" + std::to_string(n) + "]\nm_ListenIPAddress=127.0.0." +
                   std::to_string(n + 1) +
                   "\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" + std::to_string(devicePorts[n]) +
                   "\nm_Conexion=1\nm_ModoDesarrollo=" + std::to_string(kTraceLevel) +
                   "\nm_TiempoInactividad=60000\n";
        relay_.WriteIni(ini);
        if (nofile > 0)
            return std::make_unique<test::Child>(
                "/usr/bin/prlimit",
                std::vector<std::string>{"--nofile=" + std::to_string(nofile), relay_.exe(),
                                         "--headless"},
                relay_.work(), relay_.Environment(), relay_.Out(), relay_.Err());
        return relay_.Start();
    }

    // A master connected to address:port.
    static bool ConnectTo(test::RawMaster& master, const char* address, int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address, &remote.sin_addr);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        master.Adopt(fd);
        return true;
    }

    // The descriptors the process holds, the log's day files and its reserve
    // among them (the log keeps them open between records).
    static std::set<int> HeldDescriptors(pid_t pid) {
        std::set<int> held;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code error;
            (void)fs::read_symlink(entry.path(), error);
            if (error) continue;
            held.insert(std::stoi(entry.path().filename().string()));
        }
        return held;
    }

    // The lowest limit under which exactly `free` descriptor numbers are free.
    static rlim_t LimitLeaving(const std::set<int>& held, int free) {
        int limit = 0;
        for (int left = free; left > 0; ++limit)
            if (held.count(limit) == 0) --left;
        while (held.count(limit) != 0) ++limit;  // numbers in use just above cost nothing
        return static_cast<rlim_t>(limit);
    }

    static bool SetLimit(pid_t pid, rlim_t soft) {
        rlimit limit{};
        if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
        limit.rlim_cur = soft;
        return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
    }

    // utime + stime of the whole process, in clock ticks.
    static long CpuTicks(pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(file, stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
        // Counted from the state field: utime is the 12th, stime the 13th.
        return field.size() > 12 ? std::stol(field[11]) + std::stol(field[12]) : -1;
    }

    std::vector<std::string> MainLog() const { return test::ReadMessages(relay_.MainLog()); }
    std::vector<std::string> LineTraces(int linea = 0) const {
        return test::Traces(relay_.LineLog(linea), test::kSessionTraceTag);
    }

    test::RelayInstall relay_;
};

// No descriptor at all: accept pauses (once in the main log, without
// spinning) while open sessions are served, and resumes when descriptors
// come back. Room for a master but not for its device socket: the master is
// refused at accept rather than accepted and then closed unanswered.
TEST_F(ExhaustionTest, AcceptPausesOnceServesTheOpenSessionsAndResumes) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int port = test::FreeLoopbackPort();
    auto relay = StartRelay(port, {device.port()});
    ASSERT_TRUE(relay->Started());
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));
    const pid_t pid = relay->pid();
    ASSERT_GT(pid, 0);
    rlimit original{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);

    std::vector<test::RawMaster> served(2);
    for (std::size_t i = 0; i < served.size(); ++i) {
        ASSERT_TRUE(served[i].Connect(port));
        ASSERT_TRUE(RoundTrip(served[i], static_cast<std::uint16_t>(i + 1), 1));
    }
    ASSERT_TRUE(SetLimit(pid, LimitLeaving(HeldDescriptors(pid), 0)));

    // Not a descriptor left: the next master waits in the accept queue.
    test::RawMaster waiting;
    ASSERT_TRUE(waiting.Connect(port));
    const std::string waitingRequest = test::ReadRequest(50, 3, 5, 2);
    ASSERT_TRUE(waiting.Send(waitingRequest));
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "SIN DESCRIPTORES") >= 1; }, 3s))
        << "the pause of accept is not in the main log";

    // The listener does not spin while the connection stays pending.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long before = CpuTicks(pid);
    const auto start = Clock::now();
    EXPECT_FALSE(test::WaitFor([&] { return !QuietAndOpen(waiting); }, 1s));
    const long used = CpuTicks(pid) - before;
    const long elapsedMs = Ms(Clock::now() - start);
    EXPECT_LT(used * 1000 / ticksPerSecond, elapsedMs / 5) << "CPU ticks " << used;
    // Retrying every pause, it still wrote the episode once.
    EXPECT_EQ(test::CountContaining(MainLog(), "SIN DESCRIPTORES"), 1u);

    // Open sessions are served meanwhile.
    EXPECT_TRUE(RoundTrip(served[1], 60, 3));

    // Descriptors come back: the waiting master is accepted and answered.
    ASSERT_TRUE(SetLimit(pid, original.rlim_cur));
    const std::string waitingReply = test::PlausibleReply(waitingRequest);
    EXPECT_EQ(waiting.Read(waitingReply.size(), 5s), waitingReply);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "ACEPTACION REANUDADA") == 1; }));

    // One descriptor free: room for the master's socket, none for its
    // device's. The master is refused at accept, closed at once.
    ASSERT_TRUE(SetLimit(pid, LimitLeaving(HeldDescriptors(pid), 1)));
    for (int attempt = 0; attempt < 2; ++attempt) {
        test::RawMaster refused;
        ASSERT_TRUE(refused.Connect(port));
        EXPECT_TRUE(refused.WaitClosed(2s));
    }
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "LIMITE DE DESCRIPTORES Linea 0") == 1; }));
    EXPECT_EQ(test::CountContaining(LineTraces(), "<IMPOSIBLE CREAR SOCKET CLIENTE>"), 0u);
    EXPECT_EQ(device.AcceptedCount(), 3);
    EXPECT_TRUE(RoundTrip(served[0], 70, 4));

    // The stop is not what this test is about, and it runs code of the loops
    // that nothing ran before (the stop sweep): under the sanitizers, the
    // undefined-behaviour checker proves each object's type through a pipe
    // of its own, finds no descriptor for it, and reports a false fault. So
    // the descriptors come back first.
    ASSERT_TRUE(SetLimit(pid, original.rlim_cur));
    const auto stopStart = Clock::now();
    ASSERT_TRUE(relay->Signal(SIGTERM));
    ASSERT_TRUE(relay->WaitExit());
    EXPECT_LT(Ms(Clock::now() - stopStart), 5000);
    EXPECT_EQ(relay->ExitStatus(), 0) << test::ReadFile(relay_.Err());
}

// A line at the end of its descriptor share while masters knock again and
// again: the share's masters are served, every other knock is refused at
// once (closed, never left waiting), and the process never runs out of
// descriptors for it: at most one episode without descriptors, with its
// end, on either engine. Once the served masters leave, a newcomer is
// served again.
TEST_F(ExhaustionTest, KnockingMastersAtTheShareAreRefusedWithoutPausing) {
    struct Case {
        int nofile;
        int masters;
        int fewestServed;  // what the share holds at the least (two per session)
    };
    constexpr int kRounds = 3;
    for (const Case c : {Case{256, 400, 80}, Case{384, 400, 140}}) {
        SCOPED_TRACE("limit " + std::to_string(c.nofile));
        // The cases share the main log: each counts its own records.
        const auto records = [this, before = MainLog()](const char* part) {
            return test::CountContaining(MainLog(), part) - test::CountContaining(before, part);
        };
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        const int port = test::FreeLoopbackPort();
        auto relay = StartRelay(port, {device.port()}, c.nofile);
        ASSERT_TRUE(relay->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));

        // Each round, every master without a session connects and asks at
        // once; a burst of connections waits in the listener's queue.
        std::vector<test::RawMaster> masters(c.masters);
        std::vector<bool> served(c.masters, false);
        int servedCount = 0;
        int refused = 0;
        std::uint16_t tid = 1;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::pair<int, std::string>> asked;
            for (int i = 0; i < c.masters; ++i) {
                if (served[i]) continue;
                masters[i] = test::RawMaster();
                ASSERT_TRUE(masters[i].Connect(port)) << "master " << i;
                const std::string request = test::ReadRequest(tid++, 3, 1, 1);
                ASSERT_TRUE(masters[i].Send(request));
                asked.emplace_back(i, test::PlausibleReply(request));
            }
            for (const auto& [i, reply] : asked) {
                const std::string got = masters[i].Read(reply.size(), 20s);
                if (got == reply) {
                    served[i] = true;
                    ++servedCount;
                } else {
                    ASSERT_TRUE(got.empty()) << "master " << i;
                    ASSERT_TRUE(masters[i].WaitClosed(1s)) << "master " << i;
                    ++refused;
                }
            }
        }
        EXPECT_GE(servedCount, c.fewestServed);
        EXPECT_LT(servedCount, c.masters);
        EXPECT_GT(refused, 0);
        EXPECT_EQ(device.OpenConnections(), servedCount);
        // The masters already served are still served.
        for (int i = 0; i < c.masters; ++i) {
            if (served[i]) {
                ASSERT_TRUE(RoundTrip(masters[i], tid++, 2)) << "master " << i;
            }
        }
        EXPECT_TRUE(
            test::WaitFor([&] { return records("LIMITE DE DESCRIPTORES Linea 0") == 1; }));
        const std::size_t paused = records("SIN DESCRIPTORES");
        EXPECT_LE(paused, 1u);

        // They leave: a newcomer is served, and an episode has its end.
        for (int i = 0; i < c.masters; ++i) masters[i].Close();
        EXPECT_TRUE(test::WaitFor([&] { return device.OpenConnections() == 0; }, 20s));
        test::RawMaster newcomer;
        ASSERT_TRUE(newcomer.Connect(port));
        EXPECT_TRUE(RoundTrip(newcomer, tid++, 3));
        EXPECT_TRUE(test::WaitFor([&] { return records("ACEPTACION REANUDADA") == paused; }));
        EXPECT_EQ(test::CountContaining(LineTraces(), "<IMPOSIBLE CREAR SOCKET CLIENTE>"), 0u);
        std::printf("limit %d: %d served, %d refused, %zu episodes without descriptors\n",
                    c.nofile, servedCount, refused, paused);

        newcomer.Close();
        ASSERT_TRUE(relay->Signal(SIGTERM));
        ASSERT_TRUE(relay->WaitExit());
        EXPECT_EQ(relay->ExitStatus(), 0);
    }
}

// Under a limit of 256 descriptors, a flood of idle connections to one line
// (no session cap) takes at most what the other line does not need: a
// master of the other line is served throughout, and every master the
// flooded line accepts gets its device connection.
TEST_F(ExhaustionTest, FloodOnOneLineLeavesAnotherLinesShare) {
    constexpr int kFlood = 240;
    constexpr int kCheckEvery = 20;
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    test::FakeDevice flooded;
    test::FakeDevice quiet;
    ASSERT_TRUE(flooded.Start());
    ASSERT_TRUE(quiet.Start());
    const int port = test::FreeLoopbackPort();
    auto relay = StartRelay(port, {flooded.port(), quiet.port()}, 256);
    ASSERT_TRUE(relay->Started());
    test::RawMaster master;
    ASSERT_TRUE(test::WaitFor([&] { return ConnectTo(master, "127.0.0.2", port); }))
        << test::ReadFile(relay_.Err());
    ASSERT_TRUE(test::WaitFor([&] {
        test::RawMaster probe;
        return ConnectTo(probe, "127.0.0.1", port);
    }));
    ASSERT_TRUE(RoundTrip(master, 1, 1));

    std::vector<test::RawMaster> flood(kFlood);
    std::uint16_t tid = 2;
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(ConnectTo(flood[i], "127.0.0.1", port)) << "connection " << i;
        if (i % kCheckEvery == kCheckEvery - 1) {
            ASSERT_TRUE(RoundTrip(master, tid, tid)) << "after " << i + 1 << " connections";
            ++tid;
        }
    }
    // A second master of the quiet line gets a session too.
    test::RawMaster second;
    ASSERT_TRUE(ConnectTo(second, "127.0.0.2", port));
    EXPECT_TRUE(RoundTrip(second, 900, 9));
    EXPECT_TRUE(RoundTrip(master, 901, 9));

    // The flooded line refused what it could not take, closed at once, and
    // every session it did take has its device.
    // A master the listener has not come to yet is still open too: the count
    // settles once the listener has taken or refused every one.
    std::size_t open = 0;
    EXPECT_TRUE(test::WaitFor(
        [&] {
            open = 0;
            for (auto& peer : flood)
                if (QuietAndOpen(peer)) ++open;
            return flooded.OpenConnections() == static_cast<int>(open);
        },
        20s))
        << flooded.OpenConnections() << " device connections for " << open << " open masters";
    EXPECT_GT(open, 0u);
    EXPECT_LT(open, static_cast<std::size_t>(kFlood));
    EXPECT_EQ(test::CountContaining(LineTraces(0), "<IMPOSIBLE CREAR SOCKET CLIENTE>"), 0u);
    EXPECT_EQ(test::CountContaining(MainLog(), "LIMITE DE DESCRIPTORES Linea 0"), 1u);
    EXPECT_EQ(test::CountContaining(MainLog(), "LIMITE DE DESCRIPTORES Linea 1"), 0u);
    EXPECT_EQ(test::CountContaining(MainLog(), "SIN DESCRIPTORES"), 0u);

    ASSERT_TRUE(relay->Signal(SIGTERM));
    ASSERT_TRUE(relay->WaitExit());
    EXPECT_EQ(relay->ExitStatus(), 0);
}

}  // namespace
