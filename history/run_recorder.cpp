/*
 * Stands between an update run and its host: UI calls are passed on to the host, and those that
 * carry facts about the run are also kept for its history record. begin() clears the state and
 * starts the clock, the run then makes its calls, and finish() builds the record from what was
 * gathered. Messages and identity values wait in members of their own until finish() decides what
 * the result lets through, while the image hash and signer go straight into the record.
 */
#include "history/run_recorder.h"

#include "core/app_identity.h"
#include "core/digest.h"

RunRecorder::RunRecorder(UpdateUi &host) : m_host(host) {}

void RunRecorder::begin(const QString &family, const QString &target, const QString &package)
{
    // A fresh record keeps an earlier run's hash or signer out of a run that never reports one.
    m_record = UpdateRecord();
    m_record.family = family;
    m_record.target = target;
    m_record.package = package;
    m_record.started = QDateTime::currentDateTimeUtc();
    m_record.version = QString::fromLatin1(app_identity::version);
    m_record.user = currentUserName();
    m_record.host = currentHostName();
    m_identity = QJsonObject();
    m_lastMessage = QString();
    m_lastDetail = QString();
    m_messageNs = 0;
    m_clock.start();
    m_recording = true;
}

UpdateRecord RunRecorder::finish(UpdateRecord::Result result)
{
    m_recording = false;
    UpdateRecord record = m_record;
    record.result = result;
    // Time spent in message boxes is not counted: 95 s on the clock with a box open for 35 s gives
    // 60.0. Without a begin() the clock is invalid and the result is 0.
    record.seconds = m_clock.isValid() ? double(qMax<qint64>(0, m_clock.nsecsElapsed() - m_messageNs)) / 1e9 : 0.0;
    // Null marks a run that read no identity, rather than an empty object.
    record.identity = m_identity.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m_identity);
    if (result != UpdateRecord::Result::Cancelled)
        record.message = m_lastMessage;
    if (result == UpdateRecord::Result::Failed && !m_lastDetail.isEmpty())
        record.device = m_lastDetail;
    return record;
}

// The caller's values replace the gathered ones, even when empty; the duration and signer still
// come from the run.
UpdateRecord RunRecorder::finish(UpdateRecord::Result result, const QString &message, const QString &device,
                                 const QJsonObject &identity, const QString &sha256)
{
    UpdateRecord record = finish(result);
    record.message = result == UpdateRecord::Result::Cancelled ? QString() : message;
    record.device = result == UpdateRecord::Result::Failed && !device.isEmpty() ? device : QString();
    record.identity = identity.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(identity);
    record.sha256 = sha256;
    return record;
}

void RunRecorder::showMessage(Icon icon, const QString &title, const QString &text, Parent parent)
{
    // The detail is settled here for the icon, so the host shows it whatever
    // the icon, exactly as it would have shown it itself.
    const QString detail = takeDeviceDetail(icon);
    m_lastMessage = text.isEmpty() ? title : text;
    // Each message replaces the last, so a closing Information message also drops the detail of an
    // earlier error.
    m_lastDetail = icon == Icon::Information ? QString() : detail;
    if (!detail.isEmpty())
        m_host.outcomeDetail(detail);
    QElapsedTimer shown;
    shown.start();
    m_host.showMessage(icon, title, text, parent);
    // Adds up over all the run's messages, for finish() to subtract.
    m_messageNs += shown.nsecsElapsed();
}

void RunRecorder::progressStart(const QString &label, const QString &cancelText, int minimum, int maximum, int value)
{
    m_host.progressStart(label, cancelText, minimum, maximum, value);
}

void RunRecorder::progressLabel(const QString &label)
{
    m_host.progressLabel(label);
}

void RunRecorder::progressRange(int minimum, int maximum)
{
    m_host.progressRange(minimum, maximum);
}

void RunRecorder::progressValue(int value)
{
    m_host.progressValue(value);
}

bool RunRecorder::cancelled() const
{
    return m_host.cancelled();
}

void RunRecorder::progressClose()
{
    m_host.progressClose();
}

void RunRecorder::pause(int ms)
{
    m_host.pause(ms);
}

void RunRecorder::saveSettings()
{
    m_host.saveSettings();
}

void RunRecorder::setUpdateEnabled(bool enabled)
{
    m_host.setUpdateEnabled(enabled);
}

void RunRecorder::identityRead(const QString &key, const QJsonValue &value)
{
    // A key read twice keeps its later value.
    m_identity.insert(key, value);
    m_host.identityRead(key, value);
}

void RunRecorder::imageLoaded(const quint8 *data, qint64 length)
{
    m_record.sha256 = sha256Hex(data, length);
    m_host.imageLoaded(data, length);
}

void RunRecorder::packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint)
{
    m_record.signature = keyName;
    m_record.signatureScope = scope;
    m_record.signatureFingerprint = fingerprint;
    m_host.packageSigned(keyName, scope, fingerprint);
}
