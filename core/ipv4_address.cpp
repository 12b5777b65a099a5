/*
 * Finds, checks and converts dotted IPv4 addresses around one shared pattern of four octets, each
 * 0 to 255 and captured as its own group; the quint32 form holds the first octet in its top byte.
 */
#include "core/ipv4_address.h"

#include <QRegularExpression>

namespace ipv4_address {

namespace {

const QString &pattern()
{
    static const QString text = QStringLiteral(
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)");
    return text;
}

} // namespace

QStringList findOctets(const QString &text)
{
    // Not anchored, so the address may stand anywhere in the text; the first match is taken.
    static const QRegularExpression searched(pattern());
    const QRegularExpressionMatch match = searched.match(text);
    if (!match.hasMatch())
        return QStringList();
    return QStringList{match.captured(1), match.captured(2), match.captured(3), match.captured(4)};
}

bool isAddress(const QString &text)
{
    static const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern()));
    const QRegularExpressionMatch match = whole.match(text);
    if (!match.hasMatch())
        return false;
    for (int group = 1; group <= 4; ++group) {
        const QString octet = match.captured(group);
        if (octet.size() > 1 && octet.startsWith(QLatin1Char('0')))
            return false;
    }
    return true;
}

bool parse(const QString &text, quint32 &address)
{
    static const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern()));
    const QRegularExpressionMatch match = whole.match(text);
    if (!match.hasMatch())
        return false;
    quint32 value = 0;
    for (int group = 1; group <= 4; ++group)
        value = (value << 8) | match.captured(group).toUInt();
    address = value;
    return true;
}

QString text(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

} // namespace ipv4_address
