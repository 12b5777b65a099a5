// fenlowe-cli info, and the package refusals as `info` and `coupler` show them.

#include "byte_arguments.h"
#include "cli/terminal_ui.h"
#include "firmware/firmware_image.h"
#include "firmware_fixtures.h"
#include "signing_fixture.h"
#include "sim/coupler_simulator.h"
#include "test_net.h"
#include "without_pauses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

struct Run
{
    // Keeps -1 when the program did not start, crashed or took more than a minute; the tests
    // expect 0, 1 or 2.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Every run here goes to its end.
Run runCli(const QStringList &args, const QProcessEnvironment &environment = withoutPauses())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Used in place of QProcess::setArguments() because nameThatIsNotUtf8() passes a file name
    // holding a byte that is no valid UTF-8, and that byte must reach the program unchanged.
    setByteArguments(process, qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli"), args);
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
    // Raised before each use, so no two rows share a file and the first is "package 1.hex". The
    // blank in the name also sends a path with a space through the command line.
    int m_files = 0;

    // Encrypts the text and writes it to a new file. A failure of either step comes back as a null
    // string for the caller to check, since QVERIFY works only in functions that return nothing.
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
    void refusedPackages_data();
    void refusedPackages();
    void nameThatIsNotUtf8_data();
    void nameThatIsNotUtf8();
    void formatErrorKeepsEveryReplyByte();
    void reportsTheSignature_data();
    void reportsTheSignature();
};

void TestCliInfo::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Without this check a wrong folder would show only as exit code -1 in the tests that follow.
    QVERIFY2(QFileInfo(qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli")).isExecutable(),
             "FENLOWE_BIN_DIR must hold the built fenlowe-cli");
}

void TestCliInfo::printsJsonForEachFamily_data()
{
    QTest::addColumn<QStringList>("familyArgs");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("image"); // the flash bytes the tools imply
    QTest::addColumn<QJsonObject>("header");
    QTest::addColumn<int>("skipped");

    // 4104 bytes are 256 records of 16 bytes and 8 bytes more, so the last record is a short one
    // in the 16-byte form and in the 32-byte form alike.
    const QByteArray bin = fixtures::randomBytes(4096 + 8, 11);
    const QByteArray records = fixtures::objcopyRecords(bin);
    const QByteArray wide = fixtures::srecCatRecords(bin, 32);
    QVERIFY(!records.isEmpty() && !wide.isEmpty());

    const auto identity = [](qint64 product, qint64 lowest, qint64 highest, bool patch, QJsonArray extra) {
        return QJsonObject{{"productCode", product}, {"lowestVersion", lowest}, {"highestVersion", highest},
                           {"patchVectorChecksum", patch}, {"extraProductCodes", extra}};
    };
    // What the cop family does not read must appear as null, not as a default that looks like a
    // real value. The extra product codes are the exception: they are an empty array.
    const QJsonObject notRead{{"productCode", QJsonValue::Null}, {"lowestVersion", QJsonValue::Null},
                              {"highestVersion", QJsonValue::Null}, {"patchVectorChecksum", true},
                              {"extraProductCodes", QJsonArray()}};
    QJsonObject canopenHeader = notRead;
    canopenHeader["patchVectorChecksum"] = false;

    QTest::newRow("coupler by default") << QStringList() << "703, V2.1.0.0-V2.x.x.x, A=TRUE, B=704, C=7FF\r\n" + records
                                        << fixtures::withVectorChecksum(bin)
                                        << identity(0x703, 0x2100, 0x2FFF, true, {0x704, 0x7FF}) << 0;
    // The switch is FALSE, here under the letter X instead of A, so the expected image is `bin`
    // itself with no checksum put in.
    QTest::newRow("coupler, switch off") << QStringList{"--family", "coupler"}
                                         << "702, V1.0.0.0-V1.x.x.x, X=FALSE\r\n" + records << bin
                                         << identity(0x702, 0x1000, 0x1FFF, false, {}) << 0;
    // There is no header line, so the family's defaults must come out: product 0xFFFF, versions
    // 0x1000 to 0x1FFF and the switch on.
    QTest::newRow("module, 32-byte records") << QStringList{"--family", "module"} << wide
                                             << fixtures::withVectorChecksum(bin)
                                             << identity(0xFFFF, 0x1000, 0x1FFF, true, {}) << 0;
    // The header names a product and versions, yet only its A=FALSE may show in the result; the
    // rest must stay null.
    QTest::newRow("cop reads only the switch") << QStringList{"--family", "cop"}
                                               << "703, V2.1.0.0-V2.x.x.x, A=FALSE\r\n" + records << bin
                                               << canopenHeader << 0;
    // A damaged package still loads what it can; the count shows the damage.
    QByteArray damaged = records;
    // The text :10001000 is a record of 16 bytes for address 0x0010. With # for the colon the line
    // no longer starts like a record.
    damaged.replace(damaged.indexOf(":10001000"), 1, "#");
    // The second kind of damage puts a blank where the first digit of the byte count stood. Nine
    // characters replace nine, so the line keeps its length.
    damaged.replace(damaged.indexOf(":10002000"), 9, ": 0002000");
    // The bytes after the gap move down to close it: those from 0x30 on follow directly after the
    // first 16, and 4104 - 32 = 4072 bytes remain before the checksum is applied.
    const QByteArray damagedImage = bin.left(16) + bin.mid(48); // the records for 0x10 and 0x20 are gone
    // This package has no header line either; for the coupler that means product 0x702, versions
    // 0x1000 to 0x1FFF and the switch on.
    QTest::newRow("coupler, two lines skipped") << QStringList() << damaged
                                                << fixtures::withVectorChecksum(damagedImage)
                                                << identity(0x702, 0x1000, 0x1FFF, true, {}) << 2;
}

void TestCliInfo::printsJsonForEachFamily()
{
    QFETCH(QStringList, familyArgs);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, image);
    QFETCH(QJsonObject, header);
    QFETCH(int, skipped);

    const QString path = writePackage(plain);
    QVERIFY(!path.isEmpty());
    const Run run = runCli(QStringList{"info", path, "--json"} + familyArgs);
    // Compared before the exit status, so that a failing run shows its own message in the test
    // report.
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.exitCode, 0);

    QJsonParseError error;
    const QJsonObject json = QJsonDocument::fromJson(run.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // The row supplies the header fields and the lines below add the ones common to all families.
    // The objects are compared whole, so a key too many or too few fails. The signature fields are
    // null because these packages are not signed.
    QJsonObject expected = header;
    expected["length"] = image.size();
    expected["skippedLines"] = skipped;
    expected["sha256"] = QString::fromLatin1(fixtures::sha256Hex(image));
    expected["signature"] = QJsonValue::Null;
    expected["signatureScope"] = QJsonValue::Null;
    expected["signatureFingerprint"] = QJsonValue::Null;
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
    // One and the same package serves both rows, so what differs in the output comes from the
    // family alone.
    const QString path =
        writePackage("703, V2.1.0.0-V2.x.x.x, A=TRUE, B=704, C=7FF\r\n" + fixtures::objcopyRecords(bin));
    const Run run = runCli({"info", "--family", family, path});
    QCOMPARE(run.exitCode, 0);
    // The hash covers the 100 bytes of the image with the checksum already in place. All of stdout
    // is compared, so the order of the lines is fixed as well.
    QCOMPARE(run.out, expected + "length: 100\nskippedLines: 0\nsha256: " + fixtures::sha256Hex(fixtures::withVectorChecksum(bin).left(100))
                          + "\nsignature: none\nsignatureScope: none\nsignatureFingerprint: none\n");
}

void TestCliInfo::failedLoadPrintsItsMessage_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QByteArray>("plain"); // empty: no file at all
    QTest::addColumn<QByteArray>("message");

    const QByteArray good = fixtures::recordLine(0, fixtures::randomBytes(16, 13)) + "\r\n";
    // A good record comes first, then one that must end the load with the checksum message. This
    // differs from the damaged lines in printsJsonForEachFamily_data(), which are skipped and
    // counted while the load goes on.
    const QByteArray broken = good + fixtures::recordLine(0, "abcd", 0, -1, 1) + "\r\n";
    QTest::newRow("checksum") << "coupler" << broken << QByteArray("Load hex file error: unexpected format or checksum error\n");
    QTest::newRow("missing file") << "module" << QByteArray() << QByteArray("Load hex file error: File does not exist.\n");
    // One full 16-byte record more than the 131072 bytes that fit.
    QTest::newRow("capacity") << "cop" << fixtures::objcopyRecords(fixtures::randomBytes(131072 + 16, 14))
                              << QByteArray("Load hex file error: Data size in hex file is bigger than 131072\n");
    // The record after the line break is a good one, so the empty first line alone must cause the
    // refusal.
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

    // A row without text wants a file that does not exist, so the path is only made up and nothing
    // is written. In the other rows an empty path means the fixture failed, which the next line
    // catches.
    const QString path = plain.isEmpty() ? m_dir.filePath(QStringLiteral("absent.hex")) : writePackage(plain);
    QVERIFY(!path.isEmpty());
    const Run run = runCli({"info", path, "--family", family, "--json"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, message);
    // Even with --json a failed load must leave stdout empty, so that a script reading it never
    // gets half an object.
    QCOMPARE(run.out, QByteArray());
}

void TestCliInfo::badUsage_data()
{
    QTest::addColumn<QStringList>("args");
    // None of the packages named in these rows is created: the complaint must be about the
    // arguments, with status 2, and not about a missing file, which would be status 1.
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
    // One newline in all, and the next check puts it at the very end, so the message is exactly
    // one line.
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY(run.err.endsWith('\n'));
    QCOMPARE(run.out, QByteArray());
}

namespace {

const char kLoadError[] = "Load hex file error: ";

// A package file of the given kind in `dir`, as the tables below name them.
QString refusedPackage(const QString &kind, const QString &dir)
{
    // The name depends on the kind alone, so the coupler row for a kind writes over the file its
    // info row left behind.
    const QString path = dir + QStringLiteral("/refused-%1.hex").arg(kind);
    const QByteArray records = fixtures::objcopyRecords(fixtures::randomBytes(300, 16));
    // Null means that no content could be made. The "empty file" kind sets an empty array that is
    // not null, so it passes the isNull() check at the end and is written as a file of no bytes.
    QByteArray content;
    if (kind == QLatin1String("wrong key"))
        content = fixtures::encrypt("702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + records, "0123456789ABCDEF");
    else if (kind == QLatin1String("header only"))
        content = fixtures::encrypt("702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n");
    else if (kind == QLatin1String("empty file"))
        content = QByteArray("");
    else if (kind == QLatin1String("past the bound"))
        content = fixtures::largePackage(kMaxPackageBytes + 1024, fixtures::randomBytes(16, 17));
    else
        return QFile::decodeName(fixtures::specialFile(kind, dir));
    return !content.isNull() && fixtures::writeFile(path, content) ? path : QString();
}

} // namespace

void TestCliInfo::refusedPackages_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("message");

    // A file that can be opened but yields no image is a format error. A directory, a device or a
    // pipe is reported as not there, whatever its name leads to.
    const QByteArray formatError = QByteArray(kLoadError) + "File format error.\n";
    const QByteArray notThere = QByteArray(kLoadError) + "File does not exist.\n";
    // Both commands get the same seven kinds with the same messages, which makes 14 rows.
    for (const char *command : {"info", "coupler"}) {
        QTest::addRow("%s: wrong key", command) << command << "wrong key" << formatError;
        QTest::addRow("%s: header only", command) << command << "header only" << formatError;
        QTest::addRow("%s: empty file", command) << command << "empty file" << formatError;
        QTest::addRow("%s: past the bound", command) << command << "past the bound" << formatError;
        QTest::addRow("%s: directory", command) << command << "directory" << notThere;
        // Reading /dev/zero would never come to an end, and opening a pipe that has no writer
        // would block, so a program that tried either would run into the time limit of runCli().
        QTest::addRow("%s: /dev/zero", command) << command << "device" << notThere;
        QTest::addRow("%s: named pipe", command) << command << "pipe" << notThere;
    }
}

// Refused before anything is sent: exit status 1, the load's message last on
// stderr, and for the coupler not one datagram or Modbus connection.
void TestCliInfo::refusedPackages()
{
    QFETCH(QString, command);
    QFETCH(QString, kind);
    QFETCH(QByteArray, message);

    const QString package = refusedPackage(kind, m_dir.path());
    QVERIFY(!package.isEmpty());
    // This command talks to no device, so its rows are finished here without a simulator.
    if (command == QLatin1String("info")) {
        const Run run = runCli({"info", package});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err, message);
        QCOMPARE(run.out, QByteArray());
        return;
    }
    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    // The standard Modbus port 502 usually takes extra rights to bind on Unix, so the simulator
    // listens on 1502 and the command line names the same number.
    config.modbusPort = 1502;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const Run run = runCli({"coupler", "--ip", host.address(), "--package", package, "--listen-port",
                            QString::number(freeUdpPort()), "--modbus-port", "1502"});
    QCOMPARE(run.exitCode, 1);
    // Compared whole: the load's message must be all there is on stderr.
    QCOMPARE(run.err, message);
    // Two counters, because the coupler is reached in two ways: commands to its boot loader as
    // datagrams, and the identity check over Modbus, which comes before them.
    QCOMPARE(sim.commandCount(), 0);
    QCOMPARE(sim.modbusConnections(), 0);
}

void TestCliInfo::nameThatIsNotUtf8_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("info") << "info";
    QTest::newRow("coupler") << "coupler";
}

// A file whose name holds byte 0xE9 (no valid UTF-8) is found and read.
void TestCliInfo::nameThatIsNotUtf8()
{
    QFETCH(QString, command);
    const QByteArray binary = fixtures::randomBytes(700, 18);
    const QByteArray cipher =
        fixtures::encrypt("702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + fixtures::objcopyRecords(binary));
    QVERIFY(!cipher.isEmpty());
    // Put together as bytes, since the name is not valid UTF-8. The hyphen also ends the \xE9
    // escape, where a letter from a to f would be taken as part of it. The command in the name
    // gives each row its own file.
    const QByteArray name = QFile::encodeName(m_dir.path()) + "/caf\xE9-" + command.toLatin1() + ".hex";
    QVERIFY(fixtures::writeFileAt(name, cipher));
    // A decoding that lost the byte would make the program look for another file. The check below
    // proves that the way back gives the same bytes.
    const QString package = path_bytes::decode(name);
    QCOMPARE(path_bytes::encode(package), name); // what the command line will carry

    if (command == QLatin1String("info")) {
        const Run run = runCli({"info", package});
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.exitCode, 0);
        // The newline in front makes sure that a whole line is matched and not the end of a longer
        // one.
        QVERIFY2(run.out.contains("\nlength: 700\n"), run.out.constData());
        return;
    }
    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const Run run = runCli({"coupler", "--ip", host.address(), "--package", package, "--listen-port",
                            QString::number(freeUdpPort()), "--modbus-port", "1502"});
    // Only the end of stderr is fixed, as other lines may come before it. On a mismatch the last
    // 300 bytes are shown.
    QVERIFY2(run.err.endsWith("Burning Firmware Successful: Firmware of Remote IO has beed updated.\n"),
             run.err.right(300).constData());
    QCOMPARE(run.exitCode, 0);
    // 700 bytes take three pages of 256, so the flash has filler after the image and only the
    // first 700 bytes can be compared.
    QCOMPARE(sim.flash().left(700), fixtures::withVectorChecksum(binary).left(700));
}

// The coupler's format error lists every reply byte, 0x00 bytes and what
// follows them included; the terminal gets them escaped.
void TestCliInfo::formatErrorKeepsEveryReplyByte()
{
    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    config.faults.lengthFaultCommand = 0x01; // READ DATA replies one byte too long
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = m_dir.filePath(QStringLiteral("format-error.hex"));
    QVERIFY(fixtures::writePackage(package, "702, V1.0.0.0-V1.x.x.x, A=TRUE", fixtures::randomBytes(300, 19)));
    const Run run = runCli({"coupler", "--ip", host.address(), "--package", package, "--listen-port",
                            QString::number(freeUdpPort()), "--modbus-port", "1502"});
    QCOMPARE(run.exitCode, 1);
    // The message line; what the coupler sent follows it on a "Device: " line.
    const int start = run.err.lastIndexOf("\nFormat error exception: ") + 1;
    // `start` lies one past the newline before the message and `end` one past the newline that
    // closes it. If the message were the very first line, lastIndexOf() would give -1 and `start`
    // would be 0, which is still right.
    const int end = run.err.indexOf('\n', start) + 1;
    const QByteArray line = run.err.mid(start, end - start);
    QVERIFY2(run.err.mid(end).startsWith("Device: Reply to READ DATA page 256 from "), run.err.mid(end).constData());
    // A proper reply has 11 bytes of head and 256 of data, 267 in all. The surplus byte makes it
    // 268, with indexes 0 to 267.
    QVERIFY2(line.startsWith("Format error exception: In function: READ DATA page:256, bytes_received:268, "
                             "data:[0]=V[1]=k"),
             line.constData());
    // The echoed page 256 puts a 0x00 at byte 10; every byte after it is listed too.
    QVERIFY2(line.contains("[9]=\\x01[10]=\\x00[11]="), line.constData());
    // Index 267 is the surplus byte itself, and the newline after it shows that nothing in the
    // list was cut off.
    QVERIFY2(line.contains("[267]=\\x00\n"), line.constData());
    // Apart from the closing newline no control character may be left, because raw ones could
    // steer the terminal. The casts matter where char is signed: bytes from 0x80 up would be
    // negative there and count as less than 0x20.
    for (char c : line.left(line.size() - 1))
        QVERIFY2(quint8(c) >= 0x20 && quint8(c) != 0x7F, line.toPercentEncoding().constData());
}

// Info reports the signature and refuses nothing for it, not even under the
// user's requirement.
void TestCliInfo::reportsTheSignature_data()
{
    QTest::addColumn<bool>("sign");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonValue>("json");
    QTest::newRow("signed") << true << false << "maker" << QJsonValue(QStringLiteral("maker"));
    // The signature is made first and the package replaced afterwards, so the two no longer belong
    // together. That must read "invalid" and not "none", as it does for a package never signed.
    QTest::newRow("one byte changed") << true << true << "invalid" << QJsonValue(QStringLiteral("invalid"));
    QTest::newRow("unsigned") << false << false << "none" << QJsonValue(QJsonValue::Null);
}

void TestCliInfo::reportsTheSignature()
{
    QFETCH(bool, sign);
    QFETCH(bool, tamper);
    QFETCH(QString, text);
    QFETCH(QJsonValue, json);

    // A home of its own keeps the keys and settings of whoever runs the test out of the result.
    const QTemporaryDir home;
    const QString privateKey = home.filePath(QStringLiteral("maker.key.pem"));
    QVERIFY(signing::makeKey(privateKey, signing::userKeyFolder(home.path()), QStringLiteral("maker")));
    // With this setting on, all three rows must still end with status 0.
    QVERIFY(signing::writeBytes(home.filePath(QStringLiteral("Orvanta/Fenlowe.conf")),
                                "[Security]\nrequireSignature=true\n"));
    const QString path = home.filePath(QStringLiteral("package.hex"));
    QVERIFY(fixtures::writePackage(path, "702, V1.0.0.0-V1.x.x.x, A=TRUE", fixtures::randomBytes(200, 4)));
    if (sign)
        QVERIFY(signing::sign(privateKey, path));
    if (tamper) {
        // Another valid package in its place: the load succeeds, the signature does not.
        QVERIFY(fixtures::writePackage(path, "702, V1.0.0.0-V1.x.x.x, A=TRUE", fixtures::randomBytes(200, 5)));
    }
    const QProcessEnvironment environment = withoutPauses(signing::environmentWithConfigHome(home.path()));

    // Whose key and which: only for a signature that verified.
    const bool verified = sign && !tamper;
    const QString fingerprint =
        signing::fingerprint(signing::userKeyFolder(home.path()) + QStringLiteral("/maker.pem"));
    // Guards the helper: an empty fingerprint would make the comparisons below worthless.
    QCOMPARE(fingerprint.size(), 64);

    const Run plain = runCli({"info", path}, environment);
    QCOMPARE(plain.exitCode, 0);
    const QString tail = QStringLiteral("\nsignature: %1\nsignatureScope: %2\nsignatureFingerprint: %3\n")
                             .arg(text, verified ? QStringLiteral("user") : QStringLiteral("none"),
                                  verified ? fingerprint : QStringLiteral("none"));
    QVERIFY2(plain.out.endsWith(tail.toUtf8()), plain.out.constData());
    // The line naming the signer goes to stderr, apart from the listing on stdout, and is looked
    // for only when the signature verified.
    QVERIFY2(!verified || plain.err.startsWith(signing::signedByLine("user", "maker", signing::userKeyFolder(home.path())
                                                                                         + QStringLiteral("/maker.pem"))),
             plain.err.constData());

    const Run structured = runCli({"info", path, "--json"}, environment);
    QCOMPARE(structured.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(structured.out).object();
    // The key must be there for an unsigned package too, with null as its value instead of being
    // left out.
    QVERIFY(object.contains(QStringLiteral("signature")));
    QCOMPARE(object.value(QStringLiteral("signature")), json);
    // A default QJsonValue is null. So a package that was changed shows "invalid" as its signature
    // but names neither a scope nor a fingerprint.
    QCOMPARE(object.value(QStringLiteral("signatureScope")), verified ? QJsonValue(QStringLiteral("user")) : QJsonValue());
    QCOMPARE(object.value(QStringLiteral("signatureFingerprint")), verified ? QJsonValue(fingerprint) : QJsonValue());
}

QTEST_GUILESS_MAIN(TestCliInfo)
#include "tst_cli_info.moc"
