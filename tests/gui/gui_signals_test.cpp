// The real program with its window, stopped by signals as a session manager
// or an operator's kill would stop it (run under with-x-session). SIGTERM and
// SIGINT run the window's close sequence without the question, whether the
// window is hidden in the tray or the close question is open: every line
// stopped, "CERRANDO SERVIDOR" once, status 0. SIGHUP is answered by the
// window thread: the configuration is read again, the relay runs on, and a
// changed line moves to its new port.
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QTest>
#include <string>
#include <vector>

#include "tests/gui/xdotool.h"
#include "tests/support/master.h"
#include "tests/support/test_env.h"

namespace {

constexpr int kDeadlineMs = test::kWindowDeadlineMs;
const std::string kReloadRecord = "RECARGA: 1 sin cambios, 0 reiniciadas, 0 nuevas, 0 retiradas";
const std::string kMovedRecord =
    "RECARGA: 0 sin cambios, 1 reiniciada (Linea0), 0 nuevas, 0 retiradas; Opciones: m_IPPort";

int Count(const std::vector<std::string>& log, const std::string& message) {
    int count = 0;
    for (const std::string& m : log) count += m == message ? 1 : 0;
    return count;
}

// A copy of the program with one loopback line, started in its directory.
class Relay {
public:
    Relay()
        : program_(QString::fromStdString(dir_.File("qorvex"))),
          port_(test::FreeLoopbackPort()),
          devicePort_(test::FreeLoopbackPort()) {
        QFile::copy(QStringLiteral(QORVEX_BINARY), program_);
        WriteIni(port_);
        process_.setWorkingDirectory(QString::fromStdString(dir_.path()));
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(program_, {});
    }
    ~Relay() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kDeadlineMs);
        }
    }
    QProcess& process() { return process_; }
    int port() const { return port_; }
    // The one loopback line on port.
    void WriteIni(int port) {
        test::WriteFile(dir_.File("QORVEX.INI"),
                        "[Opciones]\r\nm_IPPort=" + std::to_string(port) +
                            "\r\n[Linea0]\r\nm_ListenIPAddress=127.0.0.1\r\n"
                            "m_ClientIPAddress=127.0.0.1\r\nm_ClientPort=" +
                            std::to_string(devicePort_) + "\r\nm_Conexion=1\r\n");
    }
    std::vector<std::string> Log() const { return test::ReadMessages(dir_.File(test::DayLogName(-1))); }
    bool Signal(int sig) { return ::kill(static_cast<pid_t>(process_.processId()), sig) == 0; }
    // A second start, which asks the first to show its window and ends.
    bool StartSecond() {
        QProcess second;
        second.setWorkingDirectory(QString::fromStdString(dir_.path()));
        second.start(program_, {});
        return second.waitForFinished(kDeadlineMs) && second.exitCode() == 0;
    }

private:
    test::TempDir dir_;
    QString program_;
    int port_;
    int devicePort_;
    QProcess process_;
};

}  // namespace

class SignalsTest : public QObject {
    Q_OBJECT

private slots:
    void stopSignalClosesInOrder_data();
    void stopSignalClosesInOrder();
    void sighupIsAnsweredAndTheRelayRunsOn();
};

void SignalsTest::stopSignalClosesInOrder_data() {
    QTest::addColumn<int>("sig");
    QTest::addColumn<bool>("questionOpen");
    QTest::newRow("SIGTERM, hidden in the tray") << SIGTERM << false;
    QTest::newRow("SIGINT, hidden in the tray") << SIGINT << false;
    QTest::newRow("SIGTERM, close question open") << SIGTERM << true;
}

void SignalsTest::stopSignalClosesInOrder() {
    QFETCH(int, sig);
    QFETCH(bool, questionOpen);
    Relay relay;
    QVERIFY(relay.process().waitForStarted(kDeadlineMs));
    // The line listens from the first tick, which also hides the window.
    QVERIFY(test::WaitFor([&] { return test::IsListening(relay.port()); }));
    QVERIFY(test::WaitUntilHidden(test::kMainWindowName));
    if (questionOpen) {
        // A second start shows the window again.
        QVERIFY(relay.StartSecond());
        const QString window = test::WaitForVisibleWindow(test::kMainWindowName);
        QVERIFY2(!window.isEmpty(), "the window did not come back");
        test::PressKeyIn(window, "Escape");
        QVERIFY2(!test::WaitForVisibleWindow(test::kQuestionName).isEmpty(), "no close question");
    }

    QVERIFY(relay.Signal(sig));
    QVERIFY(relay.process().waitForFinished(kDeadlineMs));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
    QVERIFY(!test::IsListening(relay.port()));
    const std::vector<std::string> log = relay.Log();
    QVERIFY(!log.empty());
    QCOMPARE(log.back(), std::string("CERRANDO SERVIDOR"));
    QCOMPARE(Count(log, "CERRANDO SERVIDOR"), 1);
}

void SignalsTest::sighupIsAnsweredAndTheRelayRunsOn() {
    Relay relay;
    QVERIFY(relay.process().waitForStarted(kDeadlineMs));
    QVERIFY(test::WaitFor([&] { return test::IsListening(relay.port()); }));

    QVERIFY(relay.Signal(SIGHUP));
    QVERIFY(test::WaitFor([&] { return Count(relay.Log(), kReloadRecord) == 1; }));
    QCOMPARE(relay.process().state(), QProcess::Running);
    QVERIFY(test::IsListening(relay.port()));

    const int moved = test::FreeLoopbackPort();
    relay.WriteIni(moved);
    QVERIFY(relay.Signal(SIGHUP));
    QVERIFY(test::WaitFor([&] { return Count(relay.Log(), kMovedRecord) == 1; }));
    QVERIFY(test::WaitFor([&] { return test::IsListening(moved); }));
    QVERIFY(!test::IsListening(relay.port()));

    QVERIFY(relay.Signal(SIGTERM));
    QVERIFY(relay.process().waitForFinished(kDeadlineMs));
    QCOMPARE(relay.process().exitCode(), 0);
    QCOMPARE(relay.Log().back(), std::string("CERRANDO SERVIDOR"));
}

QTEST_GUILESS_MAIN(SignalsTest)
#include "gui_signals_test.moc"
