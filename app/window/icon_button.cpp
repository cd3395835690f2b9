// The button is drawn by the style as usual, from an option whose text has
// been taken out, so it looks like every other push button of the desktop.
#include "app/window/icon_button.h"

#include <QStyleOptionButton>
#include <QStylePainter>
#include <algorithm>

namespace {

constexpr int kIconMarginPx = 4;

}  // namespace

void IconButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
}

void IconButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    const int side = std::max(0, std::min(width(), height()) - 2 * kIconMarginPx);
    setIconSize(QSize(side, side));
}
