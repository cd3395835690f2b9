// The headless run of the real qorvex binary: status lines on standard
// output, the close sequence on SIGTERM and SIGINT, the single-instance guard
// (per configuration file) between real processes, --config, and a libmodbus
// master reaching a libmodbus device through the relay.
//
// Every test copies the binary into a directory of its own, so that the test
// writes the QORVEX.INI beside it, and runs it from another working
// directory with a controlled environment. The guard of a run without a
// window is per user and configuration file, so tests that run side by side
// (and a relay the developer may have running) never meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/instance.h"
#include "tests/support/fake_device.h"
#include "tests/support/guard_squatter.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"
#include "tests/support/traces.h"

namespace {

namespace fs = std::filesystem;
using test::Child;

// A client of the guard's abstract socket, as a second start or a stranger
// would be.
class GuardClient {
public:
    explicit GuardClient(const std::string& name)
        : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~GuardClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool Send(std::uint32_t value) {
        return send(fd_, &value, sizeof value, MSG_NOSIGNAL) == sizeof value;
    }
    // Everything the guard sends until it closes (or the deadline passes).
    std::string ReadUntilClosed() {
        std::string got;
        bool closed = test::WaitFor([&] {
            char buffer[16];
            ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            return n == 0 || (n < 0 && errno != EAGAIN);
        });
        return closed ? got : "<still open>";
    }

private:
    int fd_;
    bool connected_ = false;
};

std::string Bytes(std::uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = install_.bin();
        work_ = install_.work();
        home_ = install_.home();
        exe_ = install_.exe();
        display_ = test::UniqueDisplay();
    }
    void TearDown() override { children_.clear(); }

    std::string Dir(const std::string& name) { return install_.Dir(name); }
    void WriteIni(const std::string& text) { install_.WriteIni(text); }
    static std::string OneLineIni(int port, const std::string& listen, const std::string& device,
                                  int devicePort, const std::string& extra = "") {
        return "[Opciones]\nm_IPPort=" + std::to_string(port) + "\n[Linea0]\nm_ListenIPAddress=" +
               listen + "\nm_ClientIPAddress=" + device + "\nm_ClientPort=" +
               std::to_string(devicePort) + "\nm_Conexion=1\n" + extra;
    }

    // Starts "qorvex --headless" (or qorvexd, headless without the switch) in
    // cwd with the given DISPLAY, and extraArgs after the switch.
    Child& Start(const std::string& cwd, const std::string& display,
                 const std::vector<std::string>& extraEnv = {},
                 const std::vector<std::string>& extraArgs = {}) {
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home_, "DISPLAY=" + display};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
#ifdef QORVEX_HEADLESS_ONLY
        std::vector<std::string> args;
#else
        std::vector<std::string> args{"--headless"};
#endif
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        children_.push_back(std::make_unique<Child>(exe_, args, cwd, env, Out(children_.size()),
                                                    Err(children_.size())));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }
    std::string Out(std::size_t child) const {
        return install_.File("out" + std::to_string(child));
    }
    std::string Err(std::size_t child) const {
        return install_.File("err" + std::to_string(child));
    }
    bool WaitForOutput(std::size_t child, const std::string& text) {
        return test::WaitFor(
            [&] { return test::ReadFile(Out(child)).find(text) != std::string::npos; });
    }
    std::string MainLog(const std::string& dir) const {
        return dir + "/" + test::DayLogName(kMainLogIndex);
    }
    std::string FirstRecord() const {
        return install_.FirstRecord();
    }
    // Once the lines are loaded the event loops start, one per online CPU.
    static std::string LoopsRecord() {
        return "Bucles de eventos: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " (" +
               test::AutomaticEngineName() + ")";
    }
    // The guard's name for the INI beside the binary (its path is canonical):
    // readable in "ss -xl", as an operator looks for it.
    std::string GuardName() const {
        return "qorvex-" + std::to_string(getuid()) + "-ini:" + install_.Ini();
    }
    std::string OtherInstanceMessage(const std::string& ini, pid_t holder) const {
        return "qorvex: ya hay una instancia en marcha con " + ini + " (pid " +
               std::to_string(holder) + "); esta termina\n";
    }
    static constexpr int kMainLogIndex = -1;

    test::RelayInstall install_;
    std::string bin_, work_, home_, exe_, display_;
    std::vector<std::unique_ptr<Child>> children_;
};

std::string StatusLine(int port, int devicePort, const std::string& state) {
    return " 0|[127.0.0.1:" + std::to_string(port) + "]>>[127.0.0.1:" +
           std::to_string(devicePort) + "]: " + state + "\n";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The close sequence runs the same for both stop signals: the line is
// stopped and waited for, every state it passes through is printed in order
// (not only those a tick happens to see), "CERRANDO SERVIDOR" follows the
// first record, and the status is 0.
class HeadlessStopSignalTest : public HeadlessTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeadlessStopSignalTest, PrintsStatusStartsTheLineAndClosesInOrder) {
    const int port = test::FreeLoopbackPort();
    const int devicePort = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", devicePort));
    Child& relay = Start(work_, display_);

    ASSERT_TRUE(WaitForOutput(0, StatusLine(port, devicePort, "TAREA CARGADA")))
        << test::ReadFile(Out(0));
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));

    ASSERT_TRUE(relay.Signal(GetParam()));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
    std::vector<std::string> shown;
    for (const char* state : {"INICIANDO...", "TAREA CARGADA", "PARAR TAREA", "TAREA PARADA"}) {
        std::string line = StatusLine(port, devicePort, state);
        line.pop_back();
        shown.push_back(line);
    }
    EXPECT_EQ(Lines(test::ReadFile(Out(0))), shown);
    EXPECT_EQ(test::ReadMessages(MainLog(work_)),
              (std::vector<std::string>{FirstRecord(), LoopsRecord(), "CERRANDO SERVIDOR"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

// Configuration texts are Windows-1252; the terminal gets UTF-8. The line
// cannot listen on such an address, and a stop still ends it at once.
TEST_F(HeadlessTest, StatusTextReachesTheTerminalAsUtf8) {
    const int port = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "10.0.0.\xF3", "\x80\x9F", 502));
    Child& relay = Start(work_, display_);

    const std::string expected = " 0|[10.0.0.\xC3\xB3:" + std::to_string(port) +
                                 "]>>[\xE2\x82\xAC\xC5\xB8:502]: ";
    ASSERT_TRUE(WaitForOutput(0, expected)) << test::ReadFile(Out(0));
    EXPECT_EQ(test::ReadFile(Out(0)).find('\xF3'), std::string::npos);

    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
}

// The example configuration that the build puts beside the binary defines
// the loopback line that its comments describe (its port is moved to a free
// one so the run disturbs nothing else on the machine).
TEST_F(HeadlessTest, ExampleConfigurationDefinesItsLoopbackLine) {
    std::string example = test::ReadFile(QORVEX_SOURCE_DIR "/examples/QORVEX.INI");
    const std::string portKey = "m_IPPort=1502";
    const std::size_t at = example.find(portKey);
    ASSERT_NE(at, std::string::npos);
    const int port = test::FreeLoopbackPort();
    example.replace(at, portKey.size(), "m_IPPort=" + std::to_string(port));
    WriteIni(example);
    Child& relay = Start(work_, display_);

    ASSERT_TRUE(WaitForOutput(0, StatusLine(port, 5020, "TAREA CARGADA"))) << test::ReadFile(Out(0));
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
}

// Without a window the guard is per configuration file, whatever the
// display. A second start with the same file (also when it names it through
// a link) finds the first, says so on standard error with the first's
// process id, ends at once with status 1 and writes nothing; the first runs
// on. With a file of its own (--config, relative to where it starts) the
// second is an instance of its own: it reads that file (at start and on
// SIGHUP), listens on the line the file defines and logs in its own working
// directory.
struct SecondStartCase {
    const char* name;
    enum { kSameFile, kLinkToTheFile, kOtherFile } config;
};

class HeadlessSecondStartTest : public HeadlessTest,
                                public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(HeadlessSecondStartTest, OneInstancePerConfigurationFile) {
    const int port = test::FreeLoopbackPort();
    const int devicePort = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", devicePort));
    Child& first = Start(work_, display_);
    // The first holds its mark and the port before the second starts (its
    // status lines are printed from the start, before the mark is set).
    ASSERT_TRUE(test::WaitFor([&] { return GuardClient(GuardName()).connected(); }));
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Out(0));

    const std::string secondWork = Dir("work2");
    const std::string conf = Dir("conf");
    const int otherPort = test::FreeLoopbackPort();
    std::vector<std::string> args;
    std::string secondIni = install_.Ini();
    switch (GetParam().config) {
        case SecondStartCase::kSameFile:
            break;
        case SecondStartCase::kLinkToTheFile:
            secondIni = conf + "/link.ini";
            fs::create_symlink(install_.Ini(), secondIni);
            args = {"--config", secondIni};
            break;
        case SecondStartCase::kOtherFile:
            test::WriteFile(conf + "/plant2.ini",
                            OneLineIni(otherPort, "127.0.0.1", "127.0.0.1", devicePort));
            secondIni = secondWork + "/../conf/plant2.ini";
            args = {"--config=../conf/plant2.ini"};
            break;
    }
    Child& second = Start(secondWork, display_ + "-other", {}, args);
    if (GetParam().config == SecondStartCase::kOtherFile) {
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(otherPort); }))
            << test::ReadFile(Err(1));
        std::vector<std::string> records = test::ReadMessages(MainLog(secondWork));
        records.resize(std::min<std::size_t>(records.size(), 2));
        EXPECT_EQ(records, (std::vector<std::string>{"CARGANDO CONFIGURACION DE <" + secondIni + ">",
                                                     LoopsRecord()}));
        // SIGHUP reads the same file again (QORVEX.INI beside the binary
        // would restart its line on the first's port).
        ASSERT_TRUE(second.Signal(SIGHUP));
        ASSERT_TRUE(test::WaitFor([&] {
            for (const std::string& record : test::ReadMessages(MainLog(secondWork)))
                if (record.rfind("RECARGA: ", 0) == 0) return true;
            return false;
        })) << test::ReadFile(Err(1));
        const std::vector<std::string> reloaded = test::ReadMessages(MainLog(secondWork));
        EXPECT_EQ(reloaded.back().rfind("RECARGA: 1 sin cambios, 0 reiniciadas", 0), 0u)
            << reloaded.back();
        ASSERT_TRUE(second.Signal(SIGTERM));
        ASSERT_TRUE(second.WaitExit());
        EXPECT_EQ(second.ExitStatus(), 0);
        EXPECT_EQ(test::ReadMessages(MainLog(secondWork)).back(), "CERRANDO SERVIDOR");
    } else {
        ASSERT_TRUE(second.WaitExit());
        EXPECT_EQ(second.ExitStatus(), 1);
        EXPECT_EQ(test::ReadFile(Out(1)), "");
        EXPECT_EQ(test::ReadFile(Err(1)), OtherInstanceMessage(secondIni, first.pid()));
        EXPECT_FALSE(test::FileExists(MainLog(secondWork)));
    }

    EXPECT_TRUE(first.Running());
    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_TRUE(first.WaitExit());
    EXPECT_EQ(first.ExitStatus(), 0);
    EXPECT_EQ(test::ReadMessages(MainLog(work_)),
              (std::vector<std::string>{FirstRecord(), LoopsRecord(), "CERRANDO SERVIDOR"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, HeadlessSecondStartTest,
    ::testing::Values(SecondStartCase{"SameFile", SecondStartCase::kSameFile},
                      SecondStartCase{"LinkToTheFile", SecondStartCase::kLinkToTheFile},
                      SecondStartCase{"OtherFile", SecondStartCase::kOtherFile}),
    [](const auto& info) { return info.param.name; });

// The guard answers the marker with the marker, closes on anything else,
// and neither a wrong caller nor a silent one keeps the running instance from
// finding a second start or from ending on SIGTERM.
TEST_F(HeadlessTest, GuardAnswersOnlyTheMarkerAndSurvivesStrangers) {
    WriteIni(OneLineIni(test::FreeLoopbackPort(), "127.0.0.1", "127.0.0.1", 502));
    Child& first = Start(work_, display_);
    // Status lines are printed from the start, before the mark is set: the
    // guard is awaited itself.
    std::unique_ptr<GuardClient> silent;
    ASSERT_TRUE(test::WaitFor([&] {
        silent = std::make_unique<GuardClient>(GuardName());
        return silent->connected();
    }));

    GuardClient wrong(GuardName());
    ASSERT_TRUE(wrong.connected());
    ASSERT_TRUE(wrong.Send(kInstanceMarker ^ 1));
    EXPECT_EQ(wrong.ReadUntilClosed(), "");

    GuardClient right(GuardName());
    ASSERT_TRUE(right.connected());
    ASSERT_TRUE(right.Send(kInstanceMarker));
    EXPECT_EQ(right.ReadUntilClosed(), Bytes(kInstanceMarker));

    Child& second = Start(work_, display_);
    ASSERT_TRUE(second.WaitExit());
    EXPECT_EQ(second.ExitStatus(), 1);

    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_TRUE(first.WaitExit());
    EXPECT_EQ(first.ExitStatus(), 0);
    EXPECT_EQ(test::ReadMessages(MainLog(work_)),
              (std::vector<std::string>{FirstRecord(), LoopsRecord(), "CERRANDO SERVIDOR"}));
}

// An instance that holds the name but never answers still counts as
// running: a second start waits a bounded time, ends with status 1, names
// the holder's process id (this test's) and leaves no log file.
TEST_F(HeadlessTest, SecondStartDoesNotHangOnAnInstanceThatNeverAnswers) {
    const std::string name = GuardName();
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    WriteIni("");
    Child& second = Start(work_, display_);
    ASSERT_TRUE(second.WaitExit());
    EXPECT_EQ(second.ExitStatus(), 1);
    EXPECT_EQ(test::ReadFile(Err(0)), OtherInstanceMessage(install_.Ini(), getpid()));
    EXPECT_FALSE(test::FileExists(MainLog(work_)));
    close(listener);
}

// Another user took the guard's name first and filled its queue, so nobody
// can ask who holds it. The start waits a bounded time, goes on, listens on
// its line, says in the main log that it runs without the guard, and ends
// normally on SIGTERM. Switching to user nobody needs root, as in CI.
TEST_F(HeadlessTest, NameTakenByAnotherUserDoesNotStopTheStart) {
    using test::GuardSquatter;
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    GuardSquatter squatter(GuardName(), GuardSquatter::kNobody, true);
    if (squatter.state() == GuardSquatter::State::kCannotSwitch)
        GTEST_SKIP() << "this process may not change its user id";
    ASSERT_EQ(squatter.state(), GuardSquatter::State::kHolding);

    const int port = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", 502));
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Out(0));
    EXPECT_TRUE(relay.Running());

    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
    EXPECT_EQ(test::ReadMessages(MainLog(work_)),
              (std::vector<std::string>{
                  FirstRecord(), LoopsRecord(),
                  "GUARDA DE INSTANCIA <@" + GuardName() +
                      "> OCUPADA Y SIN RESPUESTA: SE ARRANCA SIN ELLA",
                  "CERRANDO SERVIDOR"}));
}

// The relay relays: a libmodbus master on the line's port reads a libmodbus
// device's registers unchanged and its coils moved by the line's coil offset.
TEST_F(HeadlessTest, LibmodbusMasterReachesLibmodbusDeviceThroughTheRelay) {
    constexpr int kCoilOffset = 100;
    constexpr int kRegisterCount = 5;
    constexpr int kCoilCount = 8;
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    device.WithMapping([&](modbus_mapping_t& map) {
        for (int i = 0; i < kRegisterCount; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(1000 + i);
        for (int i = 0; i < kCoilCount; ++i) map.tab_bits[kCoilOffset + i] = (i % 3 == 0);
    });
    const int port = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", device.port(),
                        "m_OffsetCoils=" + std::to_string(kCoilOffset) + "\n"));
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Out(0));

    {
        test::ModbusMaster master = test::ConnectModbusMaster(port);
        ASSERT_TRUE(master);
        std::uint16_t registers[kRegisterCount] = {};
        ASSERT_EQ(modbus_read_registers(master.get(), 0, kRegisterCount, registers), kRegisterCount)
            << modbus_strerror(errno);
        for (int i = 0; i < kRegisterCount; ++i) EXPECT_EQ(registers[i], 1000 + i) << i;

        std::uint8_t coils[kCoilCount] = {};
        ASSERT_EQ(modbus_read_bits(master.get(), 0, kCoilCount, coils), kCoilCount)
            << modbus_strerror(errno);
        for (int i = 0; i < kCoilCount; ++i) EXPECT_EQ(coils[i], i % 3 == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(device.AcceptedCount(), 1);

    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
}

// Toward a device every request leaves in a send, and a trace, of its own:
// three requests a master sends in one block while the device's accept is
// held back, then three more in one block once it is up. Batching them
// would lose all but the first at a device that reads one request per
// receive. On a line with a connection per master and on a shared line
// (whose queue could send several at once), on both engines.
struct OwnSendCase {
    const char* name;
    const char* motor;
    bool shared;
    const char* sendName;  // as the device side's sends are traced
};

class HeadlessOwnSendTest : public HeadlessTest,
                            public ::testing::WithParamInterface<OwnSendCase> {};

TEST_P(HeadlessOwnSendTest, EachRequestLeavesInASendAndATraceOfItsOwn) {
    const OwnSendCase& c = GetParam();
    test::FakeDeviceOptions options;
    options.holdConnects = true;
    test::FakeDevice device(options);
    ASSERT_TRUE(device.Start());
    const int port = test::FreeLoopbackPort();
    // Limits well beyond the held connect (a SYN retransmission, 1 to 7 s).
    std::string extra = "m_ModoDesarrollo=2\nm_TiempoInactividad=60000\n";
    if (c.shared)
        extra += "m_ConexionCompartida=1\nm_PeticionesEnVuelo=8\nm_TiempoRespuesta=60000\n";
    std::string ini = OneLineIni(port, "127.0.0.1", "127.0.0.1", device.port(), extra);
    ini.insert(ini.find('\n') + 1, std::string("m_Motor=") + c.motor + "\n");
    WriteIni(ini);
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Err(0));
    const std::string lineLog = install_.LineLog(0);
    auto traced = [&](const std::string& part) {
        return test::CountContaining(test::ReadMessages(lineLog), part);
    };

    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port));
    for (std::uint16_t first : {1, 4}) {
        std::string block;
        std::string replies;
        for (std::uint16_t tid = first; tid < first + 3; ++tid) {
            block += test::ReadRequest(tid, 3, tid, 1);
            replies += test::PlausibleReply(test::ReadRequest(tid, 3, tid, 1));
        }
        ASSERT_TRUE(master.Send(block));
        if (first == 1) {
            ASSERT_TRUE(test::WaitFor([&] { return traced("SESSION RX(36)") == 1; }))
                << test::ReadFile(lineLog);
            device.ReleaseConnects();
        }
        EXPECT_EQ(master.Read(replies.size(), std::chrono::seconds(15)), replies);
    }
    master.Close();

    const std::string each = std::string(c.sendName) + " TX(12)";
    EXPECT_EQ(traced(each), 6u) << test::ReadFile(lineLog);
    EXPECT_EQ(traced(std::string(c.sendName) + " TX("), 6u) << test::ReadFile(lineLog);
    EXPECT_EQ(device.RequestCount(), 6u);
    EXPECT_EQ(device.ReceivedBytes().size(), 6u * 12u);
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HeadlessOwnSendTest,
    ::testing::Values(OwnSendCase{"PerMasterEpoll", "epoll", false, "CLIENT"},
                      OwnSendCase{"PerMasterIoUring", "io_uring", false, "CLIENT"},
                      OwnSendCase{"SharedEpoll", "epoll", true, "COMPARTIDA"},
                      OwnSendCase{"SharedIoUring", "io_uring", true, "COMPARTIDA"}),
    [](const auto& info) { return info.param.name; });

// A device that refuses the connection: the traces that follow the error,
// up to and including "CLOSE SOCKETS", still show the device's socket, as
// the one that tried; it is closed only with the master's.
TEST_F(HeadlessTest, RefusedDeviceSocketIsShownUntilTheSocketsAreClosed) {
    const int port = test::FreeLoopbackPort();
    const int refusing = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", refusing, "m_ModoDesarrollo=2\n"));
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Err(0));

    test::RawMaster master;
    ASSERT_TRUE(master.Connect(port));
    EXPECT_TRUE(master.WaitClosed());
    const std::string cliente = "Cliente: 127.0.0.1:" + std::to_string(refusing);
    const std::vector<std::string> expected = {cliente + " <PIDIENDO CONEXION>",
                                               cliente + " <ERROR CONEXION 111>", "LOOP STOP",
                                               "CLOSE SOCKETS"};
    // Deleting the ended session later writes one more "CLOSE SOCKETS", by
    // then with both sockets closed: only the session's own end is looked at.
    const std::string lineLog = install_.LineLog(0);
    std::vector<std::string> session;
    ASSERT_TRUE(test::WaitFor([&] {
        session.clear();
        for (const std::string& message : test::ReadMessages(lineLog))
            if (message.rfind(test::kSessionTraceTag, 0) == 0) session.push_back(message);
        return session.size() >= expected.size() &&
               session[expected.size() - 1].ends_with("]: CLOSE SOCKETS");
    })) << test::ReadFile(lineLog);
    session.resize(expected.size());
    // "CModTCP_Session [%X||%X]", then the session's number (and on its
    // first trace the master), then the message.
    const std::string sockets = session.front().substr(0, session.front().find("] ") + 1);
    EXPECT_EQ(sockets.find("||FFFFFFFF]"), std::string::npos) << sockets;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(session[i].substr(0, sockets.size()), sockets) << session[i];
        EXPECT_EQ(session[i].substr(session[i].find("]: ") + 3), expected[i]);
    }
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
}

// Today's log names taken over before the start by a link to another file
// (the main log) and a pipe with a reader (the line's traces, at level 2):
// the relay appends to neither, says so once on standard error, and relays.
TEST_F(HeadlessTest, PlantedLinkAndPipeUnderTodaysNamesAreRefusedAndTheRelayRelays) {
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    const std::string target = Dir("elsewhere") + "/passwd";
    test::WriteFile(target, "root:x:0:0\n");
    fs::create_symlink(target, MainLog(work_));
    const std::string lineLog = work_ + "/" + test::DayLogName(0);
    ASSERT_EQ(mkfifo(lineLog.c_str(), 0600), 0);
    const int reader = open(lineLog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int port = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", device.port(), "m_ModoDesarrollo=2\n"));
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Err(0));

    {
        test::ModbusMaster master = test::ConnectModbusMaster(port);
        ASSERT_TRUE(master);
        std::uint16_t value = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 0, 1, &value), 1) << modbus_strerror(errno);
    }
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);

    EXPECT_EQ(test::ReadFile(target), "root:x:0:0\n");
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the pipe received a trace";
    close(reader);
    const std::string err = test::ReadFile(Err(0));
    auto count = [&](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<IMPOSIBLE ABRIR REGISTRO " + MainLog(work_) + ">"), 1u) << err;
    EXPECT_EQ(count("<REGISTRO " + lineLog + " NO ES UN FICHERO NORMAL>"), 1u) << err;
}

// Headless, every main-log record is on standard error too, in order: with
// the journal's priority when the journal is the reader (JOURNAL_STREAM
// names standard error's device and inode), plainly otherwise (also when
// JOURNAL_STREAM names another stream). Standard output gets a status line
// only when that line changed. One of the two lines cannot bind: its
// address is not one of this machine's.
// An address no interface of this machine has: a bind to it fails.
constexpr char kForeignAddress[] = "192.0.2.1";

struct StderrCase {
    const char* name;
    enum { kNone, kMatching, kOther } journal;
    const char* prefix;  // before an information record
    const char* errorPrefix;
};

class HeadlessStderrTest : public HeadlessTest, public ::testing::WithParamInterface<StderrCase> {};

TEST_P(HeadlessStderrTest, MainLogOnStandardErrorAndChangedStatusLinesOnOutput) {
    const int port = test::FreeLoopbackPort();
    WriteIni("[Opciones]\nm_IPPort=" + std::to_string(port) +
             "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
             std::to_string(test::FreeLoopbackPort()) +
             "\nm_Conexion=1\n[Linea1]\nm_ListenIPAddress=" + kForeignAddress +
             "\nm_ClientIPAddress=127.0.0.1\n"
             "m_ClientPort=1\nm_Conexion=1\n");
    std::vector<std::string> env;
    if (GetParam().journal != StderrCase::kNone) {
        // The file the child's standard error will be (opened with O_TRUNC,
        // so it keeps its inode).
        test::WriteFile(Err(0), "");
        struct stat st {};
        ASSERT_EQ(stat(Err(0).c_str(), &st), 0);
        env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                      std::to_string(GetParam().journal == StderrCase::kMatching ? st.st_ino
                                                                                 : st.st_ino + 1));
    }
    Child& relay = Start(work_, display_, env);
    ASSERT_TRUE(WaitForOutput(0, " 1|[" + std::string(kForeignAddress) + ":" +
                                     std::to_string(port) + "]>>[127.0.0.1:1]: ERROR\n"))
        << test::ReadFile(Out(0));
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }));
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);

    const std::vector<std::string> records = test::ReadMessages(MainLog(work_));
    const std::vector<std::string> err = Lines(test::ReadFile(Err(0)));
    ASSERT_EQ(err.size(), records.size()) << test::ReadFile(Err(0));
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(err.front(), GetParam().prefix + FirstRecord());
    EXPECT_EQ(err.back(), GetParam().prefix + std::string("CERRANDO SERVIDOR"));
    int errors = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const bool error = records[i].rfind("ERROR", 0) == 0;
        errors += error;
        EXPECT_EQ(err[i], (error ? GetParam().errorPrefix : GetParam().prefix) + records[i]);
    }
    EXPECT_EQ(errors, 1) << test::ReadFile(Err(0));

    // Per line, no status line is printed twice in a row.
    std::map<std::string, std::vector<std::string>> byLine;
    for (const std::string& line : Lines(test::ReadFile(Out(0))))
        byLine[line.substr(0, 3)].push_back(line);
    ASSERT_EQ(byLine.size(), 2u) << test::ReadFile(Out(0));
    for (const auto& [line, shown] : byLine) {
        SCOPED_TRACE(line);
        for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_NE(shown[i], shown[i - 1]);
        EXPECT_NE(shown.back().find("TAREA PARADA"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, HeadlessStderrTest,
    ::testing::Values(StderrCase{"Terminal", StderrCase::kNone, "qorvex: ", "qorvex: "},
                      StderrCase{"Journal", StderrCase::kMatching, "<6>", "<3>"},
                      StderrCase{"JournalOfAnotherStream", StderrCase::kOther,
                                 "qorvex: ", "qorvex: "}),
    [](const auto& info) { return info.param.name; });

// SIGHUP reads the configuration again: the answer comes from the main
// thread, in the main log (an unchanged file changes nothing), and the relay
// runs on; SIGTERM still closes in order. app_reload_test covers what a
// changed file does.
TEST_F(HeadlessTest, SighupIsAnsweredAndTheRelayRunsOn) {
    const int port = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", test::FreeLoopbackPort()));
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Err(0));
    const std::string reload = "RECARGA: 1 sin cambios, 0 reiniciadas, 0 nuevas, 0 retiradas";
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(relay.Signal(SIGHUP));
        ASSERT_TRUE(test::WaitFor([&] {
            const auto log = test::ReadMessages(MainLog(work_));
            return std::count(log.begin(), log.end(), reload) == i;
        })) << test::ReadFile(Err(0));
    }
    EXPECT_TRUE(relay.Running());
    EXPECT_TRUE(test::IsListening(port));
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);
    EXPECT_EQ(test::ReadMessages(MainLog(work_)),
              (std::vector<std::string>{FirstRecord(), LoopsRecord(), reload, reload,
                                        "CERRANDO SERVIDOR"}));
}

// Today's main log moved away, then deleted, while the relay runs: a later
// record lands in a new file of today's name, and the moved file keeps what
// it held. The relay looks at the path at most once a second, so reloads
// are asked for (each writes a record) until one reaches the new file.
TEST_F(HeadlessTest, TodaysLogMovedOrDeletedWhileRunningIsFollowed) {
    const int port = test::FreeLoopbackPort();
    WriteIni(OneLineIni(port, "127.0.0.1", "127.0.0.1", test::FreeLoopbackPort()));
    Child& relay = Start(work_, display_);
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); })) << test::ReadFile(Err(0));
    const std::string log = MainLog(work_);
    const std::string moved = work_ + "/moved.txt";
    const std::string reload = "RECARGA: 1 sin cambios, 0 reiniciadas, 0 nuevas, 0 retiradas";
    auto reloadsIn = [&](const std::string& path) {
        const auto records = test::ReadMessages(path);
        return std::count(records.begin(), records.end(), reload);
    };
    // Every reload's record also reaches standard error, also while the
    // file it went to has no name.
    auto reloadsDone = [&] {
        const std::string err = test::ReadFile(Err(0));
        std::size_t count = 0;
        for (auto at = err.find(reload); at != std::string::npos; at = err.find(reload, at + 1))
            ++count;
        return count;
    };
    // Reloads, one after the other, until one lands in a new file at the
    // path; false after 10 s.
    auto followed = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::size_t before = reloadsDone();
            if (!relay.Signal(SIGHUP)) return false;
            if (!test::WaitFor([&] { return reloadsDone() > before; })) return false;
            if (reloadsIn(log) > 0) return true;
        }
        return false;
    };
    ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(followed()) << test::ReadFile(Err(0));
    EXPECT_EQ(test::ReadMessages(moved).front(), FirstRecord());
    EXPECT_EQ(test::ReadMessages(log).front(), reload);

    ASSERT_EQ(std::remove(log.c_str()), 0);
    ASSERT_TRUE(followed()) << test::ReadFile(Err(0));
    EXPECT_EQ(test::ReadMessages(log).front(), reload);
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(test::ReadMessages(log).back(), "CERRANDO SERVIDOR");
}

// --check reads the file --config names, before or after it; a file given
// to --check itself wins. Each file defines a line on a port of its own, and
// the report names the one that was read.
TEST_F(HeadlessTest, CheckReadsTheFileOfConfig) {
    const std::string conf = Dir("conf");
    const int besidePort = test::FreeLoopbackPort();
    const int configPort = test::FreeLoopbackPort();
    const int checkPort = test::FreeLoopbackPort();
    WriteIni(OneLineIni(besidePort, "127.0.0.1", "127.0.0.1", 502));
    test::WriteFile(conf + "/config.ini", OneLineIni(configPort, "127.0.0.1", "127.0.0.1", 502));
    test::WriteFile(conf + "/check.ini", OneLineIni(checkPort, "127.0.0.1", "127.0.0.1", 502));
    struct Case {
        std::vector<std::string> args;
        int port;
    };
    for (const Case& c : {Case{{"--check"}, besidePort},
                          Case{{"--config", conf + "/config.ini", "--check"}, configPort},
                          Case{{"--check", "--config", conf + "/config.ini"}, configPort},
                          Case{{"--config=" + conf + "/config.ini", "--check", conf + "/check.ini"},
                               checkPort}}) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        children_.push_back(std::make_unique<Child>(exe_, c.args, work_,
                                                    std::vector<std::string>{"HOME=" + home_},
                                                    Out(children_.size()), Err(children_.size())));
        Child& child = *children_.back();
        ASSERT_TRUE(child.WaitExit());
        const std::string report = test::ReadFile(Out(children_.size() - 1));
        EXPECT_EQ(child.ExitStatus(), 0) << report;
        for (const int port : {besidePort, configPort, checkPort})
            EXPECT_EQ(report.find("escucha 127.0.0.1:" + std::to_string(port)) != std::string::npos,
                      port == c.port)
                << report;
    }
    EXPECT_FALSE(test::FileExists(MainLog(work_)));
}

#ifdef QORVEX_HEADLESS_ONLY
// The executable without a window speaks of itself: its usage names it and
// offers no window, for --help and for a switch it does not know.
TEST_F(HeadlessTest, UsageNamesTheExecutableWithoutAWindow) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expected;  // on standard output for --help, standard error otherwise
    };
    for (const Case& c :
         {Case{{"--help"}, 0, "Uso: qorvexd [--config FICHERO] [/AUTO]\n"},
          Case{{"-x"}, 2, "qorvexd: opci\xC3\xB3n desconocida: -x\n\nUso: qorvexd"}}) {
        children_.push_back(std::make_unique<Child>(exe_, c.args, work_,
                                                    std::vector<std::string>{"HOME=" + home_},
                                                    Out(children_.size()), Err(children_.size())));
        Child& child = *children_.back();
        ASSERT_TRUE(child.WaitExit());
        EXPECT_EQ(child.ExitStatus(), c.status);
        const std::string text =
            test::ReadFile(c.status == 0 ? Out(children_.size() - 1) : Err(children_.size() - 1));
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        EXPECT_EQ(text.find("abre la ventana"), std::string::npos) << text;
        EXPECT_NE(text.find("SIGHUP vuelve a leer QORVEX.INI"), std::string::npos) << text;
    }
}
#endif

}  // namespace
