// The Debian package, as built from this build tree: its contents and control
// data, and the program unpacked from it (dpkg-deb -x into a temporary root)
// relaying a libmodbus master's request to a libmodbus device, configured by
// the INI that the package installs under etc/ and the program finds through
// the link beside its executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log/event_log.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Standard output of a command, and whether it exited 0.
bool Capture(const std::string& command, std::string& output) {
    output.clear();
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    return pclose(pipe) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One test builds the package and checks all of it: cpack installs into the
// build tree's manifest, so two builds must not run side by side.
class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string log;
        ASSERT_TRUE(Capture(std::string(QORVEX_CPACK) + " -G DEB -B " + dir_.path() + " --config " +
                                QORVEX_BUILD_DIR + "/CPackConfig.cmake 2>&1",
                            log))
            << log;
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        ASSERT_FALSE(deb_.empty()) << log;
    }
    void CheckContents();
    void CheckUnpackedProgramRelays();

    test::TempDir dir_;
    std::string deb_;
};

TEST_F(PackageTest, BuildsListsUnpacksAndRelays) {
    CheckContents();
    CheckUnpackedProgramRelays();
}

// The program, its configuration as a conffile, the unit, the log directory
// and the user; the Qt, civetweb and systemd libraries as dependencies.
void PackageTest::CheckContents() {
    std::string listing;
    ASSERT_TRUE(Capture("dpkg-deb -c " + deb_, listing));
    for (const std::string& entry : {
             std::string("-rwxr-xr-x root/root"),  // the executable, first of the lines below
             std::string(" ./usr/lib/qorvex/qorvex\n"),
             std::string(" ./etc/qorvex/QORVEX.INI\n"),
             std::string(" ./usr/lib/qorvex/QORVEX.INI -> ../../../etc/qorvex/QORVEX.INI\n"),
             std::string(" ./usr/bin/qorvex -> ../lib/qorvex/qorvex\n"),
             std::string(" ./lib/systemd/system/qorvex.service\n"),
             std::string(" ./var/log/qorvex/\n"),
         })
        EXPECT_TRUE(Contains(listing, entry)) << entry << "\n" << listing;

    test::TempDir control;
    std::string ignored;
    ASSERT_TRUE(Capture("dpkg-deb -e " + deb_ + " " + control.path() + "/DEBIAN", ignored));
    // An upgrade must never overwrite the plant's configuration.
    EXPECT_EQ(test::ReadFile(control.File("DEBIAN/conffiles")), "/etc/qorvex/QORVEX.INI\n");
    EXPECT_TRUE(Contains(test::ReadFile(control.File("DEBIAN/postinst")), "adduser --system"));
    EXPECT_TRUE(fs::status(control.File("DEBIAN/postinst")).permissions() == fs::perms(0755));

    std::string depends;
    ASSERT_TRUE(Capture("dpkg-deb -f " + deb_ + " Depends", depends));
    for (const char* package : {"adduser", "libqt6widgets6", "libcivetweb1", "libsystemd0"})
        EXPECT_TRUE(Contains(depends, package)) << package << " not in " << depends;
}

// Unpacked into a root of its own, the program reads the INI under that root's
// etc/ through the link beside it and relays a request.
void PackageTest::CheckUnpackedProgramRelays() {
    test::TempDir root;
    std::string ignored;
    ASSERT_TRUE(Capture("dpkg-deb -x " + deb_ + " " + root.path(), ignored));

    // The unit starts what the package holds.
    const std::string unit = test::ReadFile(root.File("lib/systemd/system/qorvex.service"));
    EXPECT_TRUE(Contains(unit, "ExecStart=/usr/lib/qorvex/qorvex --headless\n")) << unit;
    EXPECT_TRUE(Contains(unit, "Type=notify\n")) << unit;

    constexpr int kRegisterCount = 4;
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    device.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < kRegisterCount; ++i)
            map.tab_registers[i] = static_cast<std::uint16_t>(4000 + i);
    });
    const int port = test::FreeLoopbackPort();
    // Replaces the example, as an administrator edits /etc/qorvex/QORVEX.INI.
    test::WriteFile(root.File("etc/qorvex/QORVEX.INI"),
                    "[Opciones]\nm_IPPort=" + std::to_string(port) +
                        "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                        "m_ClientPort=" +
                        std::to_string(device.port()) + "\nm_Conexion=1\n");
    const std::string work = root.File("var/log/qorvex");
    const std::string exe = root.File("usr/lib/qorvex/qorvex");

    // Started by its link in usr/bin, the program still finds the INI beside
    // its real executable, and finds nothing to warn about.
    std::string report;
    EXPECT_TRUE(Capture(root.File("usr/bin/qorvex") + " --check", report)) << report;
    EXPECT_TRUE(Contains(report, ": " + root.File("usr/lib/qorvex/QORVEX.INI") + "\n")) << report;
    EXPECT_TRUE(Contains(report, "[Linea0] escucha 127.0.0.1:" + std::to_string(port))) << report;

    test::Child relay(
        exe, {"--headless"}, work,
        {"PATH=/usr/bin:/bin", "HOME=" + root.path(), "DISPLAY=" + test::UniqueDisplay()},
        root.File("out"), root.File("err"));
    ASSERT_TRUE(relay.Started());
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port); }))
        << test::ReadFile(root.File("err"));
    {
        test::ModbusMaster master = test::ConnectModbusMaster(port);
        ASSERT_TRUE(master);
        std::uint16_t registers[kRegisterCount] = {};
        ASSERT_EQ(modbus_read_registers(master.get(), 0, kRegisterCount, registers), kRegisterCount)
            << modbus_strerror(errno);
        for (int i = 0; i < kRegisterCount; ++i) EXPECT_EQ(registers[i], 4000 + i) << i;
    }
    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);

    // The log went to the working directory, as it does under the unit.
    const std::vector<std::string> messages =
        test::ReadMessages(work + "/" + test::DayLogName(kMainLogIndex));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(),
              "CARGANDO CONFIGURACION DE <" + root.File("usr/lib/qorvex/QORVEX.INI") + ">");
}

}  // namespace
