/*
 * Checks how an encrypted hex package becomes the bytes, length and header of a FirmwareImage,
 * from single digits and record lines up to a whole load under the limits of three families. Most
 * load tests write a package into one shared temporary directory, put its path into an image as
 * bytes, run loadFirmwareImage() with a RecordingUi and compare the image and the collected
 * messages with the table row. A failed load must give one message and leave the length alone,
 * while the bytes are filled again regardless. The last test holds the fast line decoders to the
 * rules of the general parser.
 */
#include "firmware/firmware_image.h"
#include "firmware/hex_data_lines.h"

#include "firmware_fixtures.h"
#include "recording_ui.h"

#include <QtTest>

#include <algorithm>
#include <stdexcept>

// Both types appear as columns of data tables, and QVariant can carry them only when they are
// declared at global scope.
Q_DECLARE_METATYPE(PackageHeader)
Q_DECLARE_METATYPE(UpdateUi::Icon)

namespace {

// Unscoped, so that a value converts to the int stored in the family columns. The order matters
// too: reportsEachFailure_data() uses the values as indexes into its array of names.
enum Family { Coupler, Module, Canopen };

// Turns the int from a data table back into the limits to load with. Coupler is the default
// branch, so an unknown number would also be tested as a coupler.
LoadParameters parametersOf(int family)
{
    switch (family) {
    case Module:
        return LoadParameters::module();
    case Canopen:
        return LoadParameters::canopen();
    default:
        return LoadParameters::coupler();
    }
}

using fixtures::header;

// Copies the first bytes out for comparison. Nothing here checks size, so it must not exceed the
// size of image.bytes.
QByteArray imageBytes(const FirmwareImage &image, int size)
{
    return QByteArray(reinterpret_cast<const char *>(image.bytes.data()), size);
}

// True when every byte from this index to the end is 0xFF. An index equal to the size leaves an
// empty range, which also counts as filled.
bool filledFrom(const FirmwareImage &image, int from)
{
    return std::all_of(image.bytes.begin() + from, image.bytes.end(), [](quint8 b) { return b == 0xFF; });
}

} // namespace

// The tests share only the temporary directory and the file counter, and each load starts from an
// image of its own, so rows can run singly or in another order.
class TestFirmwareImage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Counted up for every file, so that two packages can be on disk together, which
    // headerAcrossLoads() needs.
    int m_files = 0;

    // Returns an empty path when the file could not be written. Callers must not mistake that for
    // the case of an empty path, which the loader reports in its own way.
    QString writeRaw(const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("package%1.hex").arg(++m_files));
        return fixtures::writeFile(path, bytes) ? path : QString();
    }
    // An empty cipher text means that the encryption failed, and it is passed on as an empty path
    // instead of writing an empty file.
    QString writePackage(const QByteArray &plain)
    {
        const QByteArray cipher = fixtures::encrypt(plain);
        return cipher.isEmpty() ? QString() : writeRaw(cipher);
    }

private slots:
    void initTestCase();

    void parsesRecordLines_data();
    void parsesRecordLines();
    void convertsHexLines_data();
    void convertsHexLines();
    void hexDigitValues();
    void vectorChecksumMakesTheTableSumZero_data();
    void vectorChecksumMakesTheTableSumZero();

    void loadsToolMadePackages_data();
    void loadsToolMadePackages();
    void loadsExactlyTheCapacity_data();
    void loadsExactlyTheCapacity();
    void reportsEachFailure_data();
    void reportsEachFailure();
    void messagesUseTheLoaderContext_data();
    void messagesUseTheLoaderContext();
    void sizeBound_data();
    void sizeBound();
    void readsAFileNameThatIsNotUtf8();
    void headerAcrossLoads_data();
    void headerAcrossLoads();
    void dataLinesTakeOnlyWhatTheGeneralPathAccepts_data();
    void dataLinesTakeOnlyWhatTheGeneralPathAccepts();
};

// QtTest runs this before the other slots and skips them if it fails. The application name has to
// be set because the message for an empty path carries it as its title.
void TestFirmwareImage::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Fenlowe"));
    QVERIFY(m_dir.isValid());
}

void TestFirmwareImage::parsesRecordLines_data()
{
    using fixtures::recordLine;
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("maxData");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("data");

    const QByteArray sixteen = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
    const QByteArray thirtyTwo = sixteen + sixteen;
    QTest::newRow("16-byte data record") << recordLine(0, sixteen) << 512 << 16 << true << sixteen;
    QTest::newRow("lower-case digits") << recordLine(0, sixteen).toLower() << 512 << 16 << true << sixteen;
    QTest::newRow("wrong checksum") << recordLine(0, sixteen, 0, -1, 1) << 512 << 16 << false << QByteArray();
    // The count byte is 2 and the checksum is right (02 + 04 + 08 + F2 = 0x100), but the type is
    // 4, so the line is accepted with no data: the address bytes must not end up in the image.
    QTest::newRow("extended linear address") << QByteArray(":020000040800F2") << 512 << 16 << true << QByteArray();
    QTest::newRow("end of file") << QByteArray(":00000001FF") << 512 << 16 << true << QByteArray();
    // 01 + FE is 0xFF and not a multiple of 0x100, so the checksum is wrong. It is accepted
    // because the sum is tested for type 0 alone.
    QTest::newRow("other types skip the checksum") << QByteArray(":00000001FE") << 512 << 16 << true << QByteArray();
    // Five bytes are the shortest record: count, two address bytes, type and checksum. The row
    // with four bytes below falls just short.
    QTest::newRow("empty data record") << QByteArray(":0000000000") << 512 << 16 << true << QByteArray();
    QTest::newRow("odd digit count") << QByteArray(":1") << 512 << 16 << false << QByteArray();
    QTest::newRow("four bytes") << QByteArray(":00000000") << 512 << 16 << false << QByteArray();
    QTest::newRow("colon only") << QByteArray(":") << 512 << 16 << false << QByteArray();
    // The line claims 16 data bytes but holds 4; accepting it would mean reading past what was
    // converted.
    QTest::newRow("count above the bytes present") << recordLine(0, sixteen.left(4), 0, 16) << 512 << 16 << false
                                                   << QByteArray();
    // Five data bytes under a count of 4: the fifth takes part in the checksum but is not handed
    // out.
    QTest::newRow("bytes beyond the count are summed")
        << recordLine(0, sixteen.left(5), 0, 4) << 512 << 16 << true << sixteen.left(4);
    QTest::newRow("17 bytes over a limit of 16") << recordLine(0, sixteen + "x") << 512 << 16 << false << QByteArray();
    QTest::newRow("17 bytes within 32") << recordLine(0, sixteen + "x") << 64 << 32 << true << sixteen + "x";
    QTest::newRow("32 bytes within 32") << recordLine(0, thirtyTwo) << 64 << 32 << true << thirtyTwo;
    QTest::newRow("33 bytes over 32") << recordLine(0, thirtyTwo + "x") << 64 << 32 << false << QByteArray();
    // 32 + 27 data bytes and 5 others make exactly 64. The count is 0, so the limit on data bytes
    // does not come into play and the buffer size alone decides.
    QTest::newRow("64 bytes fill the buffer") << recordLine(0, thirtyTwo + thirtyTwo.left(27), 0, 0) << 64 << 32
                                              << true << QByteArray();
    // One data byte more makes 65 and has to be refused.
    QTest::newRow("65 bytes overflow the buffer") << recordLine(0, thirtyTwo + thirtyTwo.left(28), 0, 0) << 64
                                                  << 32 << false << QByteArray();
    QTest::newRow("not a digit") << QByteArray(":0000000G00") << 512 << 16 << false << QByteArray();
}

void TestFirmwareImage::parsesRecordLines()
{
    QFETCH(QByteArray, line);
    QFETCH(int, bufferSize);
    QFETCH(int, maxData);
    QFETCH(bool, ok);
    QFETCH(QByteArray, data);

    quint8 out[64];
    // The marker bytes and the count of -1 make it visible when a successful call forgets to set
    // its results, even for records that yield no data and must report 0.
    std::fill(std::begin(out), std::end(out), 0xEE);
    int count = -1;
    QCOMPARE(parseRecordLine(line.constData(), line.size(), out, count, bufferSize, maxData), ok);
    // After a refusal, neither the count nor the buffer is checked, so callers must not rely on
    // them.
    if (ok) {
        QCOMPARE(count, data.size());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), count), data);
    }
}

void TestFirmwareImage::convertsHexLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("bytes");

    // A line with no characters is an error (-1), whereas a lone colon is a valid line of zero
    // bytes (0). Callers have to keep the two apart.
    QTest::newRow("empty line") << QByteArray("") << 8 << -1 << QByteArray();
    QTest::newRow("colon only") << QByteArray(":") << 8 << 0 << QByteArray();
    QTest::newRow("odd digit count") << QByteArray(":0A1") << 8 << -1 << QByteArray();
    QTest::newRow("mixed case") << QByteArray(":0aFf") << 8 << 2 << QByteArray::fromHex("0AFF");
    QTest::newRow("buffer exactly full") << QByteArray(":01020304") << 4 << 4 << QByteArray::fromHex("01020304");
    QTest::newRow("one byte over the buffer") << QByteArray(":0102030405") << 4 << -1 << QByteArray();
    // The function starts at the second character without testing the first, so looking for the
    // colon is the caller's job.
    QTest::newRow("first character is not read") << QByteArray("X7F") << 8 << 1 << QByteArray::fromHex("7F");
}

void TestFirmwareImage::convertsHexLines()
{
    QFETCH(QByteArray, line);
    QFETCH(int, bufferSize);
    QFETCH(int, count);
    QFETCH(QByteArray, bytes);

    // Larger than any buffer size in the table, so the refusals come from the size passed in and
    // not from the real end of the array.
    quint8 buffer[16] = {};
    QCOMPARE(hexLineToBytes(line.constData(), line.size(), buffer, bufferSize), count);
    if (count > 0)
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), count), bytes);
}

void TestFirmwareImage::hexDigitValues()
{
    const QByteArray lower = "0123456789abcdef";
    const QByteArray upper = lower.toUpper();
    for (int i = 0; i < 16; ++i) {
        QCOMPARE(hexDigitValue(lower[i]), i);
        QCOMPARE(hexDigitValue(upper[i]), i);
    }
    // Most of these sit right beside the valid ranges: / and : around the digits, @ and G around
    // the capitals, ` and g around the small letters. 0xB0 is the digit 0 with its top bit set,
    // and is negative where char is signed.
    for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xB0'}) {
        try {
            // Reaching the next line means that nothing was thrown. The text of the exception is
            // compared as well, so changing it breaks this test.
            hexDigitValue(bad);
            QFAIL(qPrintable(QStringLiteral("no failure for 0x%1").arg(quint8(bad), 2, 16)));
        } catch (const std::invalid_argument &e) {
            QCOMPARE(QByteArray(e.what()), QByteArray("Invalid input string"));
        }
    }
}

void TestFirmwareImage::vectorChecksumMakesTheTableSumZero_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QByteArray>("word7");

    // Words are little-endian: 0x10000000 + 0x00000101 = 0x10000101, and the value that brings the
    // sum to zero is 0xEFFFFEFF, stored as FF FE FF EF. The old word 7, 12345678, takes no part.
    QTest::newRow("example") << QByteArray::fromHex("00000010" "01010000" "00000000" "00000000"
                                                    "00000000" "00000000" "00000000" "12345678")
                             << 0xEFFFFEFFu << QByteArray::fromHex("FFFEFFEF");
    // Words 0 and 1 are 1 and 2, and words 2 to 6 are fill, each worth -1 modulo 2^32. The sum is
    // 3 - 5 = -2, so word 7 becomes 2.
    QTest::newRow("fill counts in a short image") << QByteArray::fromHex("0100000002000000")
                                                  << quint32(0u - (1u + 2u + 5u * 0xFFFFFFFFu))
                                                  << QByteArray::fromHex("02000000");
}

void TestFirmwareImage::vectorChecksumMakesTheTableSumZero()
{
    QFETCH(QByteArray, table);
    QFETCH(quint32, value);
    QFETCH(QByteArray, word7);

    FirmwareImage image(LoadParameters::coupler());
    std::copy(table.begin(), table.end(), image.bytes.begin());
    image.length = 1234;
    // The value is also logged as eight capital hex digits, padded with zeros. QtTest fails a test
    // whose expected message does not arrive, so this line checks the output as well as hiding it.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper()));
    QCOMPARE(applyVectorChecksum(image), value);
    QCOMPARE(imageBytes(image, 32).mid(28), word7);
    // Words 0 to 6 must stay as they were. A table of 8 bytes is padded with 28 - 8 = 20 bytes of
    // 0xFF, which a new image holds before anything is loaded.
    QCOMPARE(imageBytes(image, 28), table.left(28) + QByteArray(qMax(0, 28 - table.size()), char(0xFF)));
    // Writing word 7 may touch bytes beyond the loaded data, but it does not make the image
    // longer.
    QCOMPARE(image.length, 1234);
}

void TestFirmwareImage::loadsToolMadePackages_data()
{
    using fixtures::objcopyRecords;
    using fixtures::recordLine;
    using fixtures::withVectorChecksum;
    QTest::addColumn<int>("family");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("length");
    QTest::addColumn<PackageHeader>("header");
    QTest::addColumn<int>("skipped"); // lines the record test passed over

    // 1000 is 62 * 16 + 8 and also 31 * 32 + 8, so either record width ends in a short record of 8
    // bytes.
    const QByteArray bin = fixtures::randomBytes(1000, 1);
    const QByteArray records = objcopyRecords(bin);
    const QByteArray wide = fixtures::srecCatRecords(bin, 32);
    // The records come from fixtures that return nothing on failure. Stopping here prevents rows
    // that would test empty packages.
    QVERIFY(!records.isEmpty() && !wide.isEmpty());
    const PackageHeader couplerDefaults;
    PackageHeader moduleDefaults;
    // Without a header line the module differs from the other two families in its product code.
    moduleDefaults.productCode = 0xFFFF;

    QTest::newRow("coupler, header and 16-byte records")
        << int(Coupler) << "703, V2.1.0.0-V2.x.x.x, A=TRUE, B=704\r\n" + records << withVectorChecksum(bin) << 1000
        << header(0x703, 0x2100, 0x2FFF, true, {0x704}) << 0;
    QTest::newRow("coupler, no header") << int(Coupler) << records << withVectorChecksum(bin) << 1000
                                        << couplerDefaults << 0;
    QTest::newRow("coupler, lower-case digits") << int(Coupler) << records.toLower() << withVectorChecksum(bin)
                                                << 1000 << couplerDefaults << 0;
    // With the switch off, the bytes must arrive exactly as they are in the records. The name
    // before the equals sign is X here and A above, and either is accepted.
    QTest::newRow("coupler, switch off") << int(Coupler) << "702, V1.0.0.0-V1.x.x.x, X=FALSE\r\n" + records << bin
                                         << 1000 << header(0x702, 0x1000, 0x1FFF, false) << 0;
    // Word 7 occupies bytes 28 to 31, well behind the 8 loaded bytes, yet it is written; the
    // length still counts only what the records held.
    QTest::newRow("coupler, 8 bytes: word 7 goes into the fill")
        << int(Coupler) << objcopyRecords(bin.left(8)) << withVectorChecksum(bin.left(8)) << 8 << couplerDefaults << 0;

    // Addresses play no part: a record for 0x8000 follows the one for 0x0000 directly.
    QByteArray twoPlaces = objcopyRecords(bin.left(16));
    // The end-of-file record of the first part is cut off, so that the two data records follow
    // each other with nothing in between but the jump in address.
    twoPlaces.chop(QByteArray(":00000001FF\r\n").size());
    twoPlaces += objcopyRecords(bin.mid(16, 16), 0x8000);
    QTest::newRow("coupler, records in file order") << int(Coupler) << twoPlaces
                                                    << withVectorChecksum(bin.left(32)) << 32 << couplerDefaults << 0;

    // Splitting at LF leaves the CR at the end of each piece and an empty last piece after the
    // final line end. The loop below adds LF between pieces and none after the last, which
    // restores the original text.
    const QList<QByteArray> recordLines = records.split('\n');
    QByteArray mixed = recordLines.at(0) + '\n';
    const QByteArray seventeen = recordLine(0, bin.left(17)) + "\r\n";
    // Five lines that no family takes: a good record with a blank behind it, plain text, an empty
    // line, a lone colon and a colon with letters that are not hex. A line such as :1 does not
    // belong here, since it counts as a broken record and ends the load.
    const QByteArray skippedEverywhere = recordLines.at(1).trimmed() + " \r\nsome text\r\n\r\n:\r\n:GG\r\n";
    mixed += skippedEverywhere + seventeen;
    for (int i = 1; i < recordLines.size(); ++i)
        mixed += recordLines.at(i) + (i + 1 < recordLines.size() ? "\n" : "");
    // Five lines from above plus the record of 17 data bytes, which is too long for the coupler,
    // make 6 skipped lines.
    QTest::newRow("coupler, lines that are no records are skipped")
        << int(Coupler) << mixed << withVectorChecksum(bin) << 1000 << couplerDefaults << 6;

    QTest::newRow("module, 32-byte records") << int(Module) << wide << withVectorChecksum(bin) << 1000
                                             << moduleDefaults << 0;
    // The module reads the codes, versions and switch but leaves out B=704, so its list of extra
    // codes is expected to stay empty.
    QTest::newRow("module, header without extra codes")
        << int(Module) << "703, V2.1.0.0-V2.x.x.x, A=FALSE, B=704\r\n" + records << bin << 1000
        << header(0x703, 0x2100, 0x2FFF, false) << 0;
    // The same odd lines for the module, which takes the record of 17 bytes. The image is built
    // alongside: 16 + 17 + 16 = 49 bytes in file order, with 5 lines skipped.
    QByteArray moduleMixed = recordLines.at(0) + '\n' + skippedEverywhere;
    QByteArray moduleImage = bin.left(16);
    moduleMixed += seventeen;
    moduleImage += bin.left(17);
    moduleMixed += recordLines.at(1) + '\n';
    moduleImage += bin.mid(16, 16);
    QTest::newRow("module, long records accepted, other lines skipped")
        << int(Module) << moduleMixed << withVectorChecksum(moduleImage) << moduleImage.size() << moduleDefaults << 5;

    QTest::newRow("canopen, switch off") << int(Canopen) << "702, V1.0.0.0-V1.x.x.x, X=FALSE\r\n" + records << bin
                                         << 1000 << header(0x702, 0x1000, 0x1FFF, false) << 0;
    // Only the switch is taken from a canopen header. Product 703 and the V2 range are ignored,
    // and the defaults remain.
    QTest::newRow("canopen, other header fields are not read")
        << int(Canopen) << "703, V2.0.0.0-V2.x.x.x, X=TRUE, B=704\r\n" + records << withVectorChecksum(bin) << 1000
        << couplerDefaults << 0;
    // A record of n data bytes has 1 + 2 * (5 + n) characters: 43 for 16 bytes and 45 for 17. The
    // first line is therefore passed over without an error.
    QTest::newRow("canopen, lines over 43 characters are skipped")
        << int(Canopen) << seventeen + records << withVectorChecksum(bin) << 1000 << couplerDefaults << 1;
}

// Runs each package through encryption, disk and loader, then compares the data, the fill behind
// it, the header and the number of skipped lines.
void TestFirmwareImage::loadsToolMadePackages()
{
    QFETCH(int, family);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, image);
    QFETCH(int, length);
    QFETCH(PackageHeader, header);
    QFETCH(int, skipped);

    FirmwareImage loaded(parametersOf(family));
    loaded.path = QFile::encodeName(writePackage(plain));
    QVERIFY(!loaded.path.isEmpty());
    RecordingUi ui;
    // The checksum is logged only when the switch is on. Expecting the message just then also
    // proves that the loader applied it.
    if (header.patchVectorChecksum)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")));
    QVERIFY(loadFirmwareImage(loaded, ui));
    QVERIFY(ui.messages.isEmpty());
    QCOMPARE(loaded.length, length);
    QCOMPARE(loaded.skippedLines, skipped);
    QCOMPARE(imageBytes(loaded, image.size()), image);
    // Together with the line above this accounts for the whole image: the expected bytes first,
    // and nothing but fill after them.
    QVERIFY(filledFrom(loaded, image.size()));
    QCOMPARE(loaded.header.productCode, header.productCode);
    QCOMPARE(loaded.header.lowestVersion, header.lowestVersion);
    QCOMPARE(loaded.header.highestVersion, header.highestVersion);
    QCOMPARE(loaded.header.patchVectorChecksum, header.patchVectorChecksum);
    QCOMPARE(loaded.header.extraProductCodes, header.extraProductCodes);
}

void TestFirmwareImage::loadsExactlyTheCapacity_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("recordBytes");
    QTest::addColumn<int>("extra");

    // Each family is loaded once to the last byte and once with a single byte too many, using a
    // record width that it accepts.
    for (int extra : {0, 1}) {
        const char *suffix = extra ? "one byte more" : "exactly";
        QTest::addRow("coupler, %s", suffix) << int(Coupler) << 16 << extra;
        QTest::addRow("module, %s", suffix) << int(Module) << 32 << extra;
        QTest::addRow("canopen, %s", suffix) << int(Canopen) << 16 << extra;
    }
}

void TestFirmwareImage::loadsExactlyTheCapacity()
{
    QFETCH(int, family);
    QFETCH(int, recordBytes);
    QFETCH(int, extra);

    FirmwareImage image(parametersOf(family));
    // Asked of the image and not written down here, so the test follows when a family's capacity
    // changes.
    const int capacity = image.capacity();
    const QByteArray bin = fixtures::randomBytes(capacity + extra, 2);
    const QByteArray records =
        recordBytes == 16 ? fixtures::objcopyRecords(bin) : fixtures::srecCatRecords(bin, recordBytes);
    QVERIFY(!records.isEmpty());
    // A=FALSE keeps the checksum out of word 7, so the image can be compared with the raw data
    // directly.
    image.path = QFile::encodeName(writePackage("702, V1.0.0.0-V1.x.x.x, A=FALSE\r\n" + records));
    // An arbitrary value that differs from any right answer here, so it shows whether a failed
    // load changed the length.
    image.length = 1234;
    RecordingUi ui;

    const bool ok = loadFirmwareImage(image, ui);
    // Whatever the outcome, the image holds every record that fitted.
    QCOMPARE(imageBytes(image, capacity), bin.left(capacity));
    if (!extra) {
        QVERIFY(ok);
        QVERIFY(ui.messages.isEmpty());
        QCOMPARE(image.length, capacity);
        // A full image is a success; the checks below are for the row with one byte more.
        return;
    }
    QVERIFY(!ok);
    // The records that fitted have been copied, but the old length stays, so callers must go by
    // the return value and not by the bytes.
    QCOMPARE(image.length, 1234);
    QCOMPARE(ui.messages.size(), 1);
    QCOMPARE(ui.messages[0].icon, UpdateUi::Icon::Critical);
    QCOMPARE(ui.messages[0].title, QStringLiteral("Load hex file error"));
    QCOMPARE(ui.messages[0].text, QStringLiteral("Data size in hex file is bigger than %1").arg(capacity));
}

void TestFirmwareImage::reportsEachFailure_data()
{
    using fixtures::recordLine;
    QTest::addColumn<int>("family");
    // "package", "raw", "wrong key", "empty path", "missing", "directory", "device", "pipe" or "socket"
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<UpdateUi::Icon>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QByteArray good = recordLine(0, fixtures::randomBytes(16, 3)) + "\r\n";
    const QString loadError = QStringLiteral("Load hex file error");
    const auto critical = UpdateUi::Icon::Critical;
    const auto warning = UpdateUi::Icon::Warning;
    const QString formatError = QStringLiteral("File format error.");
    const QString recordError = QStringLiteral("unexpected format or checksum error");

    // In the order of Family, since the loop uses the enum value as the index.
    const char *names[] = {"coupler", "module", "canopen"};
    for (int family : {Coupler, Module, Canopen}) {
        const char *name = names[family];
        QTest::addRow("%s: empty path", name) << family << "empty path" << QByteArray() << critical
                                              << "Fenlowe" << "Please choose hex file";
        // The one difference between the families for a missing file is the icon: the coupler
        // warns, the other two report a critical error. The text is the same.
        QTest::addRow("%s: missing file", name) << family << "missing" << QByteArray()
                                                << (family == Coupler ? warning : critical) << loadError
                                                << "File does not exist.";
        // Raw rows go to disk without encryption. In this table an unusable package as a whole
        // gives a warning, while a broken record inside one gives a critical message.
        QTest::addRow("%s: empty file", name) << family << "raw" << QByteArray("") << warning << loadError
                                              << formatError;
        QTest::addRow("%s: 15-byte file", name) << family << "raw" << QByteArray(15, 'x') << warning << loadError
                                                << formatError;
        QTest::addRow("%s: 33-byte file", name) << family << "raw" << QByteArray(33, 'x') << warning << loadError
                                                << formatError;
        QTest::addRow("%s: no line", name) << family << "package" << QByteArray("702, V1") << warning << loadError
                                           << formatError;
        QTest::addRow("%s: all zero", name) << family << "package" << QByteArray(32, '\0') << warning << loadError
                                            << formatError;
        // A good record follows, but an empty first line already makes the package unacceptable,
        // and nothing is copied.
        QTest::addRow("%s: empty first line", name) << family << "package" << "\r\n" + good << warning
                                                    << loadError << formatError;
        // The good record in front matters: its 16 bytes are expected to stay in the image after
        // the second line has failed.
        QTest::addRow("%s: wrong checksum", name) << family << "package"
                                                  << good + recordLine(0, "abcd", 0, -1, 1) + "\r\n" << critical
                                                  << loadError << recordError;
        // A second good record after the broken one shows that the load stops there. If it went
        // on, bytes 16 to 31 would no longer be fill.
        QTest::addRow("%s: odd digit count", name) << family << "package" << good + ":1\r\n" + good << critical
                                                   << loadError << recordError;
        QTest::addRow("%s: four bytes", name) << family << "package" << good + ":00000000\r\n" << critical
                                              << loadError << recordError;
        QTest::addRow("%s: count above the bytes present", name)
            << family << "package" << good + recordLine(0, "abcd", 0, 8) + "\r\n" << critical << loadError
            << recordError;

        // Nothing to write is no success.
        QTest::addRow("%s: header only", name) << family << "package" << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n")
                                               << warning << loadError << formatError;
        // Each of the three lines is a valid record, but their types or counts yield no bytes. A
        // total of zero is reported as a format error, so an empty image cannot pass for a loaded
        // one.
        QTest::addRow("%s: records without data", name)
            << family << "package" << QByteArray(":020000040800F2\r\n:0000000000\r\n:00000001FF\r\n") << warning
            << loadError << formatError;
        // The file is well formed but encrypted under a different key, so decrypting it does not
        // give back the header and records.
        QTest::addRow("%s: another key", name) << family << "wrong key"
                                               << "702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + good + good << warning
                                               << loadError << formatError;

        // Only regular files are packages.
        const auto notThere = family == Coupler ? warning : critical;
        QTest::addRow("%s: directory", name) << family << "directory" << QByteArray() << notThere << loadError
                                             << "File does not exist.";
        QTest::addRow("%s: /dev/zero", name) << family << "device" << QByteArray() << notThere << loadError
                                             << "File does not exist.";
        QTest::addRow("%s: named pipe", name) << family << "pipe" << QByteArray() << notThere << loadError
                                              << "File does not exist.";
        QTest::addRow("%s: socket", name) << family << "socket" << QByteArray() << notThere << loadError
                                          << "File does not exist.";
    }
    // 992 bytes: no shorter last record that the coupler would take.
    const QByteArray wide = fixtures::srecCatRecords(fixtures::randomBytes(992, 3), 32);
    QVERIFY(!wide.isEmpty());
    // 992 is 31 * 32, and each record is 75 characters long, so every data line is skipped and
    // nothing is left to write. With 1000 bytes the last record of 8 would be taken and the load
    // would succeed.
    QTest::addRow("coupler: only 32-byte records") << int(Coupler) << "package" << wide << warning << loadError
                                                   << formatError;
    QTest::addRow("canopen: only 32-byte records") << int(Canopen) << "package" << wide << warning << loadError
                                                   << formatError;
    // For the module a line this long still counts as a record, so exceeding its limit of 32 data
    // bytes is a critical error and not a skipped line.
    QTest::addRow("module: 33 data bytes") << int(Module) << "package"
                                           << good + recordLine(0, QByteArray(33, 'x')) + "\r\n" << critical
                                           << loadError << recordError;
    // 61 + 5 = 66 bytes exceed the line buffer of 64. Type 5 carries no data for the image, so the
    // limit on data bytes is not the reason for the refusal.
    QTest::addRow("module: more than 64 bytes in a line")
        << int(Module) << "package" << good + recordLine(5, QByteArray(61, 'x')) + "\r\n" << critical << loadError
        << recordError;
}

// Creates the kind of path that the row names, then checks the one message and what a failed load
// may and may not change in the image.
void TestFirmwareImage::reportsEachFailure()
{
    QFETCH(int, family);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(UpdateUi::Icon, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);

    FirmwareImage image(parametersOf(family));
    if (kind == QLatin1String("package"))
        image.path = QFile::encodeName(writePackage(content));
    else if (kind == QLatin1String("raw"))
        image.path = QFile::encodeName(writeRaw(content));
    else if (kind == QLatin1String("wrong key"))
        image.path = QFile::encodeName(writeRaw(fixtures::encrypt(content, "0123456789ABCDEF")));
    else if (kind == QLatin1String("missing"))
        image.path = QFile::encodeName(m_dir.filePath(QStringLiteral("no such package.hex")));
    else if (kind != QLatin1String("empty path"))
        image.path = fixtures::specialFile(kind, m_dir.path());
    // Guards the setup: if a file could not be made, the empty path would produce an error too,
    // but for the wrong reason.
    QCOMPARE(image.path.isEmpty(), kind == QLatin1String("empty path"));
    image.length = 1234;
    // A new image already holds 0xFF. Clearing it first is what makes the fill done by the loader
    // visible.
    std::fill(image.bytes.begin(), image.bytes.end(), 0);
    RecordingUi ui;

    QVERIFY(!loadFirmwareImage(image, ui));
    QCOMPARE(ui.messages.size(), 1);
    QCOMPARE(ui.messages[0].icon, icon);
    QCOMPARE(ui.messages[0].title, title);
    QCOMPARE(ui.messages[0].text, text);
    QCOMPARE(ui.messages[0].parent, UpdateUi::Parent::Tab);
    QCOMPARE(image.length, 1234);
    QCOMPARE(int(image.bytes.size()), image.capacity());
    // The fill happens even when the load fails; a record before the failing one stays.
    const int copied = content.startsWith(':') ? 16 : 0;
    // Content that starts with a colon may have put 16 bytes in front, so the check begins behind
    // them. For rows whose first record copies nothing it merely looks at fewer bytes.
    QVERIFY(filledFrom(image, copied));
}

void TestFirmwareImage::messagesUseTheLoaderContext_data()
{
    QTest::addColumn<int>("family");
    QTest::newRow("coupler") << int(Coupler);
    QTest::newRow("module") << int(Module);
    QTest::newRow("canopen") << int(Canopen);
}

// One translation context for the shared load, whichever family's tab runs it.
void TestFirmwareImage::messagesUseTheLoaderContext()
{
    QFETCH(int, family);
    // Answers each lookup with the context and the source text joined by a bar, so the messages
    // themselves reveal under which context they were translated.
    class Marking : public QTranslator
    {
    public:
        QString translate(const char *context, const char *source, const char *, int) const override
        {
            return QLatin1String(context) + QLatin1Char('|') + QLatin1String(source);
        }
        // A QTranslator with no file loaded counts as empty, and installTranslator() returns false
        // for an empty one, which would fail the check below.
        bool isEmpty() const override { return false; }
    } marking;
    QVERIFY(QCoreApplication::installTranslator(&marking));
    FirmwareImage image(parametersOf(family));
    image.path = QFile::encodeName(m_dir.filePath(QStringLiteral("no such package.hex")));
    RecordingUi ui;
    QVERIFY(!loadFirmwareImage(image, ui));
    QCoreApplication::removeTranslator(&marking);
    QCOMPARE(ui.messages.size(), 1);
    QCOMPARE(ui.messages[0].title, QStringLiteral("FirmwareLoader|Load hex file error"));
    QCOMPARE(ui.messages[0].text, QStringLiteral("FirmwareLoader|File does not exist."));
}

void TestFirmwareImage::sizeBound_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("at the bound") << kMaxPackageBytes;
    // 1024 bytes is the length of one filler line, the same unit in which the skipped lines are
    // counted below.
    QTest::newRow("one line past it") << kMaxPackageBytes + 1024;
}

// A package up to the bound is read whole; past it, it is refused unread.
void TestFirmwareImage::sizeBound()
{
    QFETCH(qint64, size);
    const QByteArray data = fixtures::randomBytes(16, 6);
    const QByteArray package = fixtures::largePackage(size, data);
    QCOMPARE(qint64(package.size()), size);
    FirmwareImage image(LoadParameters::coupler());
    image.path = QFile::encodeName(writeRaw(package));
    image.length = 1234;
    RecordingUi ui;
    if (size <= kMaxPackageBytes) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")));
        QVERIFY(loadFirmwareImage(image, ui));
        QVERIFY(ui.messages.isEmpty());
        QCOMPARE(image.length, 16);
        // Word 7 begins at byte 28, behind these 16 bytes, so they can be compared with the data
        // although the checksum was applied.
        QCOMPARE(imageBytes(image, 16), data);
        // One skipped line is expected for each full 1024 bytes. The count comes out right only if
        // the loader went through the package to its end.
        QCOMPARE(qint64(image.skippedLines), size / 1024);
    } else {
        QVERIFY(!loadFirmwareImage(image, ui));
        QCOMPARE(ui.messages.size(), 1);
        QCOMPARE(ui.messages[0].icon, UpdateUi::Icon::Warning);
        QCOMPARE(ui.messages[0].text, QStringLiteral("File format error."));
        QCOMPARE(image.length, 1234);
    }
    // Files of this size are deleted at once instead of staying until the shared directory goes.
    QFile::remove(QFile::decodeName(image.path));
}

// The path is bytes: a name in no valid encoding is still a name.
void TestFirmwareImage::readsAFileNameThatIsNotUtf8()
{
    const QByteArray bin = fixtures::randomBytes(100, 8);
    const QByteArray cipher = fixtures::encrypt(fixtures::objcopyRecords(bin));
    QVERIFY(!cipher.isEmpty());
    // Only the directory part passes through QString; the name is appended as bytes, so that 0xE9
    // reaches the file system unchanged.
    const QByteArray path = QFile::encodeName(m_dir.path()) + "/caf\xE9.hex";
    QVERIFY(fixtures::writeFileAt(path, cipher));
    FirmwareImage image(LoadParameters::coupler());
    image.path = path;
    RecordingUi ui;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")));
    QVERIFY(loadFirmwareImage(image, ui));
    QCOMPARE(image.length, 100);
    // Here word 7 lies inside the 100 loaded bytes, so the comparison needs the data with the
    // checksum in place.
    QCOMPARE(imageBytes(image, 100), fixtures::withVectorChecksum(bin).left(100));
    // Removed by the same bytes that named it at creation, which also shows that the load left the
    // file where it was.
    QVERIFY(::unlink(path.constData()) == 0);
}

void TestFirmwareImage::headerAcrossLoads_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<QByteArray>("headerLine");
    QTest::addColumn<PackageHeader>("first");
    QTest::addColumn<PackageHeader>("second");

    const QByteArray line = "703, V2.0.0.0-V2.x.x.x, X=FALSE, B=704";
    // The second package has no header, so product 0x703, its versions, the switch and the extra
    // code must all give way to the defaults.
    QTest::newRow("coupler resets") << int(Coupler) << line << header(0x703, 0x2000, 0x2FFF, false, {0x704})
                                    << PackageHeader();
    QTest::newRow("module resets to its own defaults") << int(Module) << line << header(0x703, 0x2000, 0x2FFF, false)
                                                       << header(0xFFFF, 0x1000, 0x1FFF, true);
    // The family that reads only the switch also keeps it: FALSE from the first package still
    // holds for the second, which says nothing about it. The other fields stay at their defaults
    // in both loads.
    QTest::newRow("canopen keeps the switch") << int(Canopen) << line.left(line.indexOf(", B=")) << header(0x702, 0x1000, 0x1FFF, false)
                                              << header(0x702, 0x1000, 0x1FFF, false);
}

// A package with a header, then one without, into the same image.
void TestFirmwareImage::headerAcrossLoads()
{
    QFETCH(int, family);
    QFETCH(QByteArray, headerLine);
    QFETCH(PackageHeader, first);
    QFETCH(PackageHeader, second);

    const QByteArray bin = fixtures::randomBytes(64, 4);
    const QByteArray records = fixtures::objcopyRecords(bin);
    FirmwareImage image(parametersOf(family));
    // A new image starts with the switch on, so an "off" after the first load can only have come
    // from the header line.
    QCOMPARE(image.header.patchVectorChecksum, true);
    const QStringList paths{writePackage(headerLine + "\r\n" + records),
                            writePackage(records)};
    // The image is deliberately not renewed between the loads, because what carries over from one
    // to the next is the subject of the test.
    for (int load = 0; load < 2; ++load) {
        image.path = QFile::encodeName(paths[load]);
        RecordingUi ui;
        if ((load ? second : first).patchVectorChecksum)
            QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")));
        QVERIFY(loadFirmwareImage(image, ui));
        const PackageHeader &expected = load ? second : first;
        QCOMPARE(image.header.productCode, expected.productCode);
        QCOMPARE(image.header.lowestVersion, expected.lowestVersion);
        QCOMPARE(image.header.highestVersion, expected.highestVersion);
        QCOMPARE(image.header.patchVectorChecksum, expected.patchVectorChecksum);
        QCOMPARE(image.header.extraProductCodes, expected.extraProductCodes);
        // The second load must also replace the bytes of the first. Both packages hold the same
        // records, so only word 7 tells whether the switch in force was obeyed.
        QCOMPARE(imageBytes(image, 64),
                 expected.patchVectorChecksum ? fixtures::withVectorChecksum(bin) : bin);
    }
}

void TestFirmwareImage::dataLinesTakeOnlyWhatTheGeneralPathAccepts_data()
{
    // The function's address is stored as a number, since its pointer type is not declared as a
    // meta type. The test casts it back to the same type before calling it.
    QTest::addColumn<quintptr>("take");
    QTest::newRow("baseline") << quintptr(hex_data_lines::takeRecordsBaseline);
#if defined(__x86_64__) || defined(__i386__)
    // The pointer can be null, and running AVX2 instructions on a processor that lacks them would
    // end the program, so the row exists only when both conditions hold.
    if (hex_data_lines::takeRecordsAvx2 && __builtin_cpu_supports("avx2"))
        QTest::newRow("avx2") << quintptr(hex_data_lines::takeRecordsAvx2);
#endif
}

// The vector decoder must take a line only when parseRecordLine would give the
// same 16 bytes, and stop at the first line it cannot take.
void TestFirmwareImage::dataLinesTakeOnlyWhatTheGeneralPathAccepts()
{
    QFETCH(quintptr, take);
    const auto takeRecords = reinterpret_cast<hex_data_lines::TakeRecords>(take);
    using fixtures::recordLine;

    // The three records use the first 48 of these bytes, 16 each, and each line is 43 characters
    // plus CR LF, 45 in all. Their addresses do not follow on from one another, and the second is
    // in small letters; neither may matter.
    const QByteArray data = fixtures::randomBytes(64, 5);
    const QByteArray goodA = recordLine(0, data.left(16), 0x1230) + "\r\n";
    const QByteArray goodB = recordLine(0, data.mid(16, 16), 0x1240).toLower() + "\r\n";
    const QByteArray goodC = recordLine(0, data.mid(32, 16), 0xFFF0) + "\r\n";

    // Three good lines, then one that is not taken.
    const QByteArray run = goodA + goodB + goodC + goodA;
    quint8 out[80];
    // The end is set one byte early, so the fourth line lacks its LF and only three are taken
    // although ten are allowed.
    QCOMPARE(takeRecords(run.constData(), run.constData() + run.size() - 1, out, 10), 3);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 48), data.left(48));
    // With the whole run available, the limit of two lines decides.
    QCOMPARE(takeRecords(run.constData(), run.constData() + run.size(), out, 2), 2);
    // 44 bytes are one short of a complete line, so nothing is taken.
    QCOMPARE(takeRecords(run.constData(), run.constData() + 44, out, 10), 0);

    struct Case
    {
        const char *name;
        QByteArray line;
    };
    // Being refused here does not make a line invalid. The general parser accepts type 1, for
    // example; the fast decoder takes only complete data records of 16 bytes and leaves the rest
    // to it. In the last case a CR stands at index 43, where a full line has it, so only the
    // characters at 41 and 42 give the line away.
    const QVector<Case> refused{
        {"wrong checksum", recordLine(0, data.left(16), 0, -1, 1) + "\r\n"},
        {"count 15", recordLine(0, data.left(16), 0, 15) + "\r\n"},
        {"type 1", recordLine(1, data.left(16)) + "\r\n"},
        {"LF instead of CR", recordLine(0, data.left(16)) + "\n\n"},
        {"no colon", ";" + goodA.mid(1)},
        {"41 characters", goodA.left(41) + "\r\n\rxx"},
    };
    for (const Case &c : refused)
        QVERIFY2(takeRecords(c.line.constData(), c.line.constData() + c.line.size(), out, 1) == 0, c.name);
    // Index 0 is the colon and 1 to 42 are the hex digits, so each digit position is spoiled in
    // turn, including count, type and checksum.
    for (int at = 1; at <= 42; ++at) {
        // Beyond the neighbours of the valid ranges, 0x10 turns into the digit 0 if letter case is
        // folded by setting bit 0x20, and 0xB0 and 0xC1 are 0 and A with the top bit set. A
        // decoder that masks bits without testing them first would take these.
        for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\x10', '\xB0', '\xC1'}) {
            QByteArray line = goodA;
            line[at] = bad;
            QVERIFY2(takeRecords(line.constData(), line.constData() + line.size(), out, 1) == 0,
                     qPrintable(QStringLiteral("0x%1 at %2").arg(quint8(bad), 2, 16).arg(at)));
        }
    }
}

// No widget is created in these tests, since RecordingUi collects the messages, so a
// QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestFirmwareImage)
#include "tst_firmware_image.moc"
