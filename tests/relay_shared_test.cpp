// Tests of a line whose masters share one device connection: real libmodbus
// masters against a libmodbus device with a single connection slot, and the
// fake device for the faults (no answer, refusal, unknown transaction ids, a
// close in the middle of the queue, a slow device, replies that name another
// unit or function, one master's burst beside polite ones), and the real
// binary for a reconnect when descriptors run out.
//
// What is checked is what masters receive (their own values, their own
// transaction ids, the relay's exceptions and when they come), what the
// device sees (requests, connections, transaction ids) and the line's state.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "relay/master/server.h"
#include "relay/io/session_loops.h"
#include "relay/upstream/device_queue.h"
#include "tests/support/fake_device.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLinea = 5;
// The reply limit counts from a request's arrival, so the time it waits in
// the queue counts too. Tests whose devices answer use a limit a loaded
// machine cannot reach; tests about the limit itself use the short one.
constexpr int kAnsweredMs = 5000;
constexpr int kResponseMs = 300;

using Clock = std::chrono::steady_clock;

class SharedLineTest : public test::ListenerFixture {
  protected:
    void StartLine(int devicePort, int inFlight = 1, int pauseMs = 0, int settleMs = 0) {
        RelayTimings timings;
        timings.sessionIdleTimeoutMs = idleMs_;
        timings.listenRetryMs = 200;
        timings.stopGraceMs = 50;
        server_ = &Listen(
            devicePort, kLinea, 2, timings,
            [&](CModTCP_Server& server) {
                server.m_ConexionCompartida = 1;
                server.m_PeticionesEnVuelo = inFlight;
                server.m_TiempoRespuesta = responseMs_;
                server.m_MaxCola = maxCola_;
                server.m_PausaPeticiones = pauseMs;
                server.m_EsperaConexion = settleMs;
            },
            port_);
        ASSERT_TRUE(test::IsListening(port_));
    }

    std::vector<std::string> SessionTraces() const {
        return ListenerFixture::SessionTraces(kLinea);
    }

    const int port_ = test::FreeLoopbackPort();
    int responseMs_ = kAnsweredMs;
    int idleMs_ = kSessionIdleTimeoutMs;
    int maxCola_ = 256;
    CModTCP_Server* server_ = nullptr;  // the line StartLine started
};

// Several libmodbus masters at once, each reading its own registers, through
// a device that takes one connection: every reply carries that master's own
// values, and the device never sees a second connection.
TEST_F(SharedLineTest, ManyMastersShareOneConnectionAndEachGetsItsOwnValues) {
    for (int inFlight : {1, 8}) {
        SCOPED_TRACE("in flight " + std::to_string(inFlight));
        test::ModbusDevice device(1);
        ASSERT_TRUE(device.Start());
        device.WithMapping([](modbus_mapping_t& map) {
            for (int i = 0; i < map.nb_registers; ++i)
                map.tab_registers[i] = static_cast<std::uint16_t>(i * 3 + 7);
        });
        // Idle while the others connect is not what this is about: the
        // sessions outlive the longest wait for them.
        idleMs_ = 60000;
        StartLine(device.port(), inFlight);

        constexpr int kMasters = 6;
        constexpr int kRounds = 40;
        std::atomic<int> wrong{0};
        std::atomic<int> failed{0};
        std::atomic<int> startedAlone{0};
        std::vector<std::thread> masters;
        for (int m = 0; m < kMasters; ++m) {
            masters.emplace_back([&, m] {
                modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
                modbus_set_response_timeout(ctx, 5, 0);
                if (modbus_connect(ctx) != 0) {
                    ++failed;
                    modbus_free(ctx);
                    return;
                }
                // All of them at once: a master that finished before the
                // last one came would give the connection back meanwhile.
                if (!test::WaitFor([&] { return server_->m_Stats.sessionsOpen.load() >= kMasters; },
                                   30s))
                    ++startedAlone;
                for (int round = 0; round < kRounds; ++round) {
                    const int address = m * 10 + round % 5;
                    std::uint16_t values[3];
                    if (modbus_read_registers(ctx, address, 3, values) != 3) {
                        ++failed;
                        continue;
                    }
                    for (int i = 0; i < 3; ++i)
                        if (values[i] != (address + i) * 3 + 7) ++wrong;
                }
                modbus_close(ctx);
                modbus_free(ctx);
            });
        }
        for (auto& t : masters) t.join();
        EXPECT_EQ(startedAlone, 0) << "sessions open: " << server_->m_Stats.sessionsOpen.load();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(device.AcceptedCount(), 1);
        EXPECT_EQ(device.RefusedCount(), 0);
        EXPECT_EQ(server_->m_Stats.Read(&CLineaCounters::requestsForwarded),
                  static_cast<std::uint64_t>(kMasters * kRounds));
        TearDown();
        SetUp();
    }
}

struct DeviceFaultCase {
    const char* name;
    test::FakeDeviceOptions options;
    bool deviceRunning;
    // What the master gets for a read of holding registers with tid 9.
    std::string expectedReply;
    int estado;  // the line's state afterwards
    int responseMs = kResponseMs;
};

void PrintTo(const DeviceFaultCase& c, std::ostream* os) {
    *os << c.name;
}

test::FakeDeviceOptions Silent() {
    test::FakeDeviceOptions options;
    options.responder = [](const std::string&) { return std::string(); };
    return options;
}

test::FakeDeviceOptions HoldingConnects() {
    test::FakeDeviceOptions options;
    options.holdConnects = true;
    return options;
}

test::FakeDeviceOptions WrongTid() {
    test::FakeDeviceOptions options;
    options.responder = [](const std::string& request) {
        std::string reply = test::PlausibleReply(request);
        reply[0] = static_cast<char>(reply[0] ^ 0x55);
        return reply;
    };
    return options;
}

class SharedFaultTest : public SharedLineTest,
                        public ::testing::WithParamInterface<DeviceFaultCase> {};

// Whatever the device does, the master gets an answer: the reply, or the
// relay's own exception, and the queue moves on to the next request.
TEST_P(SharedFaultTest, TheMasterAlwaysGetsAnAnswer) {
    const DeviceFaultCase& c = GetParam();
    responseMs_ = c.responseMs;
    test::FakeDevice device(c.options);
    int devicePort = test::FreeLoopbackPort();
    if (c.deviceRunning) {
        ASSERT_TRUE(device.Start());
        devicePort = device.port();
    }
    StartLine(devicePort);
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    const std::string request = test::ReadRequest(9, 3, 4, 2);
    ASSERT_TRUE(master.Send(request));
    EXPECT_EQ(master.Read(c.expectedReply.size(), 5s), c.expectedReply);
    EXPECT_TRUE(test::WaitFor([&] { return server_->m_Estado.load() == c.estado; }))
        << server_->m_Estado.load();

    // The next request is answered the same way: nothing is left stuck.
    const std::string next = test::ReadRequest(10, 3, 4, 2);
    std::string nextReply = c.expectedReply;
    nextReply[1] = 10;
    ASSERT_TRUE(master.Send(next));
    EXPECT_EQ(master.Read(nextReply.size(), 5s), nextReply);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SharedFaultTest,
    ::testing::Values(DeviceFaultCase{"Answers",
                                      {},
                                      true,
                                      test::PlausibleReply(test::ReadRequest(9, 3, 4, 2)),
                                      kEstadoCargada,
                                      kAnsweredMs},
                      DeviceFaultCase{"NoAnswer", Silent(), true, test::ExceptionReply(9, 3, 0x0B),
                                      kEstadoNoResponde},
                      DeviceFaultCase{
                          "Refused", {}, false, test::ExceptionReply(9, 3, 0x0A), kEstadoNoConecta},
                      DeviceFaultCase{"NeverAnswersTheConnect", HoldingConnects(), true,
                                      test::ExceptionReply(9, 3, 0x0A), kEstadoNoConecta},
                      DeviceFaultCase{"UnknownTransactionId", WrongTid(), true,
                                      test::ExceptionReply(9, 3, 0x0B), kEstadoNoResponde}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that closes its connection in the middle of a queue: a request
// that was out when it closed gets 0x0B (it is never sent twice: the device
// may have acted on it), the connection is made again and the requests that
// waited are sent on it. Every request gets an answer, in order.
TEST_F(SharedLineTest, DeviceThatClosesMidQueueIsReconnectedAndEveryRequestAnswered) {
    test::FakeDeviceOptions options;
    options.closeAfterRequests = 2;
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    StartLine(device.port());
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    constexpr std::uint16_t kRequests = 6;
    std::string all;
    for (std::uint16_t tid = 1; tid <= kRequests; ++tid) all += test::ReadRequest(tid, 3, tid, 1);
    ASSERT_TRUE(master.Send(all));
    int replies = 0;
    for (std::uint16_t tid = 1; tid <= kRequests; ++tid) {
        SCOPED_TRACE("tid " + std::to_string(tid));
        const std::string header = master.Read(6, 10s);
        ASSERT_EQ(header.size(), 6u);
        const std::string rest = master.Read(static_cast<unsigned char>(header[5]), 5s);
        const std::string adu = header + rest;
        const std::string reply = test::PlausibleReply(test::ReadRequest(tid, 3, tid, 1));
        if (adu == reply)
            ++replies;
        else
            EXPECT_EQ(adu, test::ExceptionReply(tid, 3, 0x0B));
    }
    EXPECT_GE(replies, 3);
    EXPECT_GE(device.AcceptedCount(), 2);
}

// A matched reply for which the ready list has no room (memory runs out) is
// still delivered, after the ones before it, and the master's count of
// unanswered requests goes back to zero: the idle limit then ends the
// session, which a reply lost on the way would have kept open for ever.
TEST_F(SharedLineTest, ReplyWithoutRoomOnTheReadyListStillReachesItsMaster) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    idleMs_ = 1000;
    StartLine(device.port(), 4);
    g_FailReadyListGrowth.store(true);
    struct ResetSeam {
        ~ResetSeam() { g_FailReadyListGrowth.store(false); }
    } resetSeam;
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    constexpr std::uint16_t kRequests = 4;
    std::string all;
    for (std::uint16_t tid = 1; tid <= kRequests; ++tid) all += test::ReadRequest(tid, 3, tid, 2);
    ASSERT_TRUE(master.Send(all));
    for (std::uint16_t tid = 1; tid <= kRequests; ++tid) {
        SCOPED_TRACE("tid " + std::to_string(tid));
        const std::string expected = test::PlausibleReply(test::ReadRequest(tid, 3, tid, 2));
        EXPECT_EQ(master.Read(expected.size(), 10s), expected);
    }
    EXPECT_TRUE(test::WaitFor([&] { return server_->m_Stats.Read(&CLineaCounters::idleCloses) >= 1; }, 30s));
}

// A master that closes while its request is out does not disturb the others:
// the reply meant for it is dropped, and the next master's request is
// served with its own reply. The device holds that reply until the relay has
// ended the leaving master's session, so the reply always comes after it.
TEST_F(SharedLineTest, AMasterThatLeavesWithARequestOutDoesNotDisturbTheOthers) {
    std::atomic<int> requests{0};
    test::FakeDeviceOptions options;
    options.responder = [&](const std::string& request) {
        if (requests.fetch_add(1) == 1)  // the leaving master's, the second
            test::WaitFor(
                [&] { return test::CountContaining(SessionTraces(), "FIN SESION") == 1; });
        return test::PlausibleReply(request);
    };
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    StartLine(device.port(), 8);
    test::RawMaster staying;
    ASSERT_TRUE(staying.Connect(port_));
    // A first round trip puts the staying master on the line before the
    // other leaves, so the device connection has someone to serve.
    const std::string first = test::ReadRequest(1, 3, 1, 1);
    ASSERT_TRUE(staying.Send(first));
    ASSERT_EQ(staying.Read(11, 5s), test::PlausibleReply(first));
    test::RawMaster leaving;
    ASSERT_TRUE(leaving.Connect(port_));
    ASSERT_TRUE(leaving.Send(test::ReadRequest(1, 3, 1, 1)));
    ASSERT_TRUE(test::WaitFor([&] { return device.RequestCount() == 2; }));
    leaving.Close();
    const std::string request = test::ReadRequest(2, 3, 2, 1);
    ASSERT_TRUE(staying.Send(request));
    EXPECT_EQ(staying.Read(11, 5s), test::PlausibleReply(request));
    EXPECT_TRUE(test::WaitFor([&] {
        return test::CountContaining(
                   test::Traces(dir_.File(test::DayLogName(kLinea)), test::kServerTraceTag),
                   "MAESTRO CERRADO") == 1;
    }));
}

// A slow device gets at least m_PausaPeticiones between the end of one reply
// and the next request, and its first request only m_EsperaConexion after
// the connection.
TEST_F(SharedLineTest, SlowDeviceGetsItsPauseBetweenRequests) {
    constexpr int kPauseMs = 80;
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    StartLine(device.port(), 8, kPauseMs);
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    std::string all;
    std::string expected;
    for (std::uint16_t tid = 1; tid <= 4; ++tid) {
        const std::string request = test::ReadRequest(tid, 3, tid, 1);
        all += request;
        expected += test::PlausibleReply(request);
    }
    ASSERT_TRUE(master.Send(all));
    EXPECT_EQ(master.Read(expected.size(), 5s), expected);
    const auto times = device.RequestTimes();
    ASSERT_EQ(times.size(), 4u);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(kPauseMs)) << i;
}

// Each request's trace names the master's and the device's transaction ids.
TEST_F(SharedLineTest, TracesNameBothTransactionIds) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    StartLine(device.port());
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    const std::string request = test::ReadRequest(0x1234, 3, 1, 1);
    ASSERT_TRUE(master.Send(request));
    EXPECT_EQ(master.Read(11, 5s), test::PlausibleReply(request));
    const auto traces = SessionTraces();
    EXPECT_EQ(test::CountContaining(traces, "COMPARTIDA EN COLA TID 4660"), 1u);
    EXPECT_EQ(test::CountContaining(traces, "COMPARTIDA ENVIADA TID 4660 -> "), 1u);
    EXPECT_EQ(test::CountContaining(traces, "COMPARTIDA RESPONDIDA TID 4660 <- "), 1u);
}

// ---------------------------------------------------------------------------
// Faults seen in the field, through a real listener.

// Twenty masters each ask once of a device that never answers: every one
// gets 0x0B within the reply limit of its own request's arrival (plus a
// generous margin), not after its place in the queue times the limit.
TEST_F(SharedLineTest, SilentDeviceEveryMasterGetsItsTimeoutWithinTheLimit) {
    constexpr int kMasters = 20;
    test::FakeDevice device(Silent());
    ASSERT_TRUE(device.Start());
    responseMs_ = kResponseMs;
    StartLine(device.port());
    std::vector<test::RawMaster> masters(kMasters);
    for (auto& master : masters) ASSERT_TRUE(master.Connect(port_));
    std::vector<Clock::time_point> sent(kMasters);
    for (int m = 0; m < kMasters; ++m) {
        sent[m] = Clock::now();
        ASSERT_TRUE(
            masters[m].Send(test::ReadRequest(static_cast<std::uint16_t>(100 + m), 3, 0, 1)));
    }
    const auto limit = std::chrono::milliseconds(kResponseMs) + 1500ms;
    for (int m = 0; m < kMasters; ++m) {
        SCOPED_TRACE("master " + std::to_string(m));
        EXPECT_EQ(test::ReadAdu(masters[m], 5s),
                  test::ExceptionReply(static_cast<std::uint16_t>(100 + m), 3, 0x0B));
        EXPECT_LT(Clock::now() - sent[m], limit);
    }
    EXPECT_EQ(server_->m_Stats.Read(&CLineaCounters::deviceTimeouts),
              static_cast<std::uint64_t>(kMasters));
    EXPECT_EQ(server_->m_Stats.Read(&CLineaCounters::answersUnavailable), 0u);
}

// A read of unit `unit`, function `fc`.
std::string ReadOfUnit(std::uint16_t tid, std::uint8_t unit, std::uint8_t fc) {
    std::string request = test::ReadRequest(tid, fc, 0, 1);
    request[6] = static_cast<char>(unit);
    return request;
}

struct StrayReplyCase {
    const char* name;
    // What the device sends, before the right reply, with the request's id.
    std::function<std::string(const std::string& request)> stray;
    bool strayDelivered;  // an exception of the right function is the answer
};

void PrintTo(const StrayReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class SharedStrayReplyTest : public SharedLineTest,
                             public ::testing::WithParamInterface<StrayReplyCase> {};

// A reply under a request's transaction id that names another unit or
// another function is not that request's answer: it is dropped and counted,
// and the right reply that follows is delivered.
TEST_P(SharedStrayReplyTest, OnlyTheRequestsOwnUnitAndFunctionAreDelivered) {
    const StrayReplyCase& c = GetParam();
    test::FakeDeviceOptions options;
    options.responder = [&c](const std::string& request) {
        return c.stray(request) + test::PlausibleReply(request);
    };
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    StartLine(device.port(), 4);
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    for (std::uint16_t tid = 1; tid <= 3; ++tid) {
        const std::string request = ReadOfUnit(tid, 1, 3);
        ASSERT_TRUE(master.Send(request));
        const std::string expected =
            c.strayDelivered ? c.stray(request) : test::PlausibleReply(request);
        EXPECT_EQ(test::ReadAdu(master), expected) << "tid " << tid;
    }
    // Nothing more comes: the right reply to a request already answered is
    // dropped, not delivered twice.
    EXPECT_TRUE(master.Read(1, 200ms).empty());
    EXPECT_EQ(server_->m_Stats.Read(&CLineaCounters::repliesMismatched),
              c.strayDelivered ? 0u : 3u);
}

std::string WithUnitAndFunction(const std::string& request, std::uint8_t unit, std::uint8_t fc) {
    std::string reply = test::PlausibleReply(ReadOfUnit(0, unit, fc));
    reply.replace(0, 2, request.substr(0, 2));
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SharedStrayReplyTest,
    ::testing::Values(
        StrayReplyCase{"AnotherUnitAndFunction",
                       [](const std::string& r) { return WithUnitAndFunction(r, 7, 4); }, false},
        StrayReplyCase{"AnotherUnit",
                       [](const std::string& r) { return WithUnitAndFunction(r, 2, 3); }, false},
        StrayReplyCase{"AnotherFunction",
                       [](const std::string& r) { return WithUnitAndFunction(r, 1, 4); }, false},
        StrayReplyCase{
            "ExceptionOfAnotherFunction",
            [](const std::string& r) { return test::ExceptionReply(test::TransactionOf(r), 4, 2); },
            false},
        StrayReplyCase{
            "ExceptionOfTheRightFunction",
            [](const std::string& r) { return test::ExceptionReply(test::TransactionOf(r), 3, 2); },
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// One master pipelines fifty requests into a slow device while three others
// ask one at a time: the polite masters are served in turn, never refused,
// and each of the greedy master's requests is answered exactly once (its
// excess over its share of the queue with 0x0A).
TEST_F(SharedLineTest, GreedyMasterCannotCrowdOutThePoliteOnes) {
    constexpr int kPolite = 3;
    constexpr int kPoliteRounds = 5;
    constexpr std::uint16_t kBurst = 50;
    test::FakeDeviceOptions options;
    options.responder = [](const std::string& request) {
        std::this_thread::sleep_for(20ms);  // a slow device
        return test::PlausibleReply(request);
    };
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    responseMs_ = 3000;
    maxCola_ = 16;
    StartLine(device.port());
    test::RawMaster greedy;
    ASSERT_TRUE(greedy.Connect(port_));
    std::vector<test::RawMaster> polite(kPolite);
    for (auto& master : polite) ASSERT_TRUE(master.Connect(port_));
    // Every master is attached before the burst.
    ASSERT_TRUE(test::WaitFor([&] { return server_->m_Stats.sessionsOpen.load() == kPolite + 1; }));

    std::string burst;
    for (std::uint16_t tid = 1; tid <= kBurst; ++tid) burst += test::ReadRequest(tid, 3, tid, 1);
    ASSERT_TRUE(greedy.Send(burst));
    std::atomic<int> politeRefused{0};
    std::atomic<int> politeWrong{0};
    std::vector<std::thread> threads;
    for (int m = 0; m < kPolite; ++m) {
        threads.emplace_back([&, m] {
            for (int round = 0; round < kPoliteRounds; ++round) {
                const auto tid = static_cast<std::uint16_t>(1000 + m * 100 + round);
                const std::string request =
                    test::ReadRequest(tid, 3, static_cast<std::uint16_t>(m), 1);
                if (!polite[m].Send(request)) return;
                const std::string reply = test::ReadAdu(polite[m], 5s);
                if (reply.size() == 9 && static_cast<unsigned char>(reply[7]) == 0x83)
                    ++politeRefused;
                else if (reply != test::PlausibleReply(request))
                    ++politeWrong;
            }
        });
    }
    std::vector<int> answered(kBurst + 1, 0);
    int refused = 0;
    for (std::uint16_t i = 1; i <= kBurst; ++i) {
        const std::string adu = test::ReadAdu(greedy, 10s);
        ASSERT_GE(adu.size(), 9u) << "answer " << i;
        const std::uint16_t tid = test::TransactionOf(adu);
        ASSERT_TRUE(tid >= 1 && tid <= kBurst) << tid;
        ++answered[tid];
        if (adu == test::ExceptionReply(tid, 3, 0x0A))
            ++refused;
        else
            EXPECT_EQ(adu, test::PlausibleReply(test::ReadRequest(tid, 3, tid, 1)));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(politeRefused, 0);
    EXPECT_EQ(politeWrong, 0);
    for (std::uint16_t tid = 1; tid <= kBurst; ++tid) EXPECT_EQ(answered[tid], 1) << tid;
    EXPECT_GT(refused, 0);  // the greedy master's own excess
}

// Settings beyond what the line can keep out at once are safe: with
// 100,000 requests allowed in flight the ids still come from 1..255 and
// every request of a burst is answered with its own reply.
TEST_F(SharedLineTest, DeviceTransactionIdsStayWithinOneByte) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    StartLine(device.port(), 100000);
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    constexpr std::uint16_t kRequests = 600;
    for (std::uint16_t start = 0; start < kRequests; start += 50) {
        std::string block;
        std::string expected;
        for (std::uint16_t tid = start; tid < start + 50; ++tid) {
            const std::string request =
                test::ReadRequest(static_cast<std::uint16_t>(tid + 300), 3, tid, 1);
            block += request;
            expected += test::PlausibleReply(request);
        }
        ASSERT_TRUE(master.Send(block));
        ASSERT_EQ(master.Read(expected.size(), 10s), expected) << "from " << start;
    }
    for (const std::string& request : device.Requests()) {
        const std::uint16_t tid = test::TransactionOf(request);
        EXPECT_TRUE(tid >= 1 && tid <= 255) << tid;
    }
}

// A device that answers at random: stray replies under any id, for any unit
// and function, before the right reply or instead of it. Each master asks
// its own unit and function; whatever the device does, a master only ever
// gets answers with its own transaction id, unit and function (or that
// function's exception), one per request, in order.
TEST_F(SharedLineTest, RandomRepliesReachOnlyTheMasterTheyMatch) {
    constexpr int kMasters = 4;
    constexpr int kRequests = 25;
    std::mt19937 random(20251216);
    test::FakeDeviceOptions options;
    options.responder = [&random](const std::string& request) {
        std::string out;
        const int strays = static_cast<int>(random() % 3);
        for (int i = 0; i < strays; ++i) {
            std::string stray = ReadOfUnit(static_cast<std::uint16_t>(random() % 256),
                                           static_cast<std::uint8_t>(1 + random() % 6),
                                           static_cast<std::uint8_t>(3 + random() % 2));
            out += test::PlausibleReply(stray);
        }
        if (random() % 5 != 0) out += test::PlausibleReply(request);  // else: no answer
        return out;
    };
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    responseMs_ = kResponseMs;  // a fifth of the requests wait out the limit
    StartLine(device.port(), 4);
    std::vector<test::RawMaster> masters(kMasters);
    for (auto& master : masters) ASSERT_TRUE(master.Connect(port_));
    std::atomic<int> foreign{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int m = 0; m < kMasters; ++m) {
        threads.emplace_back([&, m] {
            const auto unit = static_cast<std::uint8_t>(m + 1);
            const auto fc = static_cast<std::uint8_t>(m % 2 == 0 ? 3 : 4);
            for (int i = 0; i < kRequests; ++i) {
                const auto tid = static_cast<std::uint16_t>(m * 1000 + i);
                if (!masters[m].Send(ReadOfUnit(tid, unit, fc))) return;
                const std::string adu = test::ReadAdu(masters[m], 5s);
                if (adu.size() < 9) {
                    ++missing;
                    continue;
                }
                const auto function = static_cast<std::uint8_t>(adu[7]);
                if (test::TransactionOf(adu) != tid || static_cast<std::uint8_t>(adu[6]) != unit ||
                    (function != fc && function != (fc | 0x80)))
                    ++foreign;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(missing, 0);
    for (auto& master : masters) EXPECT_TRUE(master.Read(1, 100ms).empty());
}

// ---------------------------------------------------------------------------
// The reconnect when descriptors run out, in the real binary: its limit is
// lowered so that none is free, a master waits in the accept queue, and the
// device drops the connection. The master accepted with the freed number
// must not leave the line without a descriptor for its next connect.

namespace fs = std::filesystem;

class SharedDescriptorTest : public ::testing::Test {
  protected:
    std::unique_ptr<test::Child> StartRelay(int port, int devicePort) {
        relay_.WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port) + "\nm_Hilos=1\n" +
                        test::MotorKey() +
                        "[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
                        "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                        std::to_string(devicePort) +
                        "\nm_Conexion=1\nm_ModoDesarrollo=2\nm_TiempoInactividad=60000\n"
                        "m_ConexionCompartida=1\nm_TiempoRespuesta=2000\n");
        return relay_.Start();
    }

    // The lowest limit under which no descriptor number is free.
    bool StarveDescriptors(pid_t pid) {
        std::set<int> held;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            held.insert(std::stoi(entry.path().filename().string()));
        int limit = 0;
        while (held.count(limit) != 0) ++limit;
        rlimit current{};
        if (prlimit(pid, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
        original_ = current;
        current.rlim_cur = static_cast<rlim_t>(limit);
        return prlimit(pid, RLIMIT_NOFILE, &current, nullptr) == 0;
    }

    std::vector<std::string> MainLog() const { return test::ReadMessages(relay_.MainLog()); }

    // The limit the relay started with, given back before it stops (a
    // sanitizer's own checks at exit need descriptors too).
    bool RestoreDescriptors(pid_t pid) {
        return prlimit(pid, RLIMIT_NOFILE, &original_, nullptr) == 0;
    }

    test::RelayInstall relay_;
    rlimit original_{};
};

bool RoundTrip(test::RawMaster& master, std::uint16_t tid) {
    const std::string request = test::ReadRequest(tid, 3, tid, 2);
    return master.Send(request) && test::ReadAdu(master, 5s) == test::PlausibleReply(request);
}

TEST_F(SharedDescriptorTest, ReconnectKeepsItsDescriptorWhenMastersTakeTheRest) {
    test::FakeDeviceOptions options;
    options.closeAfterRequests = 2;
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    const int port = test::FreeLoopbackPort();
    auto relay = StartRelay(port, device.port());
    ASSERT_TRUE(relay->Started());
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));

    test::RawMaster first;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(RoundTrip(first, 1));
    ASSERT_TRUE(StarveDescriptors(relay->pid()));

    // Not a descriptor left: the next master waits in the accept queue.
    test::RawMaster waiting;
    ASSERT_TRUE(waiting.Connect(port));
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "SIN DESCRIPTORES") >= 1; }, 5s));

    // The device answers and drops the connection; the number it held goes
    // to the waiting master.
    ASSERT_TRUE(RoundTrip(first, 2));
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "ACEPTACION REANUDADA") >= 1; }, 5s));

    // The next request needs a new connection, and gets its reply. The
    // waiting master was taken off the queue with the descriptor the device
    // gave back, but the line has no share left to give it: it is closed at
    // accept rather than served on the spare the reconnect needs.
    EXPECT_TRUE(RoundTrip(first, 3));
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "LIMITE DE DESCRIPTORES") >= 1; }, 5s));
    EXPECT_FALSE(RoundTrip(waiting, 4));
    EXPECT_TRUE(RoundTrip(first, 5));
    EXPECT_EQ(device.AcceptedCount(), 2);
    EXPECT_EQ(test::CountContaining(MainLog(), "FALTAN DESCRIPTORES"), 0u);

    ASSERT_TRUE(RestoreDescriptors(relay->pid()));
    ASSERT_TRUE(relay->Signal(SIGTERM));
    ASSERT_TRUE(relay->WaitExit());
    EXPECT_EQ(relay->ExitStatus(), 0) << test::ReadFile(relay_.Err());
}

// The link must be made while no descriptor is free: the master gets 0x0A,
// and the main log says so once however many attempts the back-off makes.
// Once descriptors come back the next attempt makes the link, the end of
// the lack is written once, and the master is answered.
TEST_F(SharedDescriptorTest, ALackOfDescriptorsForTheLinkIsRecordedOnceAndItsEndOnce) {
#if defined(__SANITIZE_ADDRESS__)
    // The relay is left without a single descriptor while its loop runs
    // code it has not run before; the undefined-behaviour checker then
    // proves each object's type by writing it to a pipe of its own, finds
    // no descriptor for the pipe, and reports a false fault.
    GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
#endif
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    const int port = test::FreeLoopbackPort();
    auto relay = StartRelay(port, device.port());
    ASSERT_TRUE(relay->Started());
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));
    auto lineLog = [&] { return test::ReadMessages(relay_.LineLog(0)); };

    // Accepted, with no request yet: the shared connection is not made.
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port));
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(lineLog(), "Conexion aceptada") >= 1; }, 5s));
    ASSERT_TRUE(StarveDescriptors(relay->pid()));

    const std::string request = test::ReadRequest(1, 3, 1, 2);
    ASSERT_TRUE(master.Send(request));
    EXPECT_EQ(test::ReadAdu(master), test::ExceptionReply(1, 3, 0x0A));
    // The back-off tries again after 1 s and 2 s more, while the master is
    // attached.
    const std::string noSocket = "<IMPOSIBLE CREAR SOCKET CLIENTE>";
    ASSERT_TRUE(test::WaitFor([&] { return test::CountContaining(lineLog(), noSocket) >= 3; }, 10s))
        << testing::PrintToString(test::Tail(lineLog(), 12));
    EXPECT_EQ(test::CountContaining(MainLog(), "FALTAN DESCRIPTORES"), 1u);
    EXPECT_EQ(test::CountContaining(
                  MainLog(), test::Fmt("FALTAN DESCRIPTORES: IMPOSIBLE CONECTAR CON EL EQUIPO "
                                       "127.0.0.1:%d Linea 0 (ERROR %d)",
                                       device.port(), EMFILE)),
              1u);
    EXPECT_EQ(device.AcceptedCount(), 0);

    ASSERT_TRUE(RestoreDescriptors(relay->pid()));
    // The next attempt comes at the end of the back-off (4 s at most).
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "DESCRIPTORES RECUPERADOS") >= 1; }, 10s));
    const std::string again = test::ReadRequest(2, 3, 2, 2);
    ASSERT_TRUE(master.Send(again));
    EXPECT_EQ(test::ReadAdu(master), test::PlausibleReply(again));
    EXPECT_EQ(test::CountOf(MainLog(), test::Fmt("DESCRIPTORES RECUPERADOS: CONEXION CON EL EQUIPO "
                                                 "127.0.0.1:%d Linea 0",
                                                 device.port())),
              1u);
    EXPECT_EQ(test::CountContaining(MainLog(), "DESCRIPTORES RECUPERADOS"), 1u);
    EXPECT_EQ(test::CountContaining(MainLog(), "FALTAN DESCRIPTORES"), 1u);
    EXPECT_EQ(device.AcceptedCount(), 1);

    ASSERT_TRUE(relay->Signal(SIGTERM));
    ASSERT_TRUE(relay->WaitExit());
    EXPECT_EQ(relay->ExitStatus(), 0) << test::ReadFile(relay_.Err());
}

}  // namespace
