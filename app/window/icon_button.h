// A push button that shows its icon instead of its text. The text stays the
// button's own (its mnemonic, "&Salir" -> Alt+S, and its accessible name
// come from it); only the drawing leaves it out. The icon fills the button
// less a small margin, whatever size the dialog units give the button.
#pragma once

#include <QPushButton>

class IconButton : public QPushButton {
    Q_OBJECT

public:
    explicit IconButton(QWidget* parent = nullptr) : QPushButton(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};
