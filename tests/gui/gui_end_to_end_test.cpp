// The real program with its window, driven from outside the way a user
// drives it (run under with-x-session). A copy of qorvex with a QORVEX.INI
// beside it relays two lines on loopback, one of them to a libmodbus device;
// the test finds the window with xdotool, watches it hide into the tray, has
// a second start bring it back, relays a request through it, answers the
// close question first No and then Sí with the keyboard, and checks the log
// and the exit.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <string>
#include <vector>

#include "tests/gui/xdotool.h"
#include "tests/support/fake_device.h"
#include "tests/support/master.h"
#include "tests/support/test_env.h"

namespace {

using test::kMainWindowName;
using test::kQuestionName;
using test::PressKeyIn;
using test::VisibleWindow;
using test::WaitForVisibleWindow;
using test::WaitUntilHidden;
using test::Xdotool;

constexpr int kDeadlineMs = test::kWindowDeadlineMs;
const QString kQuestionTitle = QString::fromUtf16(u"!Atenci\u00F3n\u00A1. Brelanto ");

int CountMessages(const std::vector<std::string>& log, const std::string& prefix) {
    int count = 0;
    for (const std::string& message : log) count += message.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void windowRunsTheRelayAndClosesOnConfirmation();
};

void EndToEndTest::windowRunsTheRelayAndClosesOnConfirmation() {
    test::TempDir dir;
    const QString program = QString::fromStdString(dir.File("qorvex"));
    QVERIFY(QFile::copy(QStringLiteral(QORVEX_BINARY), program));

    test::ModbusDevice device;
    QVERIFY(device.Start());
    device.WithMapping([](modbus_mapping_t& map) {
        for (int i = 0; i < 4; ++i) map.tab_registers[i] = static_cast<std::uint16_t>(0x100 + i);
    });
    const int port = test::FreeLoopbackPort();
    test::WriteFile(dir.File("QORVEX.INI"),
                    "[Opciones]\r\nm_IPPort=" + std::to_string(port) +
                        "\r\n[Linea0]\r\nm_ListenIPAddress=127.0.0.1\r\n"
                        "m_ClientIPAddress=127.0.0.1\r\nm_ClientPort=" +
                        std::to_string(device.port()) +
                        "\r\nm_Conexion=1\r\n"
                        "[Linea1]\r\nm_ListenIPAddress=127.0.0.2\r\n"
                        "m_ClientIPAddress=192.168.0.20\r\nm_ClientPort=502\r\nm_Conexion=1\r\n");
    const std::string mainLog = dir.File(test::DayLogName(-1));

    QProcess first;
    first.setWorkingDirectory(QString::fromStdString(dir.path()));
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(program, {});
    QVERIFY(first.waitForStarted(kDeadlineMs));

    const QString window = WaitForVisibleWindow(kMainWindowName);
    QVERIFY2(!window.isEmpty(), "the window did not appear");
    QVERIFY2(WaitUntilHidden(kMainWindowName), "the window did not hide on the first tick");

    // Hidden in the tray, the window's tick runs the relay.
    QVERIFY(test::WaitFor([&] { return test::IsListening(port); }));
    {
        test::ModbusMaster master = test::ConnectModbusMaster(port);
        QVERIFY(master != nullptr);
        std::uint16_t registers[4] = {};
        QCOMPARE(modbus_read_registers(master.get(), 0, 4, registers), 4);
        QCOMPARE(registers[3], std::uint16_t{0x103});
    }

    // A second start shows the first window and ends quietly.
    QProcess second;
    second.setWorkingDirectory(QString::fromStdString(dir.path()));
    second.start(program, {});
    QVERIFY(second.waitForFinished(kDeadlineMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(WaitForVisibleWindow(kMainWindowName), window);
    QCOMPARE(CountMessages(test::ReadMessages(mainLog), "CARGANDO CONFIGURACION DE <"), 1);

    // Escape asks; Escape in the question answers No and nothing changes.
    PressKeyIn(window, "Escape");
    QString question = WaitForVisibleWindow(kQuestionName);
    QVERIFY2(!question.isEmpty(), "no close question");
    QCOMPARE(Xdotool({"getwindowname", question}), kQuestionTitle);
    PressKeyIn(question, "Escape");
    QVERIFY(WaitUntilHidden(kQuestionName));
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(VisibleWindow(kMainWindowName), window);
    QVERIFY(test::IsListening(port));
    QCOMPARE(CountMessages(test::ReadMessages(mainLog), "CERRANDO SERVIDOR"), 0);

    // Escape again and Return on the default answer, Sí: the program ends.
    PressKeyIn(window, "Escape");
    question = WaitForVisibleWindow(kQuestionName);
    QVERIFY2(!question.isEmpty(), "no close question the second time");
    PressKeyIn(question, "Return");
    QVERIFY(first.waitForFinished(kDeadlineMs));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(!test::IsListening(port));
    const std::vector<std::string> log = test::ReadMessages(mainLog);
    QVERIFY(!log.empty());
    QCOMPARE(log.back(), std::string("CERRANDO SERVIDOR"));
    QCOMPARE(CountMessages(log, "CERRANDO SERVIDOR"), 1);
}

QTEST_GUILESS_MAIN(EndToEndTest)
#include "gui_end_to_end_test.moc"
