// Tests of a line's listener: its state codes and notifications through
// Start, Go, Stop and WaitStopped, opening the listening socket (and failing
// to), purging ended sessions, handing the development level to sessions,
// and relaying for real masters: libmodbus masters against a libmodbus
// device, next to masters that misbehave.
//
// Listeners here run with short limits (RelayTimings) so that the suite stays
// fast; one test pins the limits the program itself runs with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLinea = 4;
constexpr int kOtherLinea = 9;
constexpr int kTraceLevel = 2;
// Short enough to see a silent master dropped, long enough that the good
// master's thread, unscheduled for a while on a loaded machine, is not.
constexpr int kShortIdleMs = 2000;
constexpr int kTestStopWaitMs = test::kFastStopWaitMs;
using test::FastTimings;

// Session i of a listener's table has ended: socket closed and end event
// set. The event is looked at without being consumed, so the listener's
// purge still finds it set.
bool SessionEnded(CModTCP_Server& server, std::size_t i) {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    if (i >= server.m_Sesiones.size()) return false;
    const CModTCP_Session& session = *server.m_Sesiones[i];
    return !session.m_SessionSocket.IsValid() && session.m_EventoParado.IsSet();
}

// True while the listener thread sleeps in its wait for a connection or a
// stop request (poll, or on io_uring loops its accept ring's completion
// wait), past the purge that begins every pass. The
// listener thread runs one step nicer than the process and the session
// threads it creates inherit that value, so it is the thread of that nice
// value with the lowest thread id (the tests that use this run one listener;
// the process may itself run niced).
bool ListenerThreadWaiting() {
    constexpr int kNiceField = 16;  // counted from the state field after "(comm)"
    const std::string listenerNice =
        std::to_string(std::min(getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())) + 1, 19));
    std::vector<int> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(std::stoi(task.path().filename().string()));
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        const std::string dir = "/proc/self/task/" + std::to_string(id);
        // The wait channel first: a thread that is running (or has just
        // woken) shows "0" there, so a wait channel read before a sleeping
        // state means the thread was in its wait all along.
        std::ifstream wchanFile(dir + "/wchan");
        std::string wchan;
        wchanFile >> wchan;
        std::ifstream statFile(dir + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        if (stat.empty()) continue;  // the thread has just ended
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
        if (field.size() <= kNiceField || field[kNiceField] != listenerNice) continue;
        return field[0] == "S" && (wchan.find("poll") != std::string::npos ||
                                   wchan.find("io_cqring_wait") != std::string::npos);
    }
    return false;
}

std::vector<const CModTCP_Session*> SessionTable(CModTCP_Server& server) {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    std::vector<const CModTCP_Session*> table;
    for (const auto& session : server.m_Sesiones) table.push_back(session.get());
    return table;
}

std::vector<int> SessionLevels(CModTCP_Server& server) {
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    std::vector<int> levels;
    for (const auto& session : server.m_Sesiones) levels.push_back(session->m_ModoDesarrollo);
    return levels;
}

// Every session loop has finished the pass it was in: a task posted to a
// loop runs after that pass's handlers.
bool EveryLoopPassed() {
    std::vector<std::shared_ptr<platform::Signal>> passed;
    for (std::size_t i = 0; i < SessionLoops::Count(); ++i) {
        auto signal = std::make_shared<platform::Signal>();
        if (!SessionLoops::Next()->loop.Post([signal] { signal->Set(); })) return false;
        passed.push_back(signal);
    }
    for (const auto& signal : passed)
        if (!signal->Wait(10000)) return false;
    return true;
}

class ServerTest : public test::ListenerFixture {
  protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        ASSERT_NE(port_, 0);
    }

    std::unique_ptr<CModTCP_Server> MakeListener(int level, int devicePort,
                                                 const RelayTimings& timings = FastTimings(),
                                                 int linea = kLinea) {
        return ListenerFixture::MakeListener(port_, devicePort, linea, level, timings);
    }

    std::string LineFile(int linea = kLinea) const { return ListenerFixture::LineFile(linea); }
    std::vector<std::string> ServerTraces(int linea = kLinea) const {
        return ListenerFixture::ServerTraces(linea);
    }
    std::vector<std::string> SessionTraces(int linea = kLinea) const {
        return ListenerFixture::SessionTraces(linea);
    }
    bool WaitForServerTrace(const std::string& text, std::size_t count = 1,
                            int linea = kLinea) const {
        return test::WaitFor([&] { return test::CountOf(ServerTraces(linea), text) >= count; });
    }

    const int port_ = test::FreeLoopbackPort();
};

TEST_F(ServerTest, ProgramRunsWithTheDesignedLimits) {
    EXPECT_EQ(kSessionIdleTimeoutMs, 10000);
    EXPECT_EQ(kListenRetryMs, 60000);
    EXPECT_EQ(kStopWaitMs, 20000);
    EXPECT_EQ(kStopGraceMs, 500);
    EXPECT_EQ(kListenBacklog, SOMAXCONN);
    EXPECT_EQ(kMasterBufferSize, 512u);
    EXPECT_EQ(kDeviceBufferSize, 1024u);
    EXPECT_EQ(kMaxHeldRequests, 1024u);
    const RelayTimings defaults;
    EXPECT_EQ(defaults.sessionIdleTimeoutMs, kSessionIdleTimeoutMs);
    EXPECT_EQ(defaults.listenRetryMs, kListenRetryMs);
    EXPECT_EQ(defaults.stopWaitMs, kStopWaitMs);
    EXPECT_EQ(defaults.stopGraceMs, kStopGraceMs);
}

TEST_F(ServerTest, StatesAndNotificationsThroughStartStopAndWaitStopped) {
    auto server = MakeListener(0, test::FreeLoopbackPort());
    EXPECT_EQ(server->m_Estado, kEstadoIniciando);

    server->Start();
    EXPECT_EQ(server->m_Estado, kEstadoCargada);
    EXPECT_EQ(sent_, 1);
    const platform::Thread* const thread = server->m_pThread.get();
    ASSERT_NE(thread, nullptr);

    // A second Start while the thread runs changes nothing at all.
    server->Start();
    EXPECT_EQ(server->m_pThread.get(), thread);
    EXPECT_EQ(server->m_Estado, kEstadoCargada);
    EXPECT_EQ(sent_, 1);

    server->Go();
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));

    server->Stop();
    EXPECT_EQ(server->m_Estado, kEstadoParar);
    EXPECT_EQ(sent_, 2);
    // The port is free as soon as Stop returns, before the thread notices.
    EXPECT_FALSE(test::IsListening(port_));

    server->WaitStopped();
    EXPECT_EQ(server->m_Estado, kEstadoParada);
    EXPECT_EQ(sent_, 3);
    EXPECT_EQ(server->m_pThread, nullptr);
    EXPECT_EQ(posted_, 0);

    // The line set starts a stopped line again at its next tick.
    ASSERT_TRUE(StartListening(*server));
    EXPECT_EQ(server->m_Estado, kEstadoCargada);
    StopAndWait(*server);
    EXPECT_EQ(server->m_Estado, kEstadoParada);
}

TEST_F(ServerTest, ListenerThatNeverStartedOnlyRecordsTheStop) {
    auto server = MakeListener(0, test::FreeLoopbackPort());
    server->WaitStopped();
    EXPECT_EQ(server->m_Estado, kEstadoIniciando);
    EXPECT_EQ(sent_, 0);

    server->Stop();
    EXPECT_EQ(server->m_Estado, kEstadoParar);
    server->WaitStopped();
    EXPECT_EQ(server->m_Estado, kEstadoParar);
    EXPECT_EQ(sent_, 1);
}

// A thread still waiting for its go signal is let through by Stop, finds the
// stop request at its first wait and ends: WaitStopped does not run into its
// time limit, and nothing is left listening.
TEST_F(ServerTest, StopBeforeTheFirstGoEndsTheWaitingThread) {
    auto server = MakeListener(kTraceLevel, test::FreeLoopbackPort());
    server->Start();
    auto begin = std::chrono::steady_clock::now();
    StopAndWait(*server);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kTestStopWaitMs));
    EXPECT_EQ(server->m_Estado, kEstadoParada);
    EXPECT_FALSE(test::IsListening(port_));
    EXPECT_EQ(test::CountOf(ServerTraces(), "Conexion aceptada"), 0u);
}

// The second wait of WaitStopped is a fixed pause after a thread that ended
// at once: stopping a line always takes at least the grace period.
TEST_F(ServerTest, WaitStoppedTakesAtLeastTheGracePeriod) {
    auto server = MakeListener(0, test::FreeLoopbackPort(), RelayTimings{});
    ASSERT_TRUE(StartListening(*server));
    server->Stop();
    auto begin = std::chrono::steady_clock::now();
    server->WaitStopped();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kStopGraceMs));
    EXPECT_EQ(server->m_Estado, kEstadoParada);
}

struct OpenCase {
    const char* name;
    const char* listenAddress;
    bool portAbove65535;  // configure the port plus 65536
    bool portTaken;       // another line listens there already
    const char* message;  // a regular expression; %d is the configured port
    bool listens;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerOpenTest : public ServerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ServerOpenTest, OpensTheListeningSocketOrReportsWhyNot) {
    const OpenCase& c = GetParam();
    std::unique_ptr<CModTCP_Server> other;
    if (c.portTaken) {
        other = MakeListener(0, test::FreeLoopbackPort(), FastTimings(), kOtherLinea);
        ASSERT_TRUE(StartListening(*other));
    }
    auto server = MakeListener(kTraceLevel, test::FreeLoopbackPort());
    server->m_ListenIPAddress = c.listenAddress;
    if (c.portAbove65535) server->m_IPPort = port_ + 65536;
    const std::regex expected(test::Fmt(c.message, server->m_IPPort));

    server->Start();
    server->Go();
    auto found = [&](std::size_t times) {
        return test::WaitFor(
            [&] {
                const auto traces = ServerTraces();
                return static_cast<std::size_t>(std::count_if(
                           traces.begin(), traces.end(),
                           [&](auto& t) { return std::regex_match(t, expected); })) >= times;
            },
            5s);
    };
    if (c.listens) {
        EXPECT_TRUE(found(1)) << ::testing::PrintToString(ServerTraces());
        EXPECT_TRUE(test::IsListening(port_));
    } else {
        // A failed bind is retried; the line shows "ERROR" from the first
        // failure on, and the main log says why once for the whole episode.
        EXPECT_TRUE(found(2)) << ::testing::PrintToString(ServerTraces());
        EXPECT_EQ(server->m_Estado, kEstadoError);
        EXPECT_EQ(posted_, 1);
        const std::string mainLog = test::ReadFile(dir_.File(test::DayLogName(kMainLogIndex)));
        std::size_t records = 0;
        for (std::size_t at = mainLog.find("<IMPOSIBLE BIND"); at != std::string::npos;
             at = mainLog.find("<IMPOSIBLE BIND", at + 1))
            ++records;
        EXPECT_EQ(records, 1u) << mainLog;
    }
    if (c.portTaken) {
        // Once the other line lets the port go, a later attempt takes it.
        StopAndWait(*other);
        EXPECT_TRUE(
            WaitForServerTrace(test::Fmt("Servidor Activo: %s:%d", c.listenAddress, port_)));
        EXPECT_TRUE(test::IsListening(port_));
        EXPECT_FALSE(test::FileExists(LineFile(kOtherLinea)));
    }
    StopAndWait(*server);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ServerOpenTest,
    ::testing::Values(OpenCase{"Dotted", "127.0.0.1", false, false,
                               "Servidor Activo: 127\\.0\\.0\\.1:%d", true},
                      OpenCase{"AllInterfaces", "", false, false, "Servidor Activo: :%d", true},
                      OpenCase{"PortAbove65535UsesItsLow16Bits", "127.0.0.1", true, false,
                               "Servidor Activo: 127\\.0\\.0\\.1:%d", true},
                      OpenCase{"PortTakenByAnotherLine", "127.0.0.1", false, true,
                               "ERROR 98 <IMPOSIBLE BIND PUERTO %d en 127\\.0\\.0\\.1>", false},
                      OpenCase{"NotALocalAddress", "192.0.2.1", false, false,
                               "ERROR 99 <IMPOSIBLE BIND PUERTO %d en 192\\.0\\.2\\.1>", false},
                      // A host name is not looked up: the address is not dotted decimal,
                      // so the bind must fail and the error shows the name as configured.
                      OpenCase{"HostNameIsNotLookedUp", "localhost", false, false,
                               "ERROR [0-9]+ <IMPOSIBLE BIND PUERTO %d en localhost>", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sessions at positions 1 and 3 of four end; the next connection's purge
// removes them highest first, reports what is left, and keeps the order of
// the others.
TEST_F(ServerTest, PurgeRemovesEndedSessionsHighestFirstAndKeepsTheOrder) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    auto server = MakeListener(kTraceLevel, device.port());
    ASSERT_TRUE(StartListening(*server));

    std::vector<test::RawMaster> masters(4);
    for (std::size_t i = 0; i < masters.size(); ++i) {
        ASSERT_TRUE(masters[i].Connect(port_));
        ASSERT_TRUE(test::WaitFor([&] { return server->SessionCount() == i + 1; }));
    }
    const auto before = SessionTable(*server);
    // Sessions that end while the listener is still in its pass would be
    // taken by the purge that begins the next one.
    ASSERT_TRUE(test::WaitFor(ListenerThreadWaiting));
    masters[1].Close();
    masters[3].Close();
    ASSERT_TRUE(test::WaitFor([&] { return SessionEnded(*server, 1) && SessionEnded(*server, 3); }))
        << test::ReadFile(LineFile());
    const std::size_t tracesBefore = ServerTraces().size();

    test::RawMaster fifth;
    ASSERT_TRUE(fifth.Connect(port_));
    // Accept, two removals, the count left, the new session.
    ASSERT_TRUE(test::WaitFor([&] { return ServerTraces().size() >= tracesBefore + 5; }));
    auto traces = ServerTraces();
    traces.erase(traces.begin(), traces.begin() + static_cast<std::ptrdiff_t>(tracesBefore));
    ASSERT_EQ(traces.size(), 5u) << ::testing::PrintToString(traces);
    EXPECT_TRUE(std::regex_match(traces[0], std::regex("Conexion aceptada \\[S[1-9][0-9]*\\] "
                                                       "\\[127\\.0\\.0\\.1:[1-9][0-9]*\\]")))
        << traces[0];
    EXPECT_EQ(traces[1], "Sesion eliminada 3");
    EXPECT_EQ(traces[2], "Sesion eliminada 1");
    EXPECT_EQ(traces[3], "Purga sesiones quedan 2");
    EXPECT_TRUE(
        std::regex_match(traces[4], std::regex("New CModTCP_Session \\[[0-9A-F]+\\] Hay 3 \\[S[1-9][0-9]*\\]")))
        << traces[4];

    const auto after = SessionTable(*server);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[2]);
    // Only one purge found anything to remove.
    EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                            [](auto& t) { return t.rfind("Purga sesiones quedan", 0) == 0; }),
              1);
    StopAndWait(*server);
}

// The level is stored before it is copied to the sessions, and every new
// session takes the listener's level: sessions made before and after a
// switch all carry the new one. Only leaving development mode is recorded,
// since the record is written under the old level.
TEST_F(ServerTest, DevelopmentLevelReachesEverySessionAndOnlyLeavingItIsRecorded) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    auto server = MakeListener(0, device.port());
    ASSERT_TRUE(StartListening(*server));
    // A master that has had a reply has a session past its connect traces,
    // so no trace of its start can land after a level switch.
    // A session traces a send after making it, so a master can hold its
    // reply before the trace is written (under the level of that moment):
    // the pass that sent it must be over before the level changes.
    auto connectServed = [&](test::RawMaster& master, std::size_t sessions) {
        const std::string request =
            test::ReadRequest(static_cast<std::uint16_t>(sessions), 3, 2, 1);
        const bool served = master.Connect(port_) && master.Send(request) &&
                            master.Read(11) == test::PlausibleReply(request) &&
                            server->SessionCount() == sessions;
        return served && EveryLoopPassed();
    };

    test::RawMaster first;
    ASSERT_TRUE(connectServed(first, 1));
    server->SetModoDesarrollo(kTraceLevel);
    EXPECT_EQ(SessionLevels(*server), std::vector<int>{2});
    EXPECT_FALSE(test::FileExists(LineFile()));

    test::RawMaster second;
    ASSERT_TRUE(connectServed(second, 2));
    EXPECT_EQ(SessionLevels(*server), (std::vector<int>{2, 2}));

    server->SetModoDesarrollo(0);
    EXPECT_EQ(SessionLevels(*server), (std::vector<int>{0, 0}));
    auto traces = ServerTraces();
    EXPECT_EQ(test::CountOf(traces, "Modo desarrollo 0"), 1u);
    EXPECT_EQ(test::CountOf(traces, "Modo desarrollo 2"), 0u);

    // Level 1 shows the marker in the status text but writes nothing, and
    // the relay works the same.
    server->SetModoDesarrollo(1);
    const std::string fileBefore = test::ReadFile(LineFile());
    test::RawMaster third;
    ASSERT_TRUE(connectServed(third, 3));
    EXPECT_EQ(SessionLevels(*server), (std::vector<int>{1, 1, 1}));
    StopAndWait(*server);
    EXPECT_EQ(test::ReadFile(LineFile()), fileBefore);
}

// A user's setup: libmodbus masters through the listener to a libmodbus
// device whose coils and inputs sit 100 and 1000 addresses higher than the
// masters address them.
TEST_F(ServerTest, LibmodbusMastersReachTheDeviceAtTheMappedAddresses) {
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    auto server = MakeListener(0, device.port());
    server->m_OffsetCoils = 100;
    server->m_OffsetInputs = 1000;
    ASSERT_TRUE(StartListening(*server));
    device.WithMapping([](modbus_mapping_t& map) {
        map.tab_input_bits[1003] = 1;
        map.tab_input_bits[1005] = 1;
        map.tab_registers[7] = 0x1234;
        map.tab_bits[140] = 1;
    });

    test::ModbusMaster master = test::ConnectModbusMaster(port_);
    ASSERT_TRUE(master);
    std::uint8_t bits[8] = {};
    ASSERT_EQ(modbus_read_input_bits(master.get(), 3, 3, bits), 3);
    EXPECT_EQ(std::vector<int>(bits, bits + 3), (std::vector<int>{1, 0, 1}));
    ASSERT_EQ(modbus_read_bits(master.get(), 40, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);
    const std::uint8_t pattern[4] = {1, 0, 1, 1};
    ASSERT_EQ(modbus_write_bits(master.get(), 20, 4, pattern), 4) << modbus_strerror(errno);
    std::uint16_t registers[2] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 7, 1, registers), 1);
    EXPECT_EQ(registers[0], 0x1234);
    ASSERT_EQ(modbus_write_register(master.get(), 9, 0xBEEF), 1);
    // The device echoes the address it was given, the offset one; the reply
    // reaches the master unchanged, whatever the master makes of it.
    modbus_write_bit(master.get(), 5, 1);

    device.WithMapping([](modbus_mapping_t& map) {
        EXPECT_EQ(map.tab_bits[105], 1);
        EXPECT_EQ(map.tab_bits[5], 0);
        EXPECT_EQ(std::vector<int>(map.tab_bits + 120, map.tab_bits + 124),
                  (std::vector<int>{1, 0, 1, 1}));
        EXPECT_EQ(map.tab_registers[9], 0xBEEF);
    });
    master.reset();
    StopAndWait(*server);
}

// Several masters at once, each on its own registers: every request is
// answered, and each answer is the one to its own request.
TEST_F(ServerTest, ConcurrentLibmodbusMastersAreServedIndependently) {
    constexpr int kMasters = 4;
    constexpr int kRounds = 50;
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    auto server = MakeListener(0, device.port());
    ASSERT_TRUE(StartListening(*server));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int m = 0; m < kMasters; ++m) {
        threads.emplace_back([&, m] {
            test::ModbusMaster master = test::ConnectModbusMaster(port_);
            if (!master) {
                ++failures;
                return;
            }
            const int address = 10 * m;
            for (int round = 0; round < kRounds; ++round) {
                const std::uint16_t value = static_cast<std::uint16_t>(m * 1000 + round);
                std::uint16_t read = 0;
                if (modbus_write_register(master.get(), address, value) != 1 ||
                    modbus_read_registers(master.get(), address, 1, &read) != 1 || read != value)
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    StopAndWait(*server);
}

TEST_F(ServerTest, StopEndsEverySessionAndClosesItsMaster) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    auto server = MakeListener(kTraceLevel, device.port());
    ASSERT_TRUE(StartListening(*server));
    std::vector<test::RawMaster> masters(3);
    for (auto& master : masters) {
        ASSERT_TRUE(master.Connect(port_));
        const std::string request = test::ReadRequest(1, 3, 0, 1);
        ASSERT_TRUE(master.Send(request));
        ASSERT_EQ(master.Read(11), test::PlausibleReply(request));
    }

    server->Stop();
    for (auto& master : masters) EXPECT_TRUE(master.WaitClosed());
    server->WaitStopped();
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountOf(SessionTraces(), "LOOP STOP") == masters.size(); }));
    EXPECT_TRUE(test::WaitFor([&] { return device.OpenConnections() == 0; }));
}

// Both sides of a plain session send without Nagle's algorithm: a master
// that pipelines, or a reply that follows another at once, must not wait
// for the peer's delayed ACK.
TEST_F(ServerTest, BothSidesOfASessionSendWithoutDelay) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    auto server = MakeListener(kTraceLevel, device.port());
    ASSERT_TRUE(StartListening(*server));
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    const std::string request = test::ReadRequest(1, 3, 0, 1);
    ASSERT_TRUE(master.Send(request));
    ASSERT_EQ(master.Read(11), test::PlausibleReply(request));
    auto noDelay = [](int fd) {
        int on = 0;
        socklen_t size = sizeof on;
        return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
    };
    std::lock_guard<std::mutex> guard(g_SessionTableLock);
    ASSERT_EQ(server->m_Sesiones.size(), 1u);
    const CModTCP_Session& session = *server->m_Sesiones[0];
    EXPECT_TRUE(noDelay(session.m_SessionSocket.Get()));
    EXPECT_TRUE(noDelay(session.DeviceDescriptor()));
}

// Misbehaving masters next to a well-behaved one: the good master is served
// throughout, a silent master is dropped after the idle limit, and once
// everything has ended and the listener is gone no descriptor is left open.
TEST_F(ServerTest, MisbehavingMastersDoNotDisturbTheOthersAndLeaveNothingOpen) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int descriptorsBefore = test::OpenDescriptorCount();
    auto server = MakeListener(kTraceLevel, device.port(), FastTimings(kShortIdleMs));
    ASSERT_TRUE(StartListening(*server));

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    std::thread good([&] {
        test::ModbusMaster master = test::ConnectModbusMaster(port_);
        if (!master) {
            ++failures;
            return;
        }
        while (!done) {
            std::uint16_t values[2] = {};
            const int address = answered % 100;
            if (modbus_read_registers(master.get(), address, 2, values) != 2 ||
                values[0] != address || values[1] != address + 1)
                ++failures;
            else
                ++answered;
        }
    });

    test::RawMaster silent;
    ASSERT_TRUE(silent.Connect(port_));
    {
        test::RawMaster garbage;
        ASSERT_TRUE(garbage.Connect(port_));
        ASSERT_TRUE(garbage.Send(std::string(300, '\x5A')));
        test::RawMaster flood;
        ASSERT_TRUE(flood.Connect(port_));
        ASSERT_TRUE(flood.Send(std::string(65536, '\0')));
        test::RawMaster half;
        ASSERT_TRUE(half.Connect(port_));
        ASSERT_TRUE(half.Send(test::ReadRequest(1, 3, 0, 1).substr(0, 6)));
        test::RawMaster reset;
        ASSERT_TRUE(reset.Connect(port_));
        ASSERT_TRUE(reset.Send(test::ReadRequest(2, 3, 0, 1)));
        reset.Reset();
    }
    EXPECT_TRUE(silent.WaitClosed(4 * std::chrono::milliseconds(kShortIdleMs)));
    const int answeredMeanwhile = answered;
    EXPECT_TRUE(test::WaitFor([&] { return answered > answeredMeanwhile + 10; }));
    done = true;
    good.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(answered, 0);

    StopAndWait(*server);
    server.reset();
    silent.Close();
    EXPECT_TRUE(test::WaitFor([&] { return test::OpenDescriptorCount() == descriptorsBefore; }))
        << test::OpenDescriptorCount() << " open, " << descriptorsBefore << " before";
}

}  // namespace
