/*
 * Decodes runs of 45-byte lines, each a 16-byte data record, straight into the output. Every
 * decoder checks the colon, the CR, the digits, the count, the type and the sum before it stores
 * anything. It stops at the first line that fails and returns the number taken, so the caller can
 * pass that line to its general path with nothing of it written. bestTakeRecords chooses between
 * the AVX2 loop and the baseline one.
 */
#include "firmware/hex_data_lines.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FENLOWE_X86 1
#endif

namespace hex_data_lines {

namespace {

#ifdef FENLOWE_X86
// Nibble values of 16 characters; `valid` gets 0xFF where a character is a
// hexadecimal digit. Each range test is one add that moves the range to the
// bottom of the signed bytes, then one signed compare.
inline __m128i nibbles(__m128i chars, __m128i &valid)
{
    // Adding 80 moves '0' to -128 and '9' to -119, both below the bound of -118, while ':' lands
    // on -118 and fails.
    const __m128i isDigit = _mm_cmplt_epi8(_mm_add_epi8(chars, _mm_set1_epi8(char(128 - '0'))),
                                           _mm_set1_epi8(char(-128 + 10)));
    // Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f', so one range test serves both cases.
    const __m128i isLetter = _mm_cmplt_epi8(
        _mm_add_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8(char(128 - 'a'))),
        _mm_set1_epi8(char(-128 + 6)));
    valid = _mm_or_si128(isDigit, isLetter);
    // 'B' is 0x42, so its low nibble 2 plus 9 gives 11; for a decimal digit the mask adds nothing.
    // Results count only where `valid` is set.
    return _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)), _mm_and_si128(isLetter, _mm_set1_epi8(9)));
}

// Digit pairs to bytes, one per 16-bit lane.
inline __m128i pairBytes(__m128i nibbleValues)
{
    // The first character of a pair sits in the lane's low byte. "A5" arrives as 0x050A; the left
    // shift and mask give 0xA0, the right shift gives 0x05, and together they make 0xA5.
    const __m128i high = _mm_and_si128(_mm_slli_epi16(nibbleValues, 4), _mm_set1_epi16(0x00F0));
    return _mm_or_si128(high, _mm_srli_epi16(nibbleValues, 8));
}

// Count 16 and type 0 in record bytes 0 to 15, and a record sum (bytes 16 to 20
// in `rest`) of 0 modulo 256; byte-wise adds may wrap before the horizontal sum.
inline bool goodRecord(__m128i head, __m128i rest)
{
    // Byte 0 must be 0x10 and byte 3 must be 0; the mask leaves out the two bytes between them.
    const quint32 first = quint32(_mm_cvtsi128_si32(head));
    // All sixteen lanes enter the sum, so `rest` must be zero behind its five record bytes.
    const __m128i sums = _mm_sad_epu8(_mm_add_epi8(head, rest), _mm_setzero_si128());
    const quint32 sum = quint32(_mm_cvtsi128_si32(_mm_add_epi32(sums, _mm_unpackhi_epi64(sums, sums))));
    return (first & 0xFF0000FFu) == 0x10 && (sum & 0xFF) == 0;
}

inline void storeData(quint8 *out, __m128i head, __m128i rest)
{
    // Record bytes 4 to 15 come from `head` and 16 to 19 from `rest`; the shift by 12 pushes the
    // checksum byte out.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_or_si128(_mm_srli_si128(head, 4), _mm_slli_si128(rest, 12)));
}
#else
constexpr quint8 noDigit = 0xFF;

quint8 digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return quint8(c - '0');
    if (c >= 'a' && c <= 'f')
        return quint8(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return quint8(c - 'A' + 10);
    return noDigit;
}
#endif

bool takeOne(const char *at, quint8 *out)
{
    if (at[0] != ':' || at[43] != '\r')
        return false;
#ifdef FENLOWE_X86
    __m128i validA, validB, validC;
    const __m128i a = pairBytes(nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1)), validA));
    const __m128i b = pairBytes(nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 17)), validB));
    // This load overlaps the one before so that it ends on the last digit, at[42], and not on the
    // CR, which would fail the digit test. It yields record bytes 13 to 20, and the shift by 3
    // below drops the repeated three.
    const __m128i c = pairBytes(nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 27)), validC));
    if (_mm_movemask_epi8(_mm_and_si128(validA, _mm_and_si128(validB, validC))) != 0xFFFF)
        return false;
    const __m128i head = _mm_packus_epi16(a, b);                                       // bytes 0 to 15
    const __m128i rest = _mm_srli_si128(_mm_packus_epi16(c, _mm_setzero_si128()), 3); // bytes 16 to 20
    if (!goodRecord(head, rest))
        return false;
    storeData(out, head, rest);
    return true;
#else
    quint8 record[21];
    for (int i = 0; i < 21; ++i) {
        const quint8 high = digitValue(at[1 + 2 * i]);
        const quint8 low = digitValue(at[2 + 2 * i]);
        if (high == noDigit || low == noDigit)
            return false;
        record[i] = quint8(high << 4 | low);
    }
    quint8 sum = 0;
    for (quint8 byte : record)
        sum = quint8(sum + byte);
    if (record[0] != 0x10 || record[3] != 0 || sum != 0)
        return false;
    std::memcpy(out, record + 4, 16);
    return true;
#endif
}

#ifdef FENLOWE_X86
// The target attribute allows AVX2 instructions in this function alone, so it may run only after
// the processor has been checked.
__attribute__((target("avx2"))) inline __m256i nibbles256(__m256i chars, __m256i &valid)
{
    const __m256i isDigit = _mm256_cmpgt_epi8(_mm256_set1_epi8(char(-128 + 10)),
                                              _mm256_add_epi8(chars, _mm256_set1_epi8(char(128 - '0'))));
    const __m256i isLetter = _mm256_cmpgt_epi8(
        _mm256_set1_epi8(char(-128 + 6)),
        _mm256_add_epi8(_mm256_or_si256(chars, _mm256_set1_epi8(0x20)), _mm256_set1_epi8(char(128 - 'a'))));
    valid = _mm256_or_si256(isDigit, isLetter);
    return _mm256_add_epi8(_mm256_and_si256(chars, _mm256_set1_epi8(0x0F)),
                           _mm256_and_si256(isLetter, _mm256_set1_epi8(9)));
}

// Two 32-character loads cover the 42 digits: characters 1 to 32 (record bytes
// 0 to 15) and 13 to 44 (bytes 6 to 20, then CR and the byte after it).
__attribute__((target("avx2"))) int takeRecordsAvx2Impl(const char *at, const char *end, quint8 *out,
                                                        int maxLines)
{
    const __m256i weights = _mm256_set1_epi16(0x0110); // high digit times 16 plus low digit
    int taken = 0;
    // The load from at + 13 reaches at[44], the last byte of the line, so the length test also
    // keeps it from reading past `end`.
    for (; taken < maxLines && end - at >= kLineBytes; ++taken, at += kLineBytes, out += 16) {
        if (at[0] != ':' || at[43] != '\r')
            break;
        __m256i valid1, valid2;
        const __m256i n1 = nibbles256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 1)), valid1);
        const __m256i n2 = nibbles256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 13)), valid2);
        // The top two lanes of the second load are the CR and the byte after it, no digits, so
        // their bits are forced on.
        const quint32 validMask = quint32(_mm256_movemask_epi8(valid1))
            & (quint32(_mm256_movemask_epi8(valid2)) | 0xC0000000u);
        if (validMask != 0xFFFFFFFFu)
            break;
        // Per 128-bit lane: bytes 0-7, 6-13 | 8-15, 14-21; reordered to 0-7, 8-15 | 6-13, 14-21.
        const __m256i packed = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_maddubs_epi16(n1, weights), _mm256_maddubs_epi16(n2, weights)),
            _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i head = _mm256_castsi256_si128(packed);
        // The upper half holds bytes 6 to 21. Shifting left by 1 pushes out byte 21, made from the
        // CR and its follower; shifting right by 11 leaves bytes 16 to 20 with zeros behind them.
        const __m128i rest = _mm_srli_si128(_mm_slli_si128(_mm256_extracti128_si256(packed, 1), 1), 11);
        if (!goodRecord(head, rest))
            break;
        storeData(out, head, rest);
    }
    return taken;
}
#endif

} // namespace

int takeRecordsBaseline(const char *at, const char *end, quint8 *out, int maxLines)
{
    int taken = 0;
    for (; taken < maxLines && end - at >= kLineBytes; ++taken, at += kLineBytes, out += 16) {
        if (!takeOne(at, out))
            break;
    }
    return taken;
}

#ifdef FENLOWE_X86
const TakeRecords takeRecordsAvx2 = takeRecordsAvx2Impl;
#else
const TakeRecords takeRecordsAvx2 = nullptr;
#endif

TakeRecords bestTakeRecords()
{
#ifdef FENLOWE_X86
    // The processor is asked once, on the first call; without the test the AVX2 loop would fault
    // on one that lacks those instructions.
    static const TakeRecords best = __builtin_cpu_supports("avx2") ? takeRecordsAvx2 : takeRecordsBaseline;
    return best;
#else
    return takeRecordsBaseline;
#endif
}

} // namespace hex_data_lines
