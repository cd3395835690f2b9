// The Debian packages, as built from this build tree: qorvex (the service,
// with qorvexd) and qorvex-gui (the window). Their contents and control data,
// lintian's verdict, the maintainer scripts run against stand-in commands, and
// qorvexd unpacked from its package (dpkg-deb -x into a temporary root)
// relaying a libmodbus master's request to a libmodbus device, configured by
// the INI that the package installs under etc/, and beside it a second
// relay started as the template unit qorvex@.service starts one, with a file
// of its own. Also: the shipped INI shows every key, as its manual page does.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <map>
#include <regex>
#include <set>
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

// The lines of a text that start with a prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// The value of a unit's key ("ExecStart" -> what follows "ExecStart=").
std::string UnitValue(const std::string& unit, const std::string& key) {
    const std::vector<std::string> found = LinesStartingWith(unit, key + "=");
    return found.size() == 1 ? found.front().substr(key.size() + 1) : "<" + key + " not once>";
}

// One test builds the packages and checks all of them: cpack installs into
// the build tree's manifest, so two builds must not run side by side.
class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string log;
        ASSERT_TRUE(Capture(std::string(QORVEX_CPACK) + " -G DEB -B " + dir_.path() + " --config " +
                                QORVEX_BUILD_DIR + "/CPackConfig.cmake 2>&1",
                            log))
            << log;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("qorvex_", 0) == 0 && entry.path().extension() == ".deb")
                service_ = entry.path().string();
            if (name.rfind("qorvex-gui_", 0) == 0 && entry.path().extension() == ".deb")
                gui_ = entry.path().string();
        }
        ASSERT_FALSE(service_.empty()) << log;
        ASSERT_FALSE(gui_.empty()) << log;
    }
    void CheckServiceContents();
    void CheckGuiContents();
    void CheckLintian();
    void CheckUnpackedServiceRelays();

    test::TempDir dir_;
    std::string service_, gui_;
};

TEST_F(PackageTest, BuildsListsUnpacksAndRelays) {
    CheckServiceContents();
    CheckGuiContents();
    CheckLintian();
    CheckUnpackedServiceRelays();
}

std::string Listing(const std::string& deb) {
    std::string listing;
    EXPECT_TRUE(Capture("dpkg-deb -c " + deb, listing));
    return listing;
}

std::string Field(const std::string& deb, const std::string& field) {
    std::string value;
    EXPECT_TRUE(Capture("dpkg-deb -f " + deb + " " + field, value));
    return value;
}

// Nothing of the window system: no Qt, no X, GL or Wayland library, as
// Debian's library packages and the libraries' file names spell them.
void ExpectNoWindowSystem(const std::string& text, const std::string& what) {
    static const std::regex kWindowSystem(
        R"((^|[^a-z0-9])(libqt|qt6|libx(?!ml|xhash|tables)[a-z]|libgl|libegl|libwayland))",
        std::regex::icase);
    EXPECT_FALSE(std::regex_search(text, kWindowSystem)) << what << ": " << text;
}

// qorvexd and what a server needs to run it: the configuration as a
// conffile, the absolute link to it beside the executable, the unit, the log
// directory, the documents Debian expects, and no window system at all.
void PackageTest::CheckServiceContents() {
    const std::string listing = Listing(service_);
    for (const std::string& entry : {
             std::string("-rwxr-xr-x root/root"),  // the executable, first of the lines below
             std::string(" ./usr/lib/qorvex/qorvexd\n"),
             std::string(" ./etc/qorvex/QORVEX.INI\n"),
             std::string(" ./usr/lib/qorvex/QORVEX.INI -> /etc/qorvex/QORVEX.INI\n"),
             std::string(" ./usr/sbin/qorvexd -> ../lib/qorvex/qorvexd\n"),
             std::string(" ./lib/systemd/system/qorvex.service\n"),
             std::string(" ./lib/systemd/system/qorvex@.service\n"),
             std::string(" ./var/log/qorvex/\n"),
             std::string(" ./usr/share/doc/qorvex/copyright\n"),
             std::string(" ./usr/share/doc/qorvex/changelog.gz\n"),
             std::string(" ./usr/share/man/man8/qorvex.8.gz\n"),
             std::string(" ./usr/share/man/man8/qorvexd.8.gz -> qorvex.8.gz\n"),
             std::string(" ./usr/share/man/man5/qorvex.ini.5.gz\n"),
         })
        EXPECT_TRUE(Contains(listing, entry)) << entry << "\n" << listing;
    EXPECT_FALSE(Contains(listing, "./usr/lib/qorvex/qorvex\n")) << listing;

    test::TempDir control;
    std::string ignored;
    ASSERT_TRUE(Capture("dpkg-deb -e " + service_ + " " + control.path() + "/DEBIAN", ignored));
    // An upgrade must never overwrite the plant's configuration.
    EXPECT_EQ(test::ReadFile(control.File("DEBIAN/conffiles")), "/etc/qorvex/QORVEX.INI\n");
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_TRUE(fs::status(control.File(std::string("DEBIAN/") + script)).permissions() ==
                    fs::perms(0755))
            << script;

    const std::string depends = Field(service_, "Depends");
    for (const char* package : {"adduser", "libcivetweb1", "libsystemd0", "libssl3"})
        EXPECT_TRUE(Contains(depends, package)) << package << " not in " << depends;
    ExpectNoWindowSystem(depends, "Depends");
    ExpectNoWindowSystem(Field(service_, "Recommends"), "Recommends");
}

// The window and what only it needs; the configuration, the user and the
// manual come from the qorvex package of the same version.
void PackageTest::CheckGuiContents() {
    const std::string listing = Listing(gui_);
    for (const std::string& entry : {
             std::string(" ./usr/lib/qorvex/qorvex\n"),
             std::string(" ./usr/bin/qorvex -> ../lib/qorvex/qorvex\n"),
             std::string(" ./usr/share/doc/qorvex-gui/copyright\n"),
             std::string(" ./usr/share/doc/qorvex-gui/changelog.gz\n"),
         })
        EXPECT_TRUE(Contains(listing, entry)) << entry << "\n" << listing;
    for (const char* notHere : {"./etc/", "qorvexd", "QORVEX.INI", "qorvex.service"})
        EXPECT_FALSE(Contains(listing, notHere)) << notHere << "\n" << listing;

    const std::string version = Field(gui_, "Version");
    const std::string depends = Field(gui_, "Depends");
    EXPECT_TRUE(Contains(depends, "qorvex (= " + version.substr(0, version.find('\n')) + ")"))
        << depends;
    EXPECT_TRUE(Contains(depends, "libqt6widgets6")) << depends;
}

// No error and no warning from lintian on the two packages together (so the
// window's package finds its manual page in the package it depends on).
void PackageTest::CheckLintian() {
    std::string path;
    if (!Capture("command -v lintian", path)) {
        std::printf("lintian is not installed: the packages' lintian check is skipped\n");
        return;
    }
    std::string report;
    Capture("lintian --tag-display-limit 0 " + service_ + " " + gui_ + " 2>/dev/null", report);
    EXPECT_TRUE(LinesStartingWith(report, "E: ").empty()) << report;
    EXPECT_TRUE(LinesStartingWith(report, "W: ").empty()) << report;
}

// The unit lets the service open serial ports and nothing else of /dev: the
// dialout group, the host's /dev (no PrivateDevices, which hides every
// physical tty) under a closed device policy that allows the three tty
// kinds; and systemd takes every key as written (verify says nothing, its
// ExecStart pointed at the unpacked program).
void ExpectServiceOpensSerialPorts(const std::string& unit, const std::string& program) {
    EXPECT_EQ(UnitValue(unit, "SupplementaryGroups"), "dialout");
    EXPECT_EQ(UnitValue(unit, "DevicePolicy"), "closed");
    const std::vector<std::string> allowed = LinesStartingWith(unit, "DeviceAllow=");
    EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()),
              (std::set<std::string>{"DeviceAllow=char-ttyS rw", "DeviceAllow=char-ttyUSB rw",
                                     "DeviceAllow=char-ttyACM rw"}));
    EXPECT_TRUE(LinesStartingWith(unit, "PrivateDevices=").empty()) << unit;

    std::string path;
    if (!Capture("command -v systemd-analyze", path)) {
        std::printf("systemd-analyze is not installed: the units' verify is skipped\n");
        return;
    }
    test::TempDir dir;
    std::string text = unit;
    const std::string execStart = "ExecStart=/usr/sbin/qorvexd";
    ASSERT_NE(text.find(execStart), std::string::npos);
    text.replace(text.find(execStart), execStart.size(), "ExecStart=" + program);
    test::WriteFile(dir.File("qorvex.service"), text);
    std::string complaints;
    Capture("systemd-analyze verify --man=no " + dir.File("qorvex.service") + " 2>&1", complaints);
    EXPECT_EQ(complaints, "");
}

// Unpacked into a root of its own, qorvexd reads the INI under that root's
// etc/ through the link beside it and relays a request; it loads no window
// system library.
void PackageTest::CheckUnpackedServiceRelays() {
    test::TempDir root;
    std::string ignored;
    ASSERT_TRUE(Capture("dpkg-deb -x " + service_ + " " + root.path(), ignored));
    ASSERT_TRUE(Capture("dpkg-deb -x " + gui_ + " " + root.path(), ignored));
    const std::string exe = root.File("usr/lib/qorvex/qorvexd");

    std::string libraries;
    ASSERT_TRUE(Capture("ldd " + exe, libraries)) << libraries;
    ExpectNoWindowSystem(libraries, "ldd qorvexd");

    // The unit starts what the package holds.
    const std::string unit = test::ReadFile(root.File("lib/systemd/system/qorvex.service"));
    EXPECT_TRUE(Contains(unit, "ExecStart=/usr/sbin/qorvexd\n")) << unit;
    EXPECT_TRUE(Contains(unit, "Type=notify\n")) << unit;
    // The template runs a file and a log directory of the instance's name,
    // and otherwise runs as the unit does: a hardening or limit changed in
    // one and not the other fails here.
    const std::string templateUnit =
        test::ReadFile(root.File("lib/systemd/system/qorvex@.service"));
    EXPECT_EQ(UnitValue(templateUnit, "ExecStart"), "/usr/sbin/qorvexd --config /etc/qorvex/%i.ini");
    EXPECT_EQ(UnitValue(templateUnit, "WorkingDirectory"), "/var/log/qorvex/%i");
    EXPECT_EQ(UnitValue(templateUnit, "LogsDirectory"), "qorvex/%i");
    auto common = [](const std::string& text) {
        std::istringstream lines(text);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            const std::string key = line.substr(0, line.find('='));
            if (key == "Description" || key == "ExecStart" || key == "WorkingDirectory" ||
                key.rfind("LogsDirectory", 0) == 0)
                continue;
            kept += line + "\n";
        }
        return kept;
    };
    EXPECT_EQ(common(templateUnit), common(unit));
    ExpectServiceOpensSerialPorts(unit, root.File("usr/sbin/qorvexd"));

    // The link names the installed system's /etc; in this root it has to name
    // the root's own, as it resolves on an installed system.
    const std::string link = root.File("usr/lib/qorvex/QORVEX.INI");
    ASSERT_EQ(fs::read_symlink(link), "/etc/qorvex/QORVEX.INI");
    fs::remove(link);
    fs::create_symlink(root.File("etc/qorvex/QORVEX.INI"), link);

    constexpr int kRegisterCount = 4;
    test::ModbusDevice device;
    ASSERT_TRUE(device.Start());
    device.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < kRegisterCount; ++i)
            map.tab_registers[i] = static_cast<std::uint16_t>(4000 + i);
    });
    const int port = test::FreeLoopbackPort();
    // The conffile tells the administrator how a change is applied.
    EXPECT_TRUE(Contains(test::ReadFile(root.File("etc/qorvex/QORVEX.INI")),
                         "A change is applied with\n; \"systemctl reload qorvex\""));
    // Replaces the example, as an administrator edits /etc/qorvex/QORVEX.INI.
    test::WriteFile(root.File("etc/qorvex/QORVEX.INI"),
                    "[Opciones]\nm_IPPort=" + std::to_string(port) +
                        "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                        "m_ClientPort=" +
                        std::to_string(device.port()) + "\nm_Conexion=1\n");
    const std::string work = root.File("var/log/qorvex");

    // Started by their links in usr/sbin and usr/bin, both executables find
    // the INI beside their real files, and find nothing to warn about.
    for (const char* command : {"usr/sbin/qorvexd", "usr/bin/qorvex"}) {
        std::string report;
        EXPECT_TRUE(Capture(root.File(command) + " --check", report)) << command << "\n" << report;
        EXPECT_TRUE(Contains(report, ": " + link + "\n")) << report;
        EXPECT_TRUE(Contains(report, "[Linea0] escucha 127.0.0.1:" + std::to_string(port)))
            << report;
    }

    // No switch: qorvexd is the headless run.
    test::Child relay(
        root.File("usr/sbin/qorvexd"), {}, work,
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

    // An instance of the template beside it, as systemd starts qorvex@planta1:
    // the unit's command with the instance's name, its paths inside this
    // root, in the log directory that LogsDirectory makes. It has a file of
    // its own, and so a guard of its own.
    constexpr char kInstance[] = "planta1";
    const int plantPort = test::FreeLoopbackPort();
    test::WriteFile(root.File("etc/qorvex/" + std::string(kInstance) + ".ini"),
                    "[Opciones]\nm_IPPort=" + std::to_string(plantPort) +
                        "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                        "m_ClientPort=" +
                        std::to_string(device.port()) + "\nm_Conexion=1\n");
    auto inRoot = [&](std::string word) {
        for (std::size_t at; (at = word.find("%i")) != std::string::npos;)
            word.replace(at, 2, kInstance);
        return word.rfind('/', 0) == 0 ? root.File(word.substr(1)) : word;
    };
    std::istringstream command(UnitValue(templateUnit, "ExecStart"));
    std::vector<std::string> words;
    for (std::string word; command >> word;) words.push_back(inRoot(word));
    ASSERT_GE(words.size(), 2u);
    const std::string plantWork = inRoot(UnitValue(templateUnit, "WorkingDirectory"));
    fs::create_directories(plantWork);
    test::Child plant(words.front(), std::vector<std::string>(words.begin() + 1, words.end()),
                      plantWork,
                      {"PATH=/usr/bin:/bin", "HOME=" + root.path(), "DISPLAY=" + test::UniqueDisplay()},
                      root.File("plant-out"), root.File("plant-err"));
    ASSERT_TRUE(plant.Started());
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(plantPort); }))
        << test::ReadFile(root.File("plant-err"));
    {
        test::ModbusMaster master = test::ConnectModbusMaster(plantPort);
        ASSERT_TRUE(master);
        std::uint16_t value = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 1, 1, &value), 1) << modbus_strerror(errno);
        EXPECT_EQ(value, 4001);
    }
    EXPECT_TRUE(relay.Running());
    ASSERT_TRUE(plant.Signal(SIGTERM));
    ASSERT_TRUE(plant.WaitExit());
    EXPECT_EQ(plant.ExitStatus(), 0);
    const std::vector<std::string> plantMessages =
        test::ReadMessages(plantWork + "/" + test::DayLogName(kMainLogIndex));
    ASSERT_FALSE(plantMessages.empty());
    EXPECT_EQ(plantMessages.front(), "CARGANDO CONFIGURACION DE <" + words.back() + ">");
    EXPECT_EQ(plantMessages.back(), "CERRANDO SERVIDOR");

    ASSERT_TRUE(relay.Signal(SIGTERM));
    ASSERT_TRUE(relay.WaitExit());
    EXPECT_EQ(relay.ExitStatus(), 0);

    // The log went to the working directory, as it does under the unit.
    const std::vector<std::string> messages =
        test::ReadMessages(work + "/" + test::DayLogName(kMainLogIndex));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "CARGANDO CONFIGURACION DE <" + link + ">");
    EXPECT_EQ(messages.back(), "CERRANDO SERVIDOR");
}

// The maintainer scripts, run by /bin/sh with a PATH that holds nothing but
// stand-ins: each stand-in records its arguments and exits with the status
// the case gives it (0 when not given). A command without a stand-in is not
// found, so no script can touch the machine that runs the test.
struct ScriptCase {
    const char* name;
    const char* script;
    std::vector<std::string> arguments;
    // Exit status of a stand-in, by command, or by command and the first word
    // of the arguments that is not an option ("deb-systemd-helper was-enabled").
    std::map<std::string, int> statuses;
    std::vector<std::string> expected;  // calls that must be among those made
    std::vector<std::string> absent;    // calls (or their starts) that must not be
    // Run as under systemd: the script's test for /run/systemd/system is
    // pointed at a directory that exists (the test machine may run none).
    bool underSystemd = false;
};

class MaintainerScriptTest : public ::testing::TestWithParam<ScriptCase> {};

constexpr const char* kStandIns[] = {
    "getent",
    "adduser",
    "addgroup",
    "deluser",
    "delgroup",
    "userdel",
    "groupdel",
    "chown",
    "chmod",
    "install",
    "rm",
    "dpkg-statoverride",
    "deb-systemd-helper",
    "deb-systemd-invoke",
    "systemctl",
};

TEST_P(MaintainerScriptTest, CallsWhatTheCaseExpects) {
    const ScriptCase& c = GetParam();
    test::TempDir dir;
    const std::string bin = dir.File("bin");
    const std::string log = dir.File("calls");
    fs::create_directories(bin);
    for (const char* command : kStandIns) {
        std::string stub =
            "#!/bin/sh\necho \"" + std::string(command) + " $*\" >> '" + log +
            "'\nword=\nfor a in \"$@\"; do case \"$a\" in -*) ;; *) word=$a; break;; "
            "esac; done\n";
        for (const auto& [key, status] : c.statuses) {
            if (key == command)
                stub += "exit " + std::to_string(status) + "\n";
            else if (key.rfind(std::string(command) + " ", 0) == 0)
                stub += "[ \"$word\" = \"" + key.substr(key.find(' ') + 1) + "\" ] && exit " +
                        std::to_string(status) + "\n";
        }
        stub += "exit 0\n";
        test::WriteFile(bin + "/" + command, stub);
        fs::permissions(bin + "/" + command, fs::perms(0755));
    }
    std::string script = QORVEX_SOURCE_DIR "/packaging/" + std::string(c.script);
    if (c.underSystemd) {
        std::string text = test::ReadFile(script);
        const std::string systemdRuns = "/run/systemd/system";
        ASSERT_NE(text.find(systemdRuns), std::string::npos);
        for (std::size_t at; (at = text.find(systemdRuns)) != std::string::npos;)
            text.replace(at, systemdRuns.size(), dir.path());
        script = dir.File(c.script);
        test::WriteFile(script, text);
    }
    std::string command = "env -i PATH=" + bin + " /bin/sh " + script;
    for (const std::string& argument : c.arguments) command += " '" + argument + "'";
    std::string output;
    EXPECT_TRUE(Capture(command + " 2>&1", output)) << output;

    const std::string calls = test::ReadFile(log);
    for (const std::string& call : c.expected)
        EXPECT_FALSE(LinesStartingWith(calls, call).empty()) << call << " not in\n" << calls;
    for (const std::string& call : c.absent)
        EXPECT_TRUE(LinesStartingWith(calls, call).empty()) << call << " in\n" << calls;
}

const std::vector<std::string> kUserRemovals = {"deluser", "delgroup", "userdel", "groupdel"};

std::vector<std::string> With(std::vector<std::string> list, const std::vector<std::string>& more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, MaintainerScriptTest,
    ::testing::Values(
        // A first installation makes the user, gives the log directory to it
        // and the adm group, records the unit and leaves it disabled.
        ScriptCase{
            "FirstInstall",
            "postinst",
            {"configure"},
            {{"getent", 2}, {"dpkg-statoverride", 1}, {"deb-systemd-helper debian-installed", 1}},
            {"adduser --system --group ", "chown qorvex:adm /var/log/qorvex",
             "chmod 2750 /var/log/qorvex", "deb-systemd-helper update-state qorvex.service"},
            {"deb-systemd-helper enable", "deb-systemd-invoke start", "systemctl enable",
             "systemctl start"}},
        // An upgrade keeps the existing user and an enabled unit enabled.
        ScriptCase{"UpgradeOfAnEnabledUnit",
                   "postinst",
                   {"configure", "1.0"},
                   {{"dpkg-statoverride", 1}},
                   {"deb-systemd-helper enable qorvex.service", "chown qorvex:adm /var/log/qorvex"},
                   {"adduser", "deb-systemd-invoke start", "systemctl start", "systemctl restart"}},
        // A local override of the directory's owner and mode is left alone.
        ScriptCase{"StatOverrideKept",
                   "postinst",
                   {"configure"},
                   {{"deb-systemd-helper debian-installed", 1}},
                   {"dpkg-statoverride --list /var/log/qorvex"},
                   {"chown", "chmod"}},
        // Remove keeps configuration, logs and user, and masks the unit.
        ScriptCase{"Remove",
                   "postrm",
                   {"remove"},
                   {},
                   {"deb-systemd-helper mask qorvex.service"},
                   With(kUserRemovals, {"rm"})},
        // Purge removes the unit's state and the logs, never the user or
        // group.
        ScriptCase{"PurgeKeepsTheUser",
                   "postrm",
                   {"purge"},
                   {},
                   {"deb-systemd-helper purge qorvex.service", "rm -rf /var/log/qorvex"},
                   kUserRemovals},
        // Under systemd an upgrade restarts the running relay and every running
        // instance of the template; removing the package stops them all.
        ScriptCase{"UpgradeRestartsTheInstances",
                   "postinst",
                   {"configure", "1.0"},
                   {{"dpkg-statoverride", 1}},
                   {"deb-systemd-invoke try-restart qorvex.service",
                    "deb-systemd-invoke try-restart qorvex@*.service"},
                   {},
                   true},
        ScriptCase{"RemoveStopsTheInstances",
                   "prerm",
                   {"remove"},
                   {},
                   {"deb-systemd-invoke stop qorvex.service", "deb-systemd-invoke stop qorvex@*.service"},
                   {},
                   true},
        // An upgrade does not stop the relay before postinst restarts it.
        ScriptCase{
            "PrermUpgrade", "prerm", {"upgrade", "1.1"}, {}, {}, {"deb-systemd-invoke stop"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The shipped INI names every key of the manual's table, as a setting or as a
// commented example ";m_Key=value" that an administrator uncomments, and the
// manual page qorvex.ini(5) names the same keys as the INI: a key missing
// from one, or misspelt in one, fails here.
TEST(ShippedConfigurationTest, ShowsEveryKeyOfTheTableAndTheManualPage) {
    const std::string readme = test::ReadFile(QORVEX_SOURCE_DIR "/docs/CONFIGURATION.md");
    const std::string ini = test::ReadFile(QORVEX_SOURCE_DIR "/examples/QORVEX.INI");
    const std::string manual = test::ReadFile(QORVEX_SOURCE_DIR "/docs/qorvex.ini.5");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(ini.empty());
    ASSERT_FALSE(manual.empty());

    auto keys = [](const std::string& text, const std::regex& pattern) {
        std::set<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
             it != std::sregex_iterator(); ++it)
            found.insert((*it)[1]);
        return found;
    };
    const std::set<std::string> table =
        keys(readme, std::regex(R"(\n\| `(?:Opciones|Linea<n>)` \| `(m_\w+)` \|)"));
    const std::set<std::string> shown = keys(ini, std::regex(R"((?:^|\n);?(m_\w+)=)"));
    const std::set<std::string> documented = keys(manual, std::regex(R"(\n\.B[RI]? (m_\w+))"));
    std::set<std::string> manualAll = documented;
    // A manual entry may name several keys: ".BR m_A ", " m_B ..."
    for (const std::string& key : keys(manual, std::regex(R"(" (m_\w+))"))) manualAll.insert(key);
    ASSERT_GT(table.size(), 30u);

    for (const std::string& key : table) {
        EXPECT_TRUE(shown.count(key)) << key << " is not in the shipped INI";
        EXPECT_TRUE(manualAll.count(key)) << key << " is not in qorvex.ini(5)";
    }
    EXPECT_EQ(shown, manualAll);
    // The program's default keeps every log; the packaged file keeps a month.
    EXPECT_TRUE(Contains(ini, "\nm_DiasLog=30\n"));
}

}  // namespace
