// The headless run under a service manager: a real "qorvex --headless" child
// whose NOTIFY_SOCKET is a datagram socket of the test, as systemd's would be.
// READY=1 comes once every line has made its first attempt to listen (so a
// unit ordered after the relay finds its ports open), the status text
// whenever it changes, the watchdog pings when WATCHDOG_USEC asks for them,
// and STOPPING=1 on SIGTERM; a stop signal repeated during the close (as
// systemd or a second Ctrl+C sends it) does not cut the close short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/master.h"
#include "tests/support/process.h"
#include "tests/support/relay_install.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path)
        : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), path_(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    // Reads every datagram that has arrived into messages.
    void Drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    // Waits until a datagram holding text has arrived; its index, or -1.
    int WaitFor(const std::string& text) {
        int found = -1;
        test::WaitFor([&] {
            Drain();
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (messages[i].find(text) != std::string::npos) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    int Count(const std::string& text) const {
        return static_cast<int>(
            std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
    std::vector<std::string> messages;

  private:
    int fd_;
    std::string path_;
    bool bound_ = false;
};

class ServiceNotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = test::FreeLoopbackPort();
        // The device port is closed: the line's status changes as it fails to
        // connect, which is all these tests need from it.
        test::WriteFile(install_.Ini(),
                        "[Opciones]\nm_IPPort=" + std::to_string(port_) +
                            "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                            "m_ClientPort=" +
                            std::to_string(test::FreeLoopbackPort()) + "\nm_Conexion=1\n");
    }
    std::vector<std::string> Environment(const std::string& extra) const {
        std::vector<std::string> env =
            install_.Environment({"NOTIFY_SOCKET=" + install_.File("notify")});
        if (!extra.empty()) env.push_back(extra);
        return env;
    }
    test::RelayInstall install_;
    int port_ = 0;
};

TEST_F(ServiceNotifyTest, ReadyStatusWatchdogInOrderThenStoppingOnSigterm) {
    NotifySocket notify(install_.File("notify"));
    ASSERT_TRUE(notify.bound());
    test::Child child(install_.exe(), {"--headless"}, install_.work(),
                      Environment("WATCHDOG_USEC=2000000"), install_.Out(), install_.Err());
    ASSERT_TRUE(child.Started());

    const int ready = notify.WaitFor("READY=1");
    ASSERT_GE(ready, 0) << test::ReadFile(install_.Err());
    // Ready means listening, and the status named the line before.
    EXPECT_TRUE(test::IsListening(port_));
    const int status = notify.WaitFor("STATUS=0|[127.0.0.1:" + std::to_string(port_) + "]>>");
    ASSERT_GE(status, 0);
    EXPECT_LT(status, ready);
    EXPECT_EQ(notify.Count("READY=1"), 1);
    ASSERT_TRUE(test::WaitFor([&] {
        notify.Drain();
        return notify.Count("WATCHDOG=1") >= 2;
    }));
    const int firstPing = notify.WaitFor("WATCHDOG=1");
    EXPECT_LT(status, firstPing);
    for (const std::string& m : notify.messages)
        EXPECT_EQ(m.find('\n'), std::string::npos) << "one field per message: " << m;

    ASSERT_TRUE(child.Signal(SIGTERM));
    const int stopping = notify.WaitFor("STOPPING=1");
    ASSERT_GE(stopping, 0);
    EXPECT_LT(firstPing, stopping);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
    notify.Drain();
    EXPECT_EQ(notify.Count("READY=1"), 1);
    EXPECT_EQ(notify.Count("STOPPING=1"), 1);
}

// Without WatchdogSec there is no WATCHDOG_USEC, and no pings: ticks run (the
// line starts in one) but say nothing to the manager beyond the status.
TEST_F(ServiceNotifyTest, NoWatchdogPingsUnlessAsked) {
    NotifySocket notify(install_.File("notify"));
    ASSERT_TRUE(notify.bound());
    test::Child child(install_.exe(), {"--headless"}, install_.work(), Environment(""),
                      install_.Out(), install_.Err());
    ASSERT_TRUE(child.Started());
    ASSERT_GE(notify.WaitFor("READY=1"), 0);
    // A tick has run once the line listens; let a few more go by.
    ASSERT_TRUE(test::WaitFor([&] { return test::IsListening(port_); }));
    const int before = static_cast<int>(notify.messages.size());
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_GE(notify.WaitFor("STOPPING=1"), before);
    ASSERT_TRUE(child.WaitExit());
    notify.Drain();
    EXPECT_EQ(notify.Count("WATCHDOG=1"), 0);
}

// A line that cannot listen does not hold readiness back: once each line
// has tried, the one listens and the other shows ERROR with its record in
// the main log, READY=1 follows, once.
TEST_F(ServiceNotifyTest, ReadyOnceEveryLineHasTriedToListen) {
    test::WriteFile(install_.Ini(),
                    "[Opciones]\nm_IPPort=" + std::to_string(port_) +
                        "\n[Linea0]\nm_ListenIPAddress=192.0.2.1\nm_ClientIPAddress=127.0.0.1\n"
                        "m_ClientPort=1\nm_Conexion=1\n"
                        "[Linea1]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                        "m_ClientPort=1\nm_Conexion=1\n");
    NotifySocket notify(install_.File("notify"));
    ASSERT_TRUE(notify.bound());
    test::Child child(install_.exe(), {"--headless"}, install_.work(), Environment(""),
                      install_.Out(), install_.Err());
    ASSERT_TRUE(child.Started());

    const int ready = notify.WaitFor("READY=1");
    ASSERT_GE(ready, 0) << test::ReadFile(install_.Err());
    EXPECT_TRUE(test::IsListening(port_));
    const auto log = test::ReadMessages(install_.MainLog());
    EXPECT_EQ(std::count_if(
                  log.begin(), log.end(),
                  [](const std::string& m) { return m.rfind("ERROR 99 <IMPOSIBLE BIND", 0) == 0; }),
              1)
        << test::ReadFile(install_.Err());
    const int error =
        notify.WaitFor("STATUS=0|[192.0.2.1:" + std::to_string(port_) + "]>>[127.0.0.1:1]: ERROR");
    ASSERT_GE(error, 0);

    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_GE(notify.WaitFor("STOPPING=1"), 0);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
    notify.Drain();
    EXPECT_EQ(notify.Count("READY=1"), 1);
}

// A second stop signal while the close runs is noted in the main log and
// changes nothing else: the close ends with "CERRANDO SERVIDOR" and status
// 0. STOPPING=1 says the close has begun; the metrics endpoint's workers
// make it last over a second, so the second signal lands inside it.
struct RepeatCase {
    const char* name;
    int first;
    int second;
};

class ServiceNotifyRepeatTest : public ServiceNotifyTest,
                                public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(ServiceNotifyRepeatTest, SecondStopSignalIsNotedAndTheCloseEnds) {
    test::WriteFile(install_.Ini(),
                    "[Opciones]\nm_IPPort=" + std::to_string(port_) +
                        "\nm_PuertoMetricas=" + std::to_string(test::FreeLoopbackPort()) +
                        "\n[Linea0]\nm_ListenIPAddress=127.0.0.1\nm_ClientIPAddress=127.0.0.1\n"
                        "m_ClientPort=1\nm_Conexion=1\n");
    NotifySocket notify(install_.File("notify"));
    ASSERT_TRUE(notify.bound());
    test::Child child(install_.exe(), {"--headless"}, install_.work(), Environment(""),
                      install_.Out(), install_.Err());
    ASSERT_TRUE(child.Started());
    ASSERT_GE(notify.WaitFor("READY=1"), 0) << test::ReadFile(install_.Err());

    ASSERT_TRUE(child.Signal(GetParam().first));
    ASSERT_GE(notify.WaitFor("STOPPING=1"), 0);
    ASSERT_TRUE(child.Signal(GetParam().second));
    ASSERT_TRUE(child.WaitExit());
    EXPECT_EQ(child.ExitStatus(), 0);
    const std::vector<std::string> log = test::ReadMessages(install_.MainLog());
    ASSERT_GE(log.size(), 2u) << test::ReadFile(install_.Err());
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
              (std::vector<std::string>{"SE\xD1" "AL " + std::to_string(GetParam().second) +
                                            " DURANTE EL CIERRE: EL CIERRE SIGUE",
                                        "CERRANDO SERVIDOR"}))
        << test::ReadFile(install_.Err());
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceNotifyRepeatTest,
                         ::testing::Values(RepeatCase{"TermThenTerm", SIGTERM, SIGTERM},
                                           RepeatCase{"IntThenInt", SIGINT, SIGINT},
                                           RepeatCase{"TermThenInt", SIGTERM, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
