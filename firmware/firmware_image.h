#pragma once

#include "firmware/package_reader.h"
#include "firmware/package_signature.h"
#include "firmware/package_vetting.h"
#include "core/update_ui.h"

#include <QByteArray>
#include <optional>
#include <vector>

// Translation context of the load's messages, whichever family loads.
constexpr const char kLoaderContext[] = "FirmwareLoader";

// Packages larger than this are refused unread: the largest image's package is
// about 3 MB.
constexpr qint64 kMaxPackageBytes = 64 * 1024 * 1024;

// How one device family loads a package. Everything else about the load is shared.
struct LoadParameters
{
    enum class HeaderReading {
        FieldsAndExtraCodes, // fields 1 to 3 and the extra product codes (Ethernet coupler)
        FieldsOneToThree,    // fields 1 to 3, further fields ignored (IO module)
        ChecksumSwitchOnly,  // only the vector checksum switch, own grammar (CANopen coupler)
    };

    int capacity;                   // image size in bytes
    PackageHeader defaults;         // header values before the header line is read
    HeaderReading headerReading;
    bool resetHeaderEachLoad;       // false: the header survives from load to load
    int maxLineLength;              // longer record lines are skipped; 0 means no limit
    int decodeBufferSize;           // bytes hexLineToBytes may decode from one line (at most 512)
    int maxDataBytes;               // data bytes one data record may carry
    UpdateUi::Icon missingFileIcon; // box for a package that cannot be opened

    static LoadParameters coupler();
    static LoadParameters module();
    static LoadParameters canopen();
};

// A family's flash image: `capacity` bytes filled with 0xFF, the number of data
// bytes loaded, the package's header values and the package path.
struct FirmwareImage
{
    explicit FirmwareImage(const LoadParameters &parameters);

    LoadParameters parameters;
    std::vector<quint8> bytes; // always `capacity` bytes
    qint32 length = 0;         // set only by a successful load
    int skippedLines = 0;      // lines the record test passed over; set with `length`
    PackageHeader header;
    QByteArray path;           // absolute path of the package, 8-bit

    // Empty: the plant's and the user's settings at the time of the check.
    std::optional<SignaturePolicy> signaturePolicy;
    SignatureCheck signature; // the last check's outcome

    // The package as vetPackage read it: the next load decodes these very
    // bytes, then lets them go, so what was checked is what is written.
    std::optional<VettedPackage> vetted;

    int capacity() const { return parameters.capacity; }
};

// Reads the package at image.path once and checks its signature under the
// image's policy. False, after a critical box, when the package must not be
// used; nothing else is said here: a package that cannot be read passes, and
// the load reports it as it always has. A run calls this before it talks to
// any device; loadFirmwareImage calls it itself when no run did.
bool vetPackage(FirmwareImage &image, UpdateUi &ui);

// Takes the bytes vetPackage read from image.path (vetting it first when that
// has not happened for this path), decodes the package and fills the image, showing every failure through `ui`. A
// package that yields no data byte is refused. True when the image is ready to
// be written. Never throws.
bool loadFirmwareImage(FirmwareImage &image, UpdateUi &ui);

// The record test of the load: the whole line matches "^:[0-9a-fA-F]+".
bool isRecordLine(const char *line, int size);

// The load's record decoder. True with count 0 for a record of any type other
// than data; true with count N and the N data bytes in `data` for a good data
// record; false for a malformed or damaged one (fewer than five bytes, an odd
// digit count, a character that is no digit, more bytes than
// `decodeBufferSize`, N above `maxDataBytes` or above the bytes present, a
// checksum sum that is not 0). `data` takes at least `maxDataBytes` bytes.
bool parseRecordLine(const char *line, int size, quint8 *data, int &count, int decodeBufferSize,
                     int maxDataBytes);

// Converts the digits after the leading ':' pairwise into bytes. -1 for an odd
// digit count or more bytes than `bufferSize`; a character that is no digit
// raises hexDigitValue's failure.
int hexLineToBytes(const char *line, int size, quint8 *buffer, int bufferSize);

// 0 to 15 for a hexadecimal digit; std::invalid_argument("Invalid input string") otherwise.
int hexDigitValue(char c);

// Makes the first eight little-endian words of the buffer add up to 0 by setting
// word 7; logs the value as "%08X" and returns it. `length` is not changed.
quint32 applyVectorChecksum(FirmwareImage &image);
