// Masters that pipeline, through the real binary: pymodbus's async client
// keeps many reads in flight on one connection and frames the replies only
// within each receive it gets, so a receive that ends inside a reply loses
// that reply or, cut inside the header, drops the connection. The device
// behind the line is libmodbus over a register map, the one a user would
// put there, or a device that sends each reply in 5-byte pieces a
// millisecond apart, so that its stream is cut inside every header. Every
// reply must come back right, on the one connection, through a plain line
// and through a shared one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";
const std::string kMasterScript =
    std::string(QORVEX_SOURCE_DIR) + "/tests/support/pymodbus_pipelined_master.py";
constexpr int kRounds = 3;
// The master's own deadline for all its rounds, and its timeout per request;
// the test waits a little longer than the deadline for it to end.
constexpr int kDeadlineS = 60;
constexpr int kRequestTimeoutS = 20;

enum class Line { kPlain, kShared };
enum class Device { kLibmodbus, kPieces };

class PipelineTest : public ::testing::Test {
  protected:
    // The relay with line 0 toward devicePort, listening on 127.0.0.1:port.
    std::unique_ptr<test::Child> StartRelay(int port, int devicePort, Line line) {
        std::string ini = "[Opciones]\nm_IPPort=" + std::to_string(port) +
                          "\nm_Hilos=2\n[Linea0]\nm_ListenIPAddress=127.0.0.1\n"
                          "m_ClientIPAddress=127.0.0.1\nm_ClientPort=" +
                          std::to_string(devicePort) +
                          "\nm_Conexion=1\nm_ModoDesarrollo=0\nm_TiempoInactividad=60000\n";
        // The queue of a shared line holds the whole round; the time-out is
        // far beyond what the slowest device here needs to drain it.
        if (line == Line::kShared)
            // The master's blocks wrap round the map, so some of a round are
            // alike: merged reads off, so that every request reaches the
            // device and the count below stays exact.
            ini += "m_ConexionCompartida=1\nm_PeticionesEnVuelo=8\nm_TiempoRespuesta=30000\n"
                   "m_AgruparLecturas=0\n";
        relay_.WriteIni(ini);
        return relay_.Start();
    }

    // pymodbus's pipelining master: its exit status, its output in out.
    int RunMaster(int port, int inFlight, std::string& out) {
        test::Child master(
            kPython,
            {kMasterScript, "--port", std::to_string(port), "--in-flight", std::to_string(inFlight),
             "--rounds", std::to_string(kRounds), "--deadline", std::to_string(kDeadlineS),
             "--timeout", std::to_string(kRequestTimeoutS)},
            relay_.root(), {"PATH=/usr/bin:/bin"}, relay_.File("master.out"),
            relay_.File("master.err"));
        EXPECT_TRUE(master.Started());
        const bool ended =
            test::WaitFor([&] { return !master.Running(); }, std::chrono::seconds(kDeadlineS + 15));
        out = test::ReadFile(relay_.File("master.out")) + test::ReadFile(relay_.File("master.err"));
        EXPECT_TRUE(ended) << "the master did not end";
        return ended ? master.ExitStatus() : -1;
    }

    test::RelayInstall relay_;
};

TEST_F(PipelineTest, EveryReplyComesBackWholeOnTheOneConnection) {
    struct Case {
        const char* name;
        Line line;
        Device device;
        int inFlight;
    };
    const std::vector<Case> cases = {
        {"plain line, replies in pieces, 20 in flight", Line::kPlain, Device::kPieces, 20},
        {"plain line, replies in pieces, 200 in flight", Line::kPlain, Device::kPieces, 200},
        {"plain line, libmodbus device, 200 in flight", Line::kPlain, Device::kLibmodbus, 200},
        {"shared line, replies in pieces, 20 in flight", Line::kShared, Device::kPieces, 20},
        {"shared line, replies in pieces, 200 in flight", Line::kShared, Device::kPieces, 200},
        {"shared line, libmodbus device, 200 in flight", Line::kShared, Device::kLibmodbus, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both devices hold register i = i, the map the master checks.
        std::unique_ptr<test::ModbusDevice> modbusDevice;
        std::unique_ptr<test::FakeDevice> pieceDevice;
        int devicePort = 0;
        if (c.device == Device::kLibmodbus) {
            modbusDevice = std::make_unique<test::ModbusDevice>();
            ASSERT_TRUE(modbusDevice->Start());
            modbusDevice->WithMapping([](modbus_mapping_t& map) {
                for (int i = 0; i < map.nb_registers; ++i)
                    map.tab_registers[i] = static_cast<std::uint16_t>(i);
            });
            devicePort = modbusDevice->port();
        } else {
            test::FakeDeviceOptions options;
            options.replyPieceSize = 5;
            options.pieceGapMs = 1;
            pieceDevice = std::make_unique<test::FakeDevice>(options);
            ASSERT_TRUE(pieceDevice->Start());
            devicePort = pieceDevice->port();
        }

        const int port = test::FreeLoopbackPort();
        auto relay = StartRelay(port, devicePort, c.line);
        ASSERT_TRUE(relay->Started());
        ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }, 15s))
            << test::ReadFile(relay_.Err());

        std::string out;
        EXPECT_EQ(RunMaster(port, c.inFlight, out), 0) << out;
        EXPECT_EQ(out.rfind("ok " + std::to_string(kRounds * c.inFlight) + "\n", 0), 0u) << out;
        // One connection to the device carried it all, and every request
        // reached it once.
        if (pieceDevice) {
            EXPECT_EQ(pieceDevice->AcceptedCount(), 1);
            EXPECT_EQ(pieceDevice->RequestCount(), static_cast<std::size_t>(kRounds * c.inFlight));
        } else {
            EXPECT_EQ(modbusDevice->AcceptedCount(), 1);
        }

        ASSERT_TRUE(relay->Signal(SIGTERM));
        ASSERT_TRUE(test::WaitFor([&] { return !relay->Running(); }, 30s));
        EXPECT_EQ(relay->ExitStatus(), 0) << test::ReadFile(relay_.Err());
    }
}

}  // namespace
