#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// A detail that says how long a device was silent, with %t where its seconds
// stand ("0.2 s", "30 s"): how long is the clock's business, the rest is
// compared to the letter. `prefix` comes before it, as on a "Device: " line.
inline QRegularExpression silenceForm(const QString &detail, const QString &prefix = QString())
{
    QStringList parts = detail.split(QLatin1String("%t"));
    for (QString &part : parts)
        part = QRegularExpression::escape(part);
    return QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix)
                              + parts.join(QLatin1String("[0-9]+(\\.[0-9])? s")) + QLatin1Char('$'));
}
