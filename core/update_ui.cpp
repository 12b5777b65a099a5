#include "core/update_ui.h"

#include <QCoreApplication>

void showMessage(UpdateUi &ui, UpdateUi::Icon icon, const QString &text)
{
    ui.showMessage(icon, QCoreApplication::applicationName(), text, UpdateUi::Parent::Tab);
}
