/*
 * Reads and writes a QSettings map as INI text through the pair of functions that format()
 * registers with Qt. write() groups the keys into sections and passes names through escapeKey()
 * and values through escapeValue(); read() goes line by line and undoes this with unescapeKey()
 * and unescapeValue(). The two directions depend on each other: a change to what one side escapes
 * needs its match on the other. Apart from the registered format, nothing is kept between calls.
 */
#include "core/settings_format.h"

#include <QIODevice>
#include <QStringList>

namespace settings_format {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool isHexDigit(uint c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends to `out`. A slash becomes a backslash, and a real backslash becomes %5C, so the two stay
// distinct. A space gives %20 and U+20AC gives %U20AC; the fixed digit counts let the reader find
// the end of an escape without a terminator.
void escapeKey(const QString &key, QByteArray &out)
{
    for (const QChar qc : key) {
        uint c = qc.unicode();
        if (c == '/') {
            out += '\\';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
                   || c == '-' || c == '.') {
            out += char(c);
        } else if (c <= 0xFF) {
            out += '%';
            out += kHexDigits[c / 16];
            out += kHexDigits[c % 16];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHexDigits[c >> shift & 0xF];
        }
    }
}

QString unescapeKey(const QByteArray &key)
{
    QString out;
    for (int i = 0; i < key.size();) {
        const char c = key.at(i);
        if (c == '\\') {
            out += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c == '%' && i + 1 < key.size()) {
            const int digits = key.at(i + 1) == 'U' ? 4 : 2;
            const int first = i + 1 + (digits == 4 ? 1 : 0);
            bool ok = first + digits <= key.size();
            uint value = 0;
            for (int k = 0; ok && k < digits; ++k) {
                const int v = hexValue(key.at(first + k));
                ok = v >= 0;
                value = value << 4 | uint(v);
            }
            // A malformed escape falls through to the plain run below, which starts at the percent
            // sign itself and so keeps it as text.
            if (ok) {
                out += QChar(ushort(value));
                i = first + digits;
                continue;
            }
        }
        // A run of plain bytes, read as UTF-8.
        int end = i + 1;
        while (end < key.size() && key.at(end) != '\\' && key.at(end) != '%')
            ++end;
        out += QString::fromUtf8(key.constData() + i, end - i);
        i = end;
    }
    return out;
}

// One text as Qt 5 writes it without a codec: quoted when it holds a list or
// key separator or starts or ends with a space.
void escapeText(const QString &text, QByteArray &out)
{
    // `out` already holds the key or earlier list items, so the quotes must go around this text's
    // own part only.
    const int start = out.size();
    bool quotes = false;
    bool escapeNextHexDigit = false; // a digit after \x would read as part of it
    for (const QChar qc : text) {
        const uint c = qc.unicode();
        if (c == ';' || c == ',' || c == '=')
            quotes = true;
        // The flag stays set across the `continue`, so a whole run of hex digits is escaped:
        // U+00E9 followed by "12" is written \xe9\x31\x32. Left plain, the reader would take all
        // the digits as one number.
        if (escapeNextHexDigit && isHexDigit(c)) {
            out += "\\x" + QByteArray::number(c, 16);
            continue;
        }
        escapeNextHexDigit = false;
        switch (c) {
        case '\0':
            out += "\\0";
            escapeNextHexDigit = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(c);
            break;
        default:
            // Each UTF-16 unit is escaped on its own, so U+1F600 becomes \xd83d\xde00.
            if (c <= 0x1F || c >= 0x7F) {
                out += "\\x" + QByteArray::number(c, 16);
                escapeNextHexDigit = true;
            } else {
                out += char(c);
            }
        }
    }
    // The reader drops unquoted spaces at either end. Tabs need no check, as they are already
    // written as \t.
    if (quotes || (start < out.size() && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

// A leading @ is doubled because "@Invalid()" stands for a value that is not set; a text that
// really reads so is written "@@Invalid()".
QString storedText(QString text)
{
    if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));
    return text;
}

void escapeValue(const QVariant &value, QByteArray &out)
{
    if (!value.isValid()) {
        out += "@Invalid()";
        return;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const bool list = value.typeId() == QMetaType::QStringList;
#else
    const bool list = value.userType() == QMetaType::QStringList;
#endif
    // Everything but a string list is stored as its text, so a bool true reads back as the string
    // "true".
    if (!list) {
        escapeText(storedText(value.toString()), out);
        return;
    }
    const QStringList items = value.toStringList();
    if (items.isEmpty())
        out += "@Invalid()";
    // A list of one item has no comma and reads back as a plain string, which QVariant still
    // converts to a one-item list. An empty list reads back as an invalid value.
    for (int i = 0; i < items.size(); ++i) {
        if (i)
            out += ", ";
        escapeText(storedText(items.at(i)), out);
    }
}

// Characters below `limit` came from escapes or quotes and are kept even when they are spaces.
void chopTrailingSpaces(QString &text, int limit)
{
    int n = text.size();
    while (n > limit && (text.at(n - 1) == QLatin1Char(' ') || text.at(n - 1) == QLatin1Char('\t')))
        --n;
    text.truncate(n);
}

// The reading side of escapeText(), as Qt reads a value: quotes, C escapes,
// \x and octal escapes, and unquoted commas that make a list.
QVariant unescapeValue(const QByteArray &bytes)
{
    QStringList items;
    bool isList = false;
    bool inQuotes = false;
    bool quoted = false;
    QString text;
    int chopLimit = 0;
    int i = 0;
    const int n = bytes.size();
    const auto skipSpaces = [&] {
        while (i < n && (bytes.at(i) == ' ' || bytes.at(i) == '\t'))
            ++i;
        chopLimit = text.size();
    };
    skipSpaces();
    while (i < n) {
        const char c = bytes.at(i);
        if (c == '\\') {
            // A lone backslash at the end of the value is dropped.
            if (++i >= n)
                break;
            const char e = bytes.at(i++);
            static const char codes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                            {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'"', '"'},
                                            {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
            bool done = false;
            for (const auto &code : codes) {
                if (e == code[0]) {
                    text += QLatin1Char(code[1]);
                    done = true;
                    break;
                }
            }
            if (!done && e == 'x') {
                uint value = 0;
                bool any = false;
                // Takes as many hex digits as follow, and the cast below keeps the low 16 bits.
                while (i < n && hexValue(bytes.at(i)) >= 0) {
                    value = value << 4 | uint(hexValue(bytes.at(i++)));
                    any = true;
                }
                if (any)
                    text += QChar(ushort(value));
            } else if (!done && e >= '0' && e <= '7') {
                uint value = uint(e - '0');
                while (i < n && bytes.at(i) >= '0' && bytes.at(i) <= '7')
                    value = value << 3 | uint(bytes.at(i++) - '0');
                text += QChar(ushort(value));
            }
            // An escaped space counts as wanted: after a\x20 the limit is 2, so only plain spaces
            // beyond it are chopped.
            chopLimit = text.size();
        } else if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipSpaces();
        } else if (c == ',' && !inQuotes) {
            if (!quoted)
                chopTrailingSpaces(text, chopLimit);
            isList = true;
            items.append(text);
            text.clear();
            quoted = false;
            ++i;
            skipSpaces();
        } else {
            // The run stops only at ASCII bytes, which never occur inside a multi-byte UTF-8
            // sequence, so no character is split between two conversions.
            int end = i + 1;
            while (end < n && bytes.at(end) != '\\' && bytes.at(end) != '"' && (bytes.at(end) != ',' || inQuotes))
                ++end;
            text += QString::fromUtf8(bytes.constData() + i, end - i);
            i = end;
        }
    }
    // The last item has no comma after it and gets here the chopping that the others got in the
    // loop.
    if (!quoted)
        chopTrailingSpaces(text, chopLimit);

    // Undoes storedText(). It has to run on the finished text, after quotes and escapes are
    // resolved.
    const auto stored = [](const QString &t) -> QVariant {
        if (t.startsWith(QLatin1String("@@")))
            return t.mid(1);
        if (t == QLatin1String("@Invalid()"))
            return QVariant();
        return t;
    };
    if (!isList)
        return stored(text);
    items.append(text);
    QStringList list;
    for (const QString &item : items)
        list.append(stored(item).toString());
    return list;
}

} // namespace

bool write(QIODevice &device, const QSettings::SettingsMap &map)
{
    // Sections in name order, each key under the first part of its name;
    // a key without one goes to [General].
    QMap<QString, QSettings::SettingsMap> sections;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        // Only the first slash splits: "net/ip/a" goes to section "net" as "ip/a", whose own slash
        // escapeKey() then writes as a backslash.
        const int slash = it.key().indexOf(QLatin1Char('/'));
        const QString section = slash < 0 ? QString() : it.key().left(slash);
        sections[section].insert(slash < 0 ? it.key() : it.key().mid(slash + 1), it.value());
    }
    QByteArray out;
    for (auto section = sections.constBegin(); section != sections.constEnd(); ++section) {
        QByteArray name;
        escapeKey(section.key(), name);
        // The empty section name sorts first, so [General] heads the file. A section really called
        // General is written as %General to keep its keys apart from those without a section.
        if (name.isEmpty())
            name = "General";
        else if (name.compare("general", Qt::CaseInsensitive) == 0)
            name = "%General";
        if (section != sections.constBegin())
            out += '\n';
        out += '[' + name + "]\n";
        for (auto it = section->constBegin(); it != section->constEnd(); ++it) {
            escapeKey(it.key(), out);
            out += '=';
            escapeValue(it.value(), out);
            out += '\n';
        }
    }
    // The text is built whole and written in one call; a short write counts as failure.
    return device.write(out) == out.size();
}

bool read(QIODevice &device, QSettings::SettingsMap &map)
{
    QString section;
    const QByteArray content = device.readAll();
    for (QByteArray line : content.split('\n')) {
        // Trimming also removes the carriage return of a file with CRLF line ends. Splitting at
        // newlines is sound because escapeText() writes a newline within a value as \n.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const int close = line.lastIndexOf(']');
            // Without a closing bracket the rest of the line is the name.
            const QByteArray name = line.mid(1, close > 0 ? close - 1 : -1).trimmed();
            if (name.compare("general", Qt::CaseInsensitive) == 0)
                section.clear();
            else if (name.compare("%general", Qt::CaseInsensitive) == 0)
                section = QString::fromLatin1(name.constData() + 1, name.size() - 1) + QLatin1Char('/');
            else
                section = unescapeKey(name) + QLatin1Char('/');
            continue;
        }
        // The first equals sign is the separator, since escapeKey() writes one within a key as
        // %3D. Lines without one, or with nothing before it, are skipped.
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QString key = unescapeKey(line.left(equals).trimmed());
        // A key that occurs twice keeps its later value.
        if (!key.isEmpty())
            map.insert(section + key, unescapeValue(line.mid(equals + 1)));
    }
    return true;
}

// Each registerFormat() call takes another of Qt's limited custom format slots, so the static
// keeps it to one call and every caller gets the same format.
QSettings::Format format()
{
    // The extension of Qt's native format on Linux: the store stays where it was.
    static const QSettings::Format registered = QSettings::registerFormat(QStringLiteral("conf"), read, write);
    return registered;
}

} // namespace settings_format
