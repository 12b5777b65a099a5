// The load's record test and record decoder on one line, with the family
// limits taken from bytes 0 and 1; and the vector decoder of 16-byte records,
// which must take a 43-character line exactly when the general decoder gives
// the same 16 bytes.

#include "firmware/firmware_image.h"
#include "firmware/hex_data_lines.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

void compareWithVectorDecoder(const char *line)
{
    char text[hex_data_lines::kLineBytes];
    std::memcpy(text, line, 43);
    text[43] = '\r';
    text[44] = '\n';
    quint8 general[512];
    int count = -1;
    const bool accepted = isRecordLine(text, 43) && parseRecordLine(text, 43, general, count, 512, 16) && count == 16;
    hex_data_lines::TakeRecords takes[] = {hex_data_lines::takeRecordsBaseline, nullptr};
#if defined(__x86_64__) || defined(__i386__)
    if (hex_data_lines::takeRecordsAvx2 && __builtin_cpu_supports("avx2"))
        takes[1] = hex_data_lines::takeRecordsAvx2;
#endif
    for (hex_data_lines::TakeRecords take : takes) {
        if (!take)
            continue;
        quint8 fast[16];
        const int taken = take(text, text + sizeof text, fast, 1);
        if (taken != (accepted ? 1 : 0) || (accepted && std::memcmp(fast, general, 16) != 0))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return -1;
    const int decodeBufferSize = 1 + data[0] * 2; // 1 to 511
    const int maxDataBytes = data[1] % 33;         // 0 to 32
    const char *line = reinterpret_cast<const char *>(data + 2);
    const int lineSize = int(size - 2);

    quint8 out[512];
    int count = -1;
    const bool isRecord = isRecordLine(line, lineSize);
    const bool ok = parseRecordLine(line, lineSize, out, count, decodeBufferSize, maxDataBytes);
    if (ok && (count < 0 || count > maxDataBytes))
        std::abort();

    // The converter: -1, or half the digits; a character that is no digit raises.
    quint8 bytes[512];
    try {
        const int converted = hexLineToBytes(line, lineSize, bytes, 512);
        if (converted != -1 && converted != (lineSize - 1) / 2)
            std::abort();
    } catch (const std::invalid_argument &) {
        if (isRecord)
            std::abort(); // a record line holds only digits
    }

    if (lineSize >= 43)
        compareWithVectorDecoder(line);
    return 0;
}
