// The About box is its layout and nothing more: the icon is drawn at the
// size that the dialog units give its place.
#include "app/window/about_dlg.h"

#include <algorithm>

#include "app/window/dialog_units.h"
#include "app/window/resources.h"
#include "res/resource.h"
#include "ui_about_dlg.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                  Qt::WindowContextHelpButtonHint),
      m_ui(std::make_unique<Ui::AboutDlg>()) {
    m_ui->setupUi(this);
    ApplyDialogUnits(*this);
    const QSize box = m_ui->lblIcono->size();
    const int side = std::min(box.width(), box.height());
    m_ui->lblIcono->setPixmap(LoadIconResource(res::IDR_MAINFRAME).pixmap(side, side));
    setWindowIcon(LoadIconResource(res::IDR_MAINFRAME));
}

CAboutDlg::~CAboutDlg() = default;
