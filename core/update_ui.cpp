#include "core/update_ui.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

void showMessage(UpdateUi &ui, UpdateUi::Icon icon, const QString &text)
{
    ui.showMessage(icon, QCoreApplication::applicationName(), text, UpdateUi::Parent::Tab);
}

void UpdateUi::pause(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
