// The main window, dialog 102: the relay's only window.
//
// It drives the lines through one 500 ms tick (every tick starts the lines
// that are not running), shows one status line per line, switches the
// development level of all lines with "Activar" and "Desactivar", keeps an
// icon in the notification area with a small menu, hides itself there on
// the first tick, and on close asks for confirmation and stops every line in
// order before it ends. Everything here runs on the window thread; other
// threads reach it only through WM_REFRESH_STATUS and the single-instance
// guard, both queued through a WindowThreadGate.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <string>

#include "app/metrics.h"
#include "app/window/window_thread_gate.h"
#include "lines/runtime.h"

class QMessageBox;
class QPushButton;

namespace Ui {
class ServidorDlg;
}

class CServidorDlg : public QDialog {
    Q_OBJECT

public:
    // The window drives runtime; the program gives it g_Runtime.
    explicit CServidorDlg(CRuntime& runtime = g_Runtime, QWidget* parent = nullptr);
    ~CServidorDlg() override;

    // Initialises and shows the window, then runs it until the dialog ends;
    // returns the dialog's result.
    int DoModal();
    // Initialises and shows the window and returns at once; the caller runs
    // the event loop (DoModal, tests).
    void Create();

    QWidget* GetDlgItem(int id) const;
    QSystemTrayIcon* TrayIcon() const { return m_pTrayIcon; }

    // A stop signal (SIGTERM, SIGINT): the close sequence without the
    // question, as the service's stop runs it. An open question is answered
    // Sí and other dialogs are closed first.
    void OnStopSignal();
    // A reload request (SIGHUP): the configuration read again and applied
    // line by line, with the window's metrics endpoint; nothing once the
    // close has begun.
    void OnReloadSignal();

  signals:
    // The end of every tick's work.
    void Ticked();

public slots:
    // The cancel command: Escape and "&Salir".
    void reject() override;

protected:
    // A close by the window manager, caught on the native window.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void DoDataExchange();
    bool OnInitDialog();
    void OnTimer();
    void OnRefreshStatus();
    void OnTrayNotify(QSystemTrayIcon::ActivationReason reason);
    void OnCommand(int id);
    void OnAcercaDe();
    void OnMinimizar();
    void OnMostrar();
    void OnActivar();
    void OnDesactivar();
    void OnCancel();
    void CloseSequence();

    void StartTimer();
    void HideToTray();
    void ShowNormalAndRaise();
    void SetStatusText(const QString& text);
    void PostRefreshStatus();
    void EndDialog(int result);
    void Disconnect();

    CRuntime& m_Runtime;
    std::unique_ptr<Ui::ServidorDlg> m_ui;
    // Serves the lines' counters from their load to the close.
    MetricsServer m_Metrics;

    QTimer m_Timer;
    QPushButton* m_btnMinimizar = nullptr;
    QPushButton* m_btnAcercaDe = nullptr;
    QPushButton* m_btnSalir = nullptr;
    QIcon m_hIcon;
    QIcon m_hIconStandby;
    QIcon m_hIconMarcha;
    bool m_Ocultada = false;

    QSystemTrayIcon* m_pTrayIcon = nullptr;
    WindowThreadGate m_Gate;
    bool m_Connected = false;
    // Set while the close question is open or the shut-down runs, so that a
    // second close request (the window manager's, say) does not nest another.
    bool m_Cerrando = false;
    // A window manager's close is queued and not yet handled.
    bool m_CierrePedido = false;
    // The close question while it is open.
    QMessageBox* m_pPregunta = nullptr;
    // The dialog is ending: its own close of the native window passes.
    bool m_Terminando = false;
};
