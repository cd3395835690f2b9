// The gateway to RTU buses by unit id, through the real binary: targets in
// [Destino<n>] sections, a line's m_RutasUnidad, a serial bus on a socat
// pseudo-terminal pair, a converter in transparent mode (RTU over TCP), a
// Modbus/TCP target and the line's own device; libmodbus masters on the
// lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/relay_install.h"
#include "tests/support/rtu_slave.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

using namespace std::chrono_literals;

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        pty_ = std::make_unique<test::PtyPair>(relay_.Dir("pty"));
        ASSERT_TRUE(pty_->Start()) << "socat did not make the pseudo-terminal pair";
    }
    void TearDown() override {
        if (relay_child_) {
            relay_child_->Signal(SIGTERM);
            EXPECT_TRUE(relay_child_->WaitExit());
            EXPECT_EQ(relay_child_->ExitStatus(), 0) << test::ReadFile(relay_.Err());
        }
    }

    std::string Opciones() const {
        return "[Opciones]\nm_IPPort=" + std::to_string(port_) + "\nm_Hilos=2\n";
    }
    static std::string Line(int n, const std::string& address, int devicePort,
                            const std::string& extra) {
        return "[Linea" + std::to_string(n) + "]\nm_ListenIPAddress=" + address +
               "\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" + std::to_string(devicePort) +
               "\nm_Conexion=1\nm_ModoDesarrollo=2\nm_TiempoInactividad=60000\n" + extra;
    }
    std::string Serial(int n, const std::string& extra = "") const {
        return "[Destino" + std::to_string(n) + "]\nm_Tipo=rtu\nm_PuertoSerie=" + pty_->b() +
               "\nm_Velocidad=38400\nm_Formato=8N1\n" + extra;
    }

    void StartRelay(const std::string& ini, const std::vector<std::string>& addresses) {
        relay_.WriteIni(ini);
        relay_child_ = relay_.Start();
        ASSERT_TRUE(relay_child_->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }))
            << test::ReadFile(relay_.MainLog());
        // Every line listening, not just the first.
        for (const std::string& address : addresses)
            ASSERT_TRUE(test::WaitFor([&] {
                test::ModbusMaster probe = Master(address, 1);
                return probe != nullptr;
            }));
    }

    test::ModbusMaster Master(const std::string& address, int unit) {
        modbus_t* ctx = modbus_new_tcp(address.c_str(), port_);
        if (ctx == nullptr) return nullptr;
        modbus_set_response_timeout(ctx, 5, 0);
        modbus_set_slave(ctx, unit);
        if (modbus_connect(ctx) != 0) {
            modbus_free(ctx);
            return nullptr;
        }
        return test::ModbusMaster(ctx);
    }

    // The metrics (or, at "/", the status page) as curl gets them; empty
    // while they are not served.
    static std::string Scrape(int port, const std::string& path = "/metrics") {
        const std::string command =
            "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + path;
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                out.append(chunk, n);
            ::pclose(pipe);
        }
        return out;
    }

    std::vector<std::string> MainLog() const { return test::ReadMessages(relay_.MainLog()); }
    std::vector<std::string> LineLog(int n) const { return test::ReadMessages(relay_.LineLog(n)); }

    int port_ = 0;
    test::RelayInstall relay_;
    std::unique_ptr<test::PtyPair> pty_;
    std::unique_ptr<test::Child> relay_child_;
};

// One master on one line: each unit reaches the target its route names, and
// an unlisted unit the line's own device, with the values of that device.
TEST_F(GatewayTest, EachUnitReachesTheTargetItsRouteNames) {
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::RtuSlave converter({5});
    ASSERT_TRUE(converter.StartTcp());
    test::ModbusDevice tcpDevice;
    ASSERT_TRUE(tcpDevice.Start());
    tcpDevice.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < 20; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(3000 + i);
    });
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());

    StartRelay(
        Opciones() +
            Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1-2:Destino0,3:Destino1,5:Destino2\n") +
            Serial(0) + "[Destino1]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            std::to_string(tcpDevice.port()) +
            "\n[Destino2]\nm_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            std::to_string(converter.port()) + "\n",
        {"127.0.0.1"});

    struct Case {
        const char* what;
        int unit;
        std::uint16_t first;  // the value of register 10
    };
    const Case cases[] = {
        {"serial bus, unit 1", 1, 110},         {"serial bus, unit 2", 2, 210},
        {"Modbus/TCP target", 3, 3010},         {"RTU over TCP", 5, 510},
        {"unlisted: the line's device", 9, 10},
    };
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_NE(master, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modbus_set_slave(master.get(), c.unit);
        std::uint16_t values[3] = {};
        ASSERT_EQ(modbus_read_registers(master.get(), 10, 3, values), 3) << modbus_strerror(errno);
        EXPECT_EQ(values[0], c.first);
        EXPECT_EQ(values[2], c.first + 2);
    }
    // A write goes through the route too, and the read after it sees it.
    modbus_set_slave(master.get(), 2);
    ASSERT_EQ(modbus_write_register(master.get(), 7, 4242), 1) << modbus_strerror(errno);
    EXPECT_EQ(bus.Register(2, 7), 4242);
    EXPECT_EQ(bus.Register(1, 7), 107);
    const std::uint16_t block[2] = {11, 22};
    modbus_set_slave(master.get(), 5);
    ASSERT_EQ(modbus_write_registers(master.get(), 40, 2, block), 2) << modbus_strerror(errno);
    EXPECT_EQ(converter.Register(5, 41), 22);
    // The line's own device saw only the unlisted unit's request.
    EXPECT_EQ(own.RequestCount(), 1u);
    // The bytes on the bus are in the log of the line that asked.
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(0), "RTU TX(8): 01 03 00 0A 00 03") >= 1; }));
}

// A reply whose length its function code does not give (17, report server
// id) ends with the silence, over the bus and over a converter alike.
TEST_F(GatewayTest, ReplyOfUnknownLengthEndsWithTheSilence) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::RtuSlave converter({5});
    ASSERT_TRUE(converter.StartTcp());
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(
        Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0,5:Destino1\n") +
            Serial(0) + "[Destino1]\nm_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
            std::to_string(converter.port()) + "\n",
        {"127.0.0.1"});
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    for (const int unit : {1, 5}) {
        SCOPED_TRACE(unit);
        const std::string request =
            std::string("\x00\x07\x00\x00\x00\x02", 6) + static_cast<char>(unit) + '\x11';
        ASSERT_TRUE(master.Send(request));
        EXPECT_EQ(master.Read(12), std::string("\x00\x07\x00\x00\x00\x06", 6) +
                                       static_cast<char>(unit) + "\x11\x03" +
                                       static_cast<char>(unit) + "Q\xFF");
    }
}

// A Modbus/TCP target retries too: a request the device leaves unanswered
// is sent again with a fresh id, and the master gets the second reply.
TEST_F(GatewayTest, TcpTargetRetriesWithAFreshId) {
    int seen = 0;
    test::FakeDeviceOptions options;
    options.responder = [&seen](const std::string& request) {
        return ++seen == 1 ? std::string() : test::PlausibleReply(request);
    };
    test::FakeDevice target(options);
    ASSERT_TRUE(target.Start());
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=3:Destino0\n") +
                   "[Destino0]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                   std::to_string(target.port()) + "\nm_TiempoRespuesta=1000\nm_Reintentos=1\n",
               {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 3);
    ASSERT_NE(master, nullptr);
    std::uint16_t values[2] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 40, 2, values), 2) << modbus_strerror(errno);
    EXPECT_EQ(values[0], 40);
    EXPECT_EQ(values[1], 41);
    const std::vector<std::string> requests = target.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(test::TransactionOf(requests[0]), test::TransactionOf(requests[1]));
    EXPECT_EQ(requests[0].substr(2), requests[1].substr(2));
}

// Masters of two lines on one bus at once: requests in turn, each master
// its own values, never another's.
TEST_F(GatewayTest, MastersOfTwoLinesShareOneBusAndEachGetsItsOwnValues) {
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1-2:Destino0\n") +
                   Line(1, "127.0.0.2", own.port(), "m_RutasUnidad=1-2:Destino0\n") + Serial(0),
               {"127.0.0.1", "127.0.0.2"});

    constexpr int kRounds = 40;
    // Each master writes a register of its own and reads it back.
    auto work = [&](const std::string& address, int unit, int base, int reg, int* failures) {
        test::ModbusMaster master = Master(address, unit);
        if (!master) {
            ++*failures;
            return;
        }
        for (int i = 0; i < kRounds; ++i) {
            const std::uint16_t value = static_cast<std::uint16_t>(base + i);
            std::uint16_t back = 0;
            if (modbus_write_register(master.get(), reg, value) != 1 ||
                modbus_read_registers(master.get(), reg, 1, &back) != 1 || back != value)
                ++*failures;
            std::uint16_t fixed[2] = {};
            if (modbus_read_registers(master.get(), 50, 2, fixed) != 2 ||
                fixed[0] != unit * 100 + 50 || fixed[1] != unit * 100 + 51)
                ++*failures;
        }
    };
    int failures[4] = {};
    std::vector<std::thread> masters;
    masters.emplace_back(work, "127.0.0.1", 1, 1000, 20, &failures[0]);
    masters.emplace_back(work, "127.0.0.2", 1, 2000, 21, &failures[1]);
    masters.emplace_back(work, "127.0.0.1", 2, 3000, 22, &failures[2]);
    masters.emplace_back(work, "127.0.0.2", 2, 4000, 23, &failures[3]);
    for (auto& t : masters) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_EQ(bus.Register(1, 20), 1000 + kRounds - 1);
    EXPECT_EQ(bus.Register(1, 21), 2000 + kRounds - 1);
    EXPECT_EQ(bus.Register(2, 22), 3000 + kRounds - 1);
    EXPECT_EQ(bus.Register(2, 23), 4000 + kRounds - 1);
    // Every write and read-back goes to the bus; the two masters of a unit
    // may share a read of the fixed block.
    EXPECT_GE(bus.RequestCount(), 4u * kRounds * 2 + 2u * kRounds);
    EXPECT_LE(bus.RequestCount(), 4u * kRounds * 3);
    EXPECT_EQ(own.RequestCount(), 0u);
}

std::chrono::milliseconds Elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since);
}

// A unit that does not answer: asked once more (m_Reintentos=1), then the
// master gets 0x0B within the two attempts' time, and the bus serves the
// other units meanwhile.
TEST_F(GatewayTest, SilentUnitGetsRetriedThenExceptionNoResponse) {
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    bus.SetSilent(2, true);
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1-2:Destino0\n") +
                   Serial(0, "m_TiempoRespuesta=300\nm_Reintentos=1\n"),
               {"127.0.0.1"});

    test::ModbusMaster master = Master("127.0.0.1", 2);
    ASSERT_NE(master, nullptr);
    test::ModbusMaster other = Master("127.0.0.1", 1);
    ASSERT_NE(other, nullptr);
    std::uint16_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    EXPECT_LT(Elapsed(start), 2 * 300ms + 1500ms);
    EXPECT_EQ(bus.RequestCount(), 2u);

    // Another master's request for a unit that answers, made while the
    // silent one holds the bus, waits its turn and gets its reply.
    std::uint16_t otherValue = 0;
    int otherResult = 0;
    std::thread asking([&] {
        ASSERT_TRUE(test::WaitFor([&] { return bus.RequestCount() >= 3; }));
        otherResult = modbus_read_registers(other.get(), 4, 1, &otherValue);
    });
    EXPECT_EQ(modbus_read_registers(master.get(), 0, 1, &value), -1);
    EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    asking.join();
    EXPECT_EQ(otherResult, 1) << modbus_strerror(errno);
    EXPECT_EQ(otherValue, 104);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(0), "DESTINO SIN RESPUESTA TID") >= 1; }));
}

// A unit with no slave behind it, beside one that answers, with several
// masters: after m_FallosUnidad time-outs the dead unit is set apart and its
// requests get 0x0B at once, never sent; the healthy unit's masters are all
// answered meanwhile; the first request after m_ReintentoUnidad reaches the
// unit as a probe and, answered, brings it back. The metrics and the status
// page show each unit asked, and only those.
TEST_F(GatewayTest, DeadUnitIsSetApartAndProbedUntilItAnswers) {
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    bus.SetSilent(2, true);
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    const int metrics = test::FreeLoopbackPort();
    constexpr auto kReplyLimit = 2000ms;
    StartRelay(Opciones() + "m_PuertoMetricas=" + std::to_string(metrics) + "\n" +
                   Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1-3:Destino0\n") +
                   Serial(0, "m_TiempoRespuesta=2000\nm_FallosUnidad=2\nm_ReintentoUnidad=3000\n"),
               {"127.0.0.1"});
    const auto framesTo = [&bus](int unit) {
        std::size_t n = 0;
        for (const std::string& frame : bus.Requests())
            if (!frame.empty() && static_cast<unsigned char>(frame[0]) == unit) ++n;
        return n;
    };
    const auto sample = [](const std::string& name, int unit, const std::string& value) {
        return name + "{target=\"Destino0\",unit=\"" + std::to_string(unit) + "\"} " + value + "\n";
    };

    // Two masters of the healthy unit ask without pause from start to end.
    std::atomic<bool> stop{false};
    std::atomic<int> healthyAnswered{0};
    std::atomic<int> healthyFailed{0};
    std::vector<std::thread> healthy;
    for (int i = 0; i < 2; ++i)
        healthy.emplace_back([&, i] {
            test::ModbusMaster master = Master("127.0.0.1", 1);
            if (!master) {
                ++healthyFailed;
                return;
            }
            for (int round = 0; round < 1000000 && !stop; ++round) {
                std::uint16_t values[2] = {};
                if (modbus_read_registers(master.get(), 10 + i, 2, values) == 2 &&
                    values[0] == 110 + i && values[1] == 111 + i)
                    ++healthyAnswered;
                else
                    ++healthyFailed;
            }
        });
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (std::thread& t : threads) t.join();
        }
    } joiner{stop, healthy};

    test::ModbusMaster dead = Master("127.0.0.1", 2);
    ASSERT_NE(dead, nullptr);
    std::uint16_t value = 0;
    // Each of the first m_FallosUnidad requests waits out the reply limit.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(modbus_read_registers(dead.get(), 0, 1, &value), -1);
        EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    }
    EXPECT_EQ(framesTo(2), 2u);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "UNIDAD 2 CAIDA Destino0") == 1; }));

    // Set apart: answered 0x0B at once, well within the reply limit, and
    // nothing reaches the bus.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(modbus_read_registers(dead.get(), 0, 1, &value), -1);
        EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
        EXPECT_LT(Elapsed(start), kReplyLimit);
    }
    EXPECT_EQ(framesTo(2), 2u);

    std::string page = Scrape(metrics);
    for (const std::string& expected :
         {sample("qorvex_target_unit_up", 2, "0"), sample("qorvex_target_unit_up", 1, "1"),
          sample("qorvex_target_unit_timeouts_total", 2, "2"),
          sample("qorvex_target_unit_requests_total", 2, "2"),
          sample("qorvex_target_unit_mismatches_total", 2, "0"),
          sample("qorvex_target_unit_timeouts_total", 1, "0")})
        EXPECT_NE(page.find(expected), std::string::npos) << expected << page;
    EXPECT_EQ(page.find("unit=\"3\""), std::string::npos) << "a unit never asked has no series";
    EXPECT_NE(page.find("qorvex_target_state{target=\"Destino0\""), std::string::npos);
    std::string status = Scrape(metrics, "/");
    EXPECT_NE(status.find("<tr><td>2</td><td class=\"down\">caída</td><td>2</td><td>2</td></tr>"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("<tr><td>1</td><td class=\"up\">responde</td>"), std::string::npos);

    // The slave answers unit 2 again: requests get 0x0B at once until the
    // probe interval has passed; the first after it reaches the unit, whose
    // reply brings it back.
    bus.SetSilent(2, false);
    EXPECT_TRUE(test::WaitFor(
        [&] {
            if (modbus_read_registers(dead.get(), 5, 1, &value) == 1) return true;
            EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
            return false;
        },
        30s));
    EXPECT_EQ(value, 205);
    EXPECT_EQ(framesTo(2), 3u) << "one probe, and no set-apart request on the bus";
    ASSERT_EQ(modbus_read_registers(dead.get(), 6, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 206);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "UNIDAD 2 RECUPERADA Destino0") == 1; }));
    EXPECT_EQ(test::CountContaining(MainLog(), "UNIDAD 2 CAIDA"), 1u);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(0), "DESTINO UNIDAD CAIDA TID") >= 5; }));

    page = Scrape(metrics);
    EXPECT_NE(page.find(sample("qorvex_target_unit_up", 2, "1")), std::string::npos) << page;
    EXPECT_NE(page.find(sample("qorvex_target_unit_requests_total", 2, "4")), std::string::npos)
        << page;
    status = Scrape(metrics, "/");
    EXPECT_NE(status.find("<tr><td>2</td><td class=\"up\">responde</td><td>4</td><td>2</td></tr>"),
              std::string::npos)
        << status;

    stop = true;
    for (std::thread& t : healthy) t.join();
    healthy.clear();
    EXPECT_EQ(healthyFailed, 0);
    EXPECT_GT(healthyAnswered, 0);
}

// A Modbus/TCP gateway's unit can be dead too. With m_FallosUnidad=1 the
// first time-out sets the unit apart: the requests a master had queued
// behind it are answered 0x0B there and then, never sent, and so is every
// later one while no probe is due; the other unit is served throughout.
TEST_F(GatewayTest, TcpTargetSetsADeadUnitApartWithTheRequestsQueuedForIt) {
    test::FakeDeviceOptions options;
    options.responder = [](const std::string& request) {
        return request.size() > 6 && request[6] == 4 ? std::string() : test::PlausibleReply(request);
    };
    test::FakeDevice target(options);
    ASSERT_TRUE(target.Start());
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=3-4:Destino0\n") +
                   "[Destino0]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                   std::to_string(target.port()) +
                   "\nm_TiempoRespuesta=1000\nm_Reintentos=2\nm_FallosUnidad=1\n"
                   "m_ReintentoUnidad=3600000\n",
               {"127.0.0.1"});
    const auto sentTo = [&target](int unit) {
        std::size_t n = 0;
        for (const std::string& request : target.Requests())
            if (request.size() > 6 && request[6] == unit) ++n;
        return n;
    };
    // Each at an address of its own, so that none rides on another.
    const auto read = [](int tid, int unit) {
        return std::string("\x00", 1) + static_cast<char>(tid) + std::string("\x00\x00\x00\x06", 4) +
               static_cast<char>(unit) + std::string("\x03\x00", 2) + static_cast<char>(tid) +
               std::string("\x00\x01", 2);
    };
    const auto noResponse = [](int tid, int unit) {
        return std::string("\x00", 1) + static_cast<char>(tid) + std::string("\x00\x00\x00\x03", 4) +
               static_cast<char>(unit) + "\x83\x0B";
    };

    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    ASSERT_TRUE(master.Send(read(1, 4) + read(2, 4) + read(3, 4)));
    for (int tid = 1; tid <= 3; ++tid) EXPECT_EQ(master.Read(9), noResponse(tid, 4)) << tid;
    EXPECT_EQ(sentTo(4), 1u) << "no retry, and nothing queued for it sent";
    EXPECT_EQ(test::CountContaining(MainLog(), "UNIDAD 4 CAIDA Destino0"), 1u);

    ASSERT_TRUE(master.Send(read(4, 4)));
    EXPECT_EQ(master.Read(9), noResponse(4, 4));
    test::ModbusMaster healthy = Master("127.0.0.1", 3);
    ASSERT_NE(healthy, nullptr);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(healthy.get(), 7, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(sentTo(4), 1u);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(0), "DESTINO UNIDAD CAIDA TID") == 3; }));
}

// A reply with a broken CRC never reaches the master: the request is sent
// again, and after the last attempt the master gets 0x0B; a single broken
// reply is made good by the retry. The metrics count both, by target.
TEST_F(GatewayTest, BrokenCrcIsNeverPassedOn) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    const int metrics = test::FreeLoopbackPort();
    StartRelay(Opciones() + "m_PuertoMetricas=" + std::to_string(metrics) + "\n" +
                   Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0\n") +
                   Serial(0, "m_TiempoRespuesta=2000\nm_Reintentos=2\n"),
               {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_NE(master, nullptr);

    bus.BreakCrc(1, -1);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 3, 1, &value), -1);
    EXPECT_EQ(errno, EMBXGTAR) << modbus_strerror(errno);
    EXPECT_EQ(bus.RequestCount(), 3u);

    bus.BreakCrc(1, 1);
    ASSERT_EQ(modbus_read_registers(master.get(), 3, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 103);
    EXPECT_EQ(bus.RequestCount(), 5u);
    EXPECT_TRUE(
        test::WaitFor([&] { return test::CountContaining(LineLog(0), "CRC ERRONEO") >= 4; }));

    const std::string labels = "{target=\"Destino0\",kind=\"rtu\",device=\"" + pty_->b() + "\"} ";
    std::string page;
    ASSERT_TRUE(test::WaitFor([&] { return !(page = Scrape(metrics)).empty(); }));
    const std::pair<const char*, int> samples[] = {
        {"qorvex_target_requests_total", 2}, {"qorvex_target_crc_errors_total", 4},
        {"qorvex_target_retries_total", 3},  {"qorvex_target_timeouts_total", 1},
        {"qorvex_target_replies_total", 1},  {"qorvex_target_queue_depth", 0},
    };
    for (const auto& [name, value] : samples)
        EXPECT_NE(page.find(name + labels + std::to_string(value) + "\n"), std::string::npos)
            << name << "\n"
            << page;
}

// A broadcast on a bus reaches every unit and is not answered: the master's
// next request gets its own reply, the first bytes it sees.
TEST_F(GatewayTest, BroadcastIsSentAndNotAnswered) {
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=0-2:Destino0\n") +
                   Serial(0, "m_PausaPeticiones=20\n"),
               {"127.0.0.1"});
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    // Write 77 to register 9 of every unit (unit 0), then read unit 2's.
    const std::string broadcast("\x00\x01\x00\x00\x00\x06\x00\x06\x00\x09\x00\x4D", 12);
    const std::string read("\x00\x02\x00\x00\x00\x06\x02\x03\x00\x09\x00\x01", 12);
    ASSERT_TRUE(master.Send(broadcast));
    ASSERT_TRUE(master.Send(read));
    EXPECT_EQ(master.Read(11), std::string("\x00\x02\x00\x00\x00\x05\x02\x03\x02\x00\x4D", 11));
    EXPECT_EQ(bus.Register(1, 9), 77);
    EXPECT_EQ(bus.Register(2, 9), 77);
    EXPECT_TRUE(master.Read(1, 300ms).empty());
    EXPECT_EQ(own.RequestCount(), 0u);
}

// The gaps a bus needs, as the slave sees them: after a reply, the next
// request comes no sooner than 3.5 characters (or m_PausaPeticiones) after
// the reply's write; after a broadcast, no sooner than the broadcast's own
// time on the wire and the pause after it. Every bound is from below: the
// slave stamps a reply before writing it and a request after it is read,
// so a loaded machine only makes the gaps it sees longer. The long
// broadcasts at low speeds take far more on the wire than the pause: a
// pause counted from the write would send the next request into them.
TEST_F(GatewayTest, BusGapsCountFromTheLastBitOfEachFrame) {
    struct Case {
        int baud;
        const char* format;
        int bits;
        int registers;  // of the write (broadcast or to unit 1)
        bool broadcast;
        int pauseMs;
    };
    const Case cases[] = {
        {19200, "8E1", 11, 1, false, 0}, {9600, "8N1", 10, 40, false, 0},
        {9600, "8E1", 11, 40, true, 5},  {19200, "8N2", 11, 60, true, 2},
        {38400, "8N1", 10, 100, true, 0},
    };
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + c.format + " x" +
                     std::to_string(c.registers) + (c.broadcast ? " broadcast" : ""));
        // A fresh pair each time: a pseudo-terminal just set to one format
        // may refuse another.
        pty_->Stop();
        ASSERT_TRUE(pty_->Start());
        test::RtuSlave bus({1, 2});
        ASSERT_TRUE(bus.StartTty(pty_->a()));
        StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=0-2:Destino0\n") +
                       "[Destino0]\nm_Tipo=rtu\nm_PuertoSerie=" + pty_->b() +
                       "\nm_Velocidad=" + std::to_string(c.baud) + "\nm_Formato=" + c.format +
                       "\nm_PausaPeticiones=" + std::to_string(c.pauseMs) + "\n",
                   {"127.0.0.1"});
        const std::size_t before = 0;
        test::RawMaster master;
        ASSERT_TRUE(master.Connect(port_));
        std::string write = test::WriteRegistersRequest(1, 0, static_cast<std::uint16_t>(c.registers));
        if (c.broadcast) write[6] = 0;
        const std::string read = test::ReadRequest(2, 3, 0, 2);
        // A read, the write, a read: three frames (four with the write's echo).
        ASSERT_TRUE(master.Send(read));
        ASSERT_EQ(test::ReadAdu(master).size(), 13u) << test::ReadFile(relay_.MainLog());
        ASSERT_TRUE(master.Send(write + read));
        if (!c.broadcast) {
            ASSERT_EQ(test::ReadAdu(master).size(), 12u);
        }
        const std::string last = test::ReadAdu(master);
        std::string hex;
        for (unsigned char b : last) hex += std::to_string(b) + " ";
        ASSERT_EQ(last.size(), 13u) << hex;
        const std::vector<test::RtuSlave::Stamp> stamps = bus.Stamps();
        ASSERT_GE(stamps.size(), before + (c.broadcast ? 5u : 6u));
        const double charUs = 1e6 * c.bits / c.baud;
        const double silenceUs = c.baud > 19200 ? 1750 : 3.5 * charUs;
        const double pauseUs = std::max(silenceUs, c.pauseMs * 1000.0);
        for (std::size_t i = before + 1; i < stamps.size(); ++i) {
            const test::RtuSlave::Stamp& prev = stamps[i - 1];
            const test::RtuSlave::Stamp& next = stamps[i];
            if (!next.request) continue;
            if (!prev.request) {
                EXPECT_GE(next.us - prev.us, pauseUs) << "after a reply, frame " << i;
                continue;
            }
            // A broadcast: its own time on the wire, then the pause. The
            // reply before it bounds its start from below.
            ASSERT_TRUE(c.broadcast);
            ASSERT_FALSE(stamps[i - 2].request);
            EXPECT_GE(next.us - stamps[i - 2].us,
                      pauseUs + prev.bytes.size() * charUs + pauseUs)
                << "after the broadcast, frame " << i;
        }
        relay_child_->Signal(SIGTERM);
        ASSERT_TRUE(relay_child_->WaitExit());
        relay_child_.reset();
    }
}

// Four masters read different quantities of one unit that misbehaves; no
// master ever gets a reply that is not its own request's (a value of
// another address, another length): each gets its values or an exception.
// What the relay dropped is traced, and once the unit behaves again, the
// bus serves at once. The doubled reply comes over a converter too.
TEST_F(GatewayTest, AMisbehavingSlaveNeverGivesAMasterAnotherRequestsReply) {
    using Fault = test::RtuSlave::Fault;
    struct Case {
        const char* name;
        Fault fault;
        int delayMs;
        bool converter;
        int requests;  // per master
        const char* trace;
        // The metrics that count what was dropped (some of them, as the
        // timing has it).
        std::vector<std::string> counters;
        // The reply limit: a dribbled reply must come whole within it even
        // when a loaded machine stretches the slave's pauses.
        int replyLimitMs = 100;
    };
    const std::vector<std::string> doubled = {"qorvex_target_late_replies_total",
                                              "qorvex_target_discarded_bytes_total",
                                              "qorvex_target_replies_mismatched_total"};
    const Case cases[] = {
        {"twice", Fault::twice, 2, false, 12, "DESCARTADO", doubled},
        {"late", Fault::late, 150, false, 3, "DESCARTADO", {"qorvex_target_late_replies_total"}},
        {"short", Fault::shortRead, 0, false, 4, "NO CORRESPONDE A LA PETICION",
         {"qorvex_target_replies_mismatched_total"}},
        {"noise", Fault::noise, 0, false, 6, "RTU RESPUESTA RECHAZADA",
         {"qorvex_target_crc_errors_total"}},
        {"echo", Fault::echo, 0, false, 6, "RTU RESPUESTA RECHAZADA",
         {"qorvex_target_crc_errors_total"}},
        {"dribble", Fault::dribble, 1, false, 6, "RTU RX", {}, 2000},
        {"twice over tcp", Fault::twice, 2, true, 12, "RTU RX", doubled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RtuSlave bus({1});
        if (c.converter)
            ASSERT_TRUE(bus.StartTcp());
        else
            ASSERT_TRUE(bus.StartTty(pty_->a()));
        test::FakeDevice own;
        ASSERT_TRUE(own.Start());
        const std::string target =
            c.converter ? "[Destino0]\nm_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                              std::to_string(bus.port()) + "\n"
                        : Serial(0);
        const int metrics = test::FreeLoopbackPort();
        StartRelay(Opciones() + "m_PuertoMetricas=" + std::to_string(metrics) + "\n" +
                       Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0\n") + target +
                       "m_TiempoRespuesta=" + std::to_string(c.replyLimitMs) + "\nm_Reintentos=1\n",
                   {"127.0.0.1"});
        bus.SetFault(1, c.fault, c.delayMs);
        std::atomic<int> wrong{0}, good{0};
        std::vector<std::thread> masters;
        for (int k = 1; k <= 4; ++k)
            masters.emplace_back([&, k] {
                test::ModbusMaster master = Master("127.0.0.1", 1);
                if (master == nullptr) {
                    ++wrong;
                    return;
                }
                modbus_set_response_timeout(master.get(), 10, 0);
                for (int i = 0; i < c.requests; ++i) {
                    std::uint16_t values[4] = {};
                    const int address = 10 * k;
                    const int n = modbus_read_registers(master.get(), address, k, values);
                    if (n < 0) {
                        // The relay's own answers are fine; anything else
                        // (a reply that libmodbus refused) is not.
                        if (errno != EMBXGTAR && errno != EMBXGPATH) ++wrong;
                        continue;
                    }
                    bool right = n == k;
                    for (int j = 0; j < k && right; ++j) right = values[j] == 100 + address + j;
                    ++(right ? good : wrong);
                }
            });
        for (std::thread& t : masters) t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_TRUE(test::WaitFor([&] { return test::CountContaining(LineLog(0), c.trace) > 0; }));
        if (c.fault == Fault::dribble) {
            EXPECT_EQ(good.load(), 4 * c.requests);
        }
        if (!c.counters.empty()) {
            // "name{labels} value" for each: some were counted.
            std::string page;
            ASSERT_TRUE(test::WaitFor([&] { return !(page = Scrape(metrics)).empty(); }));
            long counted = 0;
            for (const std::string& counter : c.counters) {
                const std::size_t at = page.find(counter + "{target=\"Destino0\"");
                ASSERT_NE(at, std::string::npos) << counter << "\n" << page;
                const std::size_t end = page.find('\n', at);
                const std::string sample = page.substr(at, end - at);
                counted += std::stol(sample.substr(sample.rfind(' ') + 1));
            }
            EXPECT_GT(counted, 0);
        }
        // Healthy again: served at once.
        bus.SetFault(1, Fault::none);
        test::ModbusMaster master = Master("127.0.0.1", 1);
        ASSERT_NE(master, nullptr);
        std::uint16_t value = 0;
        EXPECT_TRUE(test::WaitFor([&] {
            return modbus_read_registers(master.get(), 3, 1, &value) == 1 && value == 103;
        }));
        relay_child_->Signal(SIGTERM);
        ASSERT_TRUE(relay_child_->WaitExit());
        relay_child_.reset();
    }
}

// A serial target's port is opened when the relay starts, with no master,
// and held across sessions and between them: the relay's descriptor of the
// pseudo-terminal is there before any master and stays the same one.
TEST_F(GatewayTest, TheSerialPortIsHeldFromStartWithOrWithoutMasters) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0\n") +
                   Serial(0),
               {"127.0.0.1"});
    char device[PATH_MAX] = {};
    ASSERT_NE(::realpath(pty_->b().c_str(), device), nullptr);
    // The relay's descriptors open on the port ("fd number" list).
    auto held = [&] {
        std::vector<std::string> fds;
        const std::string dir = "/proc/" + std::to_string(relay_child_->pid()) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() == device)
                fds.push_back(entry.path().filename().string());
        }
        return fds;
    };
    std::vector<std::string> first;
    ASSERT_TRUE(test::WaitFor([&] { return (first = held()).size() == 1; }));
    for (int session = 0; session < 3; ++session) {
        test::ModbusMaster master = Master("127.0.0.1", 1);
        ASSERT_NE(master, nullptr);
        std::uint16_t value = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 3, 1, &value), 1) << modbus_strerror(errno);
        EXPECT_EQ(value, 103);
        master.reset();
        EXPECT_EQ(held(), first);
    }
}

// A reload leaves a bus it keeps alone: the very port the relay opened at
// start (the same open file, compared through the kernel) stays open and
// locked across a reload that restarts the line routed to it, with no gap
// for another program. One that changes the bus's settings opens it again
// with them.
TEST_F(GatewayTest, AReloadKeepsTheBusPortOpenUnlessTheBusChanges) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    const std::string line = "m_RutasUnidad=1:Destino0\n";
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), line) + Serial(0), {"127.0.0.1"});
    char device[PATH_MAX] = {};
    ASSERT_NE(::realpath(pty_->b().c_str(), device), nullptr);
    const pid_t relay = relay_child_->pid();
    // The relay's descriptor on the port (-1 while it has none).
    auto portFd = [&] {
        const std::string dir = "/proc/" + std::to_string(relay) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() == device)
                return std::stoi(entry.path().filename().string());
        }
        return -1;
    };
    // A descriptor of ours on the relay's open file, taken from the relay.
    const platform::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, relay, 0)));
    ASSERT_TRUE(pidfd.IsValid()) << std::strerror(errno);
    auto theirs = [&](int fd) {
        return platform::Descriptor(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), fd, 0)));
    };
    auto reload = [&](const std::string& ini) {
        const auto records = [&] { return test::CountContaining(MainLog(), "RECARGA"); };
        const auto before = records();
        relay_.WriteIni(ini);
        EXPECT_TRUE(relay_child_->Signal(SIGHUP));
        EXPECT_TRUE(test::WaitFor([&] { return records() > before; }));
        const auto log = MainLog();
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->find("RECARGA") != std::string::npos) return *it;
        return std::string();
    };
    auto readsUnit1 = [&] {
        test::ModbusMaster master = Master("127.0.0.1", 1);
        std::uint16_t value = 0;
        return master != nullptr && modbus_read_registers(master.get(), 3, 1, &value) == 1 &&
               value == 103;
    };

    int first = -1;
    ASSERT_TRUE(test::WaitFor([&] { return (first = portFd()) >= 0; }));
    {
        const platform::Descriptor opened = theirs(first);
        ASSERT_TRUE(opened.IsValid()) << std::strerror(errno);
        EXPECT_EQ(reload(Opciones() + Line(0, "127.0.0.1", own.port(), line + "m_MaxCola=8\n") +
                         Serial(0)),
                  "RECARGA: 0 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; "
                  "destinos: 1 sin cambios, 0 reiniciados, 0 nuevos, 0 retirados");
        ASSERT_TRUE(test::WaitFor(readsUnit1));
        const int now = portFd();
        ASSERT_GE(now, 0);
        EXPECT_EQ(::syscall(SYS_kcmp, ::getpid(), relay, KCMP_FILE, opened.Get(), now), 0)
            << "the port was closed and opened again";
    }

    // Another speed: the bus is opened again, set to it.
    std::string slower = Serial(0);
    slower.replace(slower.find("=38400"), 6, "=9600");
    EXPECT_EQ(reload(Opciones() + Line(0, "127.0.0.1", own.port(), line + "m_MaxCola=8\n") +
                     slower),
              "RECARGA: 0 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; "
              "destinos: 0 sin cambios, 1 reiniciado (Destino0), 0 nuevos, 0 retirados");
    speed_t speed = B0;
    ASSERT_TRUE(test::WaitFor([&] {
        const int fd = portFd();
        const platform::Descriptor port = fd >= 0 ? theirs(fd) : platform::Descriptor();
        termios tio{};
        if (port.IsValid() && tcgetattr(port.Get(), &tio) == 0) speed = cfgetospeed(&tio);
        return speed == B9600;
    })) << "speed " << speed;
    EXPECT_TRUE(test::WaitFor(readsUnit1));
}

// A broadcast that is the first request to a converter goes out as its
// connection comes up; the master is done with it then, so its session,
// with nothing left unanswered, reaches its idle limit and ends.
TEST_F(GatewayTest, BroadcastOnANewConverterConnectionLeavesNothingUnanswered) {
    test::RtuSlave converter({1});
    ASSERT_TRUE(converter.StartTcp());
    StartRelay(Opciones() +
                   "[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_Conexion=1\nm_ModoDesarrollo=2\n"
                   "m_TiempoInactividad=500\nm_RutasUnidad=0-1:Destino0\n"
                   "[Destino0]\nm_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                   std::to_string(converter.port()) + "\n",
               {"127.0.0.1"});
    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port_));
    ASSERT_TRUE(master.Send(std::string("\x00\x01\x00\x00\x00\x06\x00\x06\x00\x09\x00\x4D", 12)));
    EXPECT_TRUE(test::WaitFor([&] { return converter.RequestCount() == 1; }));
    EXPECT_TRUE(master.WaitClosed(20s));
    EXPECT_EQ(converter.Register(1, 9), 77);
}

// The serial port goes away (socat ends) and comes back: meanwhile the
// master gets exceptions, never a hang, and afterwards replies again.
TEST_F(GatewayTest, PortRemovedAndRestored) {
    auto bus = std::make_unique<test::RtuSlave>(std::set<int>{1});
    ASSERT_TRUE(bus->StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0\n") +
                   Serial(0, "m_TiempoRespuesta=500\n"),
               {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_NE(master, nullptr);
    std::uint16_t value = 0;
    ASSERT_EQ(modbus_read_registers(master.get(), 1, 1, &value), 1) << modbus_strerror(errno);

    bus->Stop();
    pty_->Stop();
    // The first request finds the port gone; those after it the back-off.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(modbus_read_registers(master.get(), 1, 1, &value), -1);
        EXPECT_TRUE(errno == EMBXGPATH || errno == EMBXGTAR) << modbus_strerror(errno);
    }
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "ERROR <PUERTO SERIE> Destino0") >= 1; }));

    ASSERT_TRUE(pty_->Start());
    bus = std::make_unique<test::RtuSlave>(std::set<int>{1});
    ASSERT_TRUE(bus->StartTty(pty_->a()));
    EXPECT_TRUE(test::WaitFor(
        [&] { return modbus_read_registers(master.get(), 1, 1, &value) == 1 && value == 101; },
        40s));
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "PUERTO SERIE ABIERTO Destino0") >= 1; }));
}

// RS-485 mode on a port that cannot do it (a pseudo-terminal): the target
// stays down, with the error number in the main log; the master gets 0x0A.
TEST_F(GatewayTest, Rs485RefusedByThePortKeepsTheTargetDown) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0\n") +
                   Serial(0, "m_RS485=1\n"),
               {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_NE(master, nullptr);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 1, 1, &value), -1);
    EXPECT_EQ(errno, EMBXGPATH) << modbus_strerror(errno);
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(MainLog(), "ERROR <RS485> Destino0") >= 1; }));
    bool named = false;
    for (const std::string& record : MainLog())
        if (record.find("ERROR <RS485>") != std::string::npos)
            named = record.find("TIOCSRS485 error 25") != std::string::npos;
    EXPECT_TRUE(named) << test::ReadFile(relay_.MainLog());
    EXPECT_EQ(bus.RequestCount(), 0u);
}

// What the three readers of states show for one line and its targets: the
// headless status lines (the last printed for each), the status page's
// cards and the metrics' state codes, each as a state text.
struct ShownStates {
    std::vector<std::string> status, page, metrics;
    bool operator==(const ShownStates&) const = default;
};

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return "";
    const std::size_t end = text.find(to, start + from.size());
    return end == std::string::npos ? "" : text.substr(start + from.size(), end - start - from.size());
}

// The value of the first sample of a family whose labels hold part (and
// also).
std::string SampleValue(const std::string& metrics, const std::string& family,
                        const std::string& part, const std::string& also = "") {
    std::size_t at = 0;
    while ((at = metrics.find("\n" + family + "{", at)) != std::string::npos) {
        const std::size_t end = metrics.find('\n', at + 1);
        const std::string sample = metrics.substr(at + 1, end - at - 1);
        if (sample.find(part) != std::string::npos && sample.find(also) != std::string::npos)
            return sample.substr(sample.rfind(' ') + 1);
        at = end;
    }
    return "";
}

// The line's state and its targets', read from the status line, the page
// and the metrics while one target is down (a bus whose port is gone, a
// TCP target that refuses) and after it comes back: they all say the same,
// the line shows its target's failure, and the page names that target as
// its last failure.
struct DownTargetCase {
    const char* name;
    bool busDown;  // else the TCP target refuses
};

class GatewayStateTest : public GatewayTest, public ::testing::WithParamInterface<DownTargetCase> {
  protected:
    // The latest status line that starts with prefix in the relay's output.
    std::string LastStatus(const std::string& prefix) const {
        const std::string out = test::ReadFile(relay_.Out());
        std::string last;
        for (std::size_t pos = 0; pos < out.size();) {
            std::size_t end = out.find('\n', pos);
            if (end == std::string::npos) break;
            const std::string line = out.substr(pos, end - pos);
            if (line.rfind(prefix, 0) == 0) last = line.substr(line.rfind(": ") + 2);
            pos = end + 1;
        }
        return last;
    }
    ShownStates Read(int metrics) const {
        static const char* const kCodes[] = {
            "INICIANDO...",    "CARGANDO TAREA",    "TAREA CARGADA",      "TAREA EN REPOSO",
            "CONECTANDO R7K",  "R7K CONECTADO",     "LEYENDO R7K",        "ESCRIBIENDO R7K",
            "ERROR",           "EL R7K NO CONECTA", "EL R7K NO RESPONDE", "PARAR TAREA",
            "TAREA PARADA"};
        const auto text = [](const std::string& code) {
            const int n = code.empty() ? -1 : std::stoi(code);
            return n >= 0 && n <= 12 ? std::string(kCodes[n]) : "?" + code;
        };
        const std::string page = Scrape(metrics, "/");
        const std::string samples = Scrape(metrics);
        const std::string kState = "</span><span class=\"state\">";
        ShownStates shown;
        shown.status = {LastStatus(" 0|"), LastStatus(" D0|"), LastStatus(" D1|")};
        shown.page = {Between(page, "<span>Línea 0" + kState, "<"),
                      Between(page, "<span>Destino0" + kState, "<"),
                      Between(page, "<span>Destino1" + kState, "<")};
        const std::pair<std::string, std::string> series[] = {
            {"qorvex_line_state", "line=\"0\""},
            {"qorvex_target_state", "target=\"Destino0\""},
            {"qorvex_target_state", "target=\"Destino1\""}};
        for (const auto& [family, part] : series) {
            std::string code = text(SampleValue(samples, family + "_code", part));
            // The text series says what the code says.
            if (SampleValue(samples, family, part, "state=\"" + code + "\"") != "1")
                code += " (not in " + family + ")";
            shown.metrics.push_back(code);
        }
        return shown;
    }
};

TEST_P(GatewayStateTest, LineAndTargetsShowOneStateWhileATargetIsDownAndAfter) {
    const DownTargetCase& c = GetParam();
    const int tcpPort = test::FreeLoopbackPort();
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    test::FakeDeviceOptions tcpOptions;
    tcpOptions.port = tcpPort;
    test::FakeDevice tcpDevice(tcpOptions);
    auto bus = std::make_unique<test::RtuSlave>(std::set<int>{1});
    if (c.busDown) {
        pty_->Stop();
        ASSERT_TRUE(tcpDevice.Start());
    } else {
        ASSERT_TRUE(bus->StartTty(pty_->a()));
    }
    const int metrics = test::FreeLoopbackPort();
    StartRelay(Opciones() + "m_PuertoMetricas=" + std::to_string(metrics) + "\n" +
                   Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0,3:Destino1\n") +
                   Serial(0, "m_TiempoRespuesta=500\n") +
                   "[Destino1]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                   std::to_string(tcpPort) + "\n",
               {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_NE(master, nullptr);
    const int downUnit = c.busDown ? 1 : 3;
    const std::string downName = c.busDown ? "Destino0" : "Destino1";
    std::uint16_t value = 0;
    modbus_set_slave(master.get(), downUnit);
    EXPECT_EQ(modbus_read_registers(master.get(), 1, 1, &value), -1);
    EXPECT_TRUE(errno == EMBXGPATH || errno == EMBXGTAR) << modbus_strerror(errno);

    const std::string up = "TAREA CARGADA";
    const std::string down = "EL R7K NO CONECTA";
    const std::vector<std::string> whileDown =
        c.busDown ? std::vector<std::string>{down, down, up} : std::vector<std::string>{down, up, down};
    ShownStates shown;
    EXPECT_TRUE(test::WaitFor([&] {
        shown = Read(metrics);
        return shown == ShownStates{whileDown, whileDown, whileDown};
    })) << ::testing::PrintToString(shown.status) << ::testing::PrintToString(shown.page)
        << ::testing::PrintToString(shown.metrics);
    // The line's card names its target's failure, not "ninguno".
    const std::string card = Between(Scrape(metrics, "/"), "<span>Línea 0", "</article>");
    EXPECT_NE(card.find(downName + ": ERROR"), std::string::npos) << card;
    EXPECT_EQ(card.find("ninguno"), std::string::npos) << card;
    // The target's own status line and card say what it is.
    const std::string expectedStatus =
        c.busDown ? " D0|[rtu " + pty_->b() + "]: " + down
                  : " D1|[tcp 127.0.0.1:" + std::to_string(tcpPort) + "]: " + down;
    EXPECT_NE(test::ReadFile(relay_.Out()).find(expectedStatus + "\n"), std::string::npos)
        << test::ReadFile(relay_.Out());
    // The other units, on the line's device and the other target, still work.
    modbus_set_slave(master.get(), 9);
    EXPECT_EQ(modbus_read_registers(master.get(), 10, 1, &value), 1) << modbus_strerror(errno);

    if (c.busDown) {
        ASSERT_TRUE(pty_->Start());
        ASSERT_TRUE(bus->StartTty(pty_->a()));
    } else {
        ASSERT_TRUE(tcpDevice.Start());
    }
    modbus_set_slave(master.get(), downUnit);
    EXPECT_TRUE(test::WaitFor(
        [&] { return modbus_read_registers(master.get(), 1, 1, &value) == 1; }, 40s));
    const std::vector<std::string> allUp{up, up, up};
    EXPECT_TRUE(test::WaitFor([&] {
        shown = Read(metrics);
        return shown == ShownStates{allUp, allUp, allUp};
    })) << ::testing::PrintToString(shown.status) << ::testing::PrintToString(shown.page)
        << ::testing::PrintToString(shown.metrics);
}

INSTANTIATE_TEST_SUITE_P(Targets, GatewayStateTest,
                         ::testing::Values(DownTargetCase{"BusCannotBeOpened", true},
                                           DownTargetCase{"TcpTargetRefuses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Start-up judges routes as --check does: a line routed to a missing
// target does not listen, with the very record the check shows; the other
// lines run.
TEST_F(GatewayTest, StartUpRefusesALineRoutedToAMissingTarget) {
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    const std::string ini = Opciones() +
                            Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino1\n") +
                            Line(1, "127.0.0.2", own.port(), "") + Serial(0);
    StartRelay(ini, {"127.0.0.2"});
    const std::string record =
        "ERROR <CONFIGURACION> Linea 0: m_RutasUnidad: 1:Destino1: no hay seccion [Destino1]; la "
        "linea no escucha";
    EXPECT_TRUE(test::WaitFor([&] { return test::CountContaining(MainLog(), record) == 1; }));
    test::RawMaster master;
    EXPECT_FALSE(master.Connect(port_));

    test::WriteFile(relay_.File("check.ini"), ini);
    const auto check = relay_.Start({"--check", relay_.File("check.ini")}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(check->WaitExit());
    EXPECT_EQ(check->ExitStatus(), 1);
    EXPECT_NE(test::ReadFile(relay_.Out()).find(record), std::string::npos);
}

// A line's own device is one more target: on a line with routes it is
// connected when a request for one of its units comes, and whatever it does
// (refuses, stays silent, answers) touches only those requests. One relay,
// one line per case, each on its own listening address; every line routes
// units 1 (serial bus), 3 (Modbus/TCP) and 5 (RTU over TCP). A line without
// routes still ends its master's session with its device. On both engines.
class OwnDeviceTest : public GatewayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OwnDeviceTest, FailsOnlyItsOwnUnits) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::RtuSlave converter({5});
    ASSERT_TRUE(converter.StartTcp());
    test::ModbusDevice tcpDevice;
    ASSERT_TRUE(tcpDevice.Start());
    tcpDevice.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < 20; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(3000 + i);
    });
    test::FakeDeviceOptions silentOptions;
    silentOptions.responder = [](const std::string&) { return std::string(); };
    test::FakeDevice silent(silentOptions);
    ASSERT_TRUE(silent.Start());
    test::FakeDevice up;
    ASSERT_TRUE(up.Start());
    test::FakeDevice upShared;
    ASSERT_TRUE(upShared.Start());
    const int refusing = test::FreeLoopbackPort();  // nobody listens there

    enum class Own { refusing, silent, up, none };
    struct Case {
        const char* what;
        Own own;
        bool shared;
        int devicePort;
        int ownAnswer;  // register 10 of a unit without a route, or an errno
    };
    const Case cases[] = {
        {"per master, own device refuses", Own::refusing, false, refusing, EMBXGPATH},
        {"per master, own device silent", Own::silent, false, silent.port(), EMBXGTAR},
        {"per master, own device up", Own::up, false, up.port(), 10},
        {"shared, own device refuses", Own::refusing, true, refusing, EMBXGPATH},
        {"shared, own device silent", Own::silent, true, silent.port(), EMBXGTAR},
        {"shared, own device up", Own::up, true, upShared.port(), 10},
        {"per master, no own device", Own::none, false, 0, EMBXGPATH},
        {"shared, no own device", Own::none, true, 0, EMBXGPATH},
    };
    const std::string routes = "m_RutasUnidad=1:Destino0,3:Destino1,5:Destino2\n";
    const int metrics = test::FreeLoopbackPort();
    std::string ini = Opciones() + "m_Motor=" + GetParam() +
                      "\nm_PuertoMetricas=" + std::to_string(metrics) + "\n";
    std::vector<std::string> addresses;
    int n = 0;
    for (const Case& c : cases) {
        const std::string address = "127.0.0." + std::to_string(n + 1);
        addresses.push_back(address);
        const std::string extra = routes + (c.shared ? "m_ConexionCompartida=1\n" : "");
        if (c.own == Own::none)
            ini += "[Linea" + std::to_string(n) + "]\nm_ListenIPAddress=" + address +
                   "\nm_Conexion=1\nm_ModoDesarrollo=2\nm_TiempoInactividad=60000\n" + extra;
        else
            ini += Line(n, address, c.devicePort, extra);
        ++n;
    }
    const std::string withoutRoutes = "127.0.0." + std::to_string(n + 1);
    ini += Line(n, withoutRoutes, refusing, "");
    ini += Serial(0) + "[Destino1]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
           std::to_string(tcpDevice.port()) +
           "\n[Destino2]\nm_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
           std::to_string(converter.port()) + "\n";
    StartRelay(ini, addresses);

    struct Routed {
        int unit;
        std::uint16_t value;  // register 10
    };
    const Routed routed[] = {{1, 110}, {3, 3010}, {5, 510}};
    auto expectRouted = [&](modbus_t* master) {
        for (const Routed& r : routed) {
            SCOPED_TRACE(r.unit);
            modbus_set_slave(master, r.unit);
            std::uint16_t value = 0;
            ASSERT_EQ(modbus_read_registers(master, 10, 1, &value), 1) << modbus_strerror(errno);
            EXPECT_EQ(value, r.value);
        }
    };
    n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& address = addresses[n++];
        test::ModbusMaster master = Master(address, 1);
        ASSERT_NE(master, nullptr);
        // Routed units first: nothing has asked the own device yet, so no
        // connection to it is made.
        expectRouted(master.get());
        if (c.own == Own::up) {
            EXPECT_EQ((c.shared ? upShared : up).AcceptedCount(), 0);
        }
        // Twice: a refused device is tried again (or is in its back-off).
        for (int round = 0; round < 2; ++round) {
            modbus_set_slave(master.get(), 9);
            std::uint16_t value = 0;
            const int rc = modbus_read_registers(master.get(), 10, 1, &value);
            if (c.ownAnswer < 100) {
                ASSERT_EQ(rc, 1) << modbus_strerror(errno);
                EXPECT_EQ(value, c.ownAnswer);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, c.ownAnswer) << modbus_strerror(errno);
            }
        }
        // The same connection goes on with the routed units.
        expectRouted(master.get());
    }
    EXPECT_EQ(silent.AcceptedCount(), 2);  // one per master line, one shared

    // A line without an own device says so on its status line, its card and
    // its metrics' labels (not an empty address with the default port), and
    // never tries to connect one, shared or not.
    const std::string page = Scrape(metrics, "/");
    const std::string samples = Scrape(metrics);
    const std::string out = test::ReadFile(relay_.Out());
    n = 0;
    for (const Case& c : cases) {
        const std::string line = std::to_string(n);
        const std::string& address = addresses[n++];
        if (c.own != Own::none) continue;
        SCOPED_TRACE(c.what);
        EXPECT_NE(out.find(" " + line + "|[" + address + ":" + std::to_string(port_) +
                           "]>>[sin dispositivo propio]<D>: TAREA CARGADA\n"),
                  std::string::npos)
            << out;
        const std::string card = Between(page, "<span>Línea " + line, "</article>");
        EXPECT_NE(card.find("<span>Destino</span><b>sin dispositivo propio</b>"), std::string::npos)
            << card;
        EXPECT_EQ(card.find(":80<"), std::string::npos) << card;
        EXPECT_EQ(SampleValue(samples, "qorvex_line_device_connects_total", "line=\"" + line + "\"",
                              "device=\"sin dispositivo propio\""),
                  "0")
            << samples;
    }

    // Without routes the session ends with its device, as it always did.
    test::ModbusMaster master;
    ASSERT_TRUE(test::WaitFor([&] { return (master = Master(withoutRoutes, 9)) != nullptr; }));
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 10, 1, &value), -1);
    EXPECT_NE(errno, EMBXGPATH);
    EXPECT_NE(errno, EMBXGTAR);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(n), "CLOSE SOCKETS") >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnDeviceTest, ::testing::Values("epoll", "io_uring"),
                         [](const auto& info) { return std::string(info.param); });

// --check knows the targets and the routes: each fault is an error with a
// clear text (the record a start writes), and the exit status is 1.
struct CheckCase {
    const char* name;
    const char* sections;  // after [Opciones] and [Linea0]'s fixed keys
    const char* expected;
};

class GatewayCheckTest : public ::testing::TestWithParam<CheckCase> {
  protected:
    test::RelayInstall install_;
};

TEST_P(GatewayCheckTest, NamesTheFault) {
    const CheckCase& c = GetParam();
    std::string sections = c.sections;
    const std::string pty = install_.File("no-such-tty");
    if (auto at = sections.find("@PTY@"); at != std::string::npos) sections.replace(at, 5, pty);
    install_.WriteIni(
        "[Opciones]\nm_IPPort=1502\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
        "m_ClientIPAddress=127.0.0.1\nm_ClientPort=502\nm_Conexion=1\n" +
        sections);
    const auto child = install_.Start({"--check"}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child->WaitExit());
    EXPECT_EQ(child->ExitStatus(), 1);
    const std::string report = test::ReadFile(install_.Out());
    EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    EXPECT_NE(report.find("error(es)"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GatewayCheckTest,
    ::testing::Values(
        CheckCase{"RouteToAMissingTarget",
                  "m_RutasUnidad=1:Destino1\n[Destino0]\nm_ClientIPAddress=127.0.0.1\n",
                  "ERROR <CONFIGURACION> Linea 0: m_RutasUnidad: 1:Destino1: no hay seccion "
                  "[Destino1]; la linea no escucha"},
        CheckCase{
            "OverlappingUnits",
            "m_RutasUnidad=1-4:Destino0,4:Destino0\n[Destino0]\nm_ClientIPAddress=127.0.0.1\n",
            "4:Destino0: unidades ya asignadas a Destino0"},
        CheckCase{"UnitBeyond247",
                  "m_RutasUnidad=248:Destino0\n[Destino0]\nm_ClientIPAddress=127.0.0.1\n",
                  "248:Destino0: unidad fuera de 0..247"},
        CheckCase{"SerialPortMissing",
                  "m_RutasUnidad=1:Destino0\n[Destino0]\nm_Tipo=rtu\nm_PuertoSerie=@PTY@\n",
                  "ERROR <PUERTO SERIE> Destino0: m_PuertoSerie="},
        CheckCase{"UnknownKind", "[Destino0]\nm_Tipo=modbus\n",
                  "ERROR <CONFIGURACION> Destino0: m_Tipo=modbus no valido (tcp, rtu-tcp, rtu, ascii, udp); "
                  "el destino no se usa"},
        CheckCase{"BadFormat", "[Destino0]\nm_Tipo=rtu\nm_PuertoSerie=/dev/null\nm_Formato=7E1\n",
                  "m_Formato=7E1 no valido (8E1, 8N1, 8O1, 8N2)"},
        CheckCase{"OddSpeed",
                  "[Destino0]\nm_Tipo=rtu\nm_PuertoSerie=/dev/null\nm_Velocidad=12345\n",
                  "m_Velocidad=12345 no es una velocidad del puerto serie"},
        CheckCase{"BadRetries", "[Destino0]\nm_ClientIPAddress=127.0.0.1\nm_Reintentos=x\n",
                  "m_Reintentos=x no valido (0 a 10)"},
        CheckCase{"BadUnitFailures",
                  "[Destino0]\nm_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_FallosUnidad=2.5\n",
                  "ERROR <CONFIGURACION> Destino0: m_FallosUnidad=2.5 no valido (0 a 1000); el "
                  "destino no se usa"},
        CheckCase{"BadUnitRetry",
                  "[Destino0]\nm_ClientIPAddress=127.0.0.1\nm_ReintentoUnidad=99999999\n",
                  "m_ReintentoUnidad=99999999 no valido (1 a 3600000)"},
        CheckCase{"RouteToATargetWhoseTlsFails",
                  "m_RutasUnidad=1:Destino0\n[Destino0]\nm_ClientIPAddress=127.0.0.1\n"
                  "m_TLSCliente=1\nm_CACliente=/nonexistent/ca.pem\n",
                  "m_RutasUnidad: Destino0 no se usa"},
        CheckCase{"RouteToAnUnusedTarget", "m_RutasUnidad=1:Destino0\n[Destino0]\nm_Tipo=rtu-tcp\n",
                  "m_RutasUnidad: Destino0 no se usa"}),
    [](const auto& info) { return std::string(info.param.name); });

// The report of one --check of the install's file, and its exit status.
// Unprivileged: without capabilities, as the service runs, so that file
// permissions and a port's exclusive mode hold for it (root passes both).
std::string RunCheck(const test::RelayInstall& install, bool unprivileged, int& status) {
    std::vector<std::string> args{"--check"};
    std::string exe = install.exe();
    if (unprivileged && ::geteuid() == 0) {
        args = {"--inh-caps=-all", "--bounding-set=-all", install.exe(), "--check"};
        exe = "/usr/bin/setpriv";
    }
    const std::string out = install.File("check-out");
    test::Child child(exe, args, install.work(), {"PATH=/usr/bin:/bin"}, out, out);
    EXPECT_TRUE(child.WaitExit());
    status = child.ExitStatus();
    return test::ReadFile(out);
}

// --check opens each serial port as the running relay would, through the
// real binary, twice over (a check must leave the port as the next one, or
// the relay, can open it). Each case: a target's section, what is done to
// the port of a socat pair first, the exit status and what the report says.
enum class PortState { free, locked, exclusive, noPermission };

struct SerialCheckCase {
    const char* name;
    const char* destino;  // "@PTY@" stands for one end of the pair
    PortState state;
    int exitStatus;
    std::vector<const char*> expected;
};

class SerialCheckTest : public ::testing::TestWithParam<SerialCheckCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(pty_.Start()) << "socat did not make the pair"; }

    test::RelayInstall install_;
    test::PtyPair pty_{install_.Dir("pty")};
};

TEST_P(SerialCheckTest, SaysWhatTheRelayWouldMeet) {
    const SerialCheckCase& c = GetParam();
    std::string destino = c.destino;
    for (std::size_t at; (at = destino.find("@PTY@")) != std::string::npos;)
        destino.replace(at, 5, pty_.b());
    install_.WriteIni(
        "[Opciones]\nm_IPPort=1502\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
        "m_ClientIPAddress=127.0.0.1\nm_ClientPort=502\nm_Conexion=1\n"
        "m_RutasUnidad=1:Destino0\n[Destino0]\n" +
        destino);

    // Another program's hold: a lock of this process, on a port it has set
    // to a speed of its own, which a check must leave alone.
    platform::Descriptor holder;
    if (c.state == PortState::locked) {
        holder.Reset(::open(pty_.b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(holder.IsValid());
        ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(holder.Get(), &tio), 0);
        cfsetospeed(&tio, B1200);
        cfsetispeed(&tio, B1200);
        ASSERT_EQ(tcsetattr(holder.Get(), TCSANOW, &tio), 0);
    }
    if (c.state == PortState::exclusive) {
        holder.Reset(::open(pty_.b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(holder.IsValid());
        ASSERT_EQ(::ioctl(holder.Get(), TIOCEXCL), 0);
    }
    if (c.state == PortState::noPermission) {
        ASSERT_EQ(::chmod(pty_.b().c_str(), 0), 0);
    }

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        int status = -1;
        const std::string report = RunCheck(install_, c.state != PortState::free, status);
        EXPECT_EQ(status, c.exitStatus) << report;
        for (const char* part : c.expected)
            EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    }
    if (c.state == PortState::locked) {
        termios tio{};
        ASSERT_EQ(tcgetattr(holder.Get(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), B1200);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SerialCheckTest,
    ::testing::Values(
        // 8E1 by default: a pseudo-terminal has no parity, and opens again.
        SerialCheckCase{"APortThatOpens",
                        "m_Tipo=rtu\nm_PuertoSerie=@PTY@\n",
                        PortState::free,
                        0,
                        {"[Destino0] rtu ", " 19200 8E1", "Sin avisos.\n"}},
        SerialCheckCase{"NotATerminal",
                        "m_Tipo=rtu\nm_PuertoSerie=/dev/null\nm_Formato=8N1\n",
                        PortState::free,
                        1,
                        {"ERROR <PUERTO SERIE> Destino0: m_PuertoSerie=/dev/null no es un puerto "
                         "serie (tcgetattr error 25 (Inappropriate ioctl for device)); se "
                         "reintenta\n",
                         "1 error(es). Sin avisos."}},
        SerialCheckCase{"NoPermission",
                        "m_Tipo=rtu\nm_PuertoSerie=@PTY@\n",
                        PortState::noPermission,
                        1,
                        {": sin permiso para abrirlo (open error 13 (Permission denied)); el "
                         "usuario del servicio debe estar en el grupo dialout; se reintenta\n"}},
        // As beside the running relay, which holds its ports: a note, and
        // the status of a clean file.
        SerialCheckCase{"LockedByAnotherProgram",
                        "m_Tipo=rtu\nm_PuertoSerie=@PTY@\nm_Velocidad=38400\n",
                        PortState::locked,
                        0,
                        {"\nNOTA: [Destino0] m_PuertoSerie=",
                         " ya est\xC3\xA1 en uso (por otro programa, o por esta pasarela en "
                         "marcha) (flock error 11 (Resource temporarily unavailable): otro "
                         "programa tiene el puerto)\n",
                         "Sin avisos. 1 nota(s).\n"}},
        SerialCheckCase{"ExclusiveToAnotherProgram",
                        "m_Tipo=rtu\nm_PuertoSerie=@PTY@\n",
                        PortState::exclusive,
                        0,
                        {" ya est\xC3\xA1 en uso (por otro programa, o por esta pasarela en "
                         "marcha) (open error 16 (Device or resource busy))\n",
                         "Sin avisos. 1 nota(s).\n"}},
        SerialCheckCase{"Rs485RefusedByThePort",
                        "m_Tipo=rtu\nm_PuertoSerie=@PTY@\nm_RS485=1\n",
                        PortState::free,
                        1,
                        {"m_PuertoSerie=",
                         " no acepta el modo RS-485 (TIOCSRS485 error 25 "
                         "(Inappropriate ioctl for device)); con un adaptador que conmuta solo, "
                         "m_RS485=0; se reintenta\n"}},
        // Keys of another kind: warnings with their lines (the section's
        // keys start on line 10); a bus's port is still opened.
        SerialCheckCase{"SerialKeysOnAConverter",
                        "m_Tipo=rtu-tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=4001\n"
                        "m_PuertoSerie=/dev/ttyUSB0\nm_velocidad=9600\nm_TiempoRespuesta=500\n",
                        PortState::free,
                        1,
                        {"AVISO: clave m_PuertoSerie en [Destino0] (l\xC3\xADnea 13): un destino "
                         "m_Tipo=rtu-tcp no la usa; se ignora\n",
                         "AVISO: clave m_velocidad en [Destino0] (l\xC3\xADnea 14): un destino "
                         "m_Tipo=rtu-tcp no la usa; se ignora\n",
                         "\n2 aviso(s).\n"}},
        SerialCheckCase{"DeviceKeysOnABus",
                        "m_Tipo=rtu\nm_PuertoSerie=@PTY@\nm_ClientPort=502\n"
                        "m_PeticionesEnVuelo=4\n",
                        PortState::free,
                        1,
                        {"AVISO: clave m_ClientPort en [Destino0] (l\xC3\xADnea 12): un destino "
                         "m_Tipo=rtu no la usa; se ignora\n",
                         "AVISO: clave m_PeticionesEnVuelo en [Destino0] (l\xC3\xADnea 13): un "
                         "destino m_Tipo=rtu no la usa; se ignora\n",
                         "\n2 aviso(s).\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The port is the relay's alone. Locked by another program, it is not
// shared: the master gets 0x0A, the main log names the lock, nothing reaches
// the bus. Released, the relay opens it after its back-off and locks it in
// turn: another program's lock fails, and a --check beside the running relay
// passes with a note, as "qorvexd --check && systemctl reload qorvex" needs.
TEST_F(GatewayTest, PortIsTheRelaysAlone) {
    test::RtuSlave bus({1});
    ASSERT_TRUE(bus.StartTty(pty_->a()));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    platform::Descriptor other(::open(pty_->b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(other.IsValid()) << std::strerror(errno);
    ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);

    StartRelay(
        Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1:Destino0\n") + Serial(0),
        {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_TRUE(master);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 3, 1, &value), -1);
    EXPECT_EQ(errno, EMBXGPATH) << modbus_strerror(errno);
    const std::string refused = "ERROR <PUERTO SERIE> Destino0 " + pty_->b() +
                                ": flock error 11 (Resource temporarily unavailable): otro "
                                "programa tiene el puerto; se reintenta";
    EXPECT_TRUE(test::WaitFor([&] { return test::CountContaining(MainLog(), refused) == 1; }))
        << test::ReadFile(relay_.MainLog());
    EXPECT_EQ(bus.RequestCount(), 0u);

    other.Close();
    EXPECT_TRUE(test::WaitFor(
        [&] { return modbus_read_registers(master.get(), 3, 1, &value) == 1 && value == 103; },
        40s));
    other.Reset(::open(pty_->b().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(other.IsValid()) << std::strerror(errno);
    EXPECT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    other.Close();

    // Root passes the tty's exclusive mode and meets the lock; a user does
    // not get as far.
    const char* asRunner = ::geteuid() == 0 ? "flock error 11" : "open error 16";
    for (const auto& [unprivileged, cause] :
         {std::pair{false, asRunner}, std::pair{true, "open error 16"}}) {
        int status = -1;
        const std::string report = RunCheck(relay_, unprivileged, status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_NE(report.find("NOTA: [Destino0] m_PuertoSerie=" + pty_->b() + " ya est"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(cause), std::string::npos) << report;
    }

    // The check took nothing from the relay.
    ASSERT_EQ(modbus_read_registers(master.get(), 4, 1, &value), 1) << modbus_strerror(errno);
    EXPECT_EQ(value, 104);
}


// Bus lines: the relay is a slave on a serial bus (pty b), for the units of
// m_Unidades, and the bus's master is on pty a.

// What a master on the bus runs as a program, its standard output.
std::string RunProgram(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return lines;
}

class BusLineTest : public GatewayTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // A bus line on pty b answering as units 5, 6 and 9: 6 routed to a
    // Modbus/TCP target, the rest to the line's own device.
    std::string BusLine(const std::string& kind, int ownPort, const std::string& extra) const {
        return "[Linea0]\nm_Tipo=" + kind + "\nm_PuertoSerie=" + pty_->b() +
               "\nm_Velocidad=38400\nm_Formato=8N1\nm_Unidades=5-6,9\n"
               "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
               std::to_string(ownPort) + "\nm_Conexion=1\nm_ModoDesarrollo=2\n" + extra;
    }
    void StartBus(const std::string& ini) {
        relay_.WriteIni(ini);
        relay_child_ = relay_.Start();
        ASSERT_TRUE(relay_child_->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::CountContaining(LineLog(0), "<ABIERTO>") > 0; }))
            << test::ReadFile(relay_.MainLog());
    }
    std::vector<std::string> PymodbusMaster(const std::string& mode,
                                            const std::vector<std::string>& steps) const {
        std::string command = "/usr/bin/python3 " + std::string(QORVEX_SOURCE_DIR) +
                              "/tests/support/pymodbus_serial_master.py --port " + pty_->a() +
                              " --mode " + mode + " --timeout 1";
        for (const std::string& step : steps) command += " " + step;
        return SplitLines(RunProgram(command));
    }
};

// A master of the bus, pymodbus's serial client in each framing, asks units
// the line owns (its own device), routed (a Modbus/TCP target), and another
// slave's: each owned or routed unit gets its device's answer, the write
// rules hold as on a TCP line, and a foreign unit gets nothing at all.
TEST_P(BusLineTest, MasterOnTheBusReachesOwnedAndRoutedUnitsAndNeverAnswersForOthers) {
    const std::string mode = GetParam();
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    test::ModbusDevice routed;
    ASSERT_TRUE(routed.Start());
    routed.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < 20; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(3000 + i);
    });
    StartBus(Opciones() +
             BusLine(mode, own.port(),
                     "m_RutasUnidad=6:Destino0\nm_EscriturasPermitidas=5/6:7\nm_OffsetCoils=0\n") +
             "[Destino0]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
             std::to_string(routed.port()) + "\n");

    struct Case {
        const char* what;
        const char* step;
        const char* answer;
    };
    const Case cases[] = {
        {"owned unit: the line's own device", "r:5:10:3", "ok 10 11 12"},
        {"routed unit: the target", "r:6:10:2", "ok 3010 3011"},
        {"another owned unit", "r:9:4:1", "ok 4"},
        {"another slave's unit: left alone", "r:7:0:1", "none"},
        {"an allowed write", "w:5:7:99", "ok 99"},
        {"a write outside the allowed addresses", "w:5:8:99", "exc 2"},
        {"the bus goes on", "r:5:1:1", "ok 1"},
    };
    std::vector<std::string> steps;
    for (const Case& c : cases) steps.push_back(c.step);
    const std::vector<std::string> answers = PymodbusMaster(mode, steps);
    ASSERT_EQ(answers.size(), std::size(cases)) << test::ReadFile(relay_.LineLog(0));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(answers[i], cases[i].answer);
    }
    // The own device saw its units' requests and nothing else.
    EXPECT_EQ(own.RequestCount(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Framing, BusLineTest, ::testing::Values("rtu", "ascii"));

// mbpoll, a user's command-line master, in RTU on the bus; the metrics and
// the status page show the line by its kind and port.
TEST_F(BusLineTest, MbpollReadsARoutedUnitAndTheMetricsShowTheBus) {
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    test::ModbusDevice routed;
    ASSERT_TRUE(routed.Start());
    routed.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < 20; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(3000 + i);
    });
    const int metrics = test::FreeLoopbackPort();
    StartBus(Opciones() + "m_PuertoMetricas=" + std::to_string(metrics) + "\n" +
             BusLine("rtu", own.port(), "m_RutasUnidad=6:Destino0\n") +
             "[Destino0]\nm_Tipo=tcp\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
             std::to_string(routed.port()) + "\n");
    const std::string out = RunProgram("mbpoll -m rtu -a 6 -b 38400 -d 8 -P none -s 1 -0 -r 10 "
                                       "-c 2 -1 -o 2 " +
                                       pty_->a());
    EXPECT_NE(out.find("[10]: \t3010"), std::string::npos) << out;
    EXPECT_NE(out.find("[11]: \t3011"), std::string::npos) << out;

    std::string scraped;
    ASSERT_TRUE(test::WaitFor([&] { return !(scraped = Scrape(metrics)).empty(); }));
    EXPECT_NE(scraped.find("line=\"0\",listen=\"rtu " + pty_->b() + "\""), std::string::npos)
        << scraped;
    EXPECT_NE(Scrape(metrics, "/").find("rtu " + pty_->b()), std::string::npos);
}

// Bad input from the bus's master, as raw bytes: garbage, a broken CRC, a
// unit of another slave, a broadcast, and a request sent while another
// waits. After
// each, a good request shows the bus still works, and everything the relay
// put on the bus is exactly the good answers: no answer for another unit,
// none with a wrong CRC, one answer per request in progress.
TEST_F(BusLineTest, BadInputOnTheBusGetsNoAnswerAndLeavesTheBusWorking) {
    // Register 999 of the own device never answers: its request stays in
    // progress until the line's 0x0B.
    test::FakeDeviceOptions options;
    options.responder = [](const std::string& request) {
        const bool silent = request.size() >= 10 && static_cast<unsigned char>(request[8]) == 0x03 &&
                            static_cast<unsigned char>(request[9]) == 0xE7;
        return silent ? std::string() : test::PlausibleReply(request);
    };
    test::FakeDevice own(options);
    ASSERT_TRUE(own.Start());
    StartBus(Opciones() + BusLine("rtu", own.port(), "m_TiempoRespuesta=300\n"));
    test::TtyPort bus;
    ASSERT_TRUE(bus.Open(pty_->a()));

    // Unit 5, read register 1: answered 05 03 02 00 01 and its CRC.
    const std::string good = test::RtuSlave::WithCrc(std::string("\x05\x03\x00\x01\x00\x01", 6));
    const std::string goodAnswer = test::RtuSlave::WithCrc(std::string("\x05\x03\x02\x00\x01", 5));
    std::string broken = good;
    broken.back() = static_cast<char>(broken.back() ^ 0x5A);
    struct Case {
        const char* what;
        std::string bytes;
        const char* trace;  // what the line traces once it has dropped them; null: nothing
    };
    const Case cases[] = {
        // Ended by the silence, as a function without a length.
        {"garbage", std::string("\x00\xFF\x13\x37", 4), "CRC ERRONEO"},
        // Ended by its length, then what follows is dropped to the silence.
        {"a broken CRC", broken, "FIN DEL DESCARTE"},
        {"another slave's unit", test::RtuSlave::WithCrc(std::string("\x07\x03\x00\x01\x00\x01", 6)),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(bus.Write(c.bytes));
        // The good request comes once the bad bytes are dropped.
        if (c.trace != nullptr) {
            ASSERT_TRUE(
                test::WaitFor([&] { return test::CountContaining(LineLog(0), c.trace) > 0; }));
        }
        ASSERT_TRUE(bus.Write(good));
        EXPECT_EQ(bus.Read(goodAnswer.size(), 10s), goodAnswer);
    }

    // A request whose length its function does not give ends with the
    // bus's silence (here read device identification, which the device
    // refuses with 01).
    ASSERT_TRUE(bus.Write(test::RtuSlave::WithCrc(std::string("\x05\x2B\x0E\x01\x00", 5))));
    const std::string refused = test::RtuSlave::WithCrc(std::string("\x05\xAB\x01", 3));
    EXPECT_EQ(bus.Read(refused.size(), 10s), refused);

    // A broadcast goes to the line's own device and is never answered on
    // the bus, whatever the device says to it.
    ASSERT_TRUE(bus.Write(test::RtuSlave::WithCrc(std::string("\x00\x06\x00\x07\x00\x2A", 6))));
    ASSERT_TRUE(test::WaitFor([&] { return own.RequestCount() == 5u; }));
    ASSERT_TRUE(bus.Write(good));
    EXPECT_EQ(bus.Read(goodAnswer.size(), 10s), goodAnswer);

    // Faster than the answers: the second request comes while the first
    // waits for a device that stays silent; it replaces nothing, and the
    // first gets 0x0B.
    const std::string silent = test::RtuSlave::WithCrc(std::string("\x05\x03\x03\xE7\x00\x01", 6));
    ASSERT_TRUE(bus.Write(silent));
    ASSERT_TRUE(test::WaitFor([&] { return own.RequestCount() == 7u; }));
    ASSERT_TRUE(bus.Write(good));
    const std::string noResponse = test::RtuSlave::WithCrc(std::string("\x05\x83\x0B", 3));
    EXPECT_EQ(bus.Read(noResponse.size(), 10s), noResponse);
    EXPECT_EQ(test::CountContaining(LineLog(0), "OTRA PETICION EN CURSO"), 1u);
    ASSERT_TRUE(bus.Write(good));
    EXPECT_EQ(bus.Read(goodAnswer.size(), 10s), goodAnswer);
    // Nothing else came: no answer for the dropped request, nor a second
    // one for the silent request.
    EXPECT_EQ(bus.Read(1, 500ms), "");
    EXPECT_EQ(own.RequestCount(), 8u);
}

// A bus line's settings are judged as a target's: the port and its
// settings, and m_Unidades, which it must have.
TEST_F(BusLineTest, CheckJudgesABusLine) {
    struct Case {
        const char* what;
        std::string keys;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"a sound bus line", "m_Unidades=5-6,9\n", 0, "escucha en el bus rtu"},
        {"no m_Unidades", "", 1, "m_Tipo=rtu sin m_Unidades"},
        {"a unit beyond 247", "m_Unidades=5,250\n", 1, "m_Unidades: 250: unidad fuera de 1..247"},
        {"a port that is not there", "m_Unidades=5\nm_PuertoSerie=/dev/qorvex-no-hay\n", 1,
         "no existe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        relay_.WriteIni(Opciones() + "[Linea0]\nm_Tipo=rtu\nm_Velocidad=38400\nm_Formato=8N1\n" +
                        c.keys + "m_PuertoSerie=" + pty_->b() +
                        "\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=1502\nm_Conexion=1\n");
        int status = -1;
        const std::string report = RunCheck(relay_, false, status);
        EXPECT_EQ(status, c.status) << report;
        EXPECT_NE(report.find(c.says), std::string::npos) << report;
    }
}

// An ASCII target on the bus: the relay frames each request in ASCII and
// takes the replies back, a broken LRC is refused and retried like a broken
// CRC, and a master on a TCP line sees the slave's values.
TEST_F(GatewayTest, AsciiTargetAnswersAndABrokenLrcIsRetried) {
    test::RtuSlave bus({1, 2});
    ASSERT_TRUE(bus.StartTty(pty_->a(), true));
    test::FakeDevice own;
    ASSERT_TRUE(own.Start());
    StartRelay(Opciones() + Line(0, "127.0.0.1", own.port(), "m_RutasUnidad=1-2:Destino0\n") +
                   "[Destino0]\nm_Tipo=ascii\nm_PuertoSerie=" + pty_->b() +
                   "\nm_Velocidad=38400\nm_Formato=8N1\nm_Reintentos=1\n",
               {"127.0.0.1"});
    test::ModbusMaster master = Master("127.0.0.1", 1);
    ASSERT_NE(master, nullptr);
    std::uint16_t values[3] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 10, 3, values), 3) << modbus_strerror(errno);
    EXPECT_EQ(values[0], 110);
    EXPECT_EQ(values[2], 112);
    modbus_set_slave(master.get(), 2);
    ASSERT_EQ(modbus_write_register(master.get(), 7, 4242), 1) << modbus_strerror(errno);
    EXPECT_EQ(bus.Register(2, 7), 4242);
    // The frame on the wire is ASCII.
    EXPECT_TRUE(test::WaitFor([&] {
        return test::CountContaining(LineLog(0), "ASCII TX(17): :0103000A0003EF") >= 1;
    })) << test::ReadFile(relay_.LineLog(0));

    bus.BreakCrc(1, 1);
    modbus_set_slave(master.get(), 1);
    ASSERT_EQ(modbus_read_registers(master.get(), 10, 1, values), 1) << modbus_strerror(errno);
    EXPECT_EQ(values[0], 110);
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::CountContaining(LineLog(0), "RTU RESPUESTA RECHAZADA: LRC ERRONEO") == 1; }));
}

}  // namespace
