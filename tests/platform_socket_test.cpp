// Tests of the socket wrappers on real loopback TCP connections: the
// listener's readiness while a connection is pending, accept handing out
// non-blocking sockets with the master's address, a non-blocking connect
// whose outcome is read once the socket turns writable, sends that never
// raise SIGPIPE, invalid arguments reported through the hook, and a handle
// that closes its socket exactly once however many threads race for it.
// The tests wait for the network state they need before they look, never
// for a fixed time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/invalid_parameter.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "tests/support/test_env.h"

namespace {

using platform::SocketHandle;

// A readiness that is due comes within this time; the deadline only bounds a
// failing test.
constexpr int kReadyDeadlineMs = 5000;
constexpr int kBacklog = 4;

std::uint32_t Loopback() { return platform::InetAddr("127.0.0.1"); }

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int Readable(int fd) {
    int avail = -1;
    return ioctl(fd, FIONREAD, &avail) == 0 ? avail : -1;
}

short PollNow(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// Waits up to the deadline for any of events on fd; the revents, 0 when none.
short PollUntil(int fd, short events) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, kReadyDeadlineMs);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? p.revents : 0;
}

// The peer's FIN has arrived on fd.
bool PeerHasShutDown(int fd) { return (PollNow(fd, POLLRDHUP) & POLLRDHUP) != 0; }
// The peer's RST has arrived on fd (poll reports the pending error).
bool PeerHasReset(int fd) { return (PollNow(fd, 0) & POLLERR) != 0; }

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Non-blocking, so that an accept with nothing pending returns
        // instead of hanging the test.
        listener_.Reset(platform::CreateTcpSocket(true));
        ASSERT_TRUE(listener_.IsValid()) << std::strerror(errno);
        ASSERT_TRUE(platform::BindSocket(listener_.Get(), Loopback(), 0)) << std::strerror(errno);
        ASSERT_TRUE(platform::ListenSocket(listener_.Get(), kBacklog)) << std::strerror(errno);
        port_ = platform::LocalPort(listener_.Get());
        ASSERT_NE(port_, 0);
    }

    // A blocking client from the given loopback address, connected to the
    // listener; its connection waits in the accept queue.
    int ConnectClient(const char* from = "127.0.0.1") {
        SocketHandle fd(platform::CreateTcpSocket());
        if (!fd.IsValid() || !platform::BindSocket(fd.Get(), platform::InetAddr(from), 0))
            return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = Loopback();
        sa.sin_port = htons(port_);
        if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
        return fd.Take();
    }

    // ours_: an accepted connection, as a session holds it; theirs_: the peer.
    void OpenPair() {
        theirs_.Reset(ConnectClient());
        ASSERT_TRUE(theirs_.IsValid()) << std::strerror(errno);
        ASSERT_NE(PollUntil(listener_.Get(), POLLIN), 0);
        ours_.Reset(platform::AcceptSocket(listener_.Get()));
        ASSERT_TRUE(ours_.IsValid()) << std::strerror(errno);
    }

    SocketHandle listener_;
    std::uint16_t port_ = 0;
    SocketHandle ours_;
    SocketHandle theirs_;
};

TEST_F(SocketTest, ListenerIsReadyWhileAConnectionIsPending) {
    // Each accepted socket is non-blocking and close-on-exec and carries its
    // own master's address: the second client comes from another loopback
    // address so that a fixed answer would show.
    const char* const sources[] = {"127.0.0.1", "127.0.0.2"};
    SocketHandle clients[2];
    for (int i = 0; i < 2; ++i) {
        clients[i].Reset(ConnectClient(sources[i]));
        ASSERT_TRUE(clients[i].IsValid()) << sources[i] << ": " << std::strerror(errno);
    }

    platform::ReadableSocket listening(listener_.Get());
    platform::Waitable* const set[] = {&listening};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sources[i]);
        ASSERT_EQ(platform::WaitAny(set, kReadyDeadlineMs), 0);
        std::uint32_t peer = 0;
        SocketHandle accepted(platform::AcceptSocket(listener_.Get(), &peer));
        ASSERT_TRUE(accepted.IsValid()) << std::strerror(errno);
        EXPECT_EQ(peer, platform::InetAddr(sources[i]));
        EXPECT_TRUE(IsNonBlocking(accepted.Get()));
        EXPECT_TRUE(IsCloseOnExec(accepted.Get()));
        // The accepted socket is the client's connection.
        const char byte = 'a';
        ASSERT_EQ(platform::SendSocket(clients[i].Get(), &byte, 1), 1);
        ASSERT_NE(PollUntil(accepted.Get(), POLLIN), 0);
        char got = 0;
        EXPECT_EQ(platform::RecvSocket(accepted.Get(), &got, 1), 1);
        EXPECT_EQ(got, byte);
        // An empty non-blocking socket says so instead of waiting.
        errno = 0;
        EXPECT_EQ(platform::RecvSocket(accepted.Get(), &got, 1), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    }

    // Nothing pending: the listener is quiet and accept says so.
    EXPECT_EQ(platform::WaitAny(set, 0), platform::kWaitTimeout);
    errno = 0;
    std::uint32_t untouched = 0x01020304;
    EXPECT_EQ(platform::AcceptSocket(listener_.Get(), &untouched), platform::kInvalidSocket);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    EXPECT_EQ(untouched, 0x01020304u);
}

TEST_F(SocketTest, ConnectOutcomeIsReadOnceTheSocketIsWritable) {
    // A port that is bound but not listening answers a SYN with RST, and no
    // other socket can take it meanwhile.
    SocketHandle closedPort(platform::CreateTcpSocket());
    ASSERT_TRUE(platform::BindSocket(closedPort.Get(), Loopback(), 0));
    const std::uint16_t refusingPort = platform::LocalPort(closedPort.Get());
    ASSERT_NE(refusingPort, 0);

    struct Case {
        const char* name;
        std::uint16_t port;
        int outcome;
    };
    const std::vector<Case> cases = {
        {"accepted", port_, 0},
        {"refused", refusingPort, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketHandle client(platform::CreateTcpSocket(true));
        ASSERT_TRUE(client.IsValid()) << std::strerror(errno);
        ASSERT_TRUE(IsNonBlocking(client.Get()));
        EXPECT_EQ(platform::SocketError(client.Get()), 0);

        int outcome = platform::StartConnect(client.Get(), Loopback(), c.port);
        if (outcome != 0) {
            // Loopback may refuse within the call itself.
            EXPECT_TRUE(platform::IsConnectOutcome(outcome)) << std::strerror(outcome);
        } else {
            ASSERT_NE(PollUntil(client.Get(), POLLOUT) & (POLLOUT | POLLERR), 0);
            outcome = platform::SocketError(client.Get());
        }
        EXPECT_EQ(outcome, c.outcome) << std::strerror(outcome);
        // Reading the outcome clears it: it is reported once.
        EXPECT_EQ(platform::SocketError(client.Get()), 0);

        if (c.outcome == 0) {
            // The connection carries data both ways.
            ASSERT_NE(PollUntil(listener_.Get(), POLLIN), 0);
            SocketHandle accepted(platform::AcceptSocket(listener_.Get()));
            ASSERT_TRUE(accepted.IsValid()) << std::strerror(errno);
            const char byte = 'c';
            ASSERT_EQ(platform::SendSocket(client.Get(), &byte, 1), 1);
            ASSERT_NE(PollUntil(accepted.Get(), POLLIN), 0);
            char got = 0;
            EXPECT_EQ(platform::RecvSocket(accepted.Get(), &got, 1), 1);
            EXPECT_EQ(got, byte);
        }
    }

    // A connect that cannot start is a fault of the call, not an outcome.
    const int bad = platform::StartConnect(platform::kInvalidSocket, Loopback(), port_);
    EXPECT_EQ(bad, EBADF) << std::strerror(bad);
    EXPECT_FALSE(platform::IsConnectOutcome(bad));
}

// SIGPIPE keeps its default action here, which ends the process: only
// MSG_NOSIGNAL on every send keeps this test alive.
class DefaultSigpipe : public SocketTest {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &action, &previous_), 0);
        restore_ = true;
        SocketTest::SetUp();
    }
    void TearDown() override {
        if (restore_) sigaction(SIGPIPE, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
    bool restore_ = false;
};

TEST_F(DefaultSigpipe, SendToAPeerThatHasGoneAwayFailsWithoutSignal) {
    // The first send after the peer's close draws its RST; the sends after
    // that fail, the first with ECONNRESET or EPIPE, the later ones with
    // EPIPE, the error that raises SIGPIPE unless suppressed.
    constexpr int kMaxSends = 20;
    ASSERT_NO_FATAL_FAILURE(OpenPair());
    theirs_.Close();
    ASSERT_TRUE(test::WaitFor([&] { return PeerHasShutDown(ours_.Get()); }));

    const char byte = 's';
    bool sawEpipe = false;
    int failures = 0;
    for (int i = 0; i < kMaxSends && !sawEpipe; ++i) {
        errno = 0;
        long n = platform::SendSocket(ours_.Get(), &byte, 1);
        if (n == 1) {
            ASSERT_EQ(failures, 0) << "a send succeeded after one had failed";
            ASSERT_TRUE(test::WaitFor([&] { return PeerHasReset(ours_.Get()); }));
            continue;
        }
        ASSERT_EQ(n, -1);
        ASSERT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
        ++failures;
        sawEpipe = errno == EPIPE;
    }
    EXPECT_TRUE(sawEpipe);
}

std::atomic<int> g_hookCalls{0};

void CountInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                           std::uintptr_t) {
    g_hookCalls.fetch_add(1);
}

TEST_F(SocketTest, InvalidArgumentsFailThroughTheHook) {
    ASSERT_NO_FATAL_FAILURE(OpenPair());
    const int connected = ours_.Get();
    char buffer[4] = {};
    struct Case {
        const char* name;
        long (*call)(int fd, char* buffer);
        int fd;
        int error;
    };
    const std::vector<Case> cases = {
        {"send on -1", [](int fd, char* b) { return platform::SendSocket(fd, b, 1); },
         platform::kInvalidSocket, ENOTSOCK},
        {"send of negative length", [](int fd, char* b) { return platform::SendSocket(fd, b, -1); },
         connected, EINVAL},
        {"recv on -1", [](int fd, char* b) { return platform::RecvSocket(fd, b, 1); },
         platform::kInvalidSocket, ENOTSOCK},
    };
    platform::InvalidParameterHandler previous =
        platform::SetInvalidParameterHandler(CountInvalidParameter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_hookCalls = 0;
        errno = 0;
        EXPECT_EQ(c.call(c.fd, buffer), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(g_hookCalls.load(), 1);
    }
    platform::SetInvalidParameterHandler(previous);
    // Nothing was sent on the good connection.
    EXPECT_EQ(Readable(theirs_.Get()), 0);
}

TEST(SocketHandle, ClosesEachSocketExactlyOnce) {
    // Take hands the socket over: the handle neither closes it nor holds it.
    {
        SocketHandle handle(platform::CreateTcpSocket());
        const int fd = handle.Take();
        ASSERT_NE(fd, -1);
        EXPECT_FALSE(handle.IsValid());
        handle.Close();
        EXPECT_TRUE(IsOpen(fd));
        platform::CloseSocket(fd);
    }
    // Reset closes the socket held before and owns the new one.
    {
        const int first = platform::CreateTcpSocket();
        const int second = platform::CreateTcpSocket();
        ASSERT_NE(second, -1);
        {
            SocketHandle handle(first);
            handle.Reset(second);
            EXPECT_FALSE(IsOpen(first));
            EXPECT_TRUE(IsOpen(second));
            EXPECT_EQ(handle.Get(), second);
        }
        EXPECT_FALSE(IsOpen(second));
    }
    // A closed handle does not close again: the number it held is reused at
    // once by the next socket, which must survive a second Close and the
    // handle's destruction.
    {
        int reused = -1;
        int held = -1;
        {
            SocketHandle handle(platform::CreateTcpSocket());
            held = handle.Get();
            handle.Close();
            EXPECT_EQ(handle.Get(), platform::kInvalidSocket);
            reused = platform::CreateTcpSocket();
            ASSERT_NE(reused, -1);
            handle.Close();
        }
        EXPECT_EQ(reused, held);
        EXPECT_TRUE(IsOpen(reused));
        platform::CloseSocket(reused);
    }
}

TEST(SocketHandle, OfTwoRacingTakesExactlyOneGetsTheSocket) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SocketHandle handle(platform::CreateTcpSocket());
        const int fd = handle.Get();
        ASSERT_NE(fd, -1);
        // Each racer spins until the other has arrived, so that their Take
        // calls start together.
        std::atomic<int> arrived{0};
        int taken[2] = {0, 0};
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] {
                arrived += 1;
                while (arrived.load() < 2) {
                }
                taken[i] = handle.Take();
            });
        }
        for (std::thread& t : racers) t.join();
        ASSERT_EQ(std::min(taken[0], taken[1]), platform::kInvalidSocket);
        ASSERT_EQ(std::max(taken[0], taken[1]), fd);
        platform::CloseSocket(fd);
    }
}

TEST(InetAddr, ParsesDottedDecimalAndNeverLooksUpNames) {
    struct Case {
        const char* text;
        std::uint32_t hostOrder;
    };
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    const std::vector<Case> cases = {
        {"127.0.0.1", 0x7F000001u},
        {"192.168.1.10", 0xC0A8010Au},
        {"0.0.0.0", 0},
        {"localhost", kNone},
        {"plc-01", kNone},
        {"", kNone},
        {"256.0.0.1", kNone},
        {"1.2.3.4.5", kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(ntohl(platform::InetAddr(c.text)), c.hostOrder);
    }
}

TEST(BindSocket, RefusesTheValueOfTextThatIsNotAnAddress) {
    // InetAddr gives INADDR_NONE for a host name; binding it must fail rather
    // than bind the broadcast address.
    SocketHandle socket(platform::CreateTcpSocket());
    ASSERT_TRUE(socket.IsValid());
    errno = 0;
    EXPECT_FALSE(platform::BindSocket(socket.Get(), platform::InetAddr("localhost"), 0));
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_EQ(platform::LocalPort(socket.Get()), 0);
}

}  // namespace
