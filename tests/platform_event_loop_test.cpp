// Tests of the event loop that carries the relay's sessions: a handler sees
// every readiness of one pass in a single Dispatch (a session's precedence
// between its master and its device sockets rests on that), timers fire in
// deadline order and can be moved or removed at any time, also from another
// timer of the same pass, tasks posted from any thread run exactly once on
// the loop thread in the order each thread posted them, Stop runs what is
// still queued, and readiness is level-triggered until the registration
// stops asking for it.
//
// Anything that must happen on the loop thread (registrations, timers) is
// posted there and waited for; "nothing more happened" is shown by letting
// the loop make further passes, never by waiting for time to go by. Each
// test declares its loop last, so that the loop stops (running what is
// queued) before the objects its tasks touch go away, even after a failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "platform/signal.h"
#include "tests/support/test_env.h"

namespace {

using platform::EventLoop;
using Ready = std::array<std::uint32_t, EventLoop::kMaxTags>;

// Every test runs on both engines: the loop's behaviour must not depend on
// which one carries it.
class EventLoopTest : public testing::TestWithParam<platform::LoopEngine> {};

// What is due comes within this time; the deadline only bounds a failing test.
constexpr int kDeadlineMs = 5000;

// Runs fn on the loop thread and waits until it has run.
[[nodiscard]] bool RunOnLoop(EventLoop& loop, std::function<void()> fn) {
    auto done = std::make_shared<platform::Signal>();
    auto task = [fn = std::move(fn), done] {
        fn();
        done->Set();
    };
    return loop.Post(std::move(task)) && done->Wait(kDeadlineMs);
}

// Lets the loop make a few more passes. A pass dispatches before it runs its
// tasks, so whatever readiness was pending when a task was posted has been
// dispatched by the time the task has run.
[[nodiscard]] bool LetLoopPass(EventLoop& loop, int passes = 3) {
    for (int i = 0; i < passes; ++i)
        if (!RunOnLoop(loop, [] {})) return false;
    return true;
}

// A connected pair of non-blocking stream sockets: `ours` goes on the loop,
// `theirs` plays the peer.
struct SocketPair {
    int ours = -1;
    int theirs = -1;

    explicit SocketPair(int type = SOCK_STREAM) {
        int sv[2];
        if (socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
            ours = sv[0];
            theirs = sv[1];
        }
    }
    ~SocketPair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool Valid() const { return ours >= 0; }
    bool PeerSends() const {
        const char byte = 'p';
        return send(theirs, &byte, 1, MSG_NOSIGNAL) == 1;  // also to a side that is gone
    }
    void Drain() const {
        char buffer[64];
        while (read(ours, buffer, sizeof buffer) > 0) {
        }
    }
};

// Records every Dispatch. calls is touched on the loop thread only (read it
// after Stop or from a task); count may be read from anywhere.
class RecordingHandler final : public EventLoop::Handler {
  public:
    std::vector<Ready> calls;
    std::atomic<int> count{0};
    std::function<void(const Ready&)> onDispatch;

    void Dispatch(const Ready& ready) override {
        calls.push_back(ready);
        count.fetch_add(1);
        if (onDispatch) onDispatch(ready);
    }
};

TEST_P(EventLoopTest, AHandlerGetsAllItsReadySocketsInOneDispatch) {
    // Two handlers with two sockets each, all readable before the pass: each
    // handler is called once with both of its tags set and nothing else. The
    // tags include 0 and 7, the ends of the bits that carry them; tag 7 also
    // asks for writability, which comes in the same report as its read.
    SocketPair a0, a7, b3, b4;
    for (const SocketPair* pair : {&a0, &a7, &b3, &b4}) ASSERT_TRUE(pair->Valid());
    RecordingHandler first;
    RecordingHandler second;
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

    first.onDispatch = [&](const Ready&) {
        a0.Drain();
        a7.Drain();
        loop.Modify(a7.ours, &first, 7, EPOLLIN);
    };
    second.onDispatch = [&](const Ready&) {
        b3.Drain();
        b4.Drain();
    };
    bool added = false;
    ASSERT_TRUE(RunOnLoop(loop, [&] {
        for (const SocketPair* pair : {&a0, &a7, &b3, &b4}) pair->PeerSends();
        added = loop.Add(a0.ours, &first, 0, EPOLLIN) &&
                loop.Add(a7.ours, &first, 7, EPOLLIN | EPOLLOUT) &&
                loop.Add(b3.ours, &second, 3, EPOLLIN) && loop.Add(b4.ours, &second, 4, EPOLLIN);
    }));
    ASSERT_TRUE(added) << std::strerror(errno);
    ASSERT_TRUE(test::WaitFor([&] { return first.count > 0 && second.count > 0; }));
    ASSERT_TRUE(LetLoopPass(loop));
    loop.Stop();

    Ready firstExpected{};
    firstExpected[0] = EPOLLIN;
    firstExpected[7] = EPOLLIN | EPOLLOUT;
    Ready secondExpected{};
    secondExpected[3] = EPOLLIN;
    secondExpected[4] = EPOLLIN;
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(first.calls[0], firstExpected);
    ASSERT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(second.calls[0], secondExpected);
}

TEST_P(EventLoopTest, ReadinessIsReportedEachPassUntilTheRegistrationDropsIt) {
    // A socket that stays readable is dispatched again pass after pass; once
    // its registration no longer asks for input (or its descriptor is closed,
    // which is how a session leaves the set) it is not dispatched again,
    // however many passes follow.
    enum class Drop { kModifyWithoutInput, kClose };
    for (Drop drop : {Drop::kModifyWithoutInput, Drop::kClose}) {
        SCOPED_TRACE(drop == Drop::kClose ? "close" : "modify without EPOLLIN");
        SocketPair pair;
        ASSERT_TRUE(pair.Valid());
        RecordingHandler handler;
        EventLoop loop(GetParam());
        ASSERT_TRUE(loop.Start()) << std::strerror(errno);
        ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

        ASSERT_TRUE(pair.PeerSends());
        bool added = false;
        ASSERT_TRUE(RunOnLoop(loop, [&] { added = loop.Add(pair.ours, &handler, 2, EPOLLIN); }));
        ASSERT_TRUE(added) << std::strerror(errno);
        // Every pass that runs a task has dispatched the socket first.
        for (int pass = 0; pass < 3; ++pass) {
            const int before = handler.count.load();
            ASSERT_TRUE(LetLoopPass(loop, 1));
            EXPECT_GT(handler.count.load(), before) << "pass " << pass;
        }

        bool dropped = false;
        ASSERT_TRUE(RunOnLoop(loop, [&] {
            if (drop == Drop::kClose) {
                dropped = close(pair.ours) == 0;
                pair.ours = -1;
            } else {
                dropped = loop.Modify(pair.ours, &handler, 2, EPOLLRDHUP);
            }
        }));
        ASSERT_TRUE(dropped) << std::strerror(errno);
        const int atDrop = handler.count.load();
        ASSERT_TRUE(LetLoopPass(loop, 5));
        EXPECT_EQ(handler.count.load(), atDrop);
        loop.Stop();

        // Each report was a read on tag 2 and nothing else; the data is still
        // there, unread.
        Ready expected{};
        expected[2] = EPOLLIN;
        for (const Ready& ready : handler.calls) EXPECT_EQ(ready, expected);
        if (drop == Drop::kModifyWithoutInput) {
            char byte = 0;
            EXPECT_EQ(read(pair.ours, &byte, 1), 1);
        }
    }
}

TEST_P(EventLoopTest, AHandlerMayEndInsideItsOwnDispatch) {
    // The session's way of ending: in its Dispatch it disarms its timer,
    // closes its socket and frees itself; the loop must not touch it again
    // and goes on serving the others.
    struct Ending final : EventLoop::Handler, platform::LoopTimer {
        EventLoop* loop = nullptr;
        int fd = -1;
        platform::Signal* ended = nullptr;
        void Dispatch(const Ready&) override {
            loop->Disarm(*this);
            close(fd);
            platform::Signal* signal = ended;
            delete this;
            signal->Set();
        }
        void OnTimer() override { ADD_FAILURE() << "the timer of an ended handler fired"; }
    };
    SocketPair pair;
    ASSERT_TRUE(pair.Valid());
    platform::Signal ended;
    SocketPair other;
    ASSERT_TRUE(other.Valid());
    RecordingHandler survivor;
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

    bool added = false;
    ASSERT_TRUE(RunOnLoop(loop, [&] {
        auto* ending = new Ending;
        ending->loop = &loop;
        ending->fd = pair.ours;
        ending->ended = &ended;
        pair.ours = -1;  // the handler owns it now
        loop.Arm(*ending, loop.NowMs() + 60 * 1000);
        pair.PeerSends();
        other.PeerSends();
        added =
            loop.Add(ending->fd, ending, 1, EPOLLIN) && loop.Add(other.ours, &survivor, 1, EPOLLIN);
    }));
    ASSERT_TRUE(added) << std::strerror(errno);
    ASSERT_TRUE(ended.Wait(kDeadlineMs));
    // Fresh readiness on the survivor is still dispatched.
    ASSERT_TRUE(test::WaitFor([&] { return survivor.count > 0; }));
    ASSERT_TRUE(RunOnLoop(loop, [&] { other.Drain(); }));
    const int before = survivor.count.load();
    ASSERT_TRUE(other.PeerSends());
    ASSERT_TRUE(test::WaitFor([&] { return survivor.count > before; }));
}

// Appends its id to a shared record when it fires, with the loop's time.
class RecordingTimer final : public platform::LoopTimer {
  public:
    int id = 0;
    std::vector<std::pair<int, std::int64_t>>* fired = nullptr;
    EventLoop* loop = nullptr;
    std::function<void()> onTimer;

    void OnTimer() override {
        fired->emplace_back(id, loop->NowMs());
        if (onTimer) onTimer();
    }
};

TEST_P(EventLoopTest, TimersFireInDeadlineOrderNoEarlierThanTheirDeadline) {
    // Armed out of order, each a few milliseconds apart in the future: the
    // loop sleeps until each is due, with no other traffic to wake it.
    constexpr int kTimers = 4;
    constexpr std::int64_t kOffsetsMs[kTimers] = {30, 10, 40, 20};
    std::vector<std::pair<int, std::int64_t>> fired;
    std::atomic<int> firedCount{0};
    RecordingTimer timers[kTimers];
    std::int64_t deadlines[kTimers] = {};
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

    ASSERT_TRUE(RunOnLoop(loop, [&] {
        for (int i = 0; i < kTimers; ++i) {
            timers[i].id = i;
            timers[i].fired = &fired;
            timers[i].loop = &loop;
            timers[i].onTimer = [&] { firedCount.fetch_add(1); };
            deadlines[i] = loop.NowMs() + kOffsetsMs[i];
            loop.Arm(timers[i], deadlines[i]);
        }
    }));
    ASSERT_TRUE(test::WaitFor([&] { return firedCount.load() == kTimers; }));
    loop.Stop();

    const std::vector<int> expectedOrder = {1, 3, 0, 2};
    ASSERT_EQ(fired.size(), expectedOrder.size());
    for (std::size_t i = 0; i < fired.size(); ++i) {
        EXPECT_EQ(fired[i].first, expectedOrder[i]) << "position " << i;
        EXPECT_GE(fired[i].second, deadlines[fired[i].first]) << "timer " << fired[i].first;
        EXPECT_FALSE(timers[fired[i].first].Armed());
    }
}

// Timers armed to the microsecond keep their order among those armed in
// milliseconds and never fire before their microsecond, on both engines
// (a serial bus's silences are a few hundred microseconds).
TEST_P(EventLoopTest, MicrosecondTimersFireInOrderNoEarlierThanTheirMicrosecond) {
    struct Timer final : platform::LoopTimer {
        std::vector<std::pair<int, std::int64_t>>* fired = nullptr;
        std::atomic<int>* count = nullptr;
        int id = 0;
        void OnTimer() override {
            fired->emplace_back(id, platform::MonotonicUs());
            count->fetch_add(1);
        }
    };
    // Offsets from now in µs; the last is armed in whole milliseconds.
    constexpr std::int64_t kOffsetsUs[] = {2300, 700, 1500, 3000};
    constexpr int kTimers = 4;
    std::vector<std::pair<int, std::int64_t>> fired;
    std::atomic<int> count{0};
    Timer timers[kTimers];
    std::int64_t deadlinesUs[kTimers] = {};
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_TRUE(RunOnLoop(loop, [&] {
        const std::int64_t now = platform::MonotonicUs();
        for (int i = 0; i < kTimers; ++i) {
            timers[i].fired = &fired;
            timers[i].count = &count;
            timers[i].id = i;
            if (i == kTimers - 1) {
                const std::int64_t ms = (now + kOffsetsUs[i]) / 1000;
                deadlinesUs[i] = ms * 1000;
                loop.Arm(timers[i], ms);
            } else {
                deadlinesUs[i] = now + kOffsetsUs[i];
                loop.ArmUs(timers[i], deadlinesUs[i]);
            }
        }
    }));
    ASSERT_TRUE(test::WaitFor([&] { return count.load() == kTimers; }));
    loop.Stop();
    ASSERT_EQ(fired.size(), static_cast<std::size_t>(kTimers));
    for (std::size_t i = 0; i < fired.size(); ++i) {
        const int id = fired[i].first;
        EXPECT_GE(fired[i].second, deadlinesUs[id]) << "timer " << id;
        if (i > 0) {
            EXPECT_LE(deadlinesUs[fired[i - 1].first], deadlinesUs[id]) << "position " << i;
        }
    }
}

TEST_P(EventLoopTest, AnEarlierTimerShortensTheWaitAlreadyUnderWay) {
    // The loop sleeps towards a far deadline; a timer armed meanwhile for a
    // near one must fire at its own time, not after the far one.
    std::vector<std::pair<int, std::int64_t>> fired;
    std::atomic<int> firedCount{0};
    RecordingTimer far;
    RecordingTimer near;
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();
    for (RecordingTimer* timer : {&far, &near}) {
        timer->fired = &fired;
        timer->loop = &loop;
        timer->onTimer = [&] { firedCount.fetch_add(1); };
    }
    far.id = 1;
    near.id = 2;

    ASSERT_TRUE(RunOnLoop(loop, [&] { loop.Arm(far, loop.NowMs() + 60 * 60 * 1000); }));
    ASSERT_TRUE(RunOnLoop(loop, [&] { loop.Arm(near, loop.NowMs() + 20); }));
    ASSERT_TRUE(test::WaitFor([&] { return firedCount.load() == 1; }));
    bool farStillArmed = false;
    ASSERT_TRUE(RunOnLoop(loop, [&] {
        farStillArmed = far.Armed();
        loop.Disarm(far);
    }));
    loop.Stop();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].first, near.id);
    EXPECT_TRUE(farStillArmed);
    EXPECT_FALSE(far.Armed());
}

TEST_P(EventLoopTest, TimersMoveAndLeaveWithinTheirPass) {
    // All deadlines are already past, so every timer left armed fires in the
    // next pass, in deadline order:
    //   A  -90                fires first
    //   B  -80, moved to -10   fires last: moved, not added a second time
    //   C  -70, moved to -95   fires before A
    //   D  -60, disarmed       never fires
    //   E  -50, disarmed by A's OnTimer in the same pass: never fires
    //   F  -40, re-armed by its own OnTimer 10 ms ahead: fires again later
    enum { A, B, C, D, E, F, kCount };
    std::vector<std::pair<int, std::int64_t>> fired;
    std::atomic<int> firedCount{0};
    RecordingTimer timers[kCount];
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();
    for (int i = 0; i < kCount; ++i) {
        timers[i].id = i;
        timers[i].fired = &fired;
        timers[i].loop = &loop;
        timers[i].onTimer = [&] { firedCount.fetch_add(1); };
    }
    timers[A].onTimer = [&] {
        loop.Disarm(timers[E]);
        firedCount.fetch_add(1);
    };
    int fRuns = 0;
    timers[F].onTimer = [&] {
        if (++fRuns == 1) loop.Arm(timers[F], loop.NowMs() + 10);
        firedCount.fetch_add(1);
    };

    ASSERT_TRUE(RunOnLoop(loop, [&] {
        const std::int64_t now = loop.NowMs();
        const std::int64_t offsets[kCount] = {-90, -80, -70, -60, -50, -40};
        for (int i = 0; i < kCount; ++i) loop.Arm(timers[i], now + offsets[i]);
        loop.Arm(timers[B], now - 10);
        loop.Arm(timers[C], now - 95);
        loop.Disarm(timers[D]);
        loop.Disarm(timers[D]);  // twice: the second is a no-op
    }));
    ASSERT_TRUE(test::WaitFor([&] { return firedCount.load() >= 5; }));
    ASSERT_TRUE(LetLoopPass(loop));
    loop.Stop();

    std::vector<int> order;
    for (const auto& entry : fired) order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<int>{C, A, F, B, F}));
    for (int i = 0; i < kCount; ++i) EXPECT_FALSE(timers[i].Armed()) << "timer " << i;
}

TEST_P(EventLoopTest, RandomArmsMovesAndDisarmsKeepTheHeapInOrder) {
    // Many timers armed, moved earlier and later and disarmed in a fixed
    // pseudo-random sequence, all with distinct past deadlines: they fire in
    // one pass, exactly the ones still armed, each once, in the order of
    // their final deadlines.
    constexpr int kTimers = 500;
    constexpr int kOperations = 4000;
    std::mt19937 random(20261216);
    std::vector<std::pair<int, std::int64_t>> fired;
    std::vector<RecordingTimer> timers(kTimers);
    std::vector<std::int64_t> finalDeadline(kTimers, 0);
    std::vector<bool> armed(kTimers, false);
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

    ASSERT_TRUE(RunOnLoop(loop, [&] {
        // Distinct deadlines from a shuffled range, all before now; each
        // arm takes a fresh one so that the expected order is exact.
        const std::int64_t now = loop.NowMs();
        std::vector<std::int64_t> pool(kTimers + kOperations);
        std::iota(pool.begin(), pool.end(), now - static_cast<std::int64_t>(pool.size()) - 1);
        std::shuffle(pool.begin(), pool.end(), random);
        std::size_t nextDeadline = 0;
        for (int i = 0; i < kTimers; ++i) {
            timers[i].id = i;
            timers[i].fired = &fired;
            timers[i].loop = &loop;
            if (i % 2 == 0) {
                finalDeadline[i] = pool[nextDeadline++];
                loop.Arm(timers[i], finalDeadline[i]);
                armed[i] = true;
            }
        }
        std::uniform_int_distribution<int> pick(0, kTimers - 1);
        std::uniform_int_distribution<int> action(0, 3);
        for (int op = 0; op < kOperations; ++op) {
            const int i = pick(random);
            if (action(random) == 0) {
                loop.Disarm(timers[i]);
                armed[i] = false;
            } else {
                finalDeadline[i] = pool[nextDeadline++];
                loop.Arm(timers[i], finalDeadline[i]);
                armed[i] = true;
            }
            ASSERT_EQ(timers[i].Armed(), armed[i]) << "operation " << op;
        }
    }));
    ASSERT_TRUE(LetLoopPass(loop));
    loop.Stop();

    std::vector<int> expected;
    for (int i = 0; i < kTimers; ++i)
        if (armed[i]) expected.push_back(i);
    std::sort(expected.begin(), expected.end(),
              [&](int a, int b) { return finalDeadline[a] < finalDeadline[b]; });
    std::vector<int> order;
    for (const auto& entry : fired) order.push_back(entry.first);
    EXPECT_EQ(order, expected);
    for (int i = 0; i < kTimers; ++i) EXPECT_FALSE(timers[i].Armed()) << "timer " << i;
}

TEST_P(EventLoopTest, PostedTasksRunOnceOnTheLoopInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    struct Record {
        int thread;
        int sequence;
        bool onLoop;
    };
    std::vector<Record> records;  // loop thread only
    std::atomic<int> done{0};
    std::thread::id loopThread;
    platform::Signal go;
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();
    ASSERT_TRUE(RunOnLoop(loop, [&] { loopThread = std::this_thread::get_id(); }));

    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            if (!go.Wait(kDeadlineMs)) return;
            for (int i = 0; i < kPerThread; ++i) {
                bool queued = loop.Post([&, t, i] {
                    records.push_back({t, i, std::this_thread::get_id() == loopThread});
                    done.fetch_add(1);
                });
                if (!queued) refused.fetch_add(1);
            }
        });
    }
    go.Set();
    for (std::thread& poster : posters) poster.join();
    ASSERT_EQ(refused.load(), 0);
    ASSERT_TRUE(test::WaitFor([&] { return done.load() == kThreads * kPerThread; }));
    ASSERT_TRUE(LetLoopPass(loop));
    loop.Stop();

    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kPerThread));
    int next[kThreads] = {};
    for (const Record& record : records) {
        ASSERT_TRUE(record.onLoop);
        ASSERT_EQ(record.sequence, next[record.thread]) << "thread " << record.thread;
        ++next[record.thread];
    }
}

TEST_P(EventLoopTest, ATaskMayPostAnotherWhichRunsAfterIt) {
    // A chain of tasks, each posting the next: every link runs once, after
    // the one that posted it has returned.
    constexpr int kLinks = 100;
    std::vector<int> ran;  // loop thread only
    bool inside = false;
    bool nested = false;
    platform::Signal chainEnded;
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

    std::function<void(int)> link = [&](int n) {
        nested = nested || inside;
        inside = true;
        ran.push_back(n);
        if (n + 1 < kLinks) {
            loop.Post([&, n] { link(n + 1); });
        } else {
            chainEnded.Set();
        }
        inside = false;
    };
    ASSERT_TRUE(loop.Post([&] { link(0); }));
    ASSERT_TRUE(chainEnded.Wait(kDeadlineMs));
    ASSERT_TRUE(LetLoopPass(loop));
    loop.Stop();

    std::vector<int> expected(kLinks);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_FALSE(nested);
}

// Whether the thread tid of this process sleeps in a futex wait: a
// pthread_join that has to wait does, an uncontended Post does not.
bool SleepsInFutex(pid_t tid) {
    const std::string syscall =
        test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return syscall.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

TEST_P(EventLoopTest, StopRunsTheTasksStillQueuedAndJoins) {
    // The loop is held inside a task while more are queued behind it, and is
    // let go only once Stop has queued its own request behind those and waits
    // in the join: Stop must run them all before it returns. The count is a
    // plain int that only the join orders, so the thread sanitizer checks
    // that Stop joins.
    constexpr int kQueued = 1000;
    int ran = 0;
    platform::Signal entered;
    platform::Signal gate;
    EventLoop loop(GetParam());
    ASSERT_TRUE(loop.Start()) << std::strerror(errno);
    ASSERT_EQ(loop.Engine(), GetParam()) << loop.EngineRefusal();

    ASSERT_TRUE(loop.Post([&] {
        entered.Set();
        gate.Wait(kDeadlineMs);
    }));
    ASSERT_TRUE(entered.Wait(kDeadlineMs));
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(loop.Post([&] { ++ran; }));

    std::atomic<pid_t> stopperTid{0};
    std::thread stopper([&] {
        stopperTid = gettid();
        loop.Stop();
    });
    ASSERT_TRUE(test::WaitFor([&] { return stopperTid != 0 && SleepsInFutex(stopperTid); }));
    gate.Set();
    stopper.join();
    EXPECT_EQ(ran, kQueued);

    // A second Stop (and the destructor's) is harmless.
    loop.Stop();
    EXPECT_EQ(ran, kQueued);
}

// ---------------------------------------------------------------------------
// Streams: the io_uring engine's completion I/O for plain sockets.

// Owns one stream: reads everything a readiness reports, records what came.
// Loop thread only (read it from a task or after Stop).
class StreamOwner final : public EventLoop::Handler {
  public:
    StreamOwner(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
    bool Open(std::uint32_t interest = EPOLLIN) {
        id = loop_.OpenStream(fd_, this, 0);
        if (id == EventLoop::kNoStream) return false;
        loop_.StreamInterest(id, interest);
        return true;
    }
    void Dispatch(const Ready& ready) override {
        if (ready[0] & EPOLLOUT) ++writable;
        if ((ready[0] & EPOLLIN) && reading) ReadAll();
        if (onDispatch) onDispatch(*this);
    }
    void ReadAll() {
        unsigned char buffer[512];
        for (;;) {
            int err = 0;
            const long n = loop_.StreamRecv(id, buffer, sizeof buffer, err);
            if (n > 0) {
                received.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0) {
                ended = true;
                error = err;
            }
            return;
        }
    }
    // Sends copies of pattern bytes until the stream says "not now"; the
    // count of bytes it took.
    std::size_t SendUntilFull(std::size_t chunk) {
        std::string bytes(chunk, '\0');
        std::size_t taken = 0;
        for (;;) {
            for (std::size_t i = 0; i < chunk; ++i) bytes[i] = static_cast<char>((sent + i) % 251);
            int err = 0;
            const long n = loop_.StreamSend(
                id, reinterpret_cast<const unsigned char*>(bytes.data()), chunk, err);
            if (n <= 0) return taken;
            sent += static_cast<std::size_t>(n);
            taken += static_cast<std::size_t>(n);
        }
    }

    EventLoop::StreamId id = EventLoop::kNoStream;
    std::string received;
    bool ended = false;
    int error = 0;
    int writable = 0;
    std::size_t sent = 0;
    bool reading = true;  // false: readiness is seen and the bytes left to wait
    std::function<void(StreamOwner&)> onDispatch;

  private:
    EventLoop& loop_;
    int fd_;
};

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.Start()) << std::strerror(errno);
        if (loop_.Engine() != platform::LoopEngine::io_uring)
            GTEST_SKIP() << "io_uring refused: " << loop_.EngineRefusal();
    }
    // Reads what the peer side has now, without waiting.
    static std::string PeerReads(int fd) {
        std::string all;
        char buffer[4096];
        long n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    EventLoop loop_{platform::LoopEngine::io_uring};
};

// Bytes come as they were sent, larger ones through several of the ring's
// buffers, and the peer's close is reported after them, again in every pass
// that reads until it is taken.
TEST_F(StreamTest, BytesArriveInOrderAndThenTheEnd) {
    SocketPair pair;
    ASSERT_TRUE(pair.Valid());
    StreamOwner owner(loop_, pair.ours);
    bool opened = false;
    ASSERT_TRUE(RunOnLoop(loop_, [&] { opened = owner.Open(); }));
    ASSERT_TRUE(opened) << std::strerror(errno);
    std::string expected;
    for (std::size_t i = 0; i < 3 * EventLoop::kRingBufferSize + 17; ++i)
        expected += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(pair.theirs, expected.data(), expected.size()),
              static_cast<long>(expected.size()));
    ASSERT_EQ(shutdown(pair.theirs, SHUT_WR), 0);
    bool ended = false;
    ASSERT_TRUE(
        test::WaitFor([&] { return RunOnLoop(loop_, [&] { ended = owner.ended; }) && ended; }));
    std::string received;
    int error = -1;
    ASSERT_TRUE(RunOnLoop(loop_, [&] {
        received = owner.received;
        error = owner.error;
        loop_.CloseStream(owner.id);
    }));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(error, 0);
}

// A peer that does not read: the stream takes sends up to its bound and then
// says "not now", so the relay's memory does not grow; once the peer reads,
// room is signalled and every byte arrives once, in order.
TEST_F(StreamTest, APeerThatDoesNotReadStopsTheSendsAtTheBound) {
    SocketPair pair;
    ASSERT_TRUE(pair.Valid());
    int small = 4096;
    setsockopt(pair.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    constexpr std::size_t kChunk = 1000;
    StreamOwner owner(loop_, pair.ours);
    std::size_t taken = 0;
    bool opened = false;
    ASSERT_TRUE(RunOnLoop(loop_, [&] {
        opened = owner.Open(EPOLLIN | EPOLLOUT);
        if (opened) taken = owner.SendUntilFull(kChunk);
    }));
    ASSERT_TRUE(opened) << std::strerror(errno);
    // Let the socket fill: the sends that wait for room stay in the stream.
    ASSERT_TRUE(LetLoopPass(loop_, 5));
    std::size_t more = 0;
    ASSERT_TRUE(RunOnLoop(loop_, [&] { more = owner.SendUntilFull(kChunk); }));
    taken += more;
    const std::size_t kernelRoom = 1024 * 1024;  // far above what two small buffers hold
    EXPECT_GE(taken, EventLoop::kStreamSendBound);
    EXPECT_LT(taken, EventLoop::kStreamSendBound + kChunk + kernelRoom);
    int writableBefore = 0;
    ASSERT_TRUE(RunOnLoop(loop_, [&] { writableBefore = owner.writable; }));

    std::string got;
    const std::size_t total = taken;
    ASSERT_TRUE(test::WaitFor([&] {
        got += PeerReads(pair.theirs);
        return got.size() >= total;
    }));
    ASSERT_EQ(got.size(), total);
    bool inOrder = true;
    for (std::size_t i = 0; i < got.size(); ++i)
        inOrder = inOrder && got[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(inOrder);
    int writable = 0;
    ASSERT_TRUE(test::WaitFor([&] {
        return RunOnLoop(loop_, [&] { writable = owner.writable; }) && writable > writableBefore;
    }));
    ASSERT_TRUE(RunOnLoop(loop_, [&] { loop_.CloseStream(owner.id); }));
}

// The pair made again as non-blocking TCP sockets on loopback, as a device
// connection is: the kernel's window, not the writer's buffer, then holds
// back what the stream does not take.
bool MakeLoopbackTcp(SocketPair& pair) {
    int& ours = pair.ours;
    int& theirs = pair.theirs;
    for (int* fd : {&ours, &theirs})
        if (*fd >= 0) close(*fd);
    ours = theirs = -1;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        theirs = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = theirs >= 0 &&
             connect(theirs, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) ours = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
    if (theirs >= 0) fcntl(theirs, F_SETFL, fcntl(theirs, F_GETFL) | O_NONBLOCK);
    return ours >= 0 && theirs >= 0;
}

// An owner that is told of bytes and does not read them: the stream takes
// at most its bound and what the ring's buffers held when the receive was
// cancelled, however fast the peer writes, and the rest waits in the kernel
// (the peer's writes stop). Once the owner reads, every byte arrives once,
// in order. The peer writes from a thread of its own, so that the loop's
// receive races it as it races a device on another core; over TCP and over
// a local socket.
TEST_F(StreamTest, AnOwnerThatDoesNotReadStopsThePeerAtTheBound) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "local");
        SocketPair pair;
        if (tcp) {
            ASSERT_TRUE(MakeLoopbackTcp(pair)) << std::strerror(errno);
        }
        ASSERT_TRUE(pair.Valid());
        const int ours = pair.ours;
        const int theirs = pair.theirs;
        StreamOwner owner(loop_, ours);
        owner.reading = false;
        bool opened = false;
        ASSERT_TRUE(RunOnLoop(loop_, [&] { opened = owner.Open(); }));
        ASSERT_TRUE(opened) << std::strerror(errno);

        constexpr std::size_t kTotal = 16 * 1024 * 1024;
        constexpr std::size_t kPiece = 64 * 1024;
        std::string all(kTotal, '\0');
        for (std::size_t i = 0; i < kTotal; ++i) all[i] = static_cast<char>((i * 7 + i / 4096) % 253);
        std::atomic<std::size_t> written{0};
        // Stopped and joined however the test leaves.
        std::jthread peer([&](const std::stop_token& stop) {
            std::size_t at = 0;
            while (at < kTotal && !stop.stop_requested()) {
                const long n = write(theirs, all.data() + at, std::min(kPiece, kTotal - at));
                if (n > 0) {
                    at += static_cast<std::size_t>(n);
                    written.store(at);
                    continue;
                }
                if (n < 0 && errno != EAGAIN) break;
                pollfd p{theirs, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        });

        // Stalled: what the peer wrote, what it still holds and what waits
        // in our socket stay the same over consecutive looks (or the peer
        // wrote everything, which only a stream without bound lets it do).
        // Taken: what left the peer and does not wait in our socket.
        int steady = 0;
        std::array<std::size_t, 3> last{};
        const bool stalled = test::WaitFor([&] {
            int waiting = 0;
            int held = 0;
            ioctl(ours, FIONREAD, &waiting);
            if (tcp) ioctl(theirs, TIOCOUTQ, &held);
            const std::array<std::size_t, 3> now{written.load(), static_cast<std::size_t>(held),
                                                 static_cast<std::size_t>(waiting)};
            steady = (now == last && now[2] > 0) ? steady + 1 : 0;
            last = now;
            return steady >= 50 || now[0] == kTotal;
        });
        const std::size_t away = last[1] + last[2];
        const std::size_t taken = last[0] > away ? last[0] - away : 0;
        constexpr std::size_t kRingBytes = EventLoop::kRingBuffers * EventLoop::kRingBufferSize;
        EXPECT_TRUE(stalled);
        EXPECT_LE(taken, EventLoop::kStreamRecvBound + 2 * kRingBytes)
            << "written " << last[0] << ", held by the peer " << last[1] << ", waiting " << last[2];

        std::string received;
        ASSERT_TRUE(RunOnLoop(loop_, [&] {
            owner.reading = true;
            owner.ReadAll();
        }));
        ASSERT_TRUE(test::WaitFor(
            [&] {
                return RunOnLoop(loop_, [&] { received = owner.received; }) &&
                       received.size() >= kTotal;
            },
            std::chrono::seconds(20)))
            << received.size() << " of " << kTotal;
        EXPECT_TRUE(received == all) << "bytes lost, repeated or reordered";
        ASSERT_TRUE(RunOnLoop(loop_, [&] { loop_.CloseStream(owner.id); }));
    }
}

// Each StreamSend leaves in a send of its own, also when it waits behind a
// send still in the ring: a device may read one request per receive. A
// packet socket keeps the boundaries of the sends, so the peer reads each
// call's bytes alone.
TEST_F(StreamTest, EachSendCallLeavesInASendOfItsOwn) {
    SocketPair pair(SOCK_SEQPACKET);
    ASSERT_TRUE(pair.Valid());
    StreamOwner owner(loop_, pair.ours);
    const std::vector<std::string> pieces = {"first request", "second, longer request",
                                             "third", "fourth request"};
    bool opened = false;
    ASSERT_TRUE(RunOnLoop(loop_, [&] {
        opened = owner.Open();
        if (!opened) return;
        for (const std::string& piece : pieces) {
            int err = 0;
            loop_.StreamSend(owner.id, reinterpret_cast<const unsigned char*>(piece.data()),
                             piece.size(), err);
        }
    }));
    ASSERT_TRUE(opened) << std::strerror(errno);
    std::size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    std::vector<std::string> got;
    std::size_t received = 0;
    ASSERT_TRUE(test::WaitFor([&] {
        char buffer[256];
        long n;
        while ((n = recv(pair.theirs, buffer, sizeof buffer, 0)) > 0) {
            got.emplace_back(buffer, static_cast<std::size_t>(n));
            received += static_cast<std::size_t>(n);
        }
        return received >= total;
    }));
    EXPECT_EQ(got, pieces);
    ASSERT_TRUE(RunOnLoop(loop_, [&] { loop_.CloseStream(owner.id); }));
}

// A stream closed while its receive waits and its send is blocked, with the
// peer still sending: its owner is freed at once, no completion reaches it
// (the sanitizer build sees any that does), the socket is really closed, and
// a new stream on the same descriptor number gets nothing of the old one.
TEST_F(StreamTest, AClosedStreamsOperationsNeverReachItsOwnerOrTheNextOne) {
    auto old = std::make_unique<SocketPair>();
    ASSERT_TRUE(old->Valid());
    auto owner = std::make_unique<StreamOwner>(loop_, old->ours);
    bool opened = false;
    ASSERT_TRUE(RunOnLoop(loop_, [&] {
        opened = owner->Open(EPOLLIN | EPOLLOUT);
        owner->SendUntilFull(4096);
    }));
    ASSERT_TRUE(opened) << std::strerror(errno);
    ASSERT_TRUE(LetLoopPass(loop_, 3));
    const int number = old->ours;
    ASSERT_TRUE(RunOnLoop(loop_, [&] {
        // The peer's bytes are on their way while the stream goes.
        old->PeerSends();
        loop_.CloseStream(owner->id);
        close(old->ours);
        old->ours = -1;
        owner.reset();
        old->PeerSends();
    }));
    // The number comes back for the next socket pair.
    SocketPair next;
    ASSERT_TRUE(next.Valid());
    EXPECT_EQ(next.ours, number);
    StreamOwner nextOwner(loop_, next.ours);
    ASSERT_TRUE(RunOnLoop(loop_, [&] { opened = nextOwner.Open(EPOLLIN | EPOLLOUT); }));
    ASSERT_TRUE(opened);
    old->PeerSends();
    ASSERT_TRUE(LetLoopPass(loop_, 5));
    // The old socket is closed once the ring has let it go: its peer reads
    // what had been sent, then the end.
    bool closed = false;
    ASSERT_TRUE(test::WaitFor([&] {
        char buffer[4096];
        const long n = read(old->theirs, buffer, sizeof buffer);
        closed = n == 0;
        return closed;
    }));
    EXPECT_EQ(PeerReads(next.theirs), "");
    std::string nextReceived;
    ASSERT_TRUE(RunOnLoop(loop_, [&] {
        nextReceived = nextOwner.received;
        loop_.CloseStream(nextOwner.id);
    }));
    EXPECT_EQ(nextReceived, "");
}

// A thousand streams churn through the table: each answers its peer and is
// closed in the same pass, its owner freed, while the peers keep writing.
// Every peer gets exactly its own answer and then the end: the answer left
// before the close, and nothing went to a descriptor number reused since.
TEST_F(StreamTest, AThousandStreamsChurnAndEachPeerGetsOnlyItsOwnAnswer) {
    constexpr int kRounds = 10;
    constexpr int kPerRound = 100;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<SocketPair>> pairs;
        std::vector<std::unique_ptr<StreamOwner>> owners;
        std::atomic<int> done{0};
        for (int i = 0; i < kPerRound; ++i) {
            pairs.push_back(std::make_unique<SocketPair>());
            ASSERT_TRUE(pairs.back()->Valid());
            owners.push_back(std::make_unique<StreamOwner>(loop_, pairs.back()->ours));
            StreamOwner* owner = owners.back().get();
            SocketPair* pair = pairs.back().get();
            const std::string answer = "answer " + std::to_string(round * kPerRound + i);
            owner->onDispatch = [this, pair, answer, &done, &owners, i](StreamOwner& self) {
                if (self.received.empty()) return;
                int err = 0;
                loop_.StreamSend(self.id, reinterpret_cast<const unsigned char*>(answer.data()),
                                 answer.size(), err);
                loop_.CloseStream(self.id);
                close(pair->ours);
                pair->ours = -1;
                std::atomic<int>* finished = &done;
                // Frees self, and this function with it: only locals after.
                owners[static_cast<std::size_t>(i)].reset();
                // Counted once the owner is gone, so the test thread never
                // frees the owners while the loop still does.
                finished->fetch_add(1);
            };
        }
        bool opened = true;
        ASSERT_TRUE(RunOnLoop(loop_, [&] {
            for (auto& owner : owners) opened = opened && owner->Open();
        }));
        ASSERT_TRUE(opened) << std::strerror(errno);
        for (auto& pair : pairs) {
            pair->PeerSends();
            pair->PeerSends();
        }
        ASSERT_TRUE(test::WaitFor([&] { return done.load() == kPerRound; }));
        for (int i = 0; i < kPerRound; ++i) {
            SocketPair& pair = *pairs[static_cast<std::size_t>(i)];
            pair.PeerSends();  // to a stream that is gone
            std::string got;
            ASSERT_TRUE(test::WaitFor([&] {
                char buffer[256];
                const long n = read(pair.theirs, buffer, sizeof buffer);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                return n == 0;
            }));
            EXPECT_EQ(got, "answer " + std::to_string(round * kPerRound + i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EventLoopTest,
                         testing::Values(platform::LoopEngine::epoll,
                                         platform::LoopEngine::io_uring),
                         [](const testing::TestParamInfo<platform::LoopEngine>& info) {
                             return std::string(platform::LoopEngineName(info.param));
                         });

}  // namespace
