#pragma once

#include "core/update_ui.h"

#include <QEventLoop>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <functional>

// An UpdateUi for tests: keeps every message, progress call and pause, and
// answers "Abort" on cue. A press stays recorded for the rest of the run, as
// Ctrl-C does on the command line.
class RecordingUi : public UpdateUi
{
public:
    struct Message
    {
        Icon icon;
        QString title;
        QString text;
        Parent parent;
        QString device; // what the device said, handed over with this message
    };

    QVector<Message> messages;
    QVector<int> values;      // every progress value set, in order
    QVector<QString> labels;  // every progress label, the start label included
    int starts = 0;
    int closes = 0;
    int minimum = 0;
    int maximum = 0;
    bool isCancelled = false;
    QVector<int> pauses;       // every pause's length in ms, in order
    int settingsSaves = 0;     // saveSettings calls
    QVector<bool> buttonStates; // every setUpdateEnabled, in order
    QStringList signers;        // every packageSigned as "SCOPE NAME FINGERPRINT"
    // Called on every progress value; return true to press "Abort".
    std::function<bool(int value)> cancelWhen;
    // Called at every pause with its index in `pauses`; return true to press "Abort" during it.
    std::function<bool(int index)> cancelInPause;

    void showMessage(Icon icon, const QString &title, const QString &text, Parent parent) override
    {
        messages.push_back({icon, title, text, parent, takeDeviceDetail()});
    }
    void progressStart(const QString &label, const QString &, int min, int max, int value) override
    {
        ++starts;
        labels.push_back(label);
        minimum = min;
        maximum = max;
        progressValue(value);
    }
    void progressLabel(const QString &label) override { labels.push_back(label); }
    void progressRange(int min, int max) override
    {
        minimum = min;
        maximum = max;
    }
    void progressValue(int value) override
    {
        values.push_back(value);
        if (cancelWhen && cancelWhen(value))
            isCancelled = true;
    }
    bool cancelled() const override { return isCancelled; }
    // Runs the event loop as the window does; the suites shrink the pauses to 0.
    void pause(int ms) override
    {
        pauses.push_back(ms);
        if (cancelInPause && cancelInPause(pauses.size() - 1))
            isCancelled = true;
        if (ms > 0) {
            QEventLoop loop;
            QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    void progressClose() override { ++closes; }
    void saveSettings() override { ++settingsSaves; }
    void setUpdateEnabled(bool enabled) override { buttonStates.push_back(enabled); }
    void packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint) override
    {
        signers << scope + QLatin1Char(' ') + keyName + QLatin1Char(' ') + fingerprint;
    }
};
