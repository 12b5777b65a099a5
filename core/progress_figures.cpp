/*
 * Turns the progress since start() into a display text, using the average rate over the whole
 * phase; before start() the text is empty.
 */
#include "core/progress_figures.h"

#include <QtGlobal>

void ProgressFigures::start(int value)
{
    m_startValue = value;
    m_clock.start();
}

QString ProgressFigures::text(int value, int maximum, int settleMs) const
{
    if (!m_clock.isValid())
        return QString();
    const qint64 ms = m_clock.elapsed();
    const qint64 moved = qint64(value) - m_startValue;
    // Both checks against 0 also guard the divisions below, whatever settleMs is.
    if (ms < settleMs || ms <= 0 || moved <= 0)
        return QString();
    // 25600 bytes in 2000 ms give 12800 B/s; with 102400 to go, 8 seconds are left.
    const double rate = double(moved) * 1000.0 / double(ms);
    const qint64 left = qMax<qint64>(0, qint64(maximum) - value);
    return QStringLiteral("%1  %2 left").arg(rateText(rate), clockText(qint64(double(left) / rate)));
}

QString ProgressFigures::rateText(double bytesPerSecond)
{
    static const char *const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    int unit = 0;
    while (bytesPerSecond >= 1024.0 && unit < 3) {
        bytesPerSecond /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(bytesPerSecond, 0, 'f', unit ? 1 : 0).arg(QLatin1String(units[unit]));
}

QString ProgressFigures::clockText(qint64 seconds)
{
    // Minutes run past 59, as there is no hour field: 3725 seconds give "62:05".
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
