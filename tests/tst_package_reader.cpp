/*
 * Tests the reading of firmware packages from the cipher up: AES-128 decryption, the trim of the
 * decrypted text, its cut into lines, and the parsing of the header line's fields. For the walk,
 * plain texts are encrypted by the fixtures, passed back through package_text::walkPackage, and
 * the lines it hands out are compared with hand-written lists or with a second, simple
 * implementation of the same rules. The header parsers take plain byte strings and need no
 * package. Most tests are table-driven: a _data slot fills rows that its partner fetches by column
 * name, so names and types must agree in both. The tests share no state.
 */
#include "firmware/aes128_ecb.h"
#include "firmware/package_reader.h"
#include "firmware/package_text.h"

#include "firmware_fixtures.h"

#include <QtTest>

#include <cstring>

using ByteList = QList<QByteArray>;
Q_DECLARE_METATYPE(PackageHeader)

namespace {

// The lines the load's walk gives for a package held in memory.
bool walkLines(const QByteArray &cipher, ByteList &lines, int pieceSize = 65536)
{
    return package_text::walkPackage(
        reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size(),
        [](const char *, const char *) { return size_t(0); },
        [&](const char *begin, int size) {
            lines << QByteArray(begin, size);
            return true;
        },
        pieceSize);
}

// The package format's trim and line cut the plain way, as a reference for the walk.
ByteList referenceLines(QByteArray plain)
{
    // Steps back over the zero padding to the last non-zero byte. In "AB\r\n" followed by twelve
    // zeros that is index 3, the LF.
    int last = plain.size() - 1;
    while (last >= 0 && plain.at(last) == 0)
        --last;
    // truncate(last) keeps the bytes before index last, so the last non-zero byte goes too and
    // "AB\r\n" becomes "AB\r". A text of zeros leaves last at -1 and is kept whole.
    if (last >= 0)
        plain.truncate(last);
    ByteList lines;
    QByteArray line;
    for (int i = 0; i < plain.size();) {
        if (plain.at(i) == '\r') {
            lines << line;
            line.clear();
            // Steps over the CR and whatever byte follows it, LF or not: "AB\rCD\r" gives "AB" and
            // "D". After a CR at the very end, i lands one past the size, which the < in the loop
            // condition allows for.
            i += 2;
        } else {
            line += plain.at(i++);
        }
    }
    // Bytes after the last CR are still in line here and are dropped: text counts as a line once a
    // CR has ended it.
    return lines;
}

} // namespace

class TestPackageReader : public QObject
{
    Q_OBJECT

private slots:
    void aesDecryptsTheStandardsExample_data();
    void aesDecryptsTheStandardsExample();

    void readsLinesOfToolEncryptedPackages_data();
    void readsLinesOfToolEncryptedPackages();
    void refusesPackagesOfBadLength_data();
    void refusesPackagesOfBadLength();
    void trimsPaddingAndTheByteBeforeIt_data();
    void trimsPaddingAndTheByteBeforeIt();
    void pieceWiseWalkGivesTheSameLines();

    void headerLineIsAnyFirstCharacterButColon_data();
    void headerLineIsAnyFirstCharacterButColon();
    void parsesHeaderLines_data();
    void parsesHeaderLines();
    void readsVersionBounds_data();
    void readsVersionBounds();
    void readsChecksumSwitchTheCanopenWay_data();
    void readsChecksumSwitchTheCanopenWay();
};

void TestPackageReader::aesDecryptsTheStandardsExample_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("plain");

    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray cipher = QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    const QByteArray plain = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QTest::newRow("one block") << key << cipher << true << plain;
    // ECB does not chain blocks, so the same cipher block twice must give the same plain block
    // twice.
    QTest::newRow("blocks stay independent") << key << cipher + cipher << true << plain + plain;
    // Zero bytes are a whole number of blocks to the decryptor, while the package walk refuses an
    // empty package.
    QTest::newRow("no blocks") << key << QByteArray("") << true << QByteArray("");
    QTest::newRow("partial block") << key << cipher.left(15) << false << QByteArray();
    QTest::newRow("one block and a byte") << key << cipher + 'x' << false << QByteArray();
}

void TestPackageReader::aesDecryptsTheStandardsExample()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, cipher);
    QFETCH(bool, ok);
    QFETCH(QByteArray, plain);

    Aes128EcbDecryptor decryptor(reinterpret_cast<const unsigned char *>(key.constData()));
    QVERIFY(decryptor.isValid());
    // Starts as a copy to get the right size. The non-const data() call detaches it, so the output
    // does not overwrite the buffer it shares with cipher.
    QByteArray out = cipher;
    QCOMPARE(decryptor.decrypt(reinterpret_cast<const unsigned char *>(cipher.constData()),
                               reinterpret_cast<unsigned char *>(out.data()), cipher.size()),
             ok);
    if (ok)
        QCOMPARE(out, plain);
    // In place, as the walk decrypts.
    QByteArray inPlace = cipher;
    unsigned char *data = reinterpret_cast<unsigned char *>(inPlace.data());
    QCOMPARE(decryptor.decrypt(data, data, inPlace.size()), ok);
    if (ok)
        QCOMPARE(inPlace, plain);
}

void TestPackageReader::readsLinesOfToolEncryptedPackages_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<ByteList>("lines");

    QTest::newRow("header and record") << QByteArray("ABC\r\n:00000001FF\r\n")
                                       << ByteList{"ABC", ":00000001FF"};
    // The CR is the last non-zero byte here, so the trim removes it and CD is left without an end.
    QTest::newRow("trim takes the last CR") << QByteArray("AB\r\nCD\r") << ByteList{"AB"};
    QTest::newRow("text after the last CR") << QByteArray("AB\r\nCD") << ByteList{"AB"};
    QTest::newRow("bare CR skips the next byte") << QByteArray("AB\rCD\rEF\r\n") << ByteList{"AB", "D", "F"};
    QTest::newRow("all zero") << QByteArray(32, '\0') << ByteList{};
    QTest::newRow("LF not after CR stays") << QByteArray("A\nB\r\n") << ByteList{"A\nB"};
    QTest::newRow("empty lines") << QByteArray("\r\n\r\nX\r\n") << ByteList{"", "", "X"};
    // The length is given because a QByteArray built from a bare char pointer would end at the
    // first zero byte.
    QTest::newRow("inner zero bytes stay") << QByteArray("A\0B\r\nC\r\n", 8) << ByteList{QByteArray("A\0B", 3), "C"};
    // 13 characters, CR, LF and Z make 16 bytes, so there is no padding and the trim takes Z
    // itself.
    QTest::newRow("block-sized text") << QByteArray("0123456789ABC\r\nZ") << ByteList{"0123456789ABC"};
    // The CR is byte 15 and the byte it skips, X, is byte 16, the first of the next block. The CR
    // after X then ends an empty line.
    QTest::newRow("CR as the last byte of a block") << QByteArray("0123456789ABCDE\r") + "X\r\nY\r\n"
                                                    << ByteList{"0123456789ABCDE", "", "Y"};
}

void TestPackageReader::readsLinesOfToolEncryptedPackages()
{
    QFETCH(QByteArray, plain);
    QFETCH(ByteList, lines);

    const QByteArray cipher = fixtures::encrypt(plain);
    QVERIFY(!cipher.isEmpty());
    ByteList read;
    QVERIFY(walkLines(cipher, read));
    QCOMPARE(read, lines);
}

void TestPackageReader::refusesPackagesOfBadLength_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("15 bytes") << QByteArray(15, 'x');
    QTest::newRow("17 bytes") << QByteArray(17, 'x');
    QTest::newRow("33 bytes") << QByteArray(33, 'x');
}

void TestPackageReader::refusesPackagesOfBadLength()
{
    QFETCH(QByteArray, cipher);

    ByteList lines;
    int reads = 0;
    // This overload fetches the cipher through a callback. The one here counts its calls and
    // reports success through the comma operator without filling the buffer; the count of 0 below
    // shows that it was not called.
    const bool ok = package_text::walkPackage(
        cipher.size(), [&](qint64, unsigned char *, int) { return ++reads, true; },
        [](const char *, const char *) { return size_t(0); },
        [&](const char *begin, int size) {
            lines << QByteArray(begin, size);
            return true;
        });
    QVERIFY(!ok);
    QCOMPARE(reads, 0); // refused on its length alone
    QCOMPARE(lines, ByteList{});
}

void TestPackageReader::trimsPaddingAndTheByteBeforeIt_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("trimmed");

    QTest::newRow("CR LF text") << QByteArray("AB\r\n") << QByteArray("AB\r");
    QTest::newRow("no padding") << QByteArray("0123456789abcdef") << QByteArray("0123456789abcde");
    QTest::newRow("zeros inside stay") << QByteArray("A\0\0B\r\n", 6) << QByteArray("A\0\0B\r", 5);
    QTest::newRow("all zero stays whole") << QByteArray(16, '\0') << QByteArray(16, '\0');
    // The single byte is itself the last non-zero one, so a good trim can yield size 0. That
    // differs from the -1 of a failed read.
    QTest::newRow("one byte") << QByteArray("Z") << QByteArray("");
}

void TestPackageReader::trimsPaddingAndTheByteBeforeIt()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, trimmed);

    const QByteArray cipher = fixtures::encrypt(plain);
    QVERIFY(!cipher.isEmpty());
    const auto read = [&](qint64 at, unsigned char *out, int count) {
        std::memcpy(out, cipher.constData() + at, size_t(count));
        return true;
    };
    // The size is all the trim decides; the text before it is the plaintext.
    for (int piece : {16, 32, 65536}) {
        Aes128EcbDecryptor decryptor = package_text::packageDecryptor();
        QCOMPARE(package_text::trimmedSize(decryptor, cipher.size(), read, piece), qint64(trimmed.size()));
    }
    QVERIFY(plain.startsWith(trimmed));
    // A read that fails is a failed trim, not a short text.
    Aes128EcbDecryptor decryptor = package_text::packageDecryptor();
    QCOMPARE(package_text::trimmedSize(decryptor, cipher.size(),
                                       [](qint64, unsigned char *, int) { return false; }, 16),
             qint64(-1));
}

// The image load walks the package a piece at a time; whatever the piece size
// and wherever CRs fall, it must see the lines of the plain trim and cut.
void TestPackageReader::pieceWiseWalkGivesTheSameLines()
{
    QList<QByteArray> plains{
        QByteArray("AB\r\nCD\r\n"),
        QByteArray("0123456789ABCDE\r") + "X\r\nY\r\n",     // CR last byte of a block
        QByteArray("0123456789ABCD\r\n") + "X\r\n",         // skipped byte last of a block
        QByteArray(100, 'L') + "\r\n" + QByteArray(40, 'M') + "\r\n", // lines longer than a piece
        QByteArray("\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"),
        QByteArray(48, '\0') + "A\r\n",
        QByteArray(48, '\0'),
    };
    QRandomGenerator random(7);
    // The bytes that steer the trim and the cut make up half of these. The six entries are listed
    // one by one, so sizeof counts no extra terminator and the zero byte is drawn like the others.
    const char alphabet[] = {'\r', '\n', ':', 'A', '0', '\0'};
    for (int i = 0; i < 60; ++i) {
        QByteArray text(int(random.bounded(1, 200)), Qt::Uninitialized);
        for (char &c : text)
            c = alphabet[random.bounded(int(sizeof alphabet))];
        plains << text;
    }
    const QList<QByteArray> ciphers = fixtures::encryptEach(plains);
    QCOMPARE(ciphers.size(), plains.size());

    for (int i = 0; i < ciphers.size(); ++i) {
        const QByteArray &cipher = ciphers.at(i);
        const ByteList expected = referenceLines(plains.at(i));
        // These are multiples of the 16-byte block. With 16, a CR at the end of a block and the
        // byte it skips come in different pieces; with 32768, each text here fits in one piece.
        for (int piece : {16, 32, 48, 64, 32768}) {
            ByteList walked;
            QVERIFY(walkLines(cipher, walked, piece));
            QVERIFY2(walked == expected, qPrintable(QStringLiteral("text %1, piece %2").arg(i).arg(piece)));
        }
    }
}

void TestPackageReader::headerLineIsAnyFirstCharacterButColon_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("header");
    QTest::newRow("record") << QByteArray(":00000001FF") << false;
    QTest::newRow("colon only") << QByteArray(":") << false;
    QTest::newRow("fields") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE") << true;
    QTest::newRow("space before colon") << QByteArray(" :00000001FF") << true;
}

void TestPackageReader::headerLineIsAnyFirstCharacterButColon()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, header);
    QCOMPARE(isHeaderLine(line), header);
}

using fixtures::header;

void TestPackageReader::parsesHeaderLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("readExtraCodes");
    QTest::addColumn<PackageHeader>("expected");

    const PackageHeader defaults;
    QTest::newRow("five fields") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE, B=703, C=704") << true
                                 << header(0x702, 0x1000, 0x1FFF, true, {0x703, 0x704});
    QTest::newRow("extra codes ignored") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE, B=703, C=704") << false
                                         << header(0x702, 0x1000, 0x1FFF, true);
    QTest::newRow("range and switch off") << QByteArray("0702, V1.2.0.0-V1.3.x.x, X=FALSE") << true
                                          << header(0x702, 0x1200, 0x13FF, false);
    // Fields are parted by a comma and a space together. Without the spaces this is a single
    // field, too few for a header, and the struct keeps its defaults.
    QTest::newRow("comma without space") << QByteArray("0702,V1.0.0.0-V1.x.x.x,X=FALSE") << true << defaults;
    QTest::newRow("two fields") << QByteArray("0702, V1.0.0.0-V1.x.x.x") << true << defaults;
    QTest::newRow("white space around FALSE") << QByteArray("702, V1.0.0.0-V1.x.x.x, A = FALSE ") << true
                                              << header(0x702, 0x1000, 0x1FFF, false);
    QTest::newRow("lower-case false") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=false") << true
                                      << header(0x702, 0x1000, 0x1FFF, true);
    // The word must be a value after an =, otherwise the switch stays true. parseChecksumSwitch,
    // tested below, does take a bare FALSE.
    QTest::newRow("switch without =") << QByteArray("702, V1.0.0.0-V1.x.x.x, FALSE") << true
                                      << header(0x702, 0x1000, 0x1FFF, true);
    QTest::newRow("second = ends the value") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=FALSE=X") << true
                                             << header(0x702, 0x1000, 0x1FFF, false);
    QTest::newRow("extra field without =") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE, B, C=0x704") << true
                                           << header(0x702, 0x1000, 0x1FFF, true, {0x704});
    // A code that fails to convert is kept as 0, so the list still has an entry for it.
    QTest::newRow("extra code that does not convert") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE, B=70Z")
                                                      << true << header(0x702, 0x1000, 0x1FFF, true, {0});
    QTest::newRow("product code with blanks") << QByteArray(" 0x70a , V1.0.0.0-V1.x.x.x, A=TRUE") << true
                                              << header(0x70A, 0x1000, 0x1FFF, true);
    // Conversion is all or nothing, so 7G2 gives 0 and not 7; the other fields are still read.
    QTest::newRow("product code that does not convert") << QByteArray("7G2, V1.0.0.0-V1.x.x.x, A=TRUE") << true
                                                        << header(0, 0x1000, 0x1FFF, true);
    QTest::newRow("empty range field") << QByteArray("702, , A=TRUE") << true << header(0x702, 0, 0, true);
    // The length of 39 carries the zero byte at index 31 and the seven characters after it into
    // the array. The parser stops at the zero: FALSE matches and B=703 adds no code.
    QTest::newRow("text ends at a zero byte") << QByteArray("702, V1.0.0.0-V1.x.x.x, A=FALSE\0, B=703", 39)
                                              << true << header(0x702, 0x1000, 0x1FFF, false);
}

void TestPackageReader::parsesHeaderLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, readExtraCodes);
    QFETCH(PackageHeader, expected);

    PackageHeader parsed;
    parseHeaderLine(line, parsed, readExtraCodes);
    QCOMPARE(parsed.productCode, expected.productCode);
    QCOMPARE(parsed.lowestVersion, expected.lowestVersion);
    QCOMPARE(parsed.highestVersion, expected.highestVersion);
    QCOMPARE(parsed.patchVectorChecksum, expected.patchVectorChecksum);
    QCOMPARE(parsed.extraProductCodes, expected.extraProductCodes);
}

void TestPackageReader::readsVersionBounds_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<quint32>("lowest");
    QTest::addColumn<quint32>("highest");

    QTest::newRow("usual range") << QByteArray("V1.0.0.0-V1.x.x.x") << 0x1000u << 0x1FFFu;
    QTest::newRow("first characters skipped whatever they are") << QByteArray("71.2-81.3") << 0x12u << 0x13u;
    // Without a dash both bounds come from the whole field: the lower stops at x with 0x12, the
    // upper reads x as f and gets 0x12F.
    QTest::newRow("no dash") << QByteArray("V1.2.x") << 0x12u << 0x12Fu;
    QTest::newRow("x stops the lower bound") << QByteArray("V1.x-V1.x") << 0x1u << 0x1Fu;
    // The lower bound takes 0x as a hex prefix. In the upper one it has become 0f, so the digits
    // after the sign are 0f2B, which is 0xF2B.
    QTest::newRow("prefix and sign") << QByteArray("V0x1A-V+0x2B") << 0x1Au << 0xF2Bu; // upper: x became f
    QTest::newRow("leading blanks") << QByteArray("V 12-V\t34") << 0x12u << 0x34u;
    QTest::newRow("stops at the first non-digit") << QByteArray("V12G4-V3 4") << 0x12u << 0x3u;
    // The field is split at the first dash, so the second one is a sign; -1 as an unsigned 32-bit
    // number is 0xFFFFFFFF.
    QTest::newRow("minus in the upper bound wraps") << QByteArray("V1-V-1") << 0x1u << 0xFFFFFFFFu;
    // Nine hex digits need more than 32 bits. Both bounds then give the largest value and not the
    // low 32 bits, 0x23456789.
    QTest::newRow("overflow saturates") << QByteArray("V123456789-V1.2.3.4.5.6.7.8.9") << 0xFFFFFFFFu << 0xFFFFFFFFu;
    QTest::newRow("no digits") << QByteArray("Vzz-Vzz") << 0u << 0u;
    QTest::newRow("empty") << QByteArray("") << 0u << 0u;
    QTest::newRow("dash last") << QByteArray("V1-") << 0x1u << 0u;
    QTest::newRow("dash first") << QByteArray("-V2") << 0u << 0x2u;
    QTest::newRow("one character") << QByteArray("V") << 0u << 0u;
}

void TestPackageReader::readsVersionBounds()
{
    QFETCH(QByteArray, field);
    QFETCH(quint32, lowest);
    QFETCH(quint32, highest);
    QCOMPARE(parseLowestVersion(field), lowest);
    QCOMPARE(parseHighestVersion(field), highest);
}

void TestPackageReader::readsChecksumSwitchTheCanopenWay_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("patch");

    // The switch is found by cutting the line twice, each time after the first comma and one more
    // character, and then taking what follows an =. The rows give false where that text is exactly
    // FALSE.
    QTest::newRow("third field FALSE") << QByteArray("702, V1.0.0.0-V1.x.x.x, X=FALSE") << false;
    QTest::newRow("third field TRUE") << QByteArray("702, V1.0.0.0-V1.x.x.x, X=TRUE") << true;
    QTest::newRow("blanks are kept") << QByteArray("702, V1.0.0.0-V1.x.x.x, X= FALSE") << true;
    // What follows the = runs to the end of the line, so "FALSE, B=703" is compared and does not
    // match.
    QTest::newRow("a fourth field stays in the text") << QByteArray("702, V1.0.0.0-V1.x.x.x, X=FALSE, B=703")
                                                      << true;
    // The first cut removes "a,b" and the second ",c", which leaves "=FALSE" and so the value
    // FALSE.
    QTest::newRow("commas without spaces eat a character") << QByteArray("a,b,c=FALSE") << false;
    QTest::newRow("no comma drops one character each") << QByteArray("xyFALSE") << false;
    QTest::newRow("no = takes the whole rest") << QByteArray("1, 2, FALSE") << false;
    // The cut would start past the end of the line; the rest is then empty, which is not FALSE.
    QTest::newRow("comma last") << QByteArray("702,") << true;
    QTest::newRow("second comma last") << QByteArray("702, 1,") << true;
    QTest::newRow("empty") << QByteArray("") << true;
}

void TestPackageReader::readsChecksumSwitchTheCanopenWay()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, patch);
    QCOMPARE(parseChecksumSwitch(line), patch);
}

// Runs on a QCoreApplication, so no display is needed. The .moc include that follows is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPackageReader)
#include "tst_package_reader.moc"
