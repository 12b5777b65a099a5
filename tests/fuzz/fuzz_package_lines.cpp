// The package walk (decryption a piece at a time, trim, line cut) against a
// plain reference, and the header readers on every line it gives.
// Byte 0 picks the piece size and how many lines the take step may claim;
// the rest is the plaintext.

#include "firmware/package_reader.h"
#include "firmware/package_text.h"
#include "fuzz_support.h"

#include <QList>

#include <cstdlib>
#include <cstring>

namespace {

QList<QByteArray> referenceLines(QByteArray plain)
{
    int last = plain.size() - 1;
    while (last >= 0 && plain.at(last) == 0)
        --last;
    if (last >= 0)
        plain.truncate(last);
    QList<QByteArray> lines;
    QByteArray line;
    for (int i = 0; i < plain.size();) {
        if (plain.at(i) == '\r') {
            lines << line;
            line.clear();
            i += 2;
        } else {
            line += plain.at(i++);
        }
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > (1u << 18))
        return -1;
    const int pieceSize = 16 * (1 + (data[0] & 7));
    const int claimsAtOnce = data[0] >> 3; // 0: the take step claims nothing
    const QByteArray plain(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const QByteArray cipher = fuzz::encryptPackage(plain);

    // The take step claims whole lines, as the load's record decoder does: a
    // line with its CR and the byte after it, all before `end`.
    QList<QByteArray> walked;
    const auto take = [&](const char *at, const char *end) -> size_t {
        const char *from = at;
        for (int i = 0; i < claimsAtOnce; ++i) {
            const void *cr = std::memchr(from, '\r', size_t(end - from));
            if (!cr || static_cast<const char *>(cr) + 2 > end)
                break;
            walked << QByteArray(from, int(static_cast<const char *>(cr) - from));
            from = static_cast<const char *>(cr) + 2;
        }
        return size_t(from - at);
    };
    const auto visit = [&](const char *line, int lineSize) {
        walked << QByteArray(line, lineSize);
        return true;
    };
    if (!package_text::walkPackage(reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size(),
                                   take, visit, pieceSize))
        std::abort();
    QByteArray padded = plain;
    padded.append(QByteArray(int(cipher.size() - plain.size()), '\0'));
    if (walked != referenceLines(padded))
        std::abort();

    for (const QByteArray &line : walked) {
        isHeaderLine(line);
        PackageHeader header;
        parseHeaderLine(line, header, true);
        PackageHeader withoutExtra;
        parseHeaderLine(line, withoutExtra, false);
        if (!withoutExtra.extraProductCodes.isEmpty())
            std::abort();
        parseChecksumSwitch(line);
    }
    return 0;
}
