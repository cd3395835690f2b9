// Dialog units: the layouts in res/ place every control in units of the
// dialog's font, a quarter of its average character width across and an
// eighth of its character height down, so that a layout keeps its
// proportions with any font. This converts them into pixels for the font
// that the dialog actually gets.
#pragma once

#include <QFont>
#include <QRect>

class QWidget;

// Name of the dynamic property that holds a widget's place in dialog units.
inline constexpr char kDialogUnitsProperty[] = "dialogUnits";

// The font's average character width and character height in pixels.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
};

DialogBaseUnits BaseUnitsOf(const QFont& font);

// Each coordinate is scaled on its own and rounded to the nearest pixel.
QRect MapDialogRect(const QRect& dialogUnits, DialogBaseUnits units);

// Sizes the dialog (fixed, like a modal frame) and places each child that
// carries a place in dialog units, with the metrics of the dialog's font.
void ApplyDialogUnits(QWidget& dialog);
