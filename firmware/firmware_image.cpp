/*
 * Turns a vetted package into a flash image. loadFirmwareImage takes over the bytes that
 * vetPackage stored in the image, and loadRecords walks their lines: the first may be a header,
 * and the records go through the vector decoder where it accepts them and through parseRecordLine
 * otherwise. Both paths append at one shared offset, so the order of the lines decides the layout
 * and no address in a record is consulted. The rest of the image is then filled with 0xFF, and the
 * vector checksum is patched if the header asks for it.
 */
#include "firmware/firmware_image.h"

#include "firmware/package_text.h"
#include "firmware/hex_data_lines.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcFirmware, "fenlowe.firmware")

namespace {

// Digit values by character; 0xFF marks a character that is no hexadecimal digit.
struct DigitTable
{
    std::array<quint8, 256> value{};
    constexpr DigitTable()
    {
        for (int c = 0; c < 256; ++c)
            value[size_t(c)] = 0xFF;
        for (int c = '0'; c <= '9'; ++c)
            value[size_t(c)] = quint8(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[size_t(c)] = quint8(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            value[size_t(c)] = quint8(c - 'A' + 10);
    }
};
constexpr DigitTable digits;

quint8 digit(char c)
{
    // The cast keeps characters above 0x7F from becoming negative indexes where char is signed.
    return digits.value[quint8(c)];
}

QString tr(const char *text)
{
    return QCoreApplication::translate(kLoaderContext, text);
}

void readHeader(FirmwareImage &image, const QByteArray &line)
{
    switch (image.parameters.headerReading) {
    case LoadParameters::HeaderReading::FieldsAndExtraCodes:
        parseHeaderLine(line, image.header, true);
        break;
    case LoadParameters::HeaderReading::FieldsOneToThree:
        parseHeaderLine(line, image.header, false);
        break;
    case LoadParameters::HeaderReading::ChecksumSwitchOnly:
        image.header.patchVectorChecksum = parseChecksumSwitch(line);
        break;
    }
}

void loadError(UpdateUi &ui, UpdateUi::Icon icon, const QString &text)
{
    ui.showMessage(icon, tr("Load hex file error"), text, UpdateUi::Parent::Tab);
}

} // namespace

LoadParameters LoadParameters::coupler()
{
    LoadParameters p;
    p.capacity = 1048576;
    p.defaults = PackageHeader();
    p.headerReading = HeaderReading::FieldsAndExtraCodes;
    p.resetHeaderEachLoad = true;
    // A colon plus the 42 digits of 4 + 16 + 1 bytes, the length of a full 16-byte record.
    p.maxLineLength = 43;
    p.decodeBufferSize = 512;
    p.maxDataBytes = 16;
    p.missingFileIcon = UpdateUi::Icon::Warning;
    return p;
}

LoadParameters LoadParameters::module()
{
    // Starts from the coupler's values, so the capacity and the header reset carry over unchanged.
    LoadParameters p = coupler();
    p.defaults.productCode = 0xFFFF;
    p.headerReading = HeaderReading::FieldsOneToThree;
    p.maxLineLength = 0;
    // A full 32-byte record decodes to 4 + 32 + 1 = 37 bytes and fits. With no line limit set,
    // this buffer bounds a record line at 1 + 2 * 64 = 129 characters, and a longer one is an
    // error instead of being skipped.
    p.decodeBufferSize = 64;
    p.maxDataBytes = 32;
    p.missingFileIcon = UpdateUi::Icon::Critical;
    return p;
}

LoadParameters LoadParameters::canopen()
{
    LoadParameters p = coupler();
    p.capacity = 131072;
    p.headerReading = HeaderReading::ChecksumSwitchOnly;
    p.resetHeaderEachLoad = false;
    p.missingFileIcon = UpdateUi::Icon::Critical;
    return p;
}

FirmwareImage::FirmwareImage(const LoadParameters &parameters)
    : parameters(parameters), bytes(size_t(parameters.capacity), 0xFF), header(parameters.defaults)
{
}

namespace {

// The load from opening the package to the last record, with its messages.
// Leaves `offset` at the end of the data copied, also after a failure.
bool loadRecords(FirmwareImage &image, const VettedPackage &package, UpdateUi &ui, int &offset,
                 int &skipped)
{
    const LoadParameters &parameters = image.parameters;
    const int capacity = parameters.capacity;
    quint8 *const out = image.bytes.data();

    if (image.path.isEmpty()) {
        showMessage(ui, UpdateUi::Icon::Critical, tr("Please choose hex file"));
        return false;
    }
    if (package.fileSize < 0) {
        loadError(ui, parameters.missingFileIcon, tr("File does not exist."));
        return false;
    }
    const auto formatError = [&] {
        loadError(ui, UpdateUi::Icon::Warning, tr("File format error."));
        return false;
    };
    const qint64 size = package.fileSize;
    if (size == 0 || size % 16 != 0 || size > kMaxPackageBytes || !package.complete)
        return formatError();

    // The vector decoder takes only full 16-byte data records of 43 characters,
    // which every family accepts as they are.
    const bool fastRecords = parameters.maxDataBytes >= 16 && parameters.decodeBufferSize >= 21
        && (parameters.maxLineLength == 0 || parameters.maxLineLength >= 43);
    bool sawLine = false;
    bool failed = false;
    const hex_data_lines::TakeRecords takeRecords = hex_data_lines::bestTakeRecords();
    const auto read = [&package](qint64 at, unsigned char *into, int count) {
        std::memcpy(into, package.bytes.constData() + at, size_t(count));
        return true;
    };
    const auto take = [&](const char *at, const char *end) -> size_t {
        // Until visit has seen the first line, that line may be a header or empty, so none is
        // taken here.
        if (!fastRecords || !sawLine)
            return 0;
        // The division admits only records that fit whole. With 40 bytes left at most two are
        // taken, and a third reaches visit, whose capacity check reports it.
        const int lines = takeRecords(at, end, out + offset, (capacity - offset) / 16);
        offset += lines * 16;
        // The answer is in characters, not records: three lines give 3 * 45 = 135.
        return size_t(lines) * hex_data_lines::kLineBytes;
    };
    const auto visit = [&](const char *line, int lineSize) {
        if (!sawLine) {
            sawLine = true;
            // Without a first line there is nothing to tell a header from a record.
            if (lineSize == 0) {
                failed = true;
                return formatError();
            }
            // Wraps the line without copying it, which is enough because the header parsers keep
            // only numbers and a flag, nothing that points into the line.
            const QByteArray first = QByteArray::fromRawData(line, lineSize);
            if (isHeaderLine(first)) {
                readHeader(image, first);
                return true;
            }
        }
        // Lines that are too long or hold anything but a colon and digits are counted and passed
        // over; they do not end the load.
        if ((parameters.maxLineLength > 0 && lineSize > parameters.maxLineLength)
            || !isRecordLine(line, lineSize)) {
            ++skipped;
            return true;
        }
        quint8 data[512];
        int count = 0;
        // isRecordLine has already ruled out characters that are no digits, so a failure here
        // comes from the digit count, the record's size or its sum.
        if (!parseRecordLine(line, lineSize, data, count, parameters.decodeBufferSize,
                             std::min(parameters.maxDataBytes, int(sizeof data)))) {
            loadError(ui, UpdateUi::Icon::Critical, tr("unexpected format or checksum error"));
            failed = true;
            return false;
        }
        // Tested before the copy, so nothing of a record that does not fit is written; one that
        // ends exactly at the capacity is accepted.
        if (count > capacity - offset) {
            loadError(ui, UpdateUi::Icon::Critical,
                      tr("Data size in hex file is bigger than %1").arg(capacity));
            failed = true;
            return false;
        }
        // A record of another type arrives with count 0 and moves neither the data nor the offset.
        std::memcpy(out + offset, data, size_t(count));
        offset += count;
        return true;
    };
    if (!package_text::walkPackage(size, read, take, visit))
        return formatError();
    // visit has already shown the message for this failure, so only the result is passed on.
    if (failed)
        return false;
    // No line, or lines none of which gave a byte (another key's package, a
    // header alone): there is nothing to write, and a run must not report an
    // update it did not make.
    if (!sawLine || offset == 0)
        return formatError();
    return true;
}

} // namespace

bool vetPackage(FirmwareImage &image, UpdateUi &ui)
{
    // Cleared first, so a refused package cannot leave the bytes of an earlier one for the next
    // load.
    image.vetted.reset();
    VettedPackage package = vetPackageFile(image.path, kMaxPackageBytes, PackageExtent::Whole, image.signaturePolicy);
    // Stored before the refusal is looked at, so the outcome is there for the caller in either
    // case.
    image.signature = package.signature;
    if (!package.refusal.isEmpty()) {
        showMessage(ui, UpdateUi::Icon::Critical, package.refusal);
        return false;
    }
    package.tellSigner(ui);
    image.vetted = std::move(package);
    return true;
}

bool loadFirmwareImage(FirmwareImage &image, UpdateUi &ui)
{
    // Bytes vetted for another path do not count: changing image.path after a check leads to a new
    // one here.
    if ((!image.vetted || image.vetted->path != image.path) && !vetPackage(image, ui))
        return false;
    // Taken once: a later load reads the file afresh.
    const VettedPackage package = std::move(*image.vetted);
    image.vetted.reset();
    const LoadParameters &parameters = image.parameters;
    // parseHeaderLine appends extra codes and changes nothing on a header of fewer than three
    // fields, so without the reset values of the previous package would mix with this one's.
    if (parameters.resetHeaderEachLoad)
        image.header = parameters.defaults;
    int offset = 0;
    int skipped = 0;
    bool loaded = false;
    try {
        // loadRecords writes through a raw pointer up to the capacity, so the buffer must have its
        // full size before the walk begins.
        if (image.bytes.size() != size_t(parameters.capacity))
            image.bytes.resize(size_t(parameters.capacity));
        loaded = loadRecords(image, package, ui, offset, skipped);
    } catch (const std::bad_alloc &) {
        // offset was passed by reference, so even after a throw it tells how far the copying got
        // and where the fill has to start.
        loadError(ui, UpdateUi::Icon::Warning, tr("File format error."));
        loaded = false;
    }
    if (image.bytes.size() != size_t(parameters.capacity))
        return false; // not even the image buffer could be had
    // Records fill the image from its start, so the 0xFF fill only has to go
    // behind the last one copied.
    std::memset(image.bytes.data() + offset, 0xFF, size_t(parameters.capacity - offset));
    if (!loaded)
        return false;
    // Must follow the fill: after a short load some of the seven summed words lie behind the data
    // and have to count as 0xFFFFFFFF, not as remains of an earlier image.
    if (image.header.patchVectorChecksum)
        applyVectorChecksum(image);
    image.length = offset;
    image.skippedLines = skipped;
    ui.imageLoaded(image.bytes.data(), image.length);
    return true;
}

bool isRecordLine(const char *line, int size)
{
    if (size < 2 || line[0] != ':')
        return false;
    // Digits map to 0 to 15 and everything else to 0xFF, so a single bad character leaves the high
    // nibble set and the loop needs no branch.
    quint8 seen = 0;
    for (int i = 1; i < size; ++i)
        seen |= digit(line[i]);
    return (seen & 0xF0) == 0;
}

int hexLineToBytes(const char *line, int size, quint8 *buffer, int bufferSize)
{
    // With the colon a well-formed line has an odd length, such as 43 = 1 + 2 * 21, so an even one
    // means half a byte. This also turns away size 0.
    if (size % 2 == 0)
        return -1;
    const int count = (size - 1) / 2;
    if (count > bufferSize)
        return -1;
    const char *at = line + 1;
    for (int i = 0; i < count; ++i, at += 2) {
        const quint8 high = digit(at[0]);
        const quint8 low = digit(at[1]);
        if ((high | low) & 0xF0) { // not a digit: let hexDigitValue raise its failure
            hexDigitValue(at[0]);
            hexDigitValue(at[1]);
        }
        buffer[i] = quint8(high << 4 | low);
    }
    return count;
}

bool parseRecordLine(const char *line, int size, quint8 *data, int &count, int decodeBufferSize,
                     int maxDataBytes)
{
    quint8 buffer[512]; // the largest decoding buffer of any family
    int decoded = -1;
    try {
        decoded = hexLineToBytes(line, size, buffer, std::min(decodeBufferSize, int(sizeof buffer)));
    } catch (const std::invalid_argument &) {
        return false;
    }
    // Count, two further bytes, type and checksum make five bytes, the shortest record there is.
    if (decoded < 5)
        return false;
    if (buffer[3] != 0) {
        count = 0;
        return true;
    }
    // Four bytes precede the data and the checksum follows it, so 16 data bytes need 21 decoded
    // ones.
    const int n = buffer[0];
    if (n > maxDataBytes || n + 5 > decoded)
        return false;
    quint8 sum = 0;
    // The checksum byte is part of the sum, so a good record wraps to 0: 02 00 00 00 01 02 adds up
    // to 5 and needs FB at its end.
    for (int i = 0; i < decoded; ++i)
        sum = quint8(sum + buffer[i]);
    if (sum != 0)
        return false;
    std::memcpy(data, buffer + 4, size_t(n));
    count = n;
    return true;
}

int hexDigitValue(char c)
{
    const quint8 value = digit(c);
    if (value > 15)
        throw std::invalid_argument("Invalid input string");
    return value;
}

quint32 applyVectorChecksum(FirmwareImage &image)
{
    // The buffer must hold at least 32 bytes, as word 7 is written at offsets 28 to 31.
    quint8 *table = image.bytes.data();
    quint32 sum = 0;
    for (int word = 0; word < 7; ++word) {
        const quint8 *at = table + word * 4;
        sum += quint32(at[0]) | quint32(at[1]) << 8 | quint32(at[2]) << 16 | quint32(at[3]) << 24;
    }
    // Unsigned wrap-around gives the negated sum: if the seven words add up to 7, word 7 becomes
    // 0xFFFFFFF9 and all eight come to 0.
    const quint32 value = 0u - sum;
    for (int i = 0; i < 4; ++i)
        table[28 + i] = quint8(value >> (8 * i));
    qCDebug(lcFirmware, "%08X", value);
    return value;
}
