#pragma once

// The whole package load with one family's parameters. An input that starts
// with 'C' is the package file itself after that byte; any other input is the
// plaintext, encrypted here so the fuzzer can shape lines and records.

#include "firmware/firmware_image.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdlib>

namespace fuzz {

inline int loadPackage(const LoadParameters &parameters, const uint8_t *data, size_t size)
{
    static MemoryFile file;
    static FirmwareImage image(parameters);
    if (size > (1u << 20))
        return -1;
    const char *bytes = reinterpret_cast<const char *>(data);
    const int n = int(size);
    file.set(n > 0 && bytes[0] == 'C' ? QByteArray(bytes + 1, n - 1) : encryptPackage(QByteArray(bytes, n)));

    image.path = file.path();
    image.length = -1;
    CountingUi ui;
    const bool loaded = loadFirmwareImage(image, ui);
    // One message on failure, none on success; a success has data within the capacity.
    if (loaded != (ui.messages == 0))
        std::abort();
    if (loaded && (image.length <= 0 || image.length > image.capacity() || image.skippedLines < 0))
        std::abort();
    if (!loaded && image.length != -1)
        std::abort();
    if (int(image.bytes.size()) != image.capacity())
        std::abort();
    // Behind the data (and behind the vector table, which the checksum may write into) only fill.
    if (loaded) {
        const int from = std::max(image.length, 32);
        if (std::any_of(image.bytes.begin() + from, image.bytes.end(), [](quint8 b) { return b != 0xFF; }))
            std::abort();
    }
    return 0;
}

} // namespace fuzz
