// The resources live in this static library, so the linker keeps their
// registration only when something refers to it: LoadIconResource does.
#include "app/window/resources.h"

#include <QString>
#include <QVariant>
#include <QWidget>

#include "res/resource.h"

static void RegisterResources() { Q_INIT_RESOURCE(resources); }

QIcon LoadIconResource(int id) {
    static const bool registered = (RegisterResources(), true);
    (void)registered;
    return QIcon(QString::asprintf(res::kIconPathFormat, id));
}

QWidget* FindControl(const QWidget& dialog, int id) {
    for (QWidget* child : dialog.findChildren<QWidget*>()) {
        const QVariant value = child->property(kControlIdProperty);
        if (value.isValid() && value.toInt() == id) return child;
    }
    return nullptr;
}
