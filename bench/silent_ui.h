#pragma once

#include "core/update_ui.h"

// An UpdateUi that shows nothing; it keeps the last message text for error
// output. Its pauses last their time, so a figure that includes one is honest.
class SilentUi : public UpdateUi
{
public:
    QString lastText;
    int pauses = 0;
    qint64 pausedMs = 0;
    void pause(int ms) override
    {
        ++pauses;
        pausedMs += ms;
        UpdateUi::pause(ms);
    }
    void showMessage(Icon, const QString &, const QString &text, Parent) override { lastText = text; }
    void progressStart(const QString &, const QString &, int, int, int) override {}
    void progressLabel(const QString &) override {}
    void progressRange(int, int) override {}
    void progressValue(int) override {}
    bool cancelled() const override { return false; }
    void progressClose() override {}
};
