// The main window against a real X server, window manager and tray host
// (run under with-x-session): its layout, the tick that starts the lines and
// hides it, the tray icon and its menu, the level buttons, the tool tips, the
// About box, the close question and the shut-down, and the second start.
//
// Each case builds its own runtime from a QORVEX.INI in a temporary
// directory, with real listeners on loopback. Message boxes are answered by
// an answerer that polls for the active modal box; every wait is a condition
// with a deadline.
#include <xcb/xcb.h>

#include <QApplication>
#include <QFrame>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/instance.h"
#include "app/window/about_dlg.h"
#include "app/window/dialog_units.h"
#include "app/window/servidor_dlg.h"
#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "app/window/window_entry.h"
#include "tests/gui/window_fixture.h"
#include "tests/gui/xdotool.h"
#include "tests/support/master.h"
#include "tests/support/test_env.h"

namespace {

using test::kNoLinesIni;
using test::TwoLinesIni;
using test::WindowFixture;

constexpr int kDeadlineMs = 10000;
constexpr int kAnswerPollMs = 10;
constexpr int kTicksToWatch = 3;

const QString kCaption = QStringLiteral("Brelanto ");
const QString kConfirmCaption = QString::fromUtf16(u"!Atenci\u00F3n\u00A1. Brelanto ");
const QString kConfirmText = QString::fromUtf16(
    u"Al terminar el programa se detienen las comunicaciones\n\u00BFEst\u00E1 seguro de "
    u"terminar el programa?");

// Answers every message box that shows up with the button of the given
// text, and records what each box said. The click is repeated on every poll
// until the box has gone, so a click that lands before the box is ready is
// not the end of it; a box that opens after the last one went counts as a
// new one even when it reuses the same address.
class MessageBoxAnswerer : public QObject {
public:
    explicit MessageBoxAnswerer(QString answer) : m_answer(std::move(answer)) {
        connect(&m_poll, &QTimer::timeout, this, [this] { Poll(); });
        m_poll.start(kAnswerPollMs);
    }

    struct Seen {
        QString caption;
        QString text;
        QStringList buttons;
        QString defaultButton;
    };
    const std::vector<Seen>& seen() const { return m_seen; }

private:
    void Poll() {
        QMessageBox* box = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* candidate = qobject_cast<QMessageBox*>(widget);
                candidate != nullptr && candidate->isVisible()) {
                box = candidate;
            }
        }
        if (box == nullptr) {
            m_current = nullptr;
            return;
        }
        if (box != m_current) {
            m_current = box;
            Record(*box);
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == m_answer) QTest::mouseClick(button, Qt::LeftButton);
        }
        if (!box->isVisible()) m_current = nullptr;
    }

    void Record(const QMessageBox& box) {
        Seen seen{box.windowTitle(), box.text(), {}, {}};
        for (QAbstractButton* button : box.buttons()) seen.buttons << button->text();
        if (box.defaultButton() != nullptr) seen.defaultButton = box.defaultButton()->text();
        m_seen.push_back(seen);
    }

    QString m_answer;
    QTimer m_poll;
    QMessageBox* m_current = nullptr;
    std::vector<Seen> m_seen;
};

// The widget through which Qt embeds a tray icon into the X tray host.
QWidget* TrayIconWidget() {
    QWidget* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QSystemTrayIconSys") && widget->isVisible()) found = widget;
    }
    return found;
}

QImage Rendered(const QIcon& icon) { return icon.pixmap(32, 32).toImage(); }
QImage IconImage(int id) { return Rendered(QIcon(QString(":/icons/%1.svg").arg(id))); }

// What a window manager does when the user closes a window: WM_DELETE_WINDOW
// sent over a connection of its own, as often as the user clicks.
void SendWindowManagerClose(QWidget& window, int times) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    QVERIFY(xcb_connection_has_error(connection) == 0);
    auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.winId());
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    for (int i = 0; i < times; ++i) {
        xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
    }
    // A round trip, so the server has delivered them before the connection
    // goes: requests still unread at a disconnect may be dropped.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

// The window that the window manager has made active, as it tells the
// other clients on the root window.
WId ActiveXWindow() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    WId active = 0;
    if (xcb_connection_has_error(connection) == 0) {
        const char name[] = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 1, sizeof name - 1, name), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        if (atom != nullptr) {
            xcb_get_property_reply_t* property = xcb_get_property_reply(
                connection,
                xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                nullptr);
            if (property != nullptr && xcb_get_property_value_length(property) == 4) {
                active = *static_cast<xcb_window_t*>(xcb_get_property_value(property));
            }
            std::free(property);
        }
        std::free(atom);
    }
    xcb_disconnect(connection);
    return active;
}

enum class CloseBy { SalirButton, EscapeKey, WindowManager, WindowManagerTwice };

void RequestClose(WindowFixture& f, CloseBy how) {
    switch (how) {
        case CloseBy::SalirButton:
            QTest::mouseClick(f.Button(2), Qt::LeftButton);
            break;
        case CloseBy::EscapeKey:
            QTest::keyClick(f.dlg.get(), Qt::Key_Escape);
            break;
        case CloseBy::WindowManager:
            SendWindowManagerClose(*f.dlg, 1);
            break;
        case CloseBy::WindowManagerTwice:
            SendWindowManagerClose(*f.dlg, 2);
            break;
    }
}

// Starts the window and shows it again once its first tick has hidden it
// into the tray, as the operator would. Waiting for the window before that
// tick would race it; later ticks leave the window alone. Failures end the
// caller through QTest::currentTestFailed().
void BringUpShown(WindowFixture& f, QSignalSpy& ticks) {
    f.dlg->Create();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, kDeadlineMs);
    f.dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.dlg.get(), kDeadlineMs));
}

// The same, active and once the lines listen.
void BringUpRunningAndShown(WindowFixture& f, QSignalSpy& ticks) {
    BringUpShown(f, ticks);
    if (QTest::currentTestFailed()) return;
    QVERIFY(QTest::qWaitForWindowActive(f.dlg.get(), kDeadlineMs));
    QTRY_VERIFY_WITH_TIMEOUT(f.AllLinesInState(kEstadoCargada), kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(test::IsListening(f.runtime.m_IPPort), kDeadlineMs);
}

enum class ShowBy { TrayDoubleClick, MenuMostrar, SecondStart };

// What a control does when it is clicked, as the user sees it.
enum class Reaction { LevelTwo, LevelZero, AboutBox, Hidden, CloseQuestion };

// A real pointer click at a control's centre: the pointer is moved over the
// top-level window at the point the control is mapped to and the button
// pressed there, so the X server and the toolkit decide which widget takes
// it, as for a user (a click sent to the widget object would not).
void ClickWithPointer(QWidget& control) {
    QWidget* window = control.window();
    const QPoint at = control.mapTo(window, control.rect().center());
    const QString id = QString::number(window->winId());
    bool ran = false;
    test::Xdotool({"mousemove", "--window", id, "--sync", QString::number(at.x()),
                   QString::number(at.y())},
                  &ran);
    QVERIFY2(ran, "xdotool could not move the pointer");
    test::Xdotool({"click", "1"}, &ran);
    QVERIFY2(ran, "xdotool could not click");
}

// Opens the tray menu with the right button, the pointer on the icon.
QMenu* OpenTrayMenu() {
    QWidget* tray = TrayIconWidget();
    if (tray == nullptr) return nullptr;
    const QPoint onIcon = tray->mapToGlobal(tray->rect().center());
    QCursor::setPos(onIcon);
    if (!QTest::qWaitFor([&] { return QCursor::pos() == onIcon; }, kDeadlineMs)) return nullptr;
    QTest::mousePress(tray, Qt::RightButton, {}, tray->rect().center());
    QTest::mouseRelease(tray, Qt::RightButton, {}, tray->rect().center());
    QMenu* menu = nullptr;
    const bool opened = QTest::qWaitFor(
        [&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu != nullptr && menu->isVisible();
        },
        kDeadlineMs);
    return opened ? menu : nullptr;
}

QAction* MenuAction(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

void ChooseFromTrayMenu(const QString& text) {
    QMenu* menu = OpenTrayMenu();
    QVERIFY2(menu != nullptr, "the tray menu did not open");
    QAction* action = MenuAction(*menu, text);
    QVERIFY(action != nullptr);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

}  // namespace

Q_DECLARE_METATYPE(CloseBy)
Q_DECLARE_METATYPE(ShowBy)
Q_DECLARE_METATYPE(Reaction)

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void layoutFollowsTemplate_data();
    void layoutFollowsTemplate();
    void firstTickHidesWindowAndSwitchesTrayIcon_data();
    void firstTickHidesWindowAndSwitchesTrayIcon();
    void windowShownAgainStaysShown_data();
    void windowShownAgainStaysShown();
    void trayMenuOpensAtCursorAndOcultarHides();
    void levelButtonsSwitchTheMarks();
    void everyControlTakesAPointerClickAtItsCentre_data();
    void everyControlTakesAPointerClickAtItsCentre();
    void statusTextPostedFromAnotherThreadIsDecoded();
    void toolTips_data();
    void toolTips();
    void toolTipShowsOnHover();
    void aboutBox();
    void closeAnsweredNoKeepsRunning_data();
    void closeAnsweredNoKeepsRunning();
    void closeAnsweredYesStopsEverything_data();
    void closeAnsweredYesStopsEverything();
    void closeWithoutLinesAsksNothing();
};

void WindowTest::initTestCase() {
    QVERIFY(DisplayAvailable());
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY2(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kDeadlineMs),
             "no tray host on this display");
}

void WindowTest::layoutFollowsTemplate_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("dialogUnits");

    // The dialog's controls in template order; -1 is an anonymous control.
    QTest::newRow("3 Acerca de") << 3 << "icon default" << "&Acerca de " << QRect(7, 3, 22, 22);
    QTest::newRow("1024 Activar") << 1024 << "tab button" << "Activar" << QRect(72, 112, 37, 13);
    QTest::newRow("2 Salir") << 2 << "icon" << "&Salir" << QRect(245, 3, 22, 22);
    QTest::newRow("frame") << -1 << "etched frame" << "" << QRect(7, 28, 259, 103);
    QTest::newRow("label") << -1 << "static" << "Modo desarrollo:" << QRect(13, 115, 57, 11);
    QTest::newRow("4 Minimizar") << 4 << "icon" << "&Minimizar" << QRect(219, 3, 22, 22);
    QTest::newRow("1008 status") << 1008 << "multiline static" << "" << QRect(13, 34, 247, 74);
    QTest::newRow("1013 Desactivar") << 1013 << "tab button" << "Desactivar"
                                     << QRect(115, 112, 41, 13);
}

void WindowTest::layoutFollowsTemplate() {
    QFETCH(int, id);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, dialogUnits);

    WindowFixture f(kNoLinesIni);
    f.dlg->Create();
    const DialogBaseUnits units = BaseUnitsOf(f.dlg->font());
    QCOMPARE(f.dlg->windowTitle(), kCaption);
    QCOMPARE(f.dlg->size(), MapDialogRect(QRect(0, 0, 274, 138), units).size());
    const Qt::WindowFlags flags = f.dlg->windowFlags();
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(!(flags & (Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                       Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    QWidget* control = nullptr;
    if (id != -1) {
        control = f.dlg->GetDlgItem(id);
    } else if (kind == "etched frame") {
        for (QFrame* frame : f.dlg->findChildren<QFrame*>()) {
            if (frame->metaObject() == &QFrame::staticMetaObject) control = frame;
        }
    } else {
        for (QLabel* label : f.dlg->findChildren<QLabel*>()) {
            if (label->text() == text) control = label;
        }
    }
    QVERIFY(control != nullptr);
    QCOMPARE(control->geometry(), MapDialogRect(dialogUnits, units));

    if (kind.startsWith("icon")) {
        auto* button = qobject_cast<QPushButton*>(control);
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), text);
        QVERIFY(!button->icon().isNull());
        QCOMPARE(button->isDefault(), kind == "icon default");
    } else if (kind == "tab button") {
        auto* button = qobject_cast<QPushButton*>(control);
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), text);
        QVERIFY(button->focusPolicy() & Qt::TabFocus);
    } else if (kind == "etched frame") {
        auto* frame = qobject_cast<QFrame*>(control);
        QCOMPARE(frame->frameShape(), QFrame::Box);
        QCOMPARE(frame->frameShadow(), QFrame::Sunken);
    } else {
        auto* label = qobject_cast<QLabel*>(control);
        QVERIFY(label != nullptr);
        QVERIFY(label->alignment() & Qt::AlignLeft);
        QCOMPARE(label->wordWrap(), kind == "multiline static");
        // "<D>" is text, never markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

void WindowTest::firstTickHidesWindowAndSwitchesTrayIcon_data() {
    QTest::addColumn<bool>("withLines");
    QTest::newRow("two lines") << true;
    QTest::newRow("no lines") << false;
}

void WindowTest::firstTickHidesWindowAndSwitchesTrayIcon() {
    QFETCH(bool, withLines);
    WindowFixture f(withLines ? TwoLinesIni(test::FreeLoopbackPort()) : kNoLinesIni);
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    f.dlg->Create();

    // Before the first tick: shown, status filled, standby icon and tip.
    QVERIFY(f.dlg->isVisible());
    QSystemTrayIcon* tray = f.dlg->TrayIcon();
    QVERIFY(tray != nullptr && tray->isVisible());
    QCOMPARE(tray->toolTip(), QStringLiteral("Brelanto"));
    QCOMPARE(Rendered(tray->icon()), IconImage(138));
    QVERIFY(IconImage(138) != IconImage(139));
    if (withLines) {
        // Line 2's name, Windows-1252 in the file, after its number.
        QCOMPARE(f.Status(),
                 QString::fromUtf16(u" 1|[127.0.0.1:%1]>>[127.0.0.1:5020]: INICIANDO...\n"
                                    u" 2 (Dep\u00F3sito <2>)|[127.0.0.2:%1]>>[192.168.0.20:502]"
                                    u"<D>: INICIANDO...\n")
                     .arg(f.runtime.m_IPPort));
    } else {
        QCOMPARE(f.Status(), QString());
    }

    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, kDeadlineMs);
    QVERIFY(!f.dlg->isVisible());
    QCOMPARE(tray->toolTip(), QStringLiteral("MARCHA"));
    QCOMPARE(Rendered(tray->icon()), IconImage(139));
    QVERIFY(tray->isVisible());
    if (withLines) {
        QTRY_VERIFY_WITH_TIMEOUT(f.AllLinesInState(kEstadoCargada), kDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(f.Status().count(QStringLiteral(": TAREA CARGADA\n")), 2,
                                  kDeadlineMs);
    }
}

void WindowTest::windowShownAgainStaysShown_data() {
    QTest::addColumn<ShowBy>("how");
    QTest::newRow("double click on the tray icon") << ShowBy::TrayDoubleClick;
    QTest::newRow("tray menu Mostrar") << ShowBy::MenuMostrar;
    QTest::newRow("a second start") << ShowBy::SecondStart;
}

void WindowTest::windowShownAgainStaysShown() {
    QFETCH(ShowBy, how);
    WindowFixture f(TwoLinesIni(test::FreeLoopbackPort()));
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    f.dlg->Create();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, kDeadlineMs);
    QVERIFY(!f.dlg->isVisible());

    switch (how) {
        case ShowBy::TrayDoubleClick: {
            QWidget* tray = TrayIconWidget();
            QVERIFY2(tray != nullptr, "the tray icon is not embedded");
            QTest::mouseDClick(tray, Qt::LeftButton, {}, tray->rect().center());
            break;
        }
        case ShowBy::MenuMostrar:
            ChooseFromTrayMenu(QStringLiteral("&Mostrar"));
            break;
        case ShowBy::SecondStart:
            // The second start finds this window, asks it to show itself and
            // is told to end.
            QVERIFY(!FindRunningInstance(kInstanceMarker));
            break;
    }
    QTRY_VERIFY_WITH_TIMEOUT(f.dlg->isVisible(), kDeadlineMs);
    // In front as the window manager sees it, and active as the toolkit does.
    QTRY_COMPARE_WITH_TIMEOUT(ActiveXWindow(), f.dlg->winId(), kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(f.dlg->isActiveWindow(), kDeadlineMs);
    QVERIFY(!f.dlg->isMinimized());

    const qsizetype shownAt = ticks.count();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= shownAt + kTicksToWatch, kDeadlineMs);
    QVERIFY(f.dlg->isVisible());
}

void WindowTest::trayMenuOpensAtCursorAndOcultarHides() {
    WindowFixture f(kNoLinesIni);
    f.dlg->Create();
    QVERIFY(f.dlg->isVisible());

    QMenu* menu = OpenTrayMenu();
    QVERIFY2(menu != nullptr, "the tray menu did not open");
    QStringList items;
    for (QAction* action : menu->actions()) items << action->text();
    QCOMPARE(items, QStringList({"&Mostrar", "&Ocultar"}));
    // At the pointer: it touches the pointer with a corner or an edge, as it
    // is moved to stay on the screen near the tray.
    QVERIFY2(menu->geometry().adjusted(-1, -1, 1, 1).contains(QCursor::pos()),
             qPrintable(QString("menu at %1,%2 %3x%4, pointer at %5,%6")
                            .arg(menu->x()).arg(menu->y()).arg(menu->width())
                            .arg(menu->height()).arg(QCursor::pos().x()).arg(QCursor::pos().y())));
    QPointer<QMenu> guard(menu);
    QTest::mouseClick(menu, Qt::LeftButton, {},
                      menu->actionGeometry(MenuAction(*menu, "&Ocultar")).center());
    QTRY_VERIFY_WITH_TIMEOUT(!f.dlg->isVisible(), kDeadlineMs);
    // The menu is built for one use.
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), kDeadlineMs);
}

void WindowTest::levelButtonsSwitchTheMarks() {
    WindowFixture f(TwoLinesIni(test::FreeLoopbackPort()));
    f.dlg->Create();
    auto marks = [&f] { return f.Status().count(QStringLiteral("<D>")); };
    QCOMPARE(marks(), 1);

    QTest::mouseClick(f.Button(1024), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(marks(), 2, kDeadlineMs);
    for (const auto& linea : f.runtime.m_Lineas) QCOMPARE(linea->m_Server.m_ModoDesarrollo.load(), 2);

    QTest::mouseClick(f.Button(1013), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(marks(), 0, kDeadlineMs);
    for (const auto& linea : f.runtime.m_Lineas) QCOMPARE(linea->m_Server.m_ModoDesarrollo.load(), 0);
    QCOMPARE(f.Status().count(QStringLiteral("\n")), 2);
}

void WindowTest::everyControlTakesAPointerClickAtItsCentre_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<Reaction>("reaction");
    QTest::newRow("1024 Activar") << 1024 << Reaction::LevelTwo;
    QTest::newRow("1013 Desactivar") << 1013 << Reaction::LevelZero;
    QTest::newRow("3 Acerca de") << 3 << Reaction::AboutBox;
    QTest::newRow("4 Minimizar") << 4 << Reaction::Hidden;
    QTest::newRow("2 Salir") << 2 << Reaction::CloseQuestion;
}

// Every control of the window answers the pointer, whatever the layout
// stacks over it.
void WindowTest::everyControlTakesAPointerClickAtItsCentre() {
    QFETCH(int, id);
    QFETCH(Reaction, reaction);
    WindowFixture f(TwoLinesIni(test::FreeLoopbackPort()));
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    BringUpRunningAndShown(f, ticks);
    if (QTest::currentTestFailed()) return;
    // Desactivar must have something to switch off.
    if (reaction == Reaction::LevelZero) f.runtime.ActivarDesarrollo();
    auto allAtLevel = [&f](int level) {
        for (const auto& linea : f.runtime.m_Lineas)
            if (linea->m_Server.m_ModoDesarrollo.load() != level) return false;
        return true;
    };

    // The boxes a click opens are modal: they are seen and closed from
    // within their own loops.
    MessageBoxAnswerer answerer(QStringLiteral("No"));
    QString aboutCaption;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        if (auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            about != nullptr && about->isVisible()) {
            aboutCaption = about->windowTitle();
            about->reject();
        }
    });
    poll.start(kAnswerPollMs);

    QPushButton* control = f.Button(id);
    QVERIFY(control != nullptr);
    QSignalSpy clicked(control, &QPushButton::clicked);
    ClickWithPointer(*control);
    if (QTest::currentTestFailed()) return;
    QTRY_COMPARE_WITH_TIMEOUT(clicked.count(), 1, kDeadlineMs);
    switch (reaction) {
        case Reaction::LevelTwo:
            QTRY_VERIFY_WITH_TIMEOUT(allAtLevel(2), kDeadlineMs);
            break;
        case Reaction::LevelZero:
            QTRY_VERIFY_WITH_TIMEOUT(allAtLevel(0), kDeadlineMs);
            break;
        case Reaction::AboutBox:
            QTRY_COMPARE_WITH_TIMEOUT(aboutCaption, QStringLiteral("Acerca de Brelanto"),
                                      kDeadlineMs);
            break;
        case Reaction::Hidden:
            QTRY_VERIFY_WITH_TIMEOUT(!f.dlg->isVisible(), kDeadlineMs);
            break;
        case Reaction::CloseQuestion:
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t{1}, kDeadlineMs);
            QCOMPARE(answerer.seen().front().caption, kConfirmCaption);
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kDeadlineMs);
            QVERIFY(f.dlg->isVisible());
            break;
    }
}

void WindowTest::statusTextPostedFromAnotherThreadIsDecoded() {
    WindowFixture f(TwoLinesIni(test::FreeLoopbackPort()));
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    f.dlg->Create();
    // The first tick starts the lines; a running line's state is left to it.
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1 && f.AllLinesInState(kEstadoCargada), kDeadlineMs);
    // A listener sets its state and posts from its own thread; code 14's
    // text carries the 8-bit 0xD3.
    std::thread listener([&f] {
        f.runtime.m_Lineas[1]->m_Server.m_Estado = 14;
        WM_REFRESH_STATUS.Post();
    });
    listener.join();
    QTRY_VERIFY_WITH_TIMEOUT(
        f.Status().endsWith(QString::fromUtf16(u"<D>: LA TAREA NO PAR\u00D3 EN 20\"\n")), kDeadlineMs);
}

void WindowTest::toolTips_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("tip");
    QTest::newRow("2 Salir") << 2 << QString::fromUtf16(u"Terminar la ejecucci\u00F3n del Servidor");
    QTest::newRow("3 Acerca de") << 3 << QStringLiteral("Acerca de Brelanto ");
    QTest::newRow("4 Minimizar")
        << 4 << QString::fromUtf16(u"Oculta esta ventana en el area de notificaci\u00F3n de la barra de tareas");
    QTest::newRow("1013 Desactivar")
        << 1013
        << QString::fromUtf16(u"Genera un informe con las estad\u00EDsticas de las comunicaciones en el "
                   u"fichero COMUNICA.LOG");
    QTest::newRow("1024 Activar has none") << 1024 << QString();
    QTest::newRow("1008 status has none") << 1008 << QString();
}

void WindowTest::toolTips() {
    QFETCH(int, id);
    QFETCH(QString, tip);
    WindowFixture f(kNoLinesIni);
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    BringUpShown(f, ticks);
    if (QTest::currentTestFailed()) return;
    QToolTip::hideText();
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), kDeadlineMs);

    // The request the toolkit makes when the pointer rests on the control.
    QWidget* control = f.dlg->GetDlgItem(id);
    QVERIFY(control != nullptr);
    const QPoint inside = control->rect().center();
    QHelpEvent request(QEvent::ToolTip, inside, control->mapToGlobal(inside));
    QApplication::sendEvent(control, &request);
    if (tip.isEmpty()) {
        QVERIFY(!QToolTip::isVisible());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), kDeadlineMs);
        QCOMPARE(QToolTip::text(), tip);
    }
    QToolTip::hideText();
}

// The pointer resting on "&Salir" of a window brought back from the tray.
void WindowTest::toolTipShowsOnHover() {
    WindowFixture f(kNoLinesIni);
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    f.dlg->Create();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 1, kDeadlineMs);
    ChooseFromTrayMenu(QStringLiteral("&Mostrar"));
    QTRY_VERIFY_WITH_TIMEOUT(f.dlg->isVisible(), kDeadlineMs);
    QVERIFY(QTest::qWaitForWindowExposed(f.dlg.get()));
    // The toolkit shows a tooltip only in the active window.
    QTRY_VERIFY_WITH_TIMEOUT(f.dlg->isActiveWindow(), kDeadlineMs);
    QTest::mouseMove(f.Button(2));
    QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), QString::fromUtf16(u"Terminar la ejecucci\u00F3n del Servidor"),
                              kDeadlineMs);
    QToolTip::hideText();
}

void WindowTest::aboutBox() {
    WindowFixture f(kNoLinesIni);
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    BringUpShown(f, ticks);
    if (QTest::currentTestFailed()) return;
    struct Seen {
        QString caption;
        QStringList texts;
        bool hasIcon = false;
    } seen;
    bool closed = false;
    // The box is modal: it is read and closed from within its own loop.
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (about == nullptr || !about->isVisible() || closed) return;
        seen.caption = about->windowTitle();
        for (QLabel* label : about->findChildren<QLabel*>()) {
            if (!label->pixmap().isNull()) seen.hasIcon = true;
            if (!label->text().isEmpty()) seen.texts << label->text();
        }
        for (QPushButton* button : about->findChildren<QPushButton*>()) {
            seen.texts << button->text();
            if (button->text() == "Aceptar") {
                closed = true;
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
    });
    poll.start(kAnswerPollMs);
    QTest::mouseClick(f.Button(3), Qt::LeftButton);
    QVERIFY(closed);
    QCOMPARE(seen.caption, QStringLiteral("Acerca de Brelanto"));
    QVERIFY(seen.hasIcon);
    QVERIFY(seen.texts.contains("Brelanto Ver 1.1 "));
    QCOMPARE(seen.texts.size(), 3);
    QVERIFY(f.dlg->isVisible());
}

void WindowTest::closeAnsweredNoKeepsRunning_data() {
    QTest::addColumn<CloseBy>("how");
    QTest::newRow("Salir") << CloseBy::SalirButton;
    QTest::newRow("Escape") << CloseBy::EscapeKey;
    QTest::newRow("window manager") << CloseBy::WindowManager;
    // A second click on the close button while the question is open.
    QTest::newRow("window manager, twice") << CloseBy::WindowManagerTwice;
}

void WindowTest::closeAnsweredNoKeepsRunning() {
    QFETCH(CloseBy, how);
    WindowFixture f(TwoLinesIni(test::FreeLoopbackPort()));
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    QSignalSpy finished(f.dlg.get(), &QDialog::finished);
    BringUpRunningAndShown(f, ticks);
    if (QTest::currentTestFailed()) return;

    MessageBoxAnswerer answerer(QStringLiteral("No"));
    RequestClose(f, how);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t{1}, kDeadlineMs);
    const auto& box = answerer.seen().front();
    QCOMPARE(box.caption, kConfirmCaption);
    QCOMPARE(box.text, kConfirmText);
    QCOMPARE(box.buttons.size(), 2);
    QVERIFY(box.buttons.contains(QString::fromUtf16(u"S\u00ED")));
    QVERIFY(box.buttons.contains(QStringLiteral("No")));
    QCOMPARE(box.defaultButton, QString::fromUtf16(u"S\u00ED"));

    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kDeadlineMs);
    const qsizetype answeredAt = ticks.count();
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= answeredAt + kTicksToWatch, kDeadlineMs);
    QVERIFY(f.dlg->isVisible());
    QCOMPARE(answerer.seen().size(), std::size_t{1});
    QCOMPARE(finished.count(), 0);
    QVERIFY(f.AllLinesInState(kEstadoCargada));
    QVERIFY(f.dlg->TrayIcon()->isVisible());
    QVERIFY(test::IsListening(f.runtime.m_IPPort));
    for (const std::string& message : f.MainLog()) QVERIFY(message != "CERRANDO SERVIDOR");
    // Still the running instance.
    QVERIFY(!FindRunningInstance(kInstanceMarker));
}

void WindowTest::closeAnsweredYesStopsEverything_data() {
    QTest::addColumn<CloseBy>("how");
    QTest::newRow("Salir") << CloseBy::SalirButton;
    QTest::newRow("Escape") << CloseBy::EscapeKey;
    QTest::newRow("window manager") << CloseBy::WindowManager;
}

void WindowTest::closeAnsweredYesStopsEverything() {
    QFETCH(CloseBy, how);
    WindowFixture f(TwoLinesIni(test::FreeLoopbackPort()));
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    QSignalSpy finished(f.dlg.get(), &QDialog::finished);
    BringUpRunningAndShown(f, ticks);
    if (QTest::currentTestFailed()) return;

    MessageBoxAnswerer answerer(QString::fromUtf16(u"S\u00ED"));
    RequestClose(f, how);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kDeadlineMs);
    QCOMPARE(finished.front().front().toInt(), 0);
    QCOMPARE(answerer.seen().size(), std::size_t{1});

    QCOMPARE(f.runtime.m_Lineas.size(), std::size_t{2});
    QVERIFY(f.AllLinesInState(kEstadoParada));
    QVERIFY(!test::IsListening(f.runtime.m_IPPort));
    QVERIFY(!f.dlg->isVisible());
    QVERIFY(!f.dlg->TrayIcon()->isVisible());
    QCOMPARE(f.Status(), QStringLiteral("Cancelando las comunicaciones, Espere."));
    const std::vector<std::string> log = f.MainLog();
    QVERIFY(!log.empty());
    QCOMPARE(log.back(), std::string("CERRANDO SERVIDOR"));
    // The window no longer answers a second start, nor takes notifications.
    QVERIFY(FindRunningInstance(kInstanceMarker));
    WM_REFRESH_STATUS.Send();
    QCOMPARE(f.Status(), QStringLiteral("Cancelando las comunicaciones, Espere."));
}

void WindowTest::closeWithoutLinesAsksNothing() {
    WindowFixture f(kNoLinesIni);
    QSignalSpy ticks(f.dlg.get(), &CServidorDlg::Ticked);
    QSignalSpy finished(f.dlg.get(), &QDialog::finished);
    BringUpShown(f, ticks);
    if (QTest::currentTestFailed()) return;
    QVERIFY(QTest::qWaitForWindowActive(f.dlg.get(), kDeadlineMs));

    // Were a question asked, it would be answered No and the window would
    // stay: the test then fails on both counts.
    MessageBoxAnswerer answerer(QStringLiteral("No"));
    QTest::mouseClick(f.Button(2), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kDeadlineMs);
    QCOMPARE(answerer.seen().size(), std::size_t{0});
    QVERIFY(!f.dlg->TrayIcon()->isVisible());
    const std::vector<std::string> log = f.MainLog();
    QVERIFY(!log.empty());
    QCOMPARE(log.back(), std::string("CERRANDO SERVIDOR"));
}

QTEST_MAIN(WindowTest)
#include "gui_window_test.moc"
