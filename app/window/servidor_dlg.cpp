// The main window's handlers, in the order the window meets them:
// initialisation, the tick, the status refresh, the tray icon and its menu,
// the buttons and the close sequence.
#include "app/window/servidor_dlg.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QVariant>
#include <QWindow>

#include "app/instance.h"
#include "app/reload.h"
#include "app/window/about_dlg.h"
#include "app/window/dialog_units.h"
#include "app/window/resources.h"
#include "app/window/text_1252.h"
#include "log/event_log.h"
#include "relay/io/refresh_status.h"
#include "res/resource.h"
#include "ui_servidor_dlg.h"

namespace {

constexpr char kTrayTipStandby[] = "Brelanto";
constexpr char kTrayTipMarcha[] = "MARCHA";

constexpr char kConfirmCaptionPrefix[] = "!Atenci\xF3n\xA1. ";
constexpr char kConfirmText[] =
    "Al terminar el programa se detienen las comunicaciones\n"
    "\xBF" "Est\xE1 seguro de terminar el programa?";
constexpr char kConfirmYes[] = "S\xED";
constexpr char kConfirmNo[] = "No";

constexpr char kStatusCerrando[] = "CERRANDO CONEXIONES";
constexpr char kStatusCancelando[] = "Cancelando las comunicaciones, Espere.";

constexpr int kControlsWithTips[] = {res::IDC_SALIR, res::IDC_ACERCADE, res::IDC_MINIMIZAR,
                                     res::IDC_DESACTIVAR, res::IDC_ACTIVAR, res::IDC_STATUS};

}  // namespace

CServidorDlg::CServidorDlg(CRuntime& runtime, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_Runtime(runtime),
      m_ui(std::make_unique<Ui::ServidorDlg>()),
      m_hIcon(LoadIconResource(res::IDR_MAINFRAME)),
      m_hIconStandby(LoadIconResource(res::IDI_STANDBY)),
      m_hIconMarcha(LoadIconResource(res::IDI_MARCHA)),
      m_Gate(this) {
    m_ui->setupUi(this);
    ApplyDialogUnits(*this);
    // The status frame is only drawn around the controls. Qt stacks a widget
    // over its earlier siblings, so from its place in the layout the frame
    // would cover "Activar" and take its clicks: it goes to the bottom, and
    // lets the pointer through, as a dialog's frame does.
    m_ui->frameEstado->lower();
    m_ui->frameEstado->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &CServidorDlg::OnTimer);
}

CServidorDlg::~CServidorDlg() { Disconnect(); }

int CServidorDlg::DoModal() {
    Create();
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::exit);
    return loop.exec();
}

void CServidorDlg::Create() {
    OnInitDialog();
    show();
    windowHandle()->installEventFilter(this);
}

QWidget* CServidorDlg::GetDlgItem(int id) const { return FindControl(*this, id); }

void CServidorDlg::DoDataExchange() {
    m_btnMinimizar = m_ui->m_btnMinimizar;
    m_btnAcercaDe = m_ui->m_btnAcercaDe;
    m_btnSalir = m_ui->m_btnSalir;
}

bool CServidorDlg::OnInitDialog() {
    DoDataExchange();
    connect(m_btnAcercaDe, &QPushButton::clicked, this, &CServidorDlg::OnAcercaDe);
    connect(m_btnMinimizar, &QPushButton::clicked, this, &CServidorDlg::OnMinimizar);
    connect(m_btnSalir, &QPushButton::clicked, this, &CServidorDlg::OnCancel);
    connect(m_ui->btnActivar, &QPushButton::clicked, this, &CServidorDlg::OnActivar);
    connect(m_ui->btnDesactivar, &QPushButton::clicked, this, &CServidorDlg::OnDesactivar);

    // Loading sends the refresh from this thread, so the handler must be in
    // place before the lines are loaded. A send from any other thread would
    // break the contract; it is queued rather than let touch the widgets.
    WM_REFRESH_STATUS.Install(
        [this] {
            if (QThread::currentThread() == thread()) {
                OnRefreshStatus();
            } else {
                PostRefreshStatus();
            }
        },
        m_Gate.Bind([this] { OnRefreshStatus(); }));
    m_Connected = true;

    MarkInstanceWindow(m_Gate.Bind([this] { ShowNormalAndRaise(); }), kInstanceMarker);

    setWindowIcon(m_hIcon);

    m_btnSalir->setIcon(LoadIconResource(res::IDI_SALIR));
    m_btnMinimizar->setIcon(LoadIconResource(res::IDI_MINIMIZAR));
    m_btnAcercaDe->setIcon(LoadIconResource(res::IDI_ACERCADE));

    m_Runtime.LoadConfig();
    m_Metrics.Start(m_Runtime);

    for (int id : kControlsWithTips) {
        const std::string_view tip = res::LoadString(id);
        if (QWidget* control = GetDlgItem(id); control != nullptr && !tip.empty()) {
            control->setToolTip(FromWindows1252(tip));
        }
    }

    StartTimer();

    m_pTrayIcon = new QSystemTrayIcon(m_hIconStandby, this);
    m_pTrayIcon->setToolTip(FromWindows1252(kTrayTipStandby));
    connect(m_pTrayIcon, &QSystemTrayIcon::activated, this, &CServidorDlg::OnTrayNotify);
    m_pTrayIcon->show();

    WM_REFRESH_STATUS.Send();
    return true;
}

void CServidorDlg::StartTimer() { m_Timer.start(kTickPeriodMs); }

// One tick. The timer is single-shot and started again at the end, so ticks
// are 500 ms apart counted from the end of the previous tick's work and
// never overlap. The running icon does not blink: a steady icon 139 says
// "running", and a second image would only suggest a fault.
void CServidorDlg::OnTimer() {
    m_Timer.stop();
    m_Runtime.Tick();
    if (!m_Ocultada) HideToTray();
    m_Ocultada = true;
    m_pTrayIcon->setIcon(m_hIconMarcha);
    m_pTrayIcon->setToolTip(FromWindows1252(kTrayTipMarcha));
    StartTimer();
    emit Ticked();
}

void CServidorDlg::OnRefreshStatus() { SetStatusText(FromWindows1252(m_Runtime.StatusText())); }

void CServidorDlg::SetStatusText(const QString& text) { m_ui->lblStatus->setText(text); }

void CServidorDlg::PostRefreshStatus() {
    QMetaObject::invokeMethod(this, &CServidorDlg::OnRefreshStatus, Qt::QueuedConnection);
}

void CServidorDlg::OnTrayNotify(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::DoubleClick:
            ShowNormalAndRaise();
            break;
        case QSystemTrayIcon::Context: {
            // Built for this one use and deleted when it closes; a chosen
            // item arrives as an ordinary command.
            auto* menu = new QMenu(FromWindows1252(res::kMenuTrayPopup), this);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            for (const res::MenuItem& item : res::kMenuTrayItems) {
                menu->addAction(FromWindows1252(item.text))->setData(item.command);
            }
            connect(menu, &QMenu::triggered, this,
                    [this](QAction* action) { OnCommand(action->data().toInt()); });
            menu->popup(QCursor::pos());
            break;
        }
        default:
            break;
    }
}

void CServidorDlg::OnCommand(int id) {
    switch (id) {
        case res::ID_MOSTRAR:
            OnMostrar();
            break;
        case res::ID_OCULTAR:
            OnMinimizar();
            break;
        default:
            break;
    }
}

void CServidorDlg::ShowNormalAndRaise() {
    showNormal();
    raise();
    // Asked of the window manager every time: Qt skips the request for a
    // window it still believes focused (see below).
    windowHandle()->requestActivate();
    // When the window hid and the focus went nowhere else, Qt keeps it as
    // its focus window; showing it again then brings no focus change, and
    // without this the window would not count as active (no tool tips on
    // hover) until the user clicked elsewhere and back.
    if (QGuiApplication::focusWindow() == windowHandle() && QApplication::activeWindow() != this) {
        QApplication::setActiveWindow(this);
    }
}

void CServidorDlg::OnAcercaDe() {
    CAboutDlg about(this);
    about.exec();
}

void CServidorDlg::OnMinimizar() { HideToTray(); }

// Many Linux desktops have no notification area. A window hidden there would
// be out of reach, so without one it goes to the task bar instead.
void CServidorDlg::HideToTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
    } else {
        showMinimized();
    }
}

// A hidden window cannot take the focus here, so it is shown before it is
// brought to the front; the outcome is the same: shown, normal and in front.
void CServidorDlg::OnMostrar() { ShowNormalAndRaise(); }

// The refresh is queued, so the status is rebuilt after the button's work.
void CServidorDlg::OnActivar() {
    m_Runtime.ActivarDesarrollo();
    PostRefreshStatus();
}

void CServidorDlg::OnDesactivar() {
    m_Runtime.DesactivarDesarrollo();
    PostRefreshStatus();
}

void CServidorDlg::reject() { OnCancel(); }

// The window manager's close is the cancel command too, never a way around
// the shut-down. It is taken before the toolkit's own close handling, which
// would destroy the native window if a second close arrived while the
// question is open, and run from the loop rather than inside the event. The
// dialog's own end closes the native window the same way; that one passes.
bool CServidorDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Close && !m_Terminando) {
        event->ignore();
        // Closes that pile up before the question opens ask only once.
        if (!m_CierrePedido && !m_Cerrando) {
            m_CierrePedido = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_CierrePedido = false;
                    OnCancel();
                },
                Qt::QueuedConnection);
        }
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CServidorDlg::OnCancel() {
    if (m_Cerrando) return;
    m_Cerrando = true;

    if (!m_Runtime.m_Lineas.empty()) {
        QMessageBox box(QMessageBox::NoIcon,
                        FromWindows1252(kConfirmCaptionPrefix) + windowTitle(),
                        FromWindows1252(kConfirmText), QMessageBox::Yes | QMessageBox::No, this);
        box.button(QMessageBox::Yes)->setText(FromWindows1252(kConfirmYes));
        box.button(QMessageBox::No)->setText(FromWindows1252(kConfirmNo));
        box.setDefaultButton(QMessageBox::Yes);
        m_pPregunta = &box;
        const int answer = box.exec();
        m_pPregunta = nullptr;
        if (answer != QMessageBox::Yes) {
            m_Cerrando = false;
            return;
        }
    }
    CloseSequence();
}

void CServidorDlg::OnReloadSignal() {
    if (m_Cerrando || m_Terminando) return;
    ReloadConfiguration(m_Runtime, m_Metrics);
}

void CServidorDlg::OnStopSignal() {
    if (m_pPregunta != nullptr) {
        // The question's own loop returns Sí and OnCancel goes on to close.
        m_pPregunta->button(QMessageBox::Yes)->click();
        return;
    }
    if (m_Cerrando) return;
    m_Cerrando = true;
    // A dialog of ours still open (the About box) would keep its own loop
    // running over the end of the main one.
    for (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this;
         modal = QApplication::activeModalWidget()) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        if (dialog == nullptr) break;
        dialog->reject();
        if (QApplication::activeModalWidget() == modal) break;
    }
    CloseSequence();
}

// The close sequence itself, once the close is decided.
void CServidorDlg::CloseSequence() {
    // The window thread blocks while the lines stop, so the text is painted
    // now rather than when the loop next runs.
    SetStatusText(FromWindows1252(kStatusCerrando));
    m_ui->lblStatus->repaint();
    m_Metrics.Stop();
    m_Runtime.StopAll();
    m_Timer.stop();
    SetStatusText(FromWindows1252(kStatusCancelando));
    m_pTrayIcon->hide();
    LogEvento(g_EventosFile, kMainLogIndex, "CERRANDO SERVIDOR");
    EndDialog(0);
}

void CServidorDlg::EndDialog(int result) {
    Disconnect();
    m_Terminando = true;
    done(result);
}

// After this no other thread reaches the window: the refresh goes nowhere
// and a second start finds no running instance.
void CServidorDlg::Disconnect() {
    if (!m_Connected) return;
    m_Connected = false;
    WM_REFRESH_STATUS.Uninstall();
    UnmarkInstanceWindow();
    m_Gate.Close();
}
