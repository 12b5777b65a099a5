/*
 * Swaps the locale's UTF-8 codec for one that lets bytes which are not valid UTF-8 survive the way
 * to QString and back. Decoding checks each sequence strictly and turns a byte that fits none into
 * a lone low surrogate, which valid input never yields, so encoding can tell it from real text and
 * write the byte back. Both directions carry a character cut between two pieces in the caller's
 * ConverterState.
 */
#include "core/byte_keeping_codec.h"

#include <QTextCodec>

namespace {

// UTF-8 with invalid bytes kept as lone low surrogates (U+DC80 + byte - 0x80).
class ByteKeepingUtf8Codec : public QTextCodec
{
public:
    QByteArray name() const override { return QByteArrayLiteral("UTF-8 (bytes kept)"); }
    int mibEnum() const override { return -106; } // no registered MIB; not to be found as UTF-8

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override
    {
        // Bytes of a sequence cut by the previous piece come first.
        QByteArray bytes;
        // remainingChars counts held bytes here, not characters: at most three, one in each
        // state_data slot.
        if (state && state->remainingChars > 0) {
            for (int i = 0; i < state->remainingChars; ++i)
                bytes.append(char(state->state_data[i]));
            state->remainingChars = 0;
        }
        bytes.append(in, length);
        const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
        const int n = bytes.size();
        QString out;
        out.reserve(n);
        for (int i = 0; i < n;) {
            const uchar lead = b[i];
            if (lead < 0x80) {
                out.append(QChar(lead));
                ++i;
                continue;
            }
            int size = 0;
            uchar low = 0x80, high = 0xBF; // range of the second byte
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
            // Stays 0 for 0x80-0xC1 and 0xF5-0xFF, which cannot start a sequence; otherwise counts
            // the lead and the continuation bytes that fit.
            int valid = size ? 1 : 0;
            while (valid && valid < size && i + valid < n) {
                const uchar c = b[i + valid];
                if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF))
                    break;
                ++valid;
            }
            // Without a state nothing can be held, so a cut tail falls through and is kept byte by
            // byte.
            if (size && valid < size && i + valid == n && state && n - i <= 3) {
                // A sequence still whole so far at the end of the piece: wait for the rest.
                for (int k = 0; i + k < n; ++k)
                    state->state_data[k] = b[i + k];
                state->remainingChars = n - i;
                break;
            }
            if (!size || valid < size) {
                // Only the lead is given up; the bytes after it are looked at afresh. E2 82 41
                // gives U+DCE2, U+DC82 and 'A'.
                out.append(QChar(ushort(0xDC00 + lead)));
                ++i;
                continue;
            }
            // The lead's length bits are masked off, then six bits come from each later byte: E2
            // 82 AC goes 0x2, 0x82, 0x20AC.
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

    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *state) const override
    {
        QByteArray out;
        // No unit needs more than three bytes; the extra four cover a high surrogate held from the
        // previous piece.
        out.reserve(length * 3 + 4);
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
        // 0 means none is waiting, since 0 is no surrogate.
        ushort pendingHigh = 0;
        if (state && state->remainingChars == 1) {
            pendingHigh = ushort(state->state_data[0]);
            state->remainingChars = 0;
        }
        for (int i = 0; i < length; ++i) {
            const ushort c = in[i].unicode();
            if (pendingHigh) {
                const ushort high = pendingHigh;
                pendingHigh = 0;
                // The pair is tested before the kept bytes, because their ranges overlap: U+1F480
                // is D83D DC80 and must become F0 9F 92 80, not a '?' and the byte 80.
                if (QChar::isLowSurrogate(c)) {
                    put(QChar::surrogateToUcs4(high, c));
                    continue;
                }
                out.append('?');
            }
            if (QChar::isHighSurrogate(c)) {
                if (i + 1 < length) {
                    pendingHigh = c;
                } else if (state) {
                    state->state_data[0] = c;
                    state->remainingChars = 1;
                } else {
                    out.append('?');
                }
            } else if (c >= 0xDC80 && c <= 0xDCFF) {
                out.append(char(c - 0xDC00)); // a byte kept from invalid input
            } else if (QChar::isLowSurrogate(c)) {
                out.append('?');
            } else {
                put(c);
            }
        }
        // Reached only by an empty piece after a held high surrogate; inside the loop the next
        // unit always settles it.
        if (pendingHigh)
            out.append('?');
        return out;
    }
};

} // namespace

void installByteKeepingLocaleCodec()
{
    // A static initialiser, so repeated calls swap the codec only once.
    static QTextCodec *const installed = [] {
        QTextCodec *system = QTextCodec::codecForLocale();
        // 106 is the registered MIB number of UTF-8.
        if (!system || system->mibEnum() != 106)
            return system; // another 8-bit encoding keeps its bytes already
        QTextCodec *codec = new ByteKeepingUtf8Codec; // owned by Qt's codec list from here on
        QTextCodec::setCodecForLocale(codec);
        return codec;
    }();
    (void)installed;
}
