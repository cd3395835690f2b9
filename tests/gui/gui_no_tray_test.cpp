// The main window on a desktop without a notification area (run under
// with-x-session --no-tray): where it would hide into the tray it goes to
// the task bar instead, so it stays within the user's reach, and a second
// start still brings it back.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "app/instance.h"
#include "app/window/servidor_dlg.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/master.h"

namespace {

constexpr int kDeadlineMs = 10000;

}  // namespace

class NoTrayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void firstTickMinimizesAndASecondStartRestores();
    void minimizarMinimizes();
};

void NoTrayTest::initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
}

void NoTrayTest::firstTickMinimizesAndASecondStartRestores() {
    test::WindowFixture f(test::TwoLinesIni(test::FreeLoopbackPort()));
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    f.dlg->Create();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, kDeadlineMs);
    QVERIFY(f.dlg->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(f.dlg->isMinimized(), kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(f.AllLinesInState(kEstadoCargada), kDeadlineMs);

    QVERIFY(!FindRunningInstance(kInstanceMarker));
    QTRY_VERIFY_WITH_TIMEOUT(!f.dlg->isMinimized(), kDeadlineMs);
    const qsizetype shownAt = ticks.count();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= shownAt + 2, kDeadlineMs);
    QVERIFY(!f.dlg->isMinimized());
    QVERIFY(f.dlg->isVisible());
}

void NoTrayTest::minimizarMinimizes() {
    test::WindowFixture f(test::kNoLinesIni);
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    f.dlg->Create();
    // The first tick minimizes the window; it is restored after that tick,
    // which later ticks leave alone, so that the button is what minimizes it.
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, kDeadlineMs);
    f.dlg->showNormal();
    QTRY_VERIFY_WITH_TIMEOUT(!f.dlg->isMinimized(), kDeadlineMs);
    QVERIFY(QTest::qWaitForWindowExposed(f.dlg.get(), kDeadlineMs));
    QTest::mouseClick(f.Button(4), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(f.dlg->isMinimized(), kDeadlineMs);
    QVERIFY(f.dlg->isVisible());
}

QTEST_MAIN(NoTrayTest)
#include "gui_no_tray_test.moc"
