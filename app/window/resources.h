// Access to the window's resources: the compiled-in icons by number and the
// controls of a dialog by their identifier.
#pragma once

#include <QIcon>

class QWidget;

// Name of the dynamic property that holds a control's identifier.
inline constexpr char kControlIdProperty[] = "controlId";

// Icon <id> of res/icons; registers the compiled-in resources on first use.
QIcon LoadIconResource(int id);

// The control of the dialog with that identifier, or null.
QWidget* FindControl(const QWidget& dialog, int id);
