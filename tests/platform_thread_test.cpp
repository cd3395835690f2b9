// Tests of the gated threads and of the window notification.
//
// The relay's owners create a thread, store what the thread will need (its
// handle among them) and only then let it run; an owner that gives up before
// that must be able to end the thread without its body ever running. Below-
// normal priority is one nice step below the process, on that thread only.
// The notification reaches the window only through its installed deliveries.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification.h"
#include "platform/thread.h"
#include "tests/support/test_env.h"

namespace {

using platform::Thread;
using platform::ThreadPriority;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::set<pid_t> TaskIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stoi(entry->d_name)));
        closedir(dir);
    }
    return ids;
}

// The scheduler state letter of a thread of this process ('R', 'S', ...), or
// '\0' once it is gone. The name field may hold blanks, so the state is read
// after its closing parenthesis.
char TaskState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
    return stat[close + 2];
}

int NiceOf(pid_t tid) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? nice : -100;
}

// Tests that compare the threads of the process before and after. A thread
// is started and joined first, so that helper threads which a run-time (a
// sanitizer's, say) starts with the first thread already exist.
class ThreadCount : public ::testing::Test {
protected:
    void SetUp() override { std::thread([] {}).join(); }
};

TEST_F(ThreadCount, BodyWaitsAtTheGateUntilResumed) {
    // The body reads what the owner stores between Create and Resume, as the
    // relay's threads read their own handle.
    std::atomic<bool> ran{false};
    std::atomic<int> stored{0};
    int seen = 0;
    const std::set<pid_t> before = TaskIds();

    Thread thread;
    ASSERT_TRUE(thread.Create(
        [&] {
            seen = stored.load();
            ran = true;
        },
        ThreadPriority::kNormal));

    // The new thread exists and has gone to sleep at its gate, and its body
    // has not run.
    std::vector<pid_t> created;
    const std::set<pid_t> after = TaskIds();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(created));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(test::WaitFor([&] { return TaskState(created[0]) == 'S'; }))
        << "state " << TaskState(created[0]);
    EXPECT_FALSE(ran.load());

    constexpr int kHandle = 42;
    stored = kHandle;
    thread.Resume();
    EXPECT_TRUE(test::WaitFor([&] { return ran.load(); }));
    thread.Join();
    EXPECT_EQ(seen, kHandle);
    EXPECT_FALSE(thread.Joinable());
}

TEST_F(ThreadCount, ANeverResumedThreadIsCancelledNotRun) {
    struct Case {
        const char* name;
        std::function<void(std::optional<Thread>&)> abandon;
    };
    const std::vector<Case> cases = {
        {"Join", [](std::optional<Thread>& t) { t->Join(); }},
        {"destructor", [](std::optional<Thread>& t) { t.reset(); }},
        {"move assignment", [](std::optional<Thread>& t) { *t = Thread(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false};
        const std::set<pid_t> before = TaskIds();
        std::optional<Thread> thread(std::in_place);
        ASSERT_TRUE(thread->Create([&] { ran = true; }, ThreadPriority::kNormal));
        c.abandon(thread);
        // The thread has ended, not been left behind at its gate, and so ran
        // is final here. A joined thread's task can still be listed for a
        // moment after the join returns (the kernel wakes the joiner before
        // it reaps the task), so its disappearance is waited for.
        EXPECT_TRUE(test::WaitFor([&] { return TaskIds() == before; }));
        EXPECT_FALSE(ran.load());
        if (thread) {
            EXPECT_FALSE(thread->Joinable());
        }
    }
}

TEST(Thread, JoinRightAfterResumeRunsTheBody) {
    // Join must not cancel a thread that was resumed but has not woken yet.
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> ran{false};
        Thread thread;
        ASSERT_TRUE(thread.Create([&] { ran = true; }, ThreadPriority::kNormal));
        thread.Resume();
        thread.Join();
        ASSERT_TRUE(ran.load()) << "round " << round;
    }
}

TEST(Thread, CreateOnAThreadAlreadyHeldFails) {
    std::atomic<int> runs{0};
    Thread thread;
    ASSERT_TRUE(thread.Create([&] { runs += 1; }, ThreadPriority::kNormal));
    EXPECT_FALSE(thread.Create([&] { runs += 100; }, ThreadPriority::kNormal));
    thread.Resume();
    thread.Join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, BelowNormalPriorityIsOneNiceStepOnThatThreadOnly) {
    const int processNice = NiceOf(CurrentTid());
    ASSERT_NE(processNice, -100);
    if (processNice >= 19) GTEST_SKIP() << "already at the lowest priority";

    struct Case {
        const char* name;
        ThreadPriority priority;
        int niceStep;
    };
    const std::vector<Case> cases = {
        {"normal", ThreadPriority::kNormal, 0},
        {"below normal", ThreadPriority::kBelowNormal, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int bodyNice = -100;
        Thread thread;
        ASSERT_TRUE(thread.Create([&] { bodyNice = NiceOf(CurrentTid()); }, c.priority));
        thread.Resume();
        thread.Join();
        EXPECT_EQ(bodyNice, processNice + c.niceStep);
        EXPECT_EQ(NiceOf(CurrentTid()), processNice);
    }
}

// A listener thread runs below normal and starts the session threads, which
// must run at normal priority again, not inherit the listener's step.
TEST(Thread, ANormalThreadStartedByABelowNormalOneRunsAtNormalPriority) {
    const int processNice = NiceOf(CurrentTid());
    ASSERT_NE(processNice, -100);
    if (processNice >= 19) GTEST_SKIP() << "already at the lowest priority";
    struct rlimit niceLimit {};
    getrlimit(RLIMIT_NICE, &niceLimit);
    if (geteuid() != 0 && 20 - static_cast<int>(niceLimit.rlim_cur) > processNice)
        GTEST_SKIP() << "lowering a thread's nice needs root or an RLIMIT_NICE allowance";

    int innerNice = -100;
    Thread outer;
    ASSERT_TRUE(outer.Create(
        [&] {
            Thread inner;
            ASSERT_TRUE(inner.Create([&] { innerNice = NiceOf(CurrentTid()); },
                                     ThreadPriority::kNormal));
            inner.Resume();
            inner.Join();
        },
        ThreadPriority::kBelowNormal));
    outer.Resume();
    outer.Join();
    EXPECT_EQ(innerNice, processNice);
}

struct Deliveries {
    std::atomic<int> sent{0};
    std::atomic<int> posted{0};
    std::thread::id sentOn;

    void InstallOn(platform::Notification& notification) {
        notification.Install(
            [this] {
                sentOn = std::this_thread::get_id();
                sent += 1;
            },
            [this] { posted += 1; });
    }
};

TEST(Notification, GoesNowhereWithoutAHandler) {
    platform::Notification notification;
    notification.Send();
    notification.Post();

    Deliveries deliveries;
    deliveries.InstallOn(notification);
    notification.Uninstall();
    notification.Send();
    notification.Post();
    EXPECT_EQ(deliveries.sent.load(), 0);
    EXPECT_EQ(deliveries.posted.load(), 0);
}

TEST(Notification, SendRunsTheHandlerBeforeReturningAndPostUsesThePostDelivery) {
    platform::Notification notification;
    Deliveries deliveries;
    deliveries.InstallOn(notification);

    notification.Send();
    EXPECT_EQ(deliveries.sent.load(), 1);
    EXPECT_EQ(deliveries.sentOn, std::this_thread::get_id());
    EXPECT_EQ(deliveries.posted.load(), 0);

    notification.Post();
    EXPECT_EQ(deliveries.sent.load(), 1);
    EXPECT_EQ(deliveries.posted.load(), 1);
}

TEST(Notification, AHandlerMayUseTheNotificationItself) {
    // The window's handler may post again or take its handlers away while it
    // runs; neither may deadlock.
    platform::Notification notification;
    int posted = 0;
    notification.Install(
        [&] {
            notification.Post();
            notification.Uninstall();
        },
        [&] { ++posted; });
    notification.Send();
    notification.Send();
    EXPECT_EQ(posted, 1);
}

TEST(Notification, WorkersPostWhileTheWindowRemovesItsHandler) {
    // Session threads post while the window takes its handler away at exit.
    // A post that had already picked up the handler may still run it; every
    // later post goes nowhere.
    constexpr int kWorkers = 2;
    constexpr int kPostsBeforeRemoval = 100;
    constexpr int kPostsAfterRemoval = 1000;
    platform::Notification notification;
    Deliveries deliveries;
    deliveries.InstallOn(notification);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                notification.Post();
                calls += 1;
            }
        });
    }
    EXPECT_TRUE(test::WaitFor([&] { return deliveries.posted.load() >= kPostsBeforeRemoval; }));
    notification.Uninstall();
    const int atRemoval = deliveries.posted.load();
    const int callsAtRemoval = calls.load();
    EXPECT_TRUE(test::WaitFor([&] { return calls.load() >= callsAtRemoval + kPostsAfterRemoval; }));
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_LE(deliveries.posted.load(), atRemoval + kWorkers);
    EXPECT_EQ(deliveries.sent.load(), 0);
}

}  // namespace
