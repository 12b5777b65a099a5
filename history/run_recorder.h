#pragma once

#include "core/update_ui.h"
#include "history/update_record.h"

#include <QElapsedTimer>
#include <QJsonObject>

// Stands between an update run and its host (the tab's dialogs, the terminal):
// passes every call on unchanged and keeps what makes the run's record: the
// final message and what the device said with it, the identity the run read,
// the image's digest and the run's own time (the wall time less the time its
// message boxes stayed open). One recorder serves one run at a time;
// begin() starts the next.
// The record's result for a run's outcome (every family's run has the same three).
template <typename Outcome>
UpdateRecord::Result recordResult(Outcome outcome)
{
    if (outcome == Outcome::Succeeded)
        return UpdateRecord::Result::Updated;
    return outcome == Outcome::Cancelled ? UpdateRecord::Result::Cancelled : UpdateRecord::Result::Failed;
}

class RunRecorder : public UpdateUi
{
public:
    explicit RunRecorder(UpdateUi &host);

    // Starts the clock and forgets the previous run.
    void begin(const QString &family, const QString &target, const QString &package);
    // Between begin() and finish(): a press of "Update" that arrives then (from
    // a message box's event loop) is no run of its own.
    bool isRecording() const { return m_recording; }
    // The record of the run that ended with `result`. After a cancel the
    // message is null, as is "device" for anything but a failure.
    UpdateRecord finish(UpdateRecord::Result result);
    // The same for a run that reports its end rather than showing it through
    // this recorder (the EtherCAT run on its worker thread): the message, what
    // the device said, what the run read and the digest of what it sent.
    UpdateRecord finish(UpdateRecord::Result result, const QString &message, const QString &device,
                        const QJsonObject &identity, const QString &sha256);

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
    void packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint) override;

private:
    UpdateUi &m_host;
    UpdateRecord m_record;
    QJsonObject m_identity;
    QString m_lastMessage;
    QString m_lastDetail;
    QElapsedTimer m_clock;
    // Time spent in the host's showMessage: a message box open in the window
    // waits for the person, which is no part of the run's own time.
    qint64 m_messageNs = 0;
    bool m_recording = false;
};
