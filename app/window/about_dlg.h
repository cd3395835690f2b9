// The About box, dialog 100: the program's icon, name and version, the
// maker's mark and "Aceptar". It changes nothing; "Aceptar", the Escape key
// and its close box all end it.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class AboutDlg;
}

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

private:
    std::unique_ptr<Ui::AboutDlg> m_ui;
};
