#include "firmware_fixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runCli(const QStringList &args)
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli"));
    process.setArguments(args);
    process.start();
    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestCliInfo : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;

    QString writePackage(const QByteArray &plain)
    {
        const QByteArray cipher = fixtures::encrypt(plain);
        const QString path = m_dir.filePath(QStringLiteral("package %1.hex").arg(++m_files));
        return !cipher.isEmpty() && fixtures::writeFile(path, cipher) ? path : QString();
    }

private slots:
    void initTestCase();
    void printsJsonForEachFamily_data();
    void printsJsonForEachFamily();
    void printsText_data();
    void printsText();
    void failedLoadPrintsItsMessage_data();
    void failedLoadPrintsItsMessage();
    void badUsage_data();
    void badUsage();
};

void TestCliInfo::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli")).isExecutable(),
             "FENLOWE_BIN_DIR must hold the built fenlowe-cli");
}

void TestCliInfo::printsJsonForEachFamily_data()
{
    QTest::addColumn<QStringList>("familyArgs");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("image"); // the flash bytes the tools imply
    QTest::addColumn<QJsonObject>("header");

    const QByteArray bin = fixtures::randomBytes(4096 + 8, 11);
    const QByteArray records = fixtures::objcopyRecords(bin);
    const QByteArray wide = fixtures::srecCatRecords(bin, 32);
    QVERIFY(!records.isEmpty() && !wide.isEmpty());

    const auto identity = [](qint64 product, qint64 lowest, qint64 highest, bool patch, QJsonArray extra) {
        return QJsonObject{{"productCode", product}, {"lowestVersion", lowest}, {"highestVersion", highest},
                           {"patchVectorChecksum", patch}, {"extraProductCodes", extra}};
    };
    const QJsonObject notRead{{"productCode", QJsonValue::Null}, {"lowestVersion", QJsonValue::Null},
                              {"highestVersion", QJsonValue::Null}, {"patchVectorChecksum", true},
                              {"extraProductCodes", QJsonArray()}};
    QJsonObject copHeader = notRead;
    copHeader["patchVectorChecksum"] = false;

    QTest::newRow("coupler by default") << QStringList() << "703, V2.1.0.0-V2.x.x.x, A=TRUE, B=704, C=7FF\r\n" + records
                                        << fixtures::withVectorChecksum(bin)
                                        << identity(0x703, 0x2100, 0x2FFF, true, {0x704, 0x7FF});
    QTest::newRow("coupler, switch off") << QStringList{"--family", "coupler"}
                                         << "702, V1.0.0.0-V1.x.x.x, X=FALSE\r\n" + records << bin
                                         << identity(0x702, 0x1000, 0x1FFF, false, {});
    QTest::newRow("module, 32-byte records") << QStringList{"--family", "module"} << wide
                                             << fixtures::withVectorChecksum(bin)
                                             << identity(0xFFFF, 0x1000, 0x1FFF, true, {});
    QTest::newRow("cop reads only the switch") << QStringList{"--family", "cop"}
                                               << "703, V2.1.0.0-V2.x.x.x, A=FALSE\r\n" + records << bin
                                               << copHeader;
}

void TestCliInfo::printsJsonForEachFamily()
{
    QFETCH(QStringList, familyArgs);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, image);
    QFETCH(QJsonObject, header);

    const QString path = writePackage(plain);
    QVERIFY(!path.isEmpty());
    const Run run = runCli(QStringList{"info", path, "--json"} + familyArgs);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.exitCode, 0);

    QJsonParseError error;
    const QJsonObject json = QJsonDocument::fromJson(run.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QJsonObject expected = header;
    expected["length"] = image.size();
    expected["sha256"] = QString::fromLatin1(fixtures::sha256Hex(image));
    QCOMPARE(json, expected);
    // Integers, not floating-point text.
    QVERIFY2(run.out.contains(QByteArray("\"length\": ") + QByteArray::number(image.size()) + ",\n"),
             run.out.constData());
}

void TestCliInfo::printsText_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray coupler = "productCode: 0x703\n"
                               "lowestVersion: 0x2100\n"
                               "highestVersion: 0x2FFF\n"
                               "patchVectorChecksum: true\n"
                               "extraProductCodes: 0x704, 0x7FF\n";
    const QByteArray cop = "productCode: not read by this family\n"
                           "lowestVersion: not read by this family\n"
                           "highestVersion: not read by this family\n"
                           "patchVectorChecksum: true\n"
                           "extraProductCodes: not read by this family\n";
    QTest::newRow("coupler") << "coupler" << coupler;
    QTest::newRow("cop") << "cop" << cop;
}

void TestCliInfo::printsText()
{
    QFETCH(QString, family);
    QFETCH(QByteArray, expected);

    const QByteArray bin = fixtures::randomBytes(100, 12);
    const QString path =
        writePackage("703, V2.1.0.0-V2.x.x.x, A=TRUE, B=704, C=7FF\r\n" + fixtures::objcopyRecords(bin));
    const Run run = runCli({"info", "--family", family, path});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expected + "length: 100\nsha256: " + fixtures::sha256Hex(fixtures::withVectorChecksum(bin).left(100))
                          + "\n");
}

void TestCliInfo::failedLoadPrintsItsMessage_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QByteArray>("plain"); // empty: no file at all
    QTest::addColumn<QByteArray>("message");

    const QByteArray good = fixtures::recordLine(0, fixtures::randomBytes(16, 13)) + "\r\n";
    const QByteArray broken = good + fixtures::recordLine(0, "abcd", 0, -1, 1) + "\r\n";
    QTest::newRow("checksum") << "coupler" << broken << QByteArray("Load hex file error: unexpected format or checksum error\n");
    QTest::newRow("missing file") << "module" << QByteArray() << QByteArray("Load hex file error: File does not exist.\n");
    QTest::newRow("capacity") << "cop" << fixtures::objcopyRecords(fixtures::randomBytes(131072 + 16, 14))
                              << QByteArray("Load hex file error: Data size in hex file is bigger than 131072\n");
    QTest::newRow("empty first line") << "coupler" << "\r\n" + good << QByteArray("Load hex file error: File format error.\n");
    // The coupler skips every 32-byte record: nothing would be written.
    QTest::newRow("coupler skips 32-byte records")
        << "coupler" << fixtures::srecCatRecords(fixtures::randomBytes(4096, 15), 32)
        << QByteArray("Load hex file error: File format error.\n");
}

void TestCliInfo::failedLoadPrintsItsMessage()
{
    QFETCH(QString, family);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, message);

    const QString path = plain.isEmpty() ? m_dir.filePath(QStringLiteral("absent.hex")) : writePackage(plain);
    QVERIFY(!path.isEmpty());
    const Run run = runCli({"info", path, "--family", family, "--json"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, message);
    QCOMPARE(run.out, QByteArray());
}

void TestCliInfo::badUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no package") << QStringList{"info"};
    QTest::newRow("two packages") << QStringList{"info", "a.hex", "b.hex"};
    QTest::newRow("unknown family") << QStringList{"info", "a.hex", "--family", "ecat"};
    QTest::newRow("family without value") << QStringList{"info", "a.hex", "--family"};
    QTest::newRow("unknown option") << QStringList{"info", "a.hex", "--yaml"};
}

void TestCliInfo::badUsage()
{
    QFETCH(QStringList, args);
    const Run run = runCli(args);
    QCOMPARE(run.exitCode, 2);
    // One clear line naming the command.
    QVERIFY2(run.err.startsWith("fenlowe-cli info: "), run.err.constData());
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY(run.err.endsWith('\n'));
    QCOMPARE(run.out, QByteArray());
}

QTEST_GUILESS_MAIN(TestCliInfo)
#include "tst_cli_info.moc"
