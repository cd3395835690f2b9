// The single-instance guard against a name held by someone else: another
// user who took the name first (with its queue of callers open or full), and
// a listener of our own user whose queue stays full. None of them may make a
// start end; the start goes on and its failed mark writes one main-log
// record. Our own running instance is still found and asked to show itself.
//
// Switching to another user needs root (as the tests run in CI); elsewhere
// those cases are skipped.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.h"
#include "tests/support/guard_squatter.h"
#include "tests/support/log_dir.h"
#include "tests/support/process.h"

namespace {

using test::GuardSquatter;

class InstanceGuardTest : public test::LogDirFixture {
protected:
    void SetUp() override {
        LogDirFixture::SetUp();
        if (const char* display = std::getenv("DISPLAY")) savedDisplay_ = display;
        // A name of its own, so that no other test or running relay meets it.
        setenv("DISPLAY", test::UniqueDisplay().c_str(), 1);
    }
    void TearDown() override {
        UnmarkInstanceWindow();
        if (savedDisplay_)
            setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else
            unsetenv("DISPLAY");
        LogDirFixture::TearDown();
    }

    std::optional<std::string> savedDisplay_;
};

struct SquatterCase {
    const char* name;
    uid_t user;
    bool fillQueue;
    const char* record;  // after "GUARDA DE INSTANCIA <@name> "

    friend void PrintTo(const SquatterCase& c, std::ostream* os) { *os << c.name; }
};

class InstanceSquatterTest : public InstanceGuardTest,
                             public ::testing::WithParamInterface<SquatterCase> {};

TEST_P(InstanceSquatterTest, StartGoesOnAndLogsOneRecord) {
    const SquatterCase& c = GetParam();
    if (c.user != GuardSquatter::kSameUser && geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    GuardSquatter squatter(InstanceSocketName(), c.user, c.fillQueue);
    if (squatter.state() == GuardSquatter::State::kCannotSwitch)
        GTEST_SKIP() << "this process may not change its user id";
    ASSERT_EQ(squatter.state(), GuardSquatter::State::kHolding);

    EXPECT_TRUE(FindRunningInstance(kInstanceMarker));
    std::atomic<int> shown{0};
    EXPECT_FALSE(MarkInstanceWindow([&] { ++shown; }, kInstanceMarker));
    EXPECT_EQ(shown.load(), 0);

    SKIP_IF_DAY_TURNED();
    EXPECT_EQ(Messages(kMainLogIndex),
              std::vector<std::string>{"GUARDA DE INSTANCIA <@" + InstanceSocketName() + "> " + c.record});
}

INSTANTIATE_TEST_SUITE_P(
    Holders, InstanceSquatterTest,
    ::testing::Values(
        SquatterCase{"OtherUserQueueOpen", GuardSquatter::kNobody, false,
                     "OCUPADA POR EL USUARIO 65534: SE ARRANCA SIN ELLA"},
        SquatterCase{"OtherUserQueueFull", GuardSquatter::kNobody, true,
                     "OCUPADA Y SIN RESPUESTA: SE ARRANCA SIN ELLA"},
        SquatterCase{"SameUserQueueFull", GuardSquatter::kSameUser, true,
                     "OCUPADA Y SIN RESPUESTA: SE ARRANCA SIN ELLA"}),
    [](const auto& info) { return info.param.name; });

// Our own instance, once marked, is found, asked to show its window once per
// start, and the mark writes nothing; after the mark is removed the name is
// free again.
TEST_F(InstanceGuardTest, OwnInstanceIsFoundAndAskedToShowItself) {
    EXPECT_TRUE(FindRunningInstance(kInstanceMarker));
    std::atomic<int> shown{0};
    ASSERT_TRUE(MarkInstanceWindow([&] { ++shown; }, kInstanceMarker));

    EXPECT_FALSE(FindRunningInstance(kInstanceMarker));
    EXPECT_EQ(shown.load(), 1);
    EXPECT_FALSE(FindRunningInstance(kInstanceMarker));
    EXPECT_EQ(shown.load(), 2);

    UnmarkInstanceWindow();
    EXPECT_TRUE(FindRunningInstance(kInstanceMarker));
    EXPECT_FALSE(test::FileExists(Path(kMainLogIndex)));
}

// A run without a window takes a guard per configuration file. Files are
// told apart by their whole path, also where the path is too long for an
// abstract name (108 bytes): two long paths that differ only at the start
// get two names, each ends in its path's last characters, and the same path
// always gets the same one. A short path stays readable whole.
TEST(InstanceFileNameTest, EachFileItsOwnNameWhateverItsLength) {
    const std::string user = std::to_string(getuid());
    EXPECT_EQ(InstanceSocketNameForFile("/etc/qorvex/planta1.ini"),
              "qorvex-" + user + "-ini:/etc/qorvex/planta1.ini");

    const std::string tail = "/" + std::string(150, 'p') + "/QORVEX.INI";
    const std::string a = InstanceSocketNameForFile("/a" + tail);
    const std::string b = InstanceSocketNameForFile("/b" + tail);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, InstanceSocketNameForFile("/a" + tail));
    for (const std::string& name : {a, b}) {
        EXPECT_LE(name.size(), 107u) << name;
        EXPECT_EQ(name.rfind("qorvex-" + user + "-ini#", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 11), "/QORVEX.INI") << name;
    }
}

// The holder of the name is reported by its process id.
TEST_F(InstanceGuardTest, FoundInstanceNamesItsProcess) {
    const std::string name = InstanceSocketNameForFile("/srv/plantas/" + test::UniqueDisplay() + ".ini");
    ASSERT_TRUE(MarkInstanceWindow([] {}, kInstanceMarker, name));
    pid_t holder = 0;
    EXPECT_FALSE(FindRunningInstance(kInstanceMarker, name, &holder));
    EXPECT_EQ(holder, getpid());
    // The window's name is another guard.
    EXPECT_TRUE(FindRunningInstance(kInstanceMarker));
}

}  // namespace
