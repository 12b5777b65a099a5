#pragma once

// The package walk of the image load: decryption a piece at a time and the
// line cut, without holding the plaintext or the file whole. Tests and fuzz
// targets call it as the load does.

#include "firmware/aes128_ecb.h"

#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <vector>

namespace package_text {

// The package key, set up for decryption.
Aes128EcbDecryptor packageDecryptor();

// Reads `size` ciphertext bytes at `offset` into `out`; false when they cannot
// all be read.
//   bool read(qint64 offset, unsigned char *out, int size)

// Length of the trimmed plaintext of a package of `size` bytes (a nonzero
// multiple of 16): the last nonzero byte and every zero after it go; an all-zero
// text stays whole. -1 when reading or the cipher fails.
template <typename Read>
qint64 trimmedSize(Aes128EcbDecryptor &decryptor, qint64 size, Read &&read, int pieceSize)
{
    // From the end backwards a piece at a time: the padding is short, but an
    // all-zero text must not cost one read per block.
    std::vector<unsigned char> piece(size_t(std::min<qint64>(pieceSize, size)));
    for (qint64 end = size; end > 0;) {
        const int chunk = int(std::min<qint64>(qint64(piece.size()), end));
        const qint64 at = end - chunk;
        if (!read(at, piece.data(), chunk) || !decryptor.decrypt(piece.data(), piece.data(), chunk))
            return -1;
        for (int i = chunk - 1; i >= 0; --i)
            if (piece[size_t(i)] != 0)
                return at + i;
        end = at;
    }
    return size;
}

// Decrypts a package of `size` bytes (a nonzero multiple of 16) a piece at a
// time and walks the lines of its trimmed plaintext: a line ends at CR, the byte
// after each CR is skipped whatever it is, and text after the last CR is no
// line. At the start of every line, take(begin, end) may claim whole lines of
// the text up to `end`, returning the bytes it consumed (each line with its CR
// and the byte after it), or 0; every line it leaves goes to visit(begin, size),
// which returns false to stop the walk. False for a size of 0 or not a multiple
// of 16, or when reading or the cipher fails. May throw std::bad_alloc.
template <typename Read, typename Take, typename Visit>
bool walkPackage(qint64 size, Read &&read, Take &&take, Visit &&visit, int pieceSize = 65536)
{
    if (size <= 0 || size % 16 != 0 || pieceSize <= 0 || pieceSize % 16 != 0)
        return false;
    Aes128EcbDecryptor decryptor = packageDecryptor();
    if (!decryptor.isValid())
        return false;
    const qint64 plainSize = trimmedSize(decryptor, size, read, pieceSize);
    if (plainSize < 0)
        return false;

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
        unsigned char *into = reinterpret_cast<unsigned char *>(buffer.data() + tail);
        if (!read(decrypted, into, piece) || !decryptor.decrypt(into, into, piece))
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

// walkPackage over a ciphertext held in memory.
template <typename Take, typename Visit>
bool walkPackage(const unsigned char *cipher, qint64 size, Take &&take, Visit &&visit, int pieceSize = 65536)
{
    const auto read = [cipher](qint64 offset, unsigned char *out, int count) {
        std::memcpy(out, cipher + offset, size_t(count));
        return true;
    };
    return walkPackage(size, read, take, visit, pieceSize);
}

} // namespace package_text
