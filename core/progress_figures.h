#pragma once

#include <QElapsedTimer>
#include <QString>

// The rate and the time left of a progress display, from how far the value
// has moved since the phase began: "12.5 KiB/s  01:24 left". Progress values
// count bytes (or steps of about one byte), as every run sets them.
class ProgressFigures
{
public:
    // A new phase starts at `value`, now.
    void start(int value);
    // Empty until the phase is `settleMs` old and the value has moved.
    QString text(int value, int maximum, int settleMs) const;
    // Milliseconds since start().
    qint64 elapsedMs() const { return m_clock.isValid() ? m_clock.elapsed() : 0; }

    static QString rateText(double bytesPerSecond);
    static QString clockText(qint64 seconds);

private:
    QElapsedTimer m_clock;
    int m_startValue = 0;
};
