// The average character width is measured over the 52 Latin letters and
// rounded the way Windows rounds it for dialogs, so a font with the classic
// metrics (6 by 13 pixels) gives the classic layout pixel for pixel.
#include "app/window/dialog_units.h"

#include <QFontMetrics>
#include <QVariant>
#include <QWidget>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kLettersPerCase = 26;
constexpr int kHorizontalUnitsPerChar = 4;
constexpr int kVerticalUnitsPerChar = 8;

// value * numerator / denominator, rounded half away from zero.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabetWidth = metrics.horizontalAdvance(QString::fromLatin1(kAlphabet));
    return {(alphabetWidth / kLettersPerCase + 1) / 2, metrics.height()};
}

QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits units) {
    return QRect(MulDiv(dialogUnits.x(), units.x, kHorizontalUnitsPerChar),
                 MulDiv(dialogUnits.y(), units.y, kVerticalUnitsPerChar),
                 MulDiv(dialogUnits.width(), units.x, kHorizontalUnitsPerChar),
                 MulDiv(dialogUnits.height(), units.y, kVerticalUnitsPerChar));
}

void ApplyDialogUnits(QWidget& dialog) {
    const DialogBaseUnits units = BaseUnitsOf(dialog.font());
    const QVariant own = dialog.property(kDialogUnitsProperty);
    if (own.isValid()) dialog.setFixedSize(MapDialogRect(own.toRect(), units).size());
    for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QVariant place = child->property(kDialogUnitsProperty);
        if (place.isValid()) child->setGeometry(MapDialogRect(place.toRect(), units));
    }
}
