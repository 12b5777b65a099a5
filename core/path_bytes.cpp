/*
 * Converts between the system's byte strings and QString with its own UTF-8 coder, so that a byte
 * string survives the round trip unchanged. decode() takes what comes in from argv, /proc/self/exe
 * and getcwd(); encode() is its inverse for the way back. No state is shared, and the two folder
 * functions ask the system first and fall back on Qt when that fails.
 */
#include "core/path_bytes.h"

#include <QCoreApplication>
#include <QDir>

#include <climits>
#include <unistd.h>

namespace path_bytes {

QString decode(const QByteArray &bytes)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype n = bytes.size();
    QString out;
    out.reserve(n);
    for (qsizetype i = 0; i < n;) {
        const uchar lead = b[i];
        if (lead < 0x80) {
            out.append(QChar(lead));
            ++i;
            continue;
        }
        int size = 0;
        uchar low = 0x80, high = 0xBF; // range of the second byte
        // Leads 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and leave size at 0, which marks
        // them as invalid below.
        if (lead >= 0xC2 && lead <= 0xDF) {
            size = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            size = 3;
            if (lead == 0xE0)
                low = 0xA0; // no overlong forms
            else if (lead == 0xED)
                high = 0x9F; // no encoded surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            size = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F; // nothing above U+10FFFF
        }
        int valid = size ? 1 : 0;
        while (valid && valid < size && i + valid < n) {
            const uchar c = b[i + valid];
            if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF))
                break;
            ++valid;
        }
        // Only the lead is kept and the scan resumes one byte on, so the rest of a broken sequence
        // is judged anew: E2 82 41 gives U+DCE2, U+DC82 and "A".
        if (!size || valid < size) {
            out.append(QChar(ushort(0xDC00 + lead)));
            ++i;
            continue;
        }
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        uint code = lead & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
        for (int k = 1; k < size; ++k)
            code = code << 6 | (b[i + k] & 0x3F);
        if (code > 0xFFFF) {
            out.append(QChar(QChar::highSurrogate(code)));
            out.append(QChar(QChar::lowSurrogate(code)));
        } else {
            out.append(QChar(ushort(code)));
        }
        i += size;
    }
    return out;
}

QByteArray encode(const QString &path)
{
    QByteArray out;
    // Three bytes per UTF-16 unit is the upper bound: a surrogate pair takes four bytes for two
    // units.
    out.reserve(path.size() * 3);
    const auto put = [&out](uint code) {
        if (code < 0x80) {
            out.append(char(code));
        } else if (code < 0x800) {
            out.append(char(0xC0 | code >> 6));
            out.append(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.append(char(0xE0 | code >> 12));
            out.append(char(0x80 | (code >> 6 & 0x3F)));
            out.append(char(0x80 | (code & 0x3F)));
        } else {
            out.append(char(0xF0 | code >> 18));
            out.append(char(0x80 | (code >> 12 & 0x3F)));
            out.append(char(0x80 | (code >> 6 & 0x3F)));
            out.append(char(0x80 | (code & 0x3F)));
        }
    };
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n; ++i) {
        const ushort c = path.at(i).unicode();
        // Pairs must be tested before kept bytes, since a real character's low half can lie in the
        // same range: U+10080 is D800 DC80.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            put(QChar::surrogateToUcs4(c, path.at(i + 1).unicode()));
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out.append(char(c - 0xDC00)); // a byte kept from invalid input
        } else if (QChar::isSurrogate(c)) {
            out.append('?'); // no byte string decodes to it
        } else {
            put(c);
        }
    }
    return out;
}

QStringList arguments(int argc, const char *const *argv)
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list.append(decode(QByteArray(argv[i])));
    return list;
}

QString applicationDirPath()
{
    // What QCoreApplication reads too, but keeping every byte.
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink() cuts a long path without an error and adds no terminator, so a full buffer counts
    // as failure and the length is passed on explicitly.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return QCoreApplication::applicationDirPath();
    QByteArray exe(buffer, int(n));
    // A program directly under the root, such as "/app", keeps the slash and yields "/".
    return decode(exe.left(exe.lastIndexOf('/') > 0 ? exe.lastIndexOf('/') : 1));
}

QString currentPath()
{
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer))
        return QDir::currentPath();
    return decode(QByteArray(buffer));
}

QString absoluteFilePath(const QString &path)
{
    // An empty path stays empty instead of becoming the working folder.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(path);
    return QDir::cleanPath(currentPath() + QLatin1Char('/') + path);
}

} // namespace path_bytes
