// Modbus/UDP on either side of the relay, in this process: a line with
// m_Tipo=udp, whose masters are pymodbus's UDP client or raw datagram
// masters, and targets with m_Tipo=udp, whose device is pymodbus's UDP
// server or a fake device that misbehaves on command. Each sender must get
// the answers to its own requests and nobody else's; a datagram that is
// not one request, or that comes from outside the allow-list, reaches no
// device and is answered to nobody.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/master/server.h"
#include "relay/upstream/target.h"
#include "tests/support/fake_device.h"
#include "tests/support/listener_fixture.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";
const std::string kSupport = std::string(QORVEX_SOURCE_DIR) + "/tests/support/";

// A read of holding registers for a unit other than ReadRequest's 1.
std::string ReadUnit(std::uint16_t tid, std::uint8_t unit, std::uint16_t address,
                     std::uint16_t count) {
    std::string adu = test::ReadRequest(tid, 3, address, count);
    adu[6] = static_cast<char>(unit);
    return adu;
}

// The fake device's reply to a read of registers: register i holds i.
std::string RegistersReply(const std::string& request) {
    return test::PlausibleReply(request);
}

class UdpTest : public test::ListenerFixture {
  protected:
    void TearDown() override {
        // The lines go before the targets their routes point at.
        StopListeners();
        for (auto& destino : destinos_) destino->Shutdown(test::kFastStopWaitMs);
        destinos_.clear();
        ListenerFixture::TearDown();
    }

    // A line of masters over UDP toward a device at devicePort (0: none of
    // its own), set up further by configure.
    CModTCP_Server& MakeUdpLine(int devicePort,
                            const std::function<void(CModTCP_Server&)>& configure = {}) {
        return Listen(devicePort, 0, 2, test::FastTimings(), [&](CModTCP_Server& server) {
            server.m_Tipo = kTipoUdp;
            if (devicePort == 0) server.m_ClientIPAddress.clear();
            if (configure) configure(server);
        });
    }

    // Destino0, a UDP target at devicePort on the loop of the routes.
    CDestino& UdpTarget(int devicePort, int retries, int replyMs) {
        DestinoConfig config;
        config.m_NumDestino = 0;
        config.m_Tipo = kTipoUdp;
        config.m_ClientIPAddress = "127.0.0.1";
        config.m_ClientPort = devicePort;
        config.m_Reintentos = retries;
        config.m_TiempoRespuesta = replyMs;
        config.m_FallosUnidad = 0;
        destinos_.push_back(std::make_unique<CDestino>(config, SessionLoops::Next()));
        EXPECT_NE(destinos_.back()->Device(), nullptr);
        return *destinos_.back();
    }
    // Units first..last of the line go to Destino0.
    void Route(CModTCP_Server& server, int first, int last) {
        server.ConfigureRoutes("", {{first, last, 0}}, destinos_);
    }

    // pymodbus's UDP master against port: its exit status, its output in out.
    int RunMaster(int port, int unit, const std::vector<std::string>& ops, std::string& out) {
        std::vector<std::string> args = {kSupport + "pymodbus_udp_master.py", "--port",
                                         std::to_string(port), "--unit", std::to_string(unit)};
        args.insert(args.end(), ops.begin(), ops.end());
        test::Child master(kPython, args, dir_.path(), {"PATH=/usr/bin:/bin"},
                           dir_.File("master.out"), dir_.File("master.err"));
        EXPECT_TRUE(master.Started());
        const bool ended = test::WaitFor([&] { return !master.Running(); }, 60s);
        out = test::ReadFile(dir_.File("master.out")) + test::ReadFile(dir_.File("master.err"));
        EXPECT_TRUE(ended) << "the master did not end";
        return ended ? master.ExitStatus() : -1;
    }

    // pymodbus's UDP device on a free port, ready once the port is bound.
    std::unique_ptr<test::Child> StartPymodbusDevice(int& port) {
        port = test::FreeLoopbackPort();
        auto device = std::make_unique<test::Child>(
            kPython,
            std::vector<std::string>{kSupport + "pymodbus_udp_device.py", "--port",
                                     std::to_string(port)},
            dir_.path(), std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.File("device.out"),
            dir_.File("device.err"));
        EXPECT_TRUE(device->Started());
        EXPECT_TRUE(test::WaitFor([&] { return test::IsBoundUdp(port); }, 30s))
            << test::ReadFile(dir_.File("device.err"));
        return device;
    }

    std::vector<std::unique_ptr<CDestino>> destinos_;
};

// The main paths of a UDP line with pymodbus's master: its own device over
// Modbus/TCP (through a queue of the line's own, and through its shared
// connection), with the line's offset and write rules on the way.
TEST_F(UdpTest, PymodbusMasterIsAnsweredThroughTheLinesOwnDevice) {
    struct Case {
        const char* name;
        int shared;
        int readOnly;
        int offset;
        std::vector<std::string> ops;
        std::string expected;
        int deviceAddress;  // of the first request at the device
    };
    const std::vector<Case> cases = {
        {"own queue", 0, 0, 0, {"r3:10:3", "w6:20:7"}, "r3:10:3 ok 10,11,12\nw6:20:7 ok\n", 10},
        {"shared connection", 1, 0, 0, {"r3:10:3"}, "r3:10:3 ok 10,11,12\n", 10},
        // Discrete inputs take m_OffsetInputs: asked 10, read 110.
        {"offset", 0, 0, 100, {"r2:10:8"}, "r2:10:8 ok\n", 110},
        // A refused write never reaches the device: exception 01.
        {"read only", 0, 1, 0, {"w6:20:7", "r3:1:1"}, "w6:20:7 excepcion 1\nr3:1:1 ok 1\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeDevice device;
        ASSERT_TRUE(device.Start());
        CModTCP_Server& line = MakeUdpLine(device.port(), [&](CModTCP_Server& server) {
            server.m_ConexionCompartida = c.shared;
            server.m_SoloLectura = c.readOnly;
            server.m_OffsetInputs = c.offset;
            server.m_Reglas.Parse(c.readOnly, "", nullptr);
        });
        std::string out;
        EXPECT_EQ(RunMaster(line.m_IPPort, 1, c.ops, out), 0) << out;
        EXPECT_EQ(out, c.expected);
        ASSERT_GE(device.RequestCount(), 1u);
        EXPECT_EQ(test::AddressOf(device.Requests()[0]), c.deviceAddress);
        // No session: the line's sessions are untouched by its datagrams.
        EXPECT_EQ(line.SessionCount(), 0u);
        EXPECT_EQ(line.m_Stats.Read(&CLineaCounters::sessionsTotal), 0u);
        StopListeners();
    }
}

// A datagram that is not exactly one request is dropped and counted, and
// never answered: the next datagram the master gets is the answer to the
// good request it sent after the bad one.
TEST_F(UdpTest, DatagramsThatAreNotOneRequestAreDroppedAndCounted) {
    const std::string good = test::ReadRequest(7, 3, 5, 2);
    struct Case {
        const char* name;
        std::string datagram;
    };
    std::string longer = good;
    longer[5] = static_cast<char>(good[5] + 1);  // the length says one byte more
    std::string shorter = good;
    shorter[5] = static_cast<char>(good[5] - 1);  // ... one byte less
    std::string huge = test::ReadRequest(8, 3, 0, 1);
    huge[4] = 0x01;                                // length 256 + 6: beyond any ADU
    huge.resize(6 + 256 + 6, '\0');
    const std::vector<Case> cases = {
        {"empty", ""},
        {"header only", good.substr(0, 7)},
        {"cut in the PDU", good.substr(0, 9)},
        {"length longer than the datagram", longer},
        {"length shorter than the datagram", shorter},
        {"two requests in one datagram", good + good},
        {"longer than any ADU", huge},
    };
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    CModTCP_Server& line = MakeUdpLine(device.port());
    test::DatagramMaster master;
    ASSERT_TRUE(master.Opened());
    std::uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(master.Send(line.m_IPPort, c.datagram));
        ASSERT_TRUE(master.Send(line.m_IPPort, good));
        EXPECT_EQ(master.Receive(), RegistersReply(good));
        EXPECT_TRUE(test::WaitFor(
            [&] { return line.m_Stats.Read(&CLineaCounters::datagramsDropped) == dropped + 1; }));
        dropped = line.m_Stats.Read(&CLineaCounters::datagramsDropped);
    }
    EXPECT_EQ(dropped, cases.size());
    // Only the good requests reached the device, one per case.
    EXPECT_EQ(device.RequestCount(), cases.size());
    EXPECT_EQ(test::UnreadBytes(master.fd()), 0);
}

// The allow-list is judged on each datagram's sender: one outside it gets
// nothing and costs nothing at the device.
TEST_F(UdpTest, AllowListAppliesToTheSendersAddress) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    CModTCP_Server& line = MakeUdpLine(device.port(), [](CModTCP_Server& server) {
        ASSERT_TRUE(server.m_ListaMaestros.Parse("127.0.0.2/32", nullptr));
    });
    test::DatagramMaster outsider("127.0.0.3");
    test::DatagramMaster allowed("127.0.0.2");
    ASSERT_TRUE(outsider.Opened());
    ASSERT_TRUE(allowed.Opened());
    const std::string request = test::ReadRequest(1, 3, 0, 1);
    ASSERT_TRUE(outsider.Send(line.m_IPPort, request));
    ASSERT_TRUE(allowed.Send(line.m_IPPort, test::ReadRequest(2, 3, 0, 1)));
    EXPECT_EQ(allowed.Receive(), RegistersReply(test::ReadRequest(2, 3, 0, 1)));
    // The outsider's datagram was read first: an answer to it would be
    // there by now.
    EXPECT_EQ(test::UnreadBytes(outsider.fd()), 0);
    EXPECT_EQ(line.m_Stats.Read(&CLineaCounters::mastersRefusedAllowList), 1u);
    EXPECT_EQ(device.RequestCount(), 1u);
}

// Two senders with the same transaction ids, interleaved, through the
// line's one queue: each gets exactly the answers to its own requests (the
// fake device's registers hold their address, so an answer names its
// request).
TEST_F(UdpTest, TwoSendersGetOnlyTheirOwnAnswers) {
    test::FakeDevice device;
    ASSERT_TRUE(device.Start());
    CModTCP_Server& line = MakeUdpLine(device.port(), [](CModTCP_Server& server) {
        server.m_PeticionesEnVuelo = 4;
    });
    test::DatagramMaster first;
    test::DatagramMaster second;
    constexpr int kRequests = 20;
    for (int i = 1; i <= kRequests; ++i) {
        ASSERT_TRUE(first.Send(line.m_IPPort, test::ReadRequest(i, 3, 100 + i, 1)));
        ASSERT_TRUE(second.Send(line.m_IPPort, test::ReadRequest(i, 3, 200 + i, 1)));
    }
    for (auto [master, base] : {std::pair{&first, 100}, std::pair{&second, 200}}) {
        std::map<int, std::string> answers;
        for (int i = 0; i < kRequests; ++i) {
            const std::string answer = master->Receive();
            ASSERT_FALSE(answer.empty()) << "answer " << i << " of the master at " << base;
            answers[test::TransactionOf(answer)] = answer;
        }
        for (int i = 1; i <= kRequests; ++i)
            EXPECT_EQ(answers[i], RegistersReply(test::ReadRequest(i, 3, base + i, 1)))
                << "tid " << i << " of the master at " << base;
    }
    EXPECT_EQ(test::UnreadBytes(first.fd()), 0);
    EXPECT_EQ(test::UnreadBytes(second.fd()), 0);
}

// What is outstanding on a line is bounded by m_MaxCola: beyond it a
// datagram is dropped and counted, never sent to the device.
TEST_F(UdpTest, RequestsOutstandingBeyondTheLinesBoundAreDropped) {
    test::FakeDeviceOptions silent;
    silent.responder = [](const std::string&) { return std::string(); };
    test::FakeDevice device(silent);
    ASSERT_TRUE(device.Start());
    CModTCP_Server& line = MakeUdpLine(device.port(), [](CModTCP_Server& server) {
        server.m_MaxCola = 2;
        server.m_PeticionesEnVuelo = 4;
        server.m_TiempoRespuesta = 60000;
    });
    test::DatagramMaster master;
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(master.Send(line.m_IPPort, test::ReadRequest(i, 3, i, 1)));  // not merged
    EXPECT_TRUE(test::WaitFor(
        [&] { return line.m_Stats.Read(&CLineaCounters::datagramsDropped) == 3; }));
    EXPECT_TRUE(device.WaitForRequests(2));
    EXPECT_EQ(device.RequestCount(), 2u);
}

// A UDP target behind a TCP line and behind a UDP line, with pymodbus's UDP
// server as the device: every kind of master reaches it by the routes.
TEST_F(UdpTest, PymodbusDeviceIsReachedAsAUdpTarget) {
    int devicePort = 0;
    auto device = StartPymodbusDevice(devicePort);
    UdpTarget(devicePort, 0, 5000);
    CModTCP_Server& udpLine = MakeUdpLine(0, [&](CModTCP_Server& server) { Route(server, 1, 9); });
    CModTCP_Server& tcpLine = Listen(0, 1, 2, test::FastTimings(), [&](CModTCP_Server& server) {
        server.m_ClientIPAddress.clear();
        Route(server, 1, 9);
    });

    std::string out;
    EXPECT_EQ(RunMaster(udpLine.m_IPPort, 5, {"r3:1:3", "w6:4:55", "r3:4:1"}, out), 0) << out;
    EXPECT_EQ(out, "r3:1:3 ok 1001,1002,1003\nw6:4:55 ok\nr3:4:1 ok 55\n");

    test::ModbusMaster master = test::ConnectModbusMaster(tcpLine.m_IPPort);
    ASSERT_NE(master, nullptr);
    modbus_set_slave(master.get(), 9);
    std::uint16_t values[2] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 4, 2, values), 2) << modbus_strerror(errno);
    EXPECT_EQ(values[0], 55);
    EXPECT_EQ(values[1], 1005);
    // A unit with no route on a line without an own device: 0x0A at once.
    test::DatagramMaster raw;
    ASSERT_TRUE(raw.Send(udpLine.m_IPPort, ReadUnit(3, 10, 0, 1)));
    EXPECT_EQ(raw.Receive(), test::ExceptionReply(3, 3, 0x0A, 10));
}

// How a UDP target deals with replies that are not the answer, and with
// silence: the queue matches by transaction id, the link by datagram.
TEST_F(UdpTest, UdpTargetMatchesRepliesByIdAndRetriesSilence) {
    struct Case {
        const char* name;
        // What the device sends for the n-th request it gets (from 1).
        std::function<std::string(const std::string& request, int n)> reply;
        int retries;
        bool answered;
        int requestsAtDevice;
        CLineaStats::Field counter;  // counted once, or null
    };
    const auto stale = [](const std::string& request) {
        std::string reply = RegistersReply(request);
        reply[1] = static_cast<char>(reply[1] ^ 0x40);  // an id no request has
        return reply;
    };
    const std::vector<Case> cases = {
        {"a reply with an unknown id first", [&](auto& r, int) { return stale(r) + RegistersReply(r); },
         0, true, 1, &CLineaCounters::repliesUnknownId},
        {"a stray byte after the reply", [](auto& r, int) { return RegistersReply(r) + "X"; }, 0,
         true, 1, &CLineaCounters::datagramsDropped},
        {"a reply cut short, then a retry", [](auto& r, int n) {
             return n == 1 ? RegistersReply(r).substr(0, 9) : RegistersReply(r);
         },
         1, true, 2, &CLineaCounters::datagramsDropped},
        {"silent once, then answers", [](auto& r, int n) {
             return n == 1 ? std::string() : RegistersReply(r);
         },
         1, true, 2, &CLineaCounters::retries},
        {"silent", [](auto&, int) { return std::string(); }, 1, false, 2,
         &CLineaCounters::deviceTimeouts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = std::make_shared<std::atomic<int>>(0);
        test::FakeDeviceOptions options;
        options.datagram = true;
        options.responder = [&c, n](const std::string& request) {
            return c.reply(request, ++*n);
        };
        test::FakeDevice device(options);
        ASSERT_TRUE(device.Start());
        CDestino& target = UdpTarget(device.port(), c.retries, 300);
        CModTCP_Server& line = MakeUdpLine(0, [&](CModTCP_Server& server) { Route(server, 1, 1); });
        test::DatagramMaster master;
        const std::string request = test::ReadRequest(40, 3, 12, 2);
        ASSERT_TRUE(master.Send(line.m_IPPort, request));
        EXPECT_EQ(master.Receive(),
                  c.answered ? RegistersReply(request) : test::ExceptionReply(40, 3, 0x0B));
        EXPECT_EQ(device.RequestCount(), static_cast<std::size_t>(c.requestsAtDevice));
        EXPECT_TRUE(test::WaitFor([&] { return target.m_Stats.Read(c.counter) == 1; }));
        StopListeners();
        for (auto& destino : destinos_) destino->Shutdown(test::kFastStopWaitMs);
        destinos_.clear();
    }
}

}  // namespace
