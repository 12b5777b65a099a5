/*
 * Reads the package's header line and supplies the decryptor for its text. parseHeaderLine splits
 * the line at comma and space and gives the second field to the two version parsers, which drop
 * the dots and read what remains as base 16. parseChecksumSwitch reads the switch alone, by its
 * own cuts. Nothing is reported on malformed input: too few fields leave the header as it was, and
 * text without a readable number becomes 0.
 */
#include "firmware/package_reader.h"

#include "firmware/aes128_ecb.h"
#include "firmware/package_text.h"

#include "build_values.h"

#include <QList>

static_assert(sizeof(build_values::packageKey) == 17, "the package key is 16 characters");

Aes128EcbDecryptor package_text::packageDecryptor()
{
    // The decryptor can be neither copied nor moved; since C++17 the returned temporary is built
    // directly in the caller's object.
    return Aes128EcbDecryptor(reinterpret_cast<const unsigned char *>(build_values::packageKey));
}

bool isHeaderLine(const QByteArray &line)
{
    return !line.startsWith(':');
}

namespace {

bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexValueOrMinus(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Unsigned base-16 conversion as the C library's strtoul does it on a platform
// with a 32-bit unsigned long: overflow saturates, a minus sign negates.
quint32 unsignedHex(const QByteArray &text)
{
    const char *at = text.constData();
    const char *end = at + text.size();
    while (at < end && isCSpace(*at))
        ++at;
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-')) {
        negative = *at == '-';
        ++at;
    }
    // The prefix is skipped only when a digit follows it; "0x" alone reads as the digit 0 and
    // stops at the x.
    if (end - at >= 3 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && hexValueOrMinus(at[2]) >= 0)
        at += 2;
    quint64 value = 0;
    bool overflow = false;
    for (; at < end; ++at) {
        const int digit = hexValueOrMinus(*at);
        if (digit < 0)
            break;
        value = value * 16 + quint64(digit);
        // Holding the value at the limit keeps the next multiplication within 64 bits, however
        // many digits follow.
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow)
        return 0xFFFFFFFFu;
    return negative ? quint32(0u - quint32(value)) : quint32(value);
}

QByteArray withoutDots(QByteArray text)
{
    text.replace('.', QByteArray());
    return text;
}

QByteArray withoutWhiteSpace(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (char c : text)
        if (!isCSpace(c))
            out.append(c);
    return out;
}

QList<QByteArray> splitAt(const QByteArray &text, const QByteArray &separator)
{
    QList<QByteArray> parts;
    int from = 0;
    for (;;) {
        const int at = text.indexOf(separator, from);
        if (at < 0)
            break;
        parts.append(text.mid(from, at - from));
        from = at + separator.size();
    }
    parts.append(text.mid(from));
    return parts;
}

quint32 qtHex(const QByteArray &text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    // The whole text has to convert: "12G" gives 0 here, while unsignedHex would stop at the G and
    // return 0x12.
    return ok ? value : 0;
}

// The part of `text` from `from` on; empty when `from` is past the end.
QByteArray tail(const QByteArray &text, int from)
{
    return from >= text.size() ? QByteArray() : text.mid(from);
}

} // namespace

quint32 parseLowestVersion(const QByteArray &text)
{
    // The first character is dropped: "V1.20-V1.3x" gives "1.20", then "120", then 0x120. A dash
    // at position 0 or 1 leaves no digits and the bound is 0.
    const int dash = text.indexOf('-');
    QByteArray bound;
    if (dash < 0)
        bound = tail(text, 1);
    else if (dash > 1)
        bound = text.mid(1, dash - 1);
    return unsignedHex(withoutDots(bound));
}

quint32 parseHighestVersion(const QByteArray &text)
{
    const int dash = text.indexOf('-');
    // Skips the dash and the character after it. In "V1.20-V1.3x" that leaves "1.3x"; the x
    // becomes f, the highest digit, and the bound is 0x13F.
    QByteArray bound = dash < 0 ? tail(text, 1) : tail(text, dash + 2);
    bound.replace('x', 'f');
    return unsignedHex(withoutDots(bound));
}

void parseHeaderLine(const QByteArray &line, PackageHeader &header, bool readExtraCodes)
{
    const int nul = line.indexOf('\0');
    const QByteArray text = nul < 0 ? line : line.left(nul);
    const QList<QByteArray> fields = splitAt(text, QByteArrayLiteral(", "));
    if (fields.size() < 3)
        return;

    header.productCode = qtHex(fields.at(0));
    header.lowestVersion = parseLowestVersion(fields.at(1));
    header.highestVersion = parseHighestVersion(fields.at(1));

    // Without an equals sign the switch keeps its earlier value. With one, anything but an
    // upper-case FALSE turns it on, white space aside.
    const QList<QByteArray> switchParts = fields.at(2).split('=');
    if (switchParts.size() >= 2)
        header.patchVectorChecksum = withoutWhiteSpace(switchParts.at(1)) != "FALSE";

    if (!readExtraCodes)
        return;
    for (int i = 3; i < fields.size(); ++i) {
        const QList<QByteArray> parts = fields.at(i).split('=');
        if (parts.size() >= 2)
            header.extraProductCodes.append(qtHex(parts.at(1)));
    }
}

bool parseChecksumSwitch(const QByteArray &line)
{
    // Each cut drops the comma and the character after it; without a comma
    // only the first character goes.
    auto afterComma = [](const QByteArray &text) {
        const int comma = text.indexOf(',');
        return tail(text, comma + 2);
    };
    // Two cuts pass over two fields: "12, V1, C=FALSE" becomes "V1, C=FALSE" and then "C=FALSE".
    const QByteArray rest = afterComma(afterComma(line));
    const int equals = rest.indexOf('=');
    const QByteArray value = equals < 0 ? rest : rest.mid(equals + 1);
    // The comparison is exact and takes in everything after the equals sign, so only a bare FALSE
    // turns the switch off.
    return value != "FALSE";
}
