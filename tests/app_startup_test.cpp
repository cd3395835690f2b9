// Start-up of the real qorvex binary: where the first record lands and what
// it names, the "/AUTO" switch with the per-user AutoRun setting (one
// settings file for both executables), paths
// longer than the 260 characters the original buffers held, and the refusal
// to start without a display and without --headless.
//
// The binary is copied into a directory of its own, so the test decides what
// lies beside it, and is run from another working directory with a
// controlled environment (its own HOME and, where a case asks, its own
// XDG_CONFIG_HOME). Runs that get past start-up are headless, with a DISPLAY
// value unique to the test so that the single-instance guard never meets
// another test's process.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using test::Child;

constexpr int kMainLogIndex = -1;
// Longer than the 260-character path buffers of the original design.
constexpr std::size_t kLongPathLength = 300;

// A directory under base whose absolute path is at least length characters.
std::string DeepDirectory(const std::string& base, std::size_t length) {
    std::string path = base;
    const std::string step = "/" + std::string(50, 'd');
    while (path.size() < length) path += step;
    fs::create_directories(path);
    return path;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = Dir("home");
        work_ = Dir("work");
        display_ = test::UniqueDisplay();
    }
    void TearDown() override { children_.clear(); }

    std::string Dir(const std::string& name) {
        fs::create_directories(root_.File(name));
        return fs::canonical(root_.File(name)).string();
    }
    // Copies binary into dir as name, with an empty configuration beside it.
    void Install(const std::string& dir, const std::string& binary = QORVEX_BINARY,
                 const std::string& name = "qorvex") {
        bin_ = dir;
        exe_ = bin_ + "/" + name;
        fs::copy_file(binary, exe_);
        test::WriteFile(bin_ + "/QORVEX.INI", "");
    }
    std::string FirstRecord() const { return "CARGANDO CONFIGURACION DE <" + bin_ + "/QORVEX.INI>"; }
    static std::string MainLog(const std::string& dir) {
        return dir + "/" + test::DayLogName(kMainLogIndex);
    }

    Child& Run(const std::vector<std::string>& args, const std::string& cwd,
               std::vector<std::string> env) {
        env.push_back("PATH=/usr/bin:/bin");
        children_.push_back(std::make_unique<Child>(exe_, args, cwd, env,
                                                    root_.File("out"), root_.File("err")));
        EXPECT_TRUE(children_.back()->Started());
        return *children_.back();
    }
    // Runs headless from cwd until the first record is in logDir, then
    // stops it with SIGTERM; the run must close in order. The service's
    // executable runs headless without the switch.
    void RunUntilFirstRecord(std::vector<std::string> args, const std::string& cwd,
                             std::vector<std::string> env, const std::string& logDir,
                             bool windowless = false) {
        if (!windowless) args.insert(args.begin(), "--headless");
        env.push_back("DISPLAY=" + display_);
        Child& child = Run(args, cwd, env);
        ASSERT_TRUE(test::WaitFor([&] { return !test::ReadMessages(MainLog(logDir)).empty(); }))
            << "no record in " << logDir << "; stderr: " << test::ReadFile(root_.File("err"));
        ASSERT_TRUE(child.Signal(SIGTERM));
        ASSERT_TRUE(child.WaitExit());
        EXPECT_EQ(child.ExitStatus(), 0);
        EXPECT_EQ(test::ReadMessages(MainLog(logDir)),
                  (std::vector<std::string>{FirstRecord(), "CERRANDO SERVIDOR"}));
    }

    test::TempDir root_;
    std::string home_, work_, bin_, exe_, display_;
    std::vector<std::unique_ptr<Child>> children_;
};

// The log goes to the working directory; the configuration is always read
// beside the executable, however long either path is.
struct PlacementCase {
    const char* name;
    bool longWorkingDirectory;
    bool longProgramDirectory;
};

class StartupPlacementTest : public StartupTest,
                             public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(StartupPlacementTest, FirstRecordInWorkingDirectoryNamesIniBesideExecutable) {
    const std::string cwd =
        GetParam().longWorkingDirectory ? DeepDirectory(work_, kLongPathLength) : work_;
    Install(GetParam().longProgramDirectory ? DeepDirectory(Dir("bin"), kLongPathLength)
                                            : Dir("bin"));
    ASSERT_NO_FATAL_FAILURE(RunUntilFirstRecord({}, cwd, {"HOME=" + home_}, cwd));
    EXPECT_EQ(FilesIn(bin_), (std::vector<std::string>{"QORVEX.INI", "qorvex"}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartupPlacementTest,
    ::testing::Values(PlacementCase{"Short", false, false},
                      PlacementCase{"LongWorkingDirectory", true, false},
                      PlacementCase{"LongProgramDirectory", false, true}),
    [](const auto& info) { return info.param.name; });

// "/AUTO" anywhere in the command line, upper case only, moves the working
// directory (and with it the log) to the AutoRun setting when there is one
// that names a directory. The settings file is
// $XDG_CONFIG_HOME/VELDAR,S.L./qorvex.conf, or under $HOME/.config when
// XDG_CONFIG_HOME is not set. "{auto}" stands for the target directory,
// "{ini}" for the QORVEX.INI beside the binary. A file named with --config
// is a name, not the switch, even where its path holds "/AUTO".
struct AutoCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> settings;  // content of qorvex.conf; none: no file
    bool xdgConfigHome;
    bool movesToAutoRun;
    const char* binDir = "bin";
};

class StartupAutoTest : public StartupTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(StartupAutoTest, AutoSwitchMovesTheWorkingDirectory) {
    const AutoCase& c = GetParam();
    Install(Dir(c.binDir));
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
        if (arg == "{ini}") arg = bin_ + "/QORVEX.INI";
    const std::string target = Dir("autorun");
    const std::string config = c.xdgConfigHome ? Dir("xdg") : home_ + "/.config";
    std::vector<std::string> env{"HOME=" + home_};
    if (c.xdgConfigHome) env.push_back("XDG_CONFIG_HOME=" + config);
    const std::string settingsFile = config + "/VELDAR,S.L./qorvex.conf";
    std::string settings;
    if (c.settings) {
        settings = *c.settings;
        if (auto at = settings.find("{auto}"); at != std::string::npos)
            settings.replace(at, 6, target);
        fs::create_directories(config + "/VELDAR,S.L.");
        test::WriteFile(settingsFile, settings);
    }

    const std::string logDir = c.movesToAutoRun ? target : work_;
    const std::string otherDir = c.movesToAutoRun ? work_ : target;
    ASSERT_NO_FATAL_FAILURE(RunUntilFirstRecord(args, work_, env, logDir));
    EXPECT_FALSE(test::FileExists(MainLog(otherDir)));
    EXPECT_EQ(test::FileExists(settingsFile), c.settings.has_value());
    EXPECT_EQ(test::ReadFile(settingsFile), settings) << "the settings file is only read";
}

const std::string kAutoRunSettings = "[Settings]\nAutoRun={auto}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupAutoTest,
    ::testing::Values(
        AutoCase{"Switch", {"/AUTO"}, kAutoRunSettings, true, true},
        AutoCase{"SwitchAsPrefixOfLongerWord", {"/AUTOSTART"}, kAutoRunSettings, true, true},
        AutoCase{"SwitchInsideAnArgument", {"x/AUTOx"}, kAutoRunSettings, true, true},
        AutoCase{"SwitchAfterOtherArguments", {"otro", "/AUTO"}, kAutoRunSettings, true, true},
        AutoCase{"SettingsUnderHomeConfig", {"/AUTO"}, kAutoRunSettings, false, true},
        AutoCase{"LowerCaseSwitch", {"/auto"}, kAutoRunSettings, true, false},
        AutoCase{"NoSwitch", {}, kAutoRunSettings, true, false},
        AutoCase{"NoSettingsFile", {"/AUTO"}, std::nullopt, true, false},
        AutoCase{"NoAutoRunValue", {"/AUTO"}, "[Settings]\nOther=1\n", true, false},
        AutoCase{"EmptyAutoRunValue", {"/AUTO"}, "[Settings]\nAutoRun=\n", true, false},
        AutoCase{"AutoRunInAnotherSection", {"/AUTO"}, "[General]\nAutoRun={auto}\n", true, false},
        AutoCase{"SwitchOnlyInConfigFileName",
                 {"--config", "{ini}"},
                 kAutoRunSettings,
                 true,
                 false,
                 "AUTO"},
        AutoCase{"SwitchBesideConfigFile",
                 {"--config", "{ini}", "/AUTO"},
                 kAutoRunSettings,
                 true,
                 true,
                 "AUTO"},
        AutoCase{"AutoRunNotADirectory",
                 {"/AUTO"},
                 "[Settings]\nAutoRun={auto}/missing\n",
                 true,
                 false}),
    [](const auto& info) { return info.param.name; });

// Both executables are one program to an operator: each reads "/AUTO"'s
// setting from the one settings file, qorvex.conf, whatever the executable
// is called; a file named after the executable is not read. Each row
// installs a binary under a name, writes the settings files it lists (each
// with an AutoRun of its own directory) and looks where the first record
// lands.
struct SettingsNameCase {
    const char* name;
    bool service;            // qorvexd, which runs without --headless
    const char* executable;  // the installed file's name
    std::vector<std::string> settingsFiles;
    const char* logsIn;  // the AutoRun directory of this settings file; "": the working one
};

class StartupSettingsNameTest : public StartupTest,
                                public ::testing::WithParamInterface<SettingsNameCase> {};

TEST_P(StartupSettingsNameTest, OneSettingsFileForBothExecutables) {
    const SettingsNameCase& c = GetParam();
    Install(Dir("bin"), c.service ? QORVEXD_BINARY : QORVEX_BINARY, c.executable);
    const std::string config = Dir("xdg");
    fs::create_directories(config + "/VELDAR,S.L.");
    for (const std::string& file : c.settingsFiles)
        test::WriteFile(config + "/VELDAR,S.L./" + file,
                        "[Settings]\nAutoRun=" + Dir("autorun-" + file) + "\n");
    const std::string logDir =
        std::string(c.logsIn).empty() ? work_ : Dir("autorun-" + std::string(c.logsIn));
    ASSERT_NO_FATAL_FAILURE(RunUntilFirstRecord(
        {"/AUTO"}, work_, {"HOME=" + home_, "XDG_CONFIG_HOME=" + config}, logDir, c.service));
    for (const std::string& file : c.settingsFiles) {
        if (file != c.logsIn) {
            EXPECT_FALSE(test::FileExists(MainLog(Dir("autorun-" + file)))) << file;
        }
    }
    if (logDir != work_) {
        EXPECT_FALSE(test::FileExists(MainLog(work_)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSettingsNameTest,
    ::testing::Values(
        SettingsNameCase{"WindowExecutable", false, "qorvex", {"qorvex.conf"}, "qorvex.conf"},
        SettingsNameCase{"ServiceExecutable", true, "qorvexd", {"qorvex.conf"}, "qorvex.conf"},
        SettingsNameCase{"ServiceBesideItsOwnName",
                         true,
                         "qorvexd",
                         {"qorvexd.conf", "qorvex.conf"},
                         "qorvex.conf"},
        SettingsNameCase{"ServiceWithOnlyItsOwnName", true, "qorvexd", {"qorvexd.conf"}, ""},
        SettingsNameCase{"WindowWithOnlyTheServicesName", false, "qorvex", {"qorvexd.conf"}, ""},
        SettingsNameCase{"RenamedExecutable",
                         true,
                         "planta1",
                         {"planta1.conf", "qorvex.conf"},
                         "qorvex.conf"}),
    [](const auto& info) { return info.param.name; });

// Without a display and without --headless the program says so in one line
// on standard error, points to the switch and ends with status 2 before
// start-up: no log file anywhere, nothing on standard output.
TEST_F(StartupTest, WithoutDisplayExplainsInOneLineAndLeavesNoLog) {
    Install(Dir("bin"));
    Child& child = Run({"/AUTO"}, work_, {"HOME=" + home_});
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 2);

    const std::string err = test::ReadFile(root_.File("err"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err.find("qorvex --headless"), std::string::npos) << err;
    EXPECT_EQ(test::ReadFile(root_.File("out")), "");
    EXPECT_EQ(FilesIn(work_), std::vector<std::string>{});
    EXPECT_EQ(FilesIn(bin_), (std::vector<std::string>{"QORVEX.INI", "qorvex"}));
}

// Switches the program does not know are refused before anything starts,
// window or headless, with the usage on standard error and status 2; the
// window's toolkit options pass in the window only (here they reach the
// display check). --help keeps printing the usage on standard output.
struct SwitchCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error; empty: none at all
    bool usageOnOutput;
};

class StartupSwitchTest : public StartupTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(StartupSwitchTest, UnknownSwitchesAreRefusedWithTheUsage) {
    const SwitchCase& c = GetParam();
    Install(Dir("bin"));
    Child& child = Run(c.args, work_, {"HOME=" + home_});
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), c.status);
    const std::string err = test::ReadFile(root_.File("err"));
    const std::string out = test::ReadFile(root_.File("out"));
    if (std::string(c.err).empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_EQ(out.find("Uso: qorvex") != std::string::npos, c.usageOnOutput) << out;
    EXPECT_EQ(FilesIn(work_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSwitchTest,
    ::testing::Values(SwitchCase{"Misspelt",
                                 {"--chek"},
                                 2,
                                 "qorvex: opci\xC3\xB3n desconocida: --chek\n\nUso: qorvex",
                                 false},
                      SwitchCase{"UnknownWithValue",
                                 {"--conf", "x"},
                                 2,
                                 "opci\xC3\xB3n desconocida: --conf\n",
                                 false},
                      SwitchCase{"ConfigWithoutFile",
                                 {"--headless", "--config"},
                                 2,
                                 "qorvex: falta el FICHERO de --config\n\nUso: qorvex",
                                 false},
                      SwitchCase{"ShortHelp", {"-h"}, 2, "opci\xC3\xB3n desconocida: -h\n", false},
                      SwitchCase{"HeadlessWithUnknown",
                                 {"--headless", "-v"},
                                 2,
                                 "opci\xC3\xB3n desconocida: -v\n",
                                 false},
                      SwitchCase{"ToolkitOptionHeadless",
                                 {"--headless", "-style", "fusion"},
                                 2,
                                 "opci\xC3\xB3n desconocida: -style\n",
                                 false},
                      SwitchCase{"ToolkitOptionInTheWindow",
                                 {"-style", "fusion", "-reverse"},
                                 2,
                                 "no hay pantalla disponible",
                                 false},
                      SwitchCase{"Help", {"--help"}, 0, "", true}),
    [](const auto& info) { return info.param.name; });

// Headless without a readable QORVEX.INI beside the executable: nothing to
// run, so the program says which file it could not read and ends with
// status 2 before start-up, leaving no log.
TEST_F(StartupTest, HeadlessWithoutConfigurationRefusesToStart) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory);
        Install(Dir(directory ? "bin2" : "bin"));
        fs::remove(bin_ + "/QORVEX.INI");
        if (directory) fs::create_directory(bin_ + "/QORVEX.INI");
        Child& child = Run({"--headless"}, work_, {"HOME=" + home_, "DISPLAY=" + display_});
        ASSERT_TRUE(child.WaitExit());
        EXPECT_EQ(child.ExitStatus(), 2);
        EXPECT_EQ(test::ReadFile(root_.File("err"))
                      .rfind("qorvex: no se puede leer " + bin_ + "/QORVEX.INI", 0),
                  0u)
            << test::ReadFile(root_.File("err"));
        EXPECT_EQ(test::ReadFile(root_.File("out")), "");
        EXPECT_EQ(FilesIn(work_), std::vector<std::string>{});
    }
}

}  // namespace
