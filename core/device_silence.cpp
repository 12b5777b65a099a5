/*
 * Measures a silence with one monotonic timer that construction, restart() and both answered()
 * forms set back to zero; the remaining waits and the report text are worked out from it on
 * demand.
 */
#include "core/device_silence.h"

#include <QtGlobal>

DeviceSilence::DeviceSilence(QString peer) : m_peer(std::move(peer))
{
    m_since.start();
}

void DeviceSilence::restart()
{
    m_lastAnswered.clear();
    m_label = nullptr;
    m_since.restart();
}

void DeviceSilence::answered(const QString &request)
{
    m_lastAnswered = request;
    m_label = nullptr;
    m_since.restart();
}

void DeviceSilence::answered(Label label, const char *name, int number)
{
    // The name is kept as a pointer and passed to the label later, so its text must outlive this
    // note.
    m_label = label;
    m_name = name;
    m_number = number;
    m_since.restart();
}

QString DeviceSilence::lastAnswered() const
{
    return m_label ? m_label(m_name, m_number) : m_lastAnswered;
}

int DeviceSilence::remainingMs(int boundMs) const
{
    // Subtracted in 64 bits and then clamped: of a 30000 bound, 12000 ms of silence leave 18000,
    // and 31000 leave 0.
    return int(qBound(qint64(0), qint64(boundMs) - silentMs(), qint64(boundMs)));
}

int DeviceSilence::capped(int waitMs, int boundMs) const
{
    return qMin(waitMs, remainingMs(boundMs));
}

QString DeviceSilence::secondsText(qint64 ms)
{
    if (ms < 10000)
        return QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
    return QStringLiteral("%1 s").arg(ms / 1000);
}

QString DeviceSilence::detail() const
{
    QString text = QStringLiteral("no answer");
    if (!m_peer.isEmpty())
        text += QStringLiteral(" from ") + m_peer;
    text += QStringLiteral(" for ") + secondsText(silentMs());
    const QString last = lastAnswered();
    text += last.isEmpty() ? QStringLiteral(" since the run began") : QStringLiteral(" after ") + last;
    return text;
}
