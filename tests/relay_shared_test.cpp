// Tests of a line whose masters share one device connection: real libmodbus
// masters against a libmodbus device with a single connection slot, and the
// fake device for the faults (no answer, refusal, unknown transaction ids, a
// close in the middle of the queue, a slow device).
//
// What is checked is what masters receive (their own values, their own
// transaction ids, the relay's exceptions), what the device sees (requests,
// connections) and the line's state.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/event_log.h"
#include "relay/refresh_status.h"
#include "relay/server.h"
#include "relay/session_loops.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;

constexpr int kLinea = 5;
constexpr int kResponseMs = 300;

std::string Exception(std::uint16_t tid, std::uint8_t fc, std::uint8_t code) {
    return std::string{static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF), 0, 0, 0, 3, 1,
                       static_cast<char>(fc | 0x80), static_cast<char>(code)};
}

class SharedLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SessionLoops::Start());
        g_EventosFile.m_Directorio = dir_.path();
        WM_REFRESH_STATUS.Install([] {}, [] {});
    }
    void TearDown() override {
        if (server_) {
            server_->Stop();
            server_->WaitStopped();
            server_.reset();
        }
        WM_REFRESH_STATUS.Uninstall();
    }

    void StartLine(int devicePort, int inFlight = 1, int pauseMs = 0, int settleMs = 0) {
        RelayTimings timings;
        timings.listenRetryMs = 200;
        timings.stopGraceMs = 50;
        server_ = std::make_unique<CModTCP_Server>(timings);
        server_->m_ListenIPAddress = "127.0.0.1";
        server_->m_IPPort = port_;
        server_->m_ClientIPAddress = "127.0.0.1";
        server_->m_ClientPort = devicePort;
        server_->m_NumLinea = kLinea;
        server_->m_ConexionCompartida = 1;
        server_->m_PeticionesEnVuelo = inFlight;
        server_->m_TiempoRespuesta = kResponseMs;
        server_->m_PausaPeticiones = pauseMs;
        server_->m_EsperaConexion = settleMs;
        server_->SetModoDesarrollo(2);
        server_->Start();
        server_->Go();
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    }

    std::vector<std::string> SessionTraces() const {
        return test::Traces(dir_.File(test::DayLogName(kLinea)), test::kSessionTraceTag);
    }

    test::TempDir dir_;
    const int port_ = test::FreeLoopbackPort();
    std::unique_ptr<CModTCP_Server> server_;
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
            for (int i = 0; i < map.nb_registers; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(i * 3 + 7);
        });
        StartLine(device.port(), inFlight);

        constexpr int kMasters = 6;
        constexpr int kRounds = 40;
        std::atomic<int> wrong{0};
        std::atomic<int> failed{0};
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
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(device.AcceptedCount(), 1);
        EXPECT_EQ(device.RefusedCount(), 0);
        EXPECT_EQ(server_->m_Stats.requestsForwarded.load(), static_cast<std::uint64_t>(kMasters * kRounds));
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
};

void PrintTo(const DeviceFaultCase& c, std::ostream* os) { *os << c.name; }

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

class SharedFaultTest : public SharedLineTest, public ::testing::WithParamInterface<DeviceFaultCase> {};

// Whatever the device does, the master gets an answer: the reply, or the
// relay's own exception, and the queue moves on to the next request.
TEST_P(SharedFaultTest, TheMasterAlwaysGetsAnAnswer) {
    const DeviceFaultCase& c = GetParam();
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
    ::testing::Values(
        DeviceFaultCase{"Answers", {}, true, test::PlausibleReply(test::ReadRequest(9, 3, 4, 2)), kEstadoCargada},
        DeviceFaultCase{"NoAnswer", Silent(), true, Exception(9, 3, 0x0B), kEstadoNoResponde},
        DeviceFaultCase{"Refused", {}, false, Exception(9, 3, 0x0A), kEstadoNoConecta},
        DeviceFaultCase{"NeverAnswersTheConnect", HoldingConnects(), true, Exception(9, 3, 0x0A),
                        kEstadoNoConecta},
        DeviceFaultCase{"UnknownTransactionId", WrongTid(), true, Exception(9, 3, 0x0B), kEstadoNoResponde}),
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
            EXPECT_EQ(adu, Exception(tid, 3, 0x0B));
    }
    EXPECT_GE(replies, 3);
    EXPECT_GE(device.AcceptedCount(), 2);
}

// A master that closes while its request is out does not disturb the others:
// the reply meant for it is dropped, and the next master's request is
// served with its own reply.
TEST_F(SharedLineTest, AMasterThatLeavesWithARequestOutDoesNotDisturbTheOthers) {
    std::atomic<int> delayFirst{1};
    test::FakeDeviceOptions options;
    options.responder = [&](const std::string& request) {
        if (delayFirst.exchange(0) == 1) std::this_thread::sleep_for(100ms);  // the device is slow once
        return test::PlausibleReply(request);
    };
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    StartLine(device.port(), 8);
    test::RawMaster leaving;
    test::RawMaster staying;
    ASSERT_TRUE(leaving.Connect(port_));
    ASSERT_TRUE(staying.Connect(port_));
    ASSERT_TRUE(leaving.Send(test::ReadRequest(1, 3, 1, 1)));
    ASSERT_TRUE(test::WaitFor([&] { return device.RequestCount() == 1; }));
    leaving.Close();
    const std::string request = test::ReadRequest(2, 3, 2, 1);
    ASSERT_TRUE(staying.Send(request));
    EXPECT_EQ(staying.Read(11, 5s), test::PlausibleReply(request));
    EXPECT_TRUE(test::WaitFor([&] {
        return test::CountContaining(test::Traces(dir_.File(test::DayLogName(kLinea)), test::kServerTraceTag),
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

}  // namespace
