// Tests of the sockets and the socket event selection, on real loopback TCP
// connections. The relay's session and listener loops are written against
// the network events as Windows reports them: read while unread data
// remains, close after a graceful close only once that data has been read
// (and a reset at once), connect exactly once with its error code, accept
// while a connection is pending. These tests drive each of those with a real
// peer and wait for the network state they need before they look, never for
// a fixed time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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

#include "platform/event.h"
#include "platform/invalid_parameter.h"
#include "platform/socket.h"
#include "platform/wait.h"
#include "tests/support/test_env.h"

namespace {

using platform::kFdAccept;
using platform::kFdClose;
using platform::kFdConnect;
using platform::kFdRead;
using platform::NetworkEvents;
using platform::SocketEvents;
using platform::SocketHandle;

// A report that is due comes within this time; the deadline only bounds a
// failing test.
constexpr int kReportDeadlineMs = 5000;
constexpr int kBacklog = 4;
constexpr unsigned kSessionMask = kFdRead | kFdClose;
constexpr unsigned kTargetMask = kFdRead | kFdClose | kFdConnect;

std::uint32_t Loopback() { return platform::InetAddr("127.0.0.1"); }

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int Readable(int fd) {
    int avail = -1;
    return ioctl(fd, FIONREAD, &avail) == 0 ? avail : -1;
}

short PollNow(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// The peer's FIN has arrived on fd.
bool PeerHasShutDown(int fd) { return (PollNow(fd, POLLRDHUP) & POLLRDHUP) != 0; }
// The peer's RST has arrived on fd (poll reports the pending error).
bool PeerHasReset(int fd) { return (PollNow(fd, 0) & POLLERR) != 0; }

// Connections waiting in a listener's accept queue: for a listening socket
// TCP_INFO reports the queue length in tcpi_unacked.
int PendingConnections(int listener) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

class SocketEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_.Reset(platform::CreateTcpSocket());
        ASSERT_TRUE(listener_.IsValid()) << std::strerror(errno);
        ASSERT_TRUE(platform::BindSocket(listener_.Get(), Loopback(), 0)) << std::strerror(errno);
        ASSERT_TRUE(platform::ListenSocket(listener_.Get(), kBacklog)) << std::strerror(errno);
        port_ = platform::LocalPort(listener_.Get());
        ASSERT_NE(port_, 0);
    }

    // A blocking client connected to the listener; its connection waits in
    // the accept queue.
    int ConnectClient() {
        int fd = platform::CreateTcpSocket();
        if (fd == -1) return -1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = Loopback();
        sa.sin_port = htons(port_);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // ours_: an accepted connection, as a session holds it; theirs_: the peer.
    void OpenPair() {
        theirs_.Reset(ConnectClient());
        ASSERT_TRUE(theirs_.IsValid()) << std::strerror(errno);
        ours_.Reset(platform::AcceptSocket(listener_.Get()));
        ASSERT_TRUE(ours_.IsValid()) << std::strerror(errno);
    }

    void PeerSends(int count) {
        std::string data(count, 'd');
        ASSERT_EQ(platform::SendSocket(theirs_.Get(), data.data(), count), count);
    }

    // Waits for the selection to become ready, then takes its report.
    static NetworkEvents NextReport(SocketEvents& selection) {
        platform::Waitable* set[] = {&selection};
        NetworkEvents report;
        report.events = ~0u;
        if (platform::WaitAny(set, kReportDeadlineMs) != 0) {
            ADD_FAILURE() << "no report within " << kReportDeadlineMs << " ms";
            return report;
        }
        EXPECT_TRUE(selection.Enumerate(report)) << std::strerror(errno);
        return report;
    }

    // Takes a report without waiting first.
    static NetworkEvents ReportNow(SocketEvents& selection) {
        NetworkEvents report;
        report.events = ~0u;
        EXPECT_TRUE(selection.Enumerate(report)) << std::strerror(errno);
        return report;
    }

    // Nothing more to report: the selection does not make a wait return and
    // reports nothing when asked.
    static void ExpectQuiet(SocketEvents& selection) {
        platform::Waitable* set[] = {&selection};
        EXPECT_EQ(platform::WaitAny(set, 0), platform::kWaitTimeout);
        EXPECT_EQ(ReportNow(selection).events, 0u);
    }

    SocketHandle listener_;
    std::uint16_t port_ = 0;
    SocketHandle ours_;
    SocketHandle theirs_;
};

TEST_F(SocketEventsTest, ReadIsReportedWhileUnreadDataRemains) {
    constexpr int kSent = 100;
    constexpr int kChunk = 10;
    ASSERT_NO_FATAL_FAILURE(OpenPair());
    ASSERT_NO_FATAL_FAILURE(PeerSends(kSent));
    ASSERT_TRUE(test::WaitFor([&] { return Readable(ours_.Get()) == kSent; }));

    SocketEvents selection;
    ASSERT_TRUE(selection.Select(ours_.Get(), kSessionMask));
    int received = 0;
    for (int round = 0; received < kSent; ++round) {
        SCOPED_TRACE("after " + std::to_string(received) + " bytes");
        // Both ways of taking a report: after a wait, and on its own.
        NetworkEvents report = round % 2 == 0 ? NextReport(selection) : ReportNow(selection);
        ASSERT_EQ(report.events, kFdRead);
        char buffer[kChunk];
        long n = platform::RecvSocket(ours_.Get(), buffer, kChunk);
        ASSERT_EQ(n, kChunk);
        received += static_cast<int>(n);
    }
    ExpectQuiet(selection);

    // New data is reported again.
    ASSERT_NO_FATAL_FAILURE(PeerSends(1));
    EXPECT_EQ(NextReport(selection).events, kFdRead);
}

TEST_F(SocketEventsTest, GracefulCloseIsReportedOnlyOnceThePendingDataIsRead) {
    constexpr int kChunk = 10;
    struct Case {
        const char* name;
        int bytes;
        bool closeFully;  // close() rather than shutdown(SHUT_WR)
    };
    const std::vector<Case> cases = {
        {"no data, shutdown", 0, false},
        {"no data, close", 0, true},
        {"data, shutdown", 100, false},
        {"data, close", 100, true},
        {"one short chunk, close", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(OpenPair());
        if (c.bytes > 0) {
            ASSERT_NO_FATAL_FAILURE(PeerSends(c.bytes));
        }
        if (c.closeFully) {
            theirs_.Close();
        } else {
            ASSERT_EQ(shutdown(theirs_.Get(), SHUT_WR), 0);
        }
        // The FIN is already here before the first look, as it is when a
        // device sends its last reply and closes at once.
        ASSERT_TRUE(test::WaitFor(
            [&] { return PeerHasShutDown(ours_.Get()) && Readable(ours_.Get()) == c.bytes; }));

        SocketEvents selection;
        ASSERT_TRUE(selection.Select(ours_.Get(), kSessionMask));
        int received = 0;
        NetworkEvents report = NextReport(selection);
        while (report.events == kFdRead && received < c.bytes) {
            char buffer[kChunk];
            long n = platform::RecvSocket(ours_.Get(), buffer, kChunk);
            ASSERT_GT(n, 0);
            received += static_cast<int>(n);
            report = NextReport(selection);
        }
        EXPECT_EQ(received, c.bytes);
        EXPECT_EQ(report.events, kFdClose);
        EXPECT_EQ(report.closeError, 0);
        ExpectQuiet(selection);
    }
}

TEST_F(SocketEventsTest, ResetIsReportedAtOnceEvenWithUnreadData) {
    constexpr int kSent = 100;
    ASSERT_NO_FATAL_FAILURE(OpenPair());
    ASSERT_NO_FATAL_FAILURE(PeerSends(kSent));
    ASSERT_TRUE(test::WaitFor([&] { return Readable(ours_.Get()) == kSent; }));
    // A zero linger time makes close() send RST instead of FIN.
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(theirs_.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    theirs_.Close();
    ASSERT_TRUE(test::WaitFor([&] { return PeerHasReset(ours_.Get()); }));

    SocketEvents selection;
    ASSERT_TRUE(selection.Select(ours_.Get(), kSessionMask));
    NetworkEvents report = NextReport(selection);
    EXPECT_EQ(report.events, kFdClose);
    EXPECT_EQ(report.closeError, ECONNRESET);
    ExpectQuiet(selection);
}

TEST_F(SocketEventsTest, ConnectIsReportedExactlyOnceWithItsErrorCode) {
    // A port that is bound but not listening answers a SYN with RST, and no
    // other socket can take it meanwhile.
    SocketHandle closedPort(platform::CreateTcpSocket());
    ASSERT_TRUE(platform::BindSocket(closedPort.Get(), Loopback(), 0));
    const std::uint16_t refusingPort = platform::LocalPort(closedPort.Get());
    ASSERT_NE(refusingPort, 0);

    struct Case {
        const char* name;
        std::uint16_t port;
        int connectError;
    };
    const std::vector<Case> cases = {
        {"refused", refusingPort, ECONNREFUSED},
        {"accepted", port_, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketHandle client(platform::CreateTcpSocket());
        SocketEvents selection;
        ASSERT_TRUE(selection.Select(client.Get(), kTargetMask));
        ASSERT_EQ(selection.Connect(Loopback(), c.port), 0);

        NetworkEvents report = NextReport(selection);
        EXPECT_EQ(report.events, kFdConnect);  // a refusal is not a close
        EXPECT_EQ(report.connectError, c.connectError);
        ExpectQuiet(selection);

        if (c.connectError == 0) {
            // After the connect the selection watches the connection as usual.
            SocketHandle accepted(platform::AcceptSocket(listener_.Get()));
            ASSERT_TRUE(accepted.IsValid());
            const char byte = 'r';
            ASSERT_EQ(platform::SendSocket(accepted.Get(), &byte, 1), 1);
            EXPECT_EQ(NextReport(selection).events, kFdRead);
        }
    }
}

TEST_F(SocketEventsTest, AcceptIsReportedWhileAConnectionIsPending) {
    constexpr int kClients = 2;
    SocketHandle clients[kClients];
    for (SocketHandle& client : clients) {
        client.Reset(ConnectClient());
        ASSERT_TRUE(client.IsValid()) << std::strerror(errno);
    }
    ASSERT_TRUE(test::WaitFor([&] { return PendingConnections(listener_.Get()) == kClients; }));

    SocketEvents selection;
    ASSERT_TRUE(selection.Select(listener_.Get(), kFdAccept));
    EXPECT_EQ(NextReport(selection).events, kFdAccept);
    SocketHandle first(platform::AcceptSocket(listener_.Get()));
    ASSERT_TRUE(first.IsValid());
    EXPECT_EQ(ReportNow(selection).events, kFdAccept);
    SocketHandle second(platform::AcceptSocket(listener_.Get()));
    ASSERT_TRUE(second.IsValid());
    ExpectQuiet(selection);
}

TEST(SocketEventsErrors, SelectRefusesWhatIsNotASocket) {
    platform::Event notASocket;
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(devNull, -1);
    int closedNumber = platform::CreateTcpSocket();
    ASSERT_NE(closedNumber, -1);
    platform::CloseSocket(closedNumber);

    struct Case {
        const char* name;
        int fd;
    };
    const std::vector<Case> cases = {
        {"invalid value", platform::kInvalidSocket},
        {"eventfd", notASocket.fd()},
        {"/dev/null", devNull},
        {"closed descriptor", closedNumber},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketEvents selection;
        errno = 0;
        EXPECT_FALSE(selection.Select(c.fd, kSessionMask));
        EXPECT_EQ(errno, ENOTSOCK);
        NetworkEvents report{kFdClose, 0, 0};
        EXPECT_FALSE(selection.Enumerate(report));
        EXPECT_EQ(errno, ENOTSOCK);
        EXPECT_EQ(report.events, kFdClose);
    }
    close(devNull);
}

TEST_F(SocketEventsTest, EnumerateWithoutASelectionFails) {
    SocketEvents never;
    NetworkEvents report;
    errno = 0;
    EXPECT_FALSE(never.Enumerate(report));
    EXPECT_EQ(errno, ENOTSOCK);

    // Clear forgets the socket even while it has data to read.
    ASSERT_NO_FATAL_FAILURE(OpenPair());
    ASSERT_NO_FATAL_FAILURE(PeerSends(1));
    ASSERT_TRUE(test::WaitFor([&] { return Readable(ours_.Get()) == 1; }));
    SocketEvents cleared;
    ASSERT_TRUE(cleared.Select(ours_.Get(), kSessionMask));
    cleared.Clear();
    errno = 0;
    EXPECT_FALSE(cleared.Enumerate(report));
    EXPECT_EQ(errno, ENOTSOCK);
    platform::Waitable* set[] = {&cleared};
    EXPECT_EQ(platform::WaitAny(set, 0), platform::kWaitTimeout);
    EXPECT_TRUE(IsOpen(ours_.Get()));
}

TEST_F(SocketEventsTest, ASocketClosedUnderItsSelectionFailsWithNotASocket) {
    // A session leaves its loop when the enumeration of its master socket
    // fails with ENOTSOCK; that must hold whether or not a wait looked at the
    // closed socket first, or the loop would spin on a wait that returns at
    // once.
    const bool waitFirst[] = {false, true};
    for (bool wait : waitFirst) {
        SCOPED_TRACE(wait ? "after a wait" : "without a wait");
        ASSERT_NO_FATAL_FAILURE(OpenPair());
        SocketEvents selection;
        ASSERT_TRUE(selection.Select(ours_.Get(), kSessionMask));
        ours_.Close();
        if (wait) {
            platform::Waitable* set[] = {&selection};
            EXPECT_EQ(platform::WaitAny(set, 0), 0);
        }
        // A failed enumeration leaves the record as it was: the relay traces
        // the bits that it still holds from the report before.
        NetworkEvents report{kFdRead, 0, 0};
        errno = 0;
        EXPECT_FALSE(selection.Enumerate(report));
        EXPECT_EQ(errno, ENOTSOCK);
        EXPECT_EQ(report.events, kFdRead);
    }
}

// SIGPIPE keeps its default action here, which ends the process: only
// MSG_NOSIGNAL on every send keeps this test alive.
class DefaultSigpipe : public SocketEventsTest {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &action, &previous_), 0);
        restore_ = true;
        SocketEventsTest::SetUp();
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

TEST_F(SocketEventsTest, InvalidArgumentsFailThroughTheHook) {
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
