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
    if (ms <= 0)
        return;
    // For hosts off the GUI thread (the command line, the EtherCAT worker); the
    // window overrides this. Against a deadline: a sleep cut short by a signal
    // (Ctrl-C) goes on for the rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(end - now);
}
