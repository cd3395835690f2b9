// Tests of the listener's accept ring: one wait takes every connection that
// is pending, with each peer's address, as non-blocking close-on-exec
// sockets; the stop descriptor wins over connections pending in the same
// wait; a multishot accept that ends (a full completion queue, no
// descriptor left, a limit lowered under an armed accept) is armed again by
// a later wait without losing a connection; and Close with connections pending leaves no descriptor
// behind, so every peer sees its connection closed.
//
// The peers are blocking loopback clients. Their connect returns once the
// client has sent the handshake's last segment, which a busy machine may
// hand to the listener a little later; a test that needs connections
// pending before a wait waits until the listener's queue holds them. A
// kernel that refuses the ring skips the tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "platform/accept_ring.h"
#include "platform/descriptor.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "tests/support/test_env.h"

namespace {

using platform::AcceptedSocket;
using platform::AcceptRing;
using WaitResult = platform::AcceptRing::WaitResult;

constexpr int kWaitMs = 5000;  // only bounds a failing test
constexpr unsigned kBatch = 64;

class AcceptRingTest : public testing::Test {
  protected:
    void SetUp() override {
        listener_.Reset(platform::CreateTcpSocket(true));
        ASSERT_TRUE(listener_.IsValid());
        ASSERT_TRUE(platform::BindSocket(listener_.Get(), htonl(INADDR_LOOPBACK), 0));
        ASSERT_TRUE(platform::ListenSocket(listener_.Get(), 128));
        port_ = platform::LocalPort(listener_.Get());
    }

    // Opens the ring, or skips the test where the kernel refuses it.
    bool Open(unsigned batch = kBatch) {
        if (ring_.Open(listener_.Get(), stop_.fd(), batch)) return true;
        refusal_ = ring_.Refusal() + " (" + std::to_string(ring_.RefusalError()) + ")";
        return false;
    }

    bool ConnectToListener(int fd) const {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }

    // The connections waiting in the listener's accept queue (for a
    // listening socket the kernel reports its queue length as unacked).
    int Pending() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(listener_.Get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
        return static_cast<int>(info.tcpi_unacked);
    }

    // count clients connected to the listener; each one's local port.
    std::set<std::uint16_t> Connect(int count) {
        std::set<std::uint16_t> ports;
        for (int i = 0; i < count; ++i) {
            const int fd = clients_.emplace_back(platform::CreateTcpSocket()).Get();
            EXPECT_TRUE(ConnectToListener(fd)) << "connect: " << errno;
            ports.insert(platform::LocalPort(fd));
        }
        return ports;
    }

    // Waits until `count` sockets are accepted or a wait of waitMs brings
    // none; the waits it took.
    int TakeUntil(std::size_t count, std::vector<AcceptedSocket>& taken, int waitMs = kWaitMs) {
        int waits = 0;
        while (taken.size() < count) {
            std::vector<AcceptedSocket> accepted;
            int err = 0;
            EXPECT_EQ(ring_.Wait(waitMs, accepted, err), WaitResult::accepted);
            EXPECT_EQ(err, 0);
            ++waits;
            taken.insert(taken.end(), accepted.begin(), accepted.end());
            if (accepted.empty() && err == 0) break;
        }
        return waits;
    }

    // The peer's port of each accepted socket; the sockets are closed.
    static std::set<std::uint16_t> PeerPortsAndClose(const std::vector<AcceptedSocket>& taken) {
        std::set<std::uint16_t> ports;
        for (const AcceptedSocket& socket : taken) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            EXPECT_EQ(getpeername(socket.fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
            ports.insert(ntohs(peer.sin_port));
            close(socket.fd);
        }
        return ports;
    }

    // Whether every client sees its connection closed by the other end.
    bool ClientsSeeClose() {
        for (const platform::Descriptor& client : clients_) {
            pollfd entry{client.Get(), POLLIN, 0};
            if (poll(&entry, 1, kWaitMs) != 1) return false;
            char byte = 0;
            const ssize_t n = recv(client.Get(), &byte, 1, 0);
            if (n != 0 && !(n < 0 && errno == ECONNRESET)) return false;
        }
        return true;
    }

    platform::Descriptor listener_;
    std::uint16_t port_ = 0;
    platform::Event stop_;
    std::deque<platform::Descriptor> clients_;  // a deque: a Descriptor never moves
    std::string refusal_;
    AcceptRing ring_;  // last: closed before the listener
};

#define OPEN_OR_SKIP(...) \
    if (!Open(__VA_ARGS__)) GTEST_SKIP() << "accept ring refused: " << refusal_

TEST_F(AcceptRingTest, OneWaitTakesEveryPendingConnectionWithItsPeer) {
    OPEN_OR_SKIP();
    constexpr int kClients = 40;
    const std::set<std::uint16_t> ports = Connect(kClients);
    ASSERT_TRUE(test::WaitFor([&] { return Pending() == kClients; })) << Pending();

    std::vector<AcceptedSocket> accepted;
    int err = -1;
    ASSERT_EQ(ring_.Wait(kWaitMs, accepted, err), WaitResult::accepted);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kClients));
    for (const AcceptedSocket& socket : accepted) {
        // The address as AcceptSocket gives it: network order.
        EXPECT_EQ(socket.peerNetOrder, htonl(INADDR_LOOPBACK));
        EXPECT_TRUE(fcntl(socket.fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(socket.fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(PeerPortsAndClose(accepted), ports);

    // The accept stays armed: a later connection comes in the next wait,
    // and a wait with nothing pending ends at its time limit.
    const std::set<std::uint16_t> later = Connect(1);
    ASSERT_EQ(ring_.Wait(kWaitMs, accepted, err), WaitResult::accepted);
    EXPECT_EQ(PeerPortsAndClose(accepted), later);
    ASSERT_EQ(ring_.Wait(20, accepted, err), WaitResult::accepted);
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(err, 0);
}

// Single accepts take one pending connection per wait, also when the
// multishot accept was armed before (it is cancelled rather than left to
// take more); back to batches, the next wait takes all that remain. The
// connections wait in the queue before each wait, so a batch would take
// them all at once.
TEST_F(AcceptRingTest, OneAtATimeTakesOneConnectionPerWaitUntilBatchesComeBack) {
    OPEN_OR_SKIP();
    constexpr int kClients = 6;
    std::vector<AcceptedSocket> accepted;
    int err = -1;
    ASSERT_EQ(ring_.Wait(0, accepted, err), WaitResult::accepted);  // the multishot accept armed
    ring_.OneAtATime(true);
    const std::set<std::uint16_t> ports = Connect(kClients);
    ASSERT_TRUE(test::WaitFor([&] { return Pending() == kClients; })) << Pending();

    std::vector<AcceptedSocket> taken;
    for (int wait = 0; wait < 3; ++wait) {
        ASSERT_EQ(ring_.Wait(kWaitMs, accepted, err), WaitResult::accepted);
        EXPECT_EQ(err, 0);
        // The wait that only saw the cancelled multishot accept end brings
        // nothing; every other brings exactly one.
        if (accepted.empty()) {
            ASSERT_EQ(ring_.Wait(kWaitMs, accepted, err), WaitResult::accepted);
        }
        ASSERT_EQ(accepted.size(), 1u) << "wait " << wait;
        taken.insert(taken.end(), accepted.begin(), accepted.end());
        EXPECT_EQ(Pending(), kClients - wait - 1);
    }

    ring_.OneAtATime(false);
    // The single accept still in the ring comes back first; batches follow.
    EXPECT_LE(TakeUntil(kClients, taken), 3);
    EXPECT_EQ(PeerPortsAndClose(taken), ports);
}

// A stop set while connections wait (before the wait, or with the accepts
// already armed) is reported alone; the sockets taken in that same wait are
// closed, not leaked, and the event stays set for its owner.
TEST_F(AcceptRingTest, StopWinsOverPendingConnections) {
    OPEN_OR_SKIP();
    std::vector<AcceptedSocket> accepted;
    int err = 0;
    ASSERT_EQ(ring_.Wait(0, accepted, err), WaitResult::accepted);  // both armed
    const int before = test::OpenDescriptorCount();
    Connect(10);
    // Each connection is in the queue or already taken by the armed accept
    // (a socket beside the ten clients), none still on its way.
    ASSERT_TRUE(test::WaitFor(
        [&] { return Pending() + (test::OpenDescriptorCount() - before - 10) == 10; }));
    stop_.Set();
    EXPECT_EQ(ring_.Wait(kWaitMs, accepted, err), WaitResult::stop);
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(stop_.TryConsume());

    // Without the stop, the connections still pending are taken; the ones
    // the stopped wait took were closed.
    std::vector<AcceptedSocket> rest;
    TakeUntil(10, rest, 100);
    EXPECT_LE(rest.size(), 10u);
    PeerPortsAndClose(rest);
    EXPECT_EQ(test::OpenDescriptorCount(), before + 10);  // the clients alone
}

// A completion queue smaller than the connections waiting ends the
// multishot accept when it fills; the next wait arms it again, and no
// connection is lost on the way.
TEST_F(AcceptRingTest, FullCompletionQueueEndsTheAcceptAndTheNextWaitArmsItAgain) {
    OPEN_OR_SKIP(8);
    constexpr int kClients = 50;
    const std::set<std::uint16_t> ports = Connect(kClients);
    std::vector<AcceptedSocket> taken;
    const int waits = TakeUntil(kClients, taken);
    EXPECT_GT(waits, 1);
    EXPECT_EQ(PeerPortsAndClose(taken), ports);
}

// No descriptor left, with the accept armed after the limit fell (the
// kernel ends it with EMFILE and the connection stays pending) or before
// (the kernel took the old limit with it, so the ring holds the socket it
// takes beyond the new one): either way each wait says EMFILE while the
// limit lasts, and the first wait once descriptors come back gives the
// connection out.
TEST_F(AcceptRingTest, DescriptorExhaustionSaysEmfileUntilDescriptorsComeBack) {
    OPEN_OR_SKIP();
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // The ring has not waited yet, so its accept is not armed in the first
    // case; the last wait of that case leaves it armed for the second.
    for (const bool armedBefore : {false, true}) {
        SCOPED_TRACE(armedBefore ? "accept armed before the limit fell" : "armed after");
        std::vector<AcceptedSocket> accepted;
        int err = 0;
        if (armedBefore) {
            ASSERT_EQ(ring_.Wait(0, accepted, err), WaitResult::accepted);
        }
        // The client's socket is made while descriptors remain.
        const int client = clients_.emplace_back(platform::CreateTcpSocket()).Get();
        ASSERT_GE(client, 0);
        const int lowestFree = dup(0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit exhausted = original;
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
        const bool connected = ConnectToListener(client);
        struct Outcome {
            WaitResult result;
            int error;
            std::size_t accepted;
        };
        std::vector<Outcome> outcomes;
        for (int i = 0; i < 2; ++i) {
            const WaitResult result = ring_.Wait(kWaitMs, accepted, err);
            outcomes.push_back({result, err, accepted.size()});
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
        ASSERT_TRUE(connected);
        for (const Outcome& outcome : outcomes) {
            EXPECT_EQ(outcome.result, WaitResult::accepted);
            EXPECT_EQ(outcome.error, EMFILE);
            EXPECT_EQ(outcome.accepted, 0u);
        }

        ASSERT_EQ(ring_.Wait(kWaitMs, accepted, err), WaitResult::accepted);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(PeerPortsAndClose(accepted),
                  std::set<std::uint16_t>{platform::LocalPort(client)});
    }
}

// Close with the accept armed and connections arriving that no wait has
// taken: every socket the kernel accepted for the ring is closed with it,
// so once the listener closes too each client sees its connection closed
// and the process holds its clients alone.
TEST_F(AcceptRingTest, CloseWithConnectionsPendingLeavesNoDescriptor) {
    const int before = test::OpenDescriptorCount();
    OPEN_OR_SKIP();
    std::vector<AcceptedSocket> accepted;
    int err = 0;
    ASSERT_EQ(ring_.Wait(0, accepted, err), WaitResult::accepted);  // armed
    Connect(20);
    ring_.Close();
    EXPECT_FALSE(ring_.IsOpen());
    listener_.Close();
    EXPECT_TRUE(ClientsSeeClose());
    EXPECT_EQ(test::OpenDescriptorCount(), before - 1 + 20);
}

}  // namespace
