#pragma once

#include "core/update_ui.h"
#include "history/update_record.h"

#include <QElapsedTimer>
#include <QJsonObject>

// Stands between an update run and its host (the tab's dialogs, the terminal):
// passes every call on unchanged and keeps what makes the run's record: the
// final message and what the device said with it, the identity the run read,
// the image's digest and the wall time. One recorder serves one run at a time;
// begin() starts the next.
class RunRecorder : public UpdateUi
{
public:
    explicit RunRecorder(UpdateUi &host);

    // Starts the clock and forgets the previous run.
    void begin(const QString &family, const QString &target, const QString &package);
    // The record of the run that ended with `result`. After a cancel the
    // message is null, as is "device" for anything but a failure.
    UpdateRecord finish(UpdateRecord::Result result) const;

    void showMessage(Icon icon, const QString &title, const QString &text, Parent parent = Parent::Tab) override;
    void progressStart(const QString &label, const QString &cancelText, int minimum, int maximum,
                       int value) override;
    void progressLabel(const QString &label) override;
    void progressRange(int minimum, int maximum) override;
    void progressValue(int value) override;
    bool cancelled() const override;
    void progressClose() override;
    void pause(int ms) override;
    void saveSettings() override;
    void setUpdateEnabled(bool enabled) override;
    void identityRead(const QString &key, const QJsonValue &value) override;
    void imageLoaded(const quint8 *data, qint64 length) override;

private:
    UpdateUi &m_host;
    UpdateRecord m_record;
    QJsonObject m_identity;
    QString m_lastMessage;
    QString m_lastDetail;
    QElapsedTimer m_clock;
};
