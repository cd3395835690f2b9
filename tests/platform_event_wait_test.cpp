// Tests of the auto-reset event and of waiting on a set: the rules that the
// relay's listener and the instance's service loop are written against. The
// stop event sits at index 0 of each wait set and must win over a pending
// connection; an event that a wait reports is consumed, while one at a higher
// index stays set for the next wait; a time limit is never cut short, not
// even by a signal; and a wait that is handed an impossible set fails through
// the invalid-parameter hook.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/invalid_parameter.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "tests/support/test_env.h"

namespace {

using platform::Event;
using platform::kNoTimeLimit;
using platform::kWaitFailed;
using platform::kWaitTimeout;
using platform::Waitable;
using platform::WaitAny;
using Clock = std::chrono::steady_clock;

constexpr int kMaxWaitables = 8;
// Long enough for another thread to act while the wait is still running, so
// that what the test does really happens during the wait.
constexpr int kLongWaitMs = 300;

int WaitOnce(std::initializer_list<Waitable*> set, int timeoutMs = 0) {
    return WaitAny(std::span<Waitable* const>(set.begin(), set.size()), timeoutMs);
}

// A listener on loopback with one connection waiting in its accept queue, as
// the relay's listener sees a master that has just connected.
struct PendingConnection {
    platform::SocketHandle listener;
    platform::SocketHandle client;

    void Open() {
        listener.Reset(platform::CreateTcpSocket(true));
        ASSERT_TRUE(listener.IsValid());
        const std::uint32_t loopback = platform::InetAddr("127.0.0.1");
        ASSERT_TRUE(platform::BindSocket(listener.Get(), loopback, 0));
        ASSERT_TRUE(platform::ListenSocket(listener.Get(), 1));
        client.Reset(platform::CreateTcpSocket());
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = loopback;
        sa.sin_port = htons(platform::LocalPort(listener.Get()));
        ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
            << std::strerror(errno);
        // The connection reaches the accept queue once the handshake's last
        // step is processed on the listener's side.
        ASSERT_TRUE(test::WaitFor([&] {
            pollfd p{listener.Get(), POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        }));
    }
};

TEST(Event, SetResetAndWaitLeaveTheExpectedState) {
    // 'S' sets, 'R' resets; then one wait of zero time either finds the event
    // set or not, and a second finds it clear: a wait consumes it however many
    // times it was set.
    struct Case {
        const char* ops;
        bool setAfter;
    };
    const std::vector<Case> cases = {
        {"", false},   {"S", true},    {"SS", true},  {"SSS", true},
        {"R", false},  {"SR", false},  {"SSR", false}, {"SRS", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ops \"") + c.ops + "\"");
        Event event;
        ASSERT_TRUE(event.IsValid());
        for (const char* op = c.ops; *op != '\0'; ++op) {
            if (*op == 'S') event.Set();
            if (*op == 'R') event.Reset();
        }
        EXPECT_EQ(event.Wait(0), c.setAfter);
        EXPECT_FALSE(event.Wait(0));
        EXPECT_EQ(WaitOnce({&event}), kWaitTimeout);
    }
}

TEST(WaitAny, LowestReadyIndexWinsAndOnlyItIsConsumed) {
    // Every combination of set events in a full set of eight: each wait must
    // report the lowest one still set, so the events come out in index order,
    // each exactly once.
    std::vector<std::unique_ptr<Event>> events;
    std::vector<Waitable*> set;
    for (int i = 0; i < kMaxWaitables; ++i) {
        events.push_back(std::make_unique<Event>());
        set.push_back(events.back().get());
    }
    for (unsigned mask = 1; mask < (1u << kMaxWaitables); ++mask) {
        SCOPED_TRACE("set mask " + std::to_string(mask));
        for (int i = 0; i < kMaxWaitables; ++i) {
            events[i]->Reset();
            if (mask & (1u << i)) events[i]->Set();
        }
        for (int i = 0; i < kMaxWaitables; ++i)
            if (mask & (1u << i)) {
                EXPECT_EQ(WaitAny(set, 0), i);
            }
        EXPECT_EQ(WaitAny(set, 0), kWaitTimeout);
    }
}

TEST(WaitAny, StopEventWinsOverAPendingConnectionWhichIsNotTaken) {
    // The layout of the listener's loop: stop first, then the listening
    // socket, then other events. A listening entry without a socket is never
    // ready.
    PendingConnection pending;
    ASSERT_NO_FATAL_FAILURE(pending.Open());

    Event stop;
    Event other;
    platform::ReadableSocket idle;
    platform::ReadableSocket listening(pending.listener.Get());
    stop.Set();
    other.Set();

    EXPECT_EQ(WaitOnce({&stop, &idle, &listening, &other}), 0);
    // The pending connection keeps the listener ready, and its readiness
    // shields the event behind it, which stays set.
    EXPECT_EQ(WaitOnce({&stop, &idle, &listening, &other}), 2);
    EXPECT_EQ(WaitOnce({&stop, &idle, &listening, &other}), 2);

    platform::SocketHandle accepted(platform::AcceptSocket(pending.listener.Get()));
    ASSERT_TRUE(accepted.IsValid()) << std::strerror(errno);

    EXPECT_EQ(WaitOnce({&stop, &idle, &listening, &other}), 3);
    EXPECT_EQ(WaitOnce({&stop, &idle, &listening, &other}), kWaitTimeout);
}

TEST(WaitAny, TimesOutNoEarlierThanTheLimit) {
    const int limits[] = {1, 20, 100};
    for (int limitMs : limits) {
        SCOPED_TRACE("limit " + std::to_string(limitMs) + " ms");
        Event never;
        platform::ReadableSocket idle;
        auto start = Clock::now();
        EXPECT_EQ(WaitOnce({&never, &idle}, limitMs), kWaitTimeout);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(limitMs));

        start = Clock::now();
        EXPECT_FALSE(never.Wait(limitMs));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(limitMs));
    }
}

TEST(WaitAny, OneSetWakesExactlyOneOfTwoWaiters) {
    // Both waiters have a limit, so each ends by itself; exactly one of them
    // may have taken the single Set, whichever started first.
    Event shared;
    int results[2] = {0, 0};
    std::thread waiters[2];
    for (int i = 0; i < 2; ++i)
        waiters[i] = std::thread([&, i] { results[i] = WaitOnce({&shared}, kLongWaitMs); });
    shared.Set();
    for (std::thread& t : waiters) t.join();

    const int woken = (results[0] == 0) + (results[1] == 0);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(results[0] + results[1], kWaitTimeout);
    EXPECT_FALSE(shared.Wait(0));
}

// Signals delivered to a waiting thread must not end its wait early. The
// handler is installed without SA_RESTART, so poll() does fail with EINTR.
std::atomic<int> g_signalsHandled{0};

void CountSignal(int) { g_signalsHandled.fetch_add(1); }

class WaitInterrupted : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
        installed_ = true;
    }
    void TearDown() override {
        if (installed_) sigaction(SIGUSR1, &previous_, nullptr);
    }

    // Sends SIGUSR1 to the thread and waits until it was handled, or until
    // the thread's wait has ended (a signal may then find nobody to handle it).
    // A signal that arrives while a sanitizer's run-time is on its way into
    // poll() is held back until the next signal, so one that is not handled
    // soon is sent again.
    static bool Interrupt(std::thread& thread, const std::atomic<bool>& done) {
        constexpr auto kResendAfter = std::chrono::milliseconds(50);
        constexpr int kMaxSends = 200;
        const int before = g_signalsHandled.load();
        for (int i = 0; i < kMaxSends; ++i) {
            if (pthread_kill(thread.native_handle(), SIGUSR1) != 0) return false;
            if (test::WaitFor([&] { return g_signalsHandled.load() > before || done.load(); },
                              kResendAfter))
                return true;
        }
        return false;
    }

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

TEST_F(WaitInterrupted, LimitedWaitStillRunsItsFullTime) {
    Event never;
    std::atomic<bool> done{false};
    int result = 0;
    Clock::duration took{};
    std::thread waiter([&] {
        const auto start = Clock::now();
        result = WaitOnce({&never}, kLongWaitMs);
        took = Clock::now() - start;
        done = true;
    });
    // Signals are sent one after another for as long as the wait runs, so
    // many of them land while the thread is inside poll().
    const int before = g_signalsHandled.load();
    bool delivered = true;
    while (!done && delivered) delivered = Interrupt(waiter, done);
    waiter.join();

    EXPECT_TRUE(delivered);
    EXPECT_GT(g_signalsHandled.load(), before);
    EXPECT_EQ(result, kWaitTimeout);
    EXPECT_GE(took, std::chrono::milliseconds(kLongWaitMs));
}

TEST_F(WaitInterrupted, UnlimitedWaitEndsOnlyWhenItsEventIsSet) {
    constexpr int kSignals = 50;
    Event stop;
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    int result = 0;
    std::thread waiter([&] {
        waiting = true;
        result = WaitOnce({&stop}, kNoTimeLimit);
        done = true;
    });
    ASSERT_TRUE(test::WaitFor([&] { return waiting.load(); }));
    bool delivered = true;
    for (int i = 0; i < kSignals && delivered && !done; ++i) delivered = Interrupt(waiter, done);
    const bool endedEarly = done.load();

    stop.Set();
    waiter.join();
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(endedEarly);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(stop.Wait(0));
}

// The invalid-parameter hook is process-wide; each test puts back whatever
// was installed before it.
std::atomic<int> g_hookCalls{0};
std::wstring g_hookFunction;

void RecordInvalidParameter(const wchar_t*, const wchar_t* function, const wchar_t*, unsigned int,
                            std::uintptr_t) {
    g_hookCalls.fetch_add(1);
    g_hookFunction = function != nullptr ? function : L"";
}

void OtherHandler(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, std::uintptr_t) {}

class InvalidParameter : public ::testing::Test {
protected:
    void SetUp() override {
        g_hookCalls = 0;
        g_hookFunction.clear();
        previous_ = platform::SetInvalidParameterHandler(RecordInvalidParameter);
    }
    void TearDown() override { platform::SetInvalidParameterHandler(previous_); }

    platform::InvalidParameterHandler previous_ = nullptr;
};

TEST_F(InvalidParameter, SetHandlerReturnsTheOneItReplaces) {
    EXPECT_EQ(platform::SetInvalidParameterHandler(OtherHandler), &RecordInvalidParameter);
    EXPECT_EQ(platform::SetInvalidParameterHandler(nullptr), &OtherHandler);
    EXPECT_EQ(platform::SetInvalidParameterHandler(RecordInvalidParameter), nullptr);
}

TEST_F(InvalidParameter, WaitOnAnImpossibleSetFailsThroughTheHookWithoutConsuming) {
    struct Case {
        std::size_t size;
        bool withHandler;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, true, kWaitFailed},
        {kMaxWaitables + 1, true, kWaitFailed},
        {kMaxWaitables + 1, false, kWaitFailed},
        {kMaxWaitables, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + (c.withHandler ? "" : ", no handler"));
        platform::SetInvalidParameterHandler(c.withHandler ? RecordInvalidParameter : nullptr);
        g_hookCalls = 0;
        std::vector<std::unique_ptr<Event>> events;
        std::vector<Waitable*> set;
        for (std::size_t i = 0; i < c.size; ++i) {
            events.push_back(std::make_unique<Event>());
            events.back()->Set();
            set.push_back(events.back().get());
        }
        errno = 0;
        EXPECT_EQ(WaitAny(set, 0), c.expected);
        const bool failed = c.expected == kWaitFailed;
        if (failed) {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(g_hookCalls.load(), failed && c.withHandler ? 1 : 0);
        if (failed && c.withHandler) {
            EXPECT_EQ(g_hookFunction, L"WaitAny");
        }
        // A refused wait takes nothing; an accepted one takes only index 0.
        for (std::size_t i = 0; i < c.size; ++i)
            EXPECT_EQ(events[i]->Wait(0), failed || i != 0) << "event " << i;
    }
}

}  // namespace
