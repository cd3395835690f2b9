// A shared line (m_ConexionCompartida=1) against a device that misbehaves,
// through the real binary: one table of faults, each row with its scripted
// device and its masters, and each master's every answer checked. A device
// that never answers and one that answers with another unit or function
// give every request 0x0B about m_TiempoRespuesta after it was sent (well
// before the idle limit, which would close a master left waiting); a master
// that pipelines a burst into a slow device gets its own excess refused
// while the masters that ask one at a time are answered.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The reply limit counts from a request's arrival, queue time included:
// rows whose device answers use one a loaded machine cannot reach.
constexpr int kResponseMs = 500;
constexpr int kAnsweredMs = 5000;
// The idle limit: an answer must come well before it.
constexpr int kIdleMs = 10000;
constexpr int kMaxCola = 8;

std::string WithUnitAndFunction(std::string reply, unsigned char unit, unsigned char function) {
    reply[6] = static_cast<char>(unit);
    reply[7] = static_cast<char>(function);
    return reply;
}

struct FaultRow {
    const char* name;
    test::Responder device;
    bool deviceReplies;  // it sends something back
    int masters;         // each asks one request at a time
    int rounds;          // requests each of them asks
    // Requests that one more master pipelines in one send before the others
    // start (0: no such master). Each gets its reply or 0x0A, exactly once.
    std::uint16_t burst;
    // What the device's fault leaves a master that asked this.
    std::function<std::string(const std::string& request)> expected;
    int responseMs = kResponseMs;
};

std::string NoResponse(const std::string& request) {
    return test::ExceptionReply(test::TransactionOf(request), 3, 0x0B);
}

class SharedFaultsTest : public ::testing::TestWithParam<FaultRow> {
  protected:
    void TearDown() override {
        if (relay_) {
            relay_->Signal(SIGTERM);
            EXPECT_TRUE(relay_->WaitExit());
            EXPECT_EQ(relay_->ExitStatus(), 0) << test::ReadFile(install_.Err());
        }
    }

    void StartRelay(int devicePort, int responseMs) {
        install_.WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port_) +
                          "\nm_Hilos=1\n"
                          "[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
                          "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                          std::to_string(devicePort) +
                          "\nm_Conexion=1\nm_ModoDesarrollo=2\nm_ConexionCompartida=1\n"
                          "m_TiempoInactividad=" +
                          std::to_string(kIdleMs) +
                          "\nm_TiempoRespuesta=" + std::to_string(responseMs) +
                          "\nm_MaxCola=" + std::to_string(kMaxCola) + "\n");
        relay_ = install_.Start();
        ASSERT_TRUE(relay_->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }))
            << test::ReadFile(install_.MainLog());
    }

    std::vector<std::string> LineLog() const { return test::ReadMessages(install_.LineLog(0)); }

    const int port_ = test::FreeLoopbackPort();
    test::RelayInstall install_;
    std::unique_ptr<test::Child> relay_;
};

// What one master that asks one at a time got.
struct Answers {
    std::vector<std::string> wrong;  // "tid N: <what came>" for each answer not as expected
    int answered = 0;
};

TEST_P(SharedFaultsTest, EveryMasterGetsWhatTheFaultLeavesIt) {
    const FaultRow& row = GetParam();
    test::FakeDeviceOptions options;
    options.responder = row.device;
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    StartRelay(device.port(), row.responseMs);

    std::vector<test::RawMaster> masters(static_cast<std::size_t>(row.masters));
    for (auto& master : masters) ASSERT_TRUE(master.Connect(port_));
    test::RawMaster greedy;
    if (row.burst > 0) {
        ASSERT_TRUE(greedy.Connect(port_));
    }
    // Every master is attached before the first request, so each has its
    // share of the queue from the start.
    const std::size_t connected = masters.size() + (row.burst > 0 ? 1 : 0);
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(), "Conexion aceptada") == connected; }));

    if (row.burst > 0) {
        std::string burst;
        for (std::uint16_t tid = 1; tid <= row.burst; ++tid)
            burst += test::ReadRequest(tid, 3, tid, 1);
        ASSERT_TRUE(greedy.Send(burst));
    }
    std::vector<Answers> answers(masters.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t m = 0; m < masters.size(); ++m) {
            threads.emplace_back([&, m] {
                for (int round = 0; round < row.rounds; ++round) {
                    const auto tid = static_cast<std::uint16_t>(1000 + m * 100 + round);
                    const std::string request =
                        test::ReadRequest(tid, 3, static_cast<std::uint16_t>(m * 10 + round), 1);
                    if (!masters[m].Send(request)) return;
                    // Before the idle limit, or not at all.
                    const std::string reply = test::ReadAdu(masters[m], kIdleMs * 1ms);
                    if (reply.empty()) return;
                    ++answers[m].answered;
                    if (reply != row.expected(request))
                        answers[m].wrong.push_back(test::Fmt("tid %u: ", tid) +
                                                   testing::PrintToString(reply));
                }
            });
        }
    }
    for (std::size_t m = 0; m < masters.size(); ++m) {
        SCOPED_TRACE(test::Fmt("master %zu", m));
        EXPECT_EQ(answers[m].answered, row.rounds);
        EXPECT_TRUE(answers[m].wrong.empty()) << testing::PrintToString(answers[m].wrong);
    }

    if (row.burst > 0) {
        std::vector<int> times(row.burst + 1u, 0);
        int refused = 0;
        for (std::uint16_t i = 1; i <= row.burst; ++i) {
            const std::string adu = test::ReadAdu(greedy, kIdleMs * 1ms);
            ASSERT_GE(adu.size(), 9u) << "answer " << i;
            const std::uint16_t tid = test::TransactionOf(adu);
            ASSERT_TRUE(tid >= 1 && tid <= row.burst) << tid;
            ++times[tid];
            if (adu == test::ExceptionReply(tid, 3, 0x0A))
                ++refused;
            else
                EXPECT_EQ(adu, test::PlausibleReply(test::ReadRequest(tid, 3, tid, 1))) << tid;
        }
        for (std::uint16_t tid = 1; tid <= row.burst; ++tid) EXPECT_EQ(times[tid], 1) << tid;
        EXPECT_GT(refused, 0);  // its own excess over its share
        EXPECT_EQ(greedy.Read(1, 100ms), "");
    }
    // Nothing more for anyone: no stray reply, no second answer.
    for (auto& master : masters) EXPECT_EQ(master.Read(1, 100ms), "");
    // The device kept its one connection, and a device that replies (wrongly
    // or not) did send its replies.
    EXPECT_EQ(device.AcceptedCount(), 1);
    EXPECT_EQ(!device.SentBytes().empty(), row.deviceReplies);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SharedFaultsTest,
    ::testing::Values(FaultRow{"DeviceNeverAnswers",
                               [](const std::string&) { return std::string(); }, false, 8, 1, 0,
                               NoResponse},
                      // Odd ids come back with another unit, even ones with another
                      // function: neither is the request's answer.
                      FaultRow{"DeviceAnswersWithAnotherUnitOrFunction",
                               [](const std::string& request) {
                                   const std::string reply = test::PlausibleReply(request);
                                   return test::TransactionOf(request) % 2
                                              ? WithUnitAndFunction(reply, 2, 3)
                                              : WithUnitAndFunction(reply, 1, 4);
                               },
                               true, 4, 2, 0, NoResponse},
                      FaultRow{"SlowDeviceAndAMasterThatPipelines",
                               [](const std::string& request) {
                                   std::this_thread::sleep_for(20ms);  // a slow device
                                   return test::PlausibleReply(request);
                               },
                               true, 2, 5, 40, test::PlausibleReply, kAnsweredMs}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
