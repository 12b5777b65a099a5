#pragma once

// Line walking over decrypted package text without copying lines, shared by the
// reader's QList interface and the image load, which must see the same lines.

#include "firmware/aes128_ecb.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <vector>

namespace package_text {

// Decrypts `buffer` in place with the package key and trims it. False for a
// length of 0 or not a multiple of 16 (buffer untouched) or a cipher failure
// (buffer contents undefined).
bool decryptInPlace(QByteArray &buffer);

// The package key, set up for decryption.
Aes128EcbDecryptor packageDecryptor();

// Calls visit(const char *begin, int size) for every line of `text`; stops
// early when visit returns false. Returns false when it was stopped.
template <typename Visit>
bool forEachLine(const QByteArray &text, Visit &&visit)
{
    const char *at = text.constData();
    const char *end = at + text.size();
    while (at < end) {
        const void *cr = std::memchr(at, '\r', size_t(end - at));
        if (!cr)
            break; // text after the last CR is not a line
        const char *lineEnd = static_cast<const char *>(cr);
        if (!visit(at, int(lineEnd - at)))
            return false;
        at = lineEnd + 2; // the byte after CR is skipped, whatever it is
    }
    return true;
}

// Decrypts a package (`size` a nonzero multiple of 16) a piece at a time and walks
// the lines that splitPackageLines would give for the trimmed plaintext, so the
// plaintext never has to be held whole. At the start of every line,
// take(begin, end) may claim whole lines of the text up to `end`, returning the
// bytes it consumed (each line with its CR and the byte after it), or 0; every
// line it leaves goes to visit(begin, size), which returns false to stop the
// walk. False only when the cipher fails.
template <typename Take, typename Visit>
bool walkPackage(const unsigned char *cipher, qint64 size, Take &&take, Visit &&visit,
                 int pieceSize = 32768)
{
    Aes128EcbDecryptor decryptor = packageDecryptor();
    if (!decryptor.isValid() || size <= 0 || size % 16 != 0 || pieceSize <= 0 || pieceSize % 16 != 0)
        return false;

    // Trimming needs the last nonzero byte: look for it from the end, block by block.
    qint64 plainSize = size;
    for (qint64 at = size - 16; at >= 0; at -= 16) {
        unsigned char block[16];
        if (!decryptor.decrypt(cipher + at, block, 16))
            return false;
        int last = 15;
        while (last >= 0 && block[last] == 0)
            --last;
        if (last >= 0) {
            plainSize = at + last;
            break;
        }
    }

    std::vector<char> buffer(size_t(std::min<qint64>(pieceSize, size)) + 64);
    qint64 decrypted = 0; // ciphertext bytes decrypted so far
    size_t begin = 0;     // start of the current line in buffer
    size_t end = 0;       // end of the valid text in buffer
    size_t scanned = 0;   // text from begin up to here holds no CR
    size_t skip = 0;      // bytes of the next piece that still belong to a CR's skip
    for (;;) {
        for (;;) {
            char *data = buffer.data();
            if (const size_t taken = take(static_cast<const char *>(data + begin),
                                          static_cast<const char *>(data + end))) {
                begin += taken;
                scanned = begin;
                continue;
            }
            const size_t from = std::max(begin, scanned);
            const void *cr = std::memchr(data + from, '\r', end - from);
            if (!cr) {
                scanned = end;
                break;
            }
            const size_t crAt = size_t(static_cast<const char *>(cr) - data);
            if (!visit(static_cast<const char *>(data + begin), int(crAt - begin)))
                return true;
            begin = crAt + 2; // the byte after CR is skipped, whatever it is
            scanned = begin;
            if (begin > end) {
                skip = begin - end;
                begin = scanned = end;
                break;
            }
        }
        if (decrypted >= plainSize)
            return true; // text after the last CR is not a line

        // Keep the unfinished line at the front and decrypt the next piece behind it.
        const size_t tail = end - begin;
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, tail);
            scanned -= begin;
            begin = 0;
        }
        const int piece = int(std::min<qint64>(pieceSize, size - decrypted));
        if (buffer.size() < tail + size_t(piece))
            buffer.resize(std::max(buffer.size() * 2, tail + size_t(piece)));
        if (!decryptor.decrypt(cipher + decrypted, reinterpret_cast<unsigned char *>(buffer.data() + tail), piece))
            return false;
        const qint64 valid = std::min<qint64>(decrypted + piece, plainSize) - decrypted;
        decrypted += piece;
        end = tail + size_t(valid);
        if (skip) {
            begin += skip;
            scanned = begin;
            skip = 0;
        }
    }
}

} // namespace package_text
