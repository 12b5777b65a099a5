// fenlowe-cli module against fenlowe-devsim module: exit statuses, the final
// message, and the simulator's flash after a successful run.

#include "byte_arguments.h"
#include "firmware_fixtures.h"
#include "signing_fixture.h"
#include "json_record_check.h"
#include "test_net.h"
#include "without_pauses.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The fixture package is for product code 0x3101, which is 12545 in decimal. The identity records
// in jsonRecord_data and the mismatch message there depend on this value, so change them together.
const QByteArray kHeader("3101, V1.0.0.0-V1.x.x.x, A=TRUE");

struct Run
{
    // Stays -1 unless the program ended normally. No row expects -1, so a crash or a timeout
    // cannot pass for an expected status.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QString program(const char *name)
{
    // FENLOWE_BIN_DIR has to be set before the tests run. Without it the path becomes
    // "/fenlowe-cli" and the process fails to start.
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + QLatin1String(name);
}

// Every run here goes to its end.
Run runCli(const QStringList &args, const QProcessEnvironment &environment = withoutPauses())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // The arguments go through setByteArguments because packageNameThatIsNotUtf8 passes a file
    // name with a byte that is not valid UTF-8, and that byte has to reach the program unchanged.
    setByteArguments(process, program("fenlowe-cli"), args);
    process.start();
    Run run;
    // A failed start, a run longer than two minutes and a crash all return the untouched Run: exit
    // code -1 and both outputs empty. The caller's check then fails with an empty message, which
    // points here and not at the CLI.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// fenlowe-devsim module on the suite's host, for the life of the object.
class Devsim
{
public:
    // Starts the simulator and blocks until it prints its ready line. Failure is not thrown: the
    // object exists either way, so a test must check ready() before it uses port().
    Devsim(const QString &address, const QStringList &options, const QString &dumpDir)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        // Port 0 leaves the choice of Modbus port to the simulator, and the number it settled on
        // is read back from the ready line. The row's own options come last.
        m_process.start(program("fenlowe-devsim"),
                        QStringList{QStringLiteral("module"), QStringLiteral("--ip"), address,
                                    QStringLiteral("--modbus-port"), QStringLiteral("0"),
                                    QStringLiteral("--dump-flash"), dumpDir}
                            + options);
        // The captured group is a port number or the word "off". toInt() turns "off" into 0, which
        // is how port() reports a run with --no-modbus.
        static const QRegularExpression ready(QStringLiteral("module simulator on \\S+ \\(modbus (\\d+|off)"));
        QByteArray seen;
        // The ten seconds apply to each wait for output, not to the whole start. The loop also
        // ends when the simulator exits early, and both cases lead to the warning below with
        // m_ready still false.
        while (m_process.waitForReadyRead(10000)) {
            seen += m_process.readAllStandardOutput();
            const QRegularExpressionMatch match = ready.match(QString::fromLatin1(seen));
            if (match.hasMatch()) {
                m_ready = true;
                m_port = match.captured(1).toInt(); // 0 when it runs without a Modbus server
                return;
            }
        }
        qWarning("devsim did not start: %s %s", seen.constData(), m_process.readAllStandardError().constData());
    }
    // A failed QVERIFY returns from the test function at once, so the destructor is what ends the
    // simulator on those paths. After an explicit stop() it finds the process not running and does
    // nothing.
    ~Devsim() { stop(); }

    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    // Ends the simulator so that it writes its flash dumps and its record.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // A polite request comes first, because the dumps and the closing record are written
        // during an orderly exit. kill() is the fallback for a simulator that has not ended after
        // ten seconds, and it gives the process no chance to write them.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        // This is the one place that fills m_output, so output() is empty until stop() has run.
        m_output += m_process.readAllStandardOutput();
    }
    // What it printed after it was ready; its last line says what it received.
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
    bool m_ready = false;
    int m_port = 0;
};

} // namespace

// Each test row starts its own simulator on m_host and runs the CLI against it as a separate
// process. The package and its expected flash image are built once in initTestCase and shared, so
// a test that needs to alter the package works on a copy.
class TestModuleCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updateAgainstDevsim_data();
    void updateAgainstDevsim();
    void jsonRecord_data();
    void jsonRecord();
    void badUsage_data();
    void badUsage();
    void packageNameThatIsNotUtf8();
    void signedPackages_data();
    void signedPackages();

private:
    LoopbackHost m_host;
    QTemporaryDir m_dir;
    QString m_package;
    // What a slot's flash must begin with after an update with m_package.
    QByteArray m_image;
};

// Qt Test runs this before the other tests and skips them all if it fails, so they can rely on
// m_package and m_image.
void TestModuleCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QByteArray binary = fixtures::randomBytes(5000, 29);
    // The package is written from the plain binary, while the expected image is the one with the
    // vector checksum. The flash comparisons therefore also check that the checksum is in what
    // reaches the module.
    m_image = fixtures::withVectorChecksum(binary);
    m_package = m_dir.filePath(QStringLiteral("module.hex"));
    QVERIFY(fixtures::writePackage(m_package, kHeader, binary));
}

void TestModuleCli::updateAgainstDevsim_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<QStringList>("cliOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // An empty list means that no dump is opened; it does not assert that the flash stayed
    // unchanged.
    QTest::addColumn<QVector<int>>("updated"); // slots whose flash must hold the image
    QTest::addColumn<QString>("portOption");

    QTest::newRow("modules 2-3") << QStringList() << QStringList{"--start", "2", "--end", "3"} << 0
                                 << "Burning firmware successful. Firmware of module 2-3 has been updated."
                                 << QVector<int>{2, 3} << "--modbus-port";
    QTest::newRow("one module") << QStringList() << QStringList{"--start", "16"} << 0
                                << "Burning firmware successful. Firmware of module 16 has been updated."
                                << QVector<int>{16} << "--modbus-port";
    QTest::newRow("one module, old name --port") << QStringList() << QStringList{"--start", "5"} << 0
                                                 << "Burning firmware successful. Firmware of module 5 has been updated."
                                                 << QVector<int>{5} << "--port";
    // Module 2 reports another product code in the middle of the range 1-3, and the run ends with
    // a message that names that module.
    QTest::newRow("identity mismatch") << QStringList{"--product-code", "2=0x1234"}
                                       << QStringList{"--start", "1", "--end", "3"} << 1
                                       << "Firmware does not match with the module 2" << QVector<int>() << "--modbus-port";
    // The same differing product code as in the row above, but with --advance the update goes
    // through and slot 2 must hold the image.
    QTest::newRow("--advance skips the checks") << QStringList{"--product-code", "2=0x1234"}
                                                << QStringList{"--start", "2", "--advance"} << 0
                                                << "Burning firmware successful. Firmware of module 2 has been updated."
                                                << QVector<int>{2} << "--modbus-port";
    QTest::newRow("flipped read-back byte") << QStringList{"--flip", "1=100"} << QStringList{"--start", "1"} << 1
                                            << "Burning Firmware to module 1 Failed. Comparison is NOT equal. "
                                               "Content is different between local file and flash."
                                            << QVector<int>() << "--modbus-port";
    // Module 1 is finished before module 2 refuses its erase, so the run fails while slot 1 must
    // still hold the full image. On standard error each device line carries the prefix "Device: ",
    // which the JSON record leaves out.
    QTest::newRow("erase refused on module 2 of 1-2")
        << QStringList{"--fail", "2=E:9"} << QStringList{"--start", "1", "--end", "2"} << 1
        << "Burning Firmware to module 2 Failed. Comparison is NOT equal. Content is different between local file "
           "and flash.\nDevice: module 2: E 0 63 returned 9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION\n"
           "Device: Updated before the failure: module 1\n"
        << QVector<int>{1} << "--modbus-port";
    QTest::newRow("no Modbus server") << QStringList{"--no-modbus"} << QStringList{"--start", "1"} << 1
                                      << "Please check field of IP and port is correct" << QVector<int>() << "--modbus-port";
}

void TestModuleCli::updateAgainstDevsim()
{
    QFETCH(QStringList, simOptions);
    QFETCH(QStringList, cliOptions);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QVector<int>, updated);
    QFETCH(QString, portOption);

    // Declared before the simulator so that it is destroyed after it: the simulator still has its
    // dump folder when the destructor stops it.
    QTemporaryDir dumps;
    Devsim sim(m_host.address(), simOptions, dumps.path());
    QVERIFY(sim.ready());
    // With --no-modbus nothing listens on the host's port 502.
    const int port = sim.port() ? sim.port() : 502;

    const Run run = runCli(QStringList{"module", "--ip", m_host.address(), portOption, QString::number(port),
                                       "--package", m_package}
                           + cliOptions);
    // QVERIFY2 is used in place of QCOMPARE so that a wrong exit status prints what the CLI said.
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // A failed run must not also claim success, for instance after the first module of a range
    // went through.
    if (exitCode != 0)
        QVERIFY(!run.err.contains("Burning firmware successful"));

    // The dump files are written as the simulator ends, so it has to stop before they are opened.
    sim.stop();
    for (int n : updated) {
        // The slot number is padded to two digits: 2 gives slot-02.bin and 16 gives slot-16.bin.
        QFile flash(dumps.filePath(QStringLiteral("slot-%1.bin").arg(n, 2, 10, QLatin1Char('0'))));
        QVERIFY2(flash.open(QIODevice::ReadOnly), qPrintable(flash.fileName()));
        // Compares as many bytes as the image has. What follows in the dump is not looked at, and
        // a dump shorter than the image fails.
        QCOMPARE(flash.read(m_image.size()), m_image);
    }
}

// --json: the record alone on standard output, with what each slot's
// registers gave and what the module said when it refused.
void TestModuleCli::jsonRecord_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<QStringList>("cliOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    // A default QJsonValue is JSON null, the expected value for runs in which no module refused
    // anything.
    QTest::addColumn<QJsonValue>("device");
    QTest::addColumn<QByteArray>("identity"); // JSON

    // The numbers are decimal because JSON has no hexadecimal: 12545 is 0x3101, the product code
    // in kHeader, and 4096 is 0x1000.
    const QByteArray slot("{\"productCode\":12545,\"version\":4096}");
    QTest::newRow("modules 2-3 updated")
        << QStringList() << QStringList{"--start", "2", "--end", "3"} << 0 << "updated"
        << "Burning firmware successful. Firmware of module 2-3 has been updated." << QJsonValue()
        << "{\"modules\":{\"2\":" + slot + ",\"3\":" + slot + "}}";
    // The same failure as in updateAgainstDevsim_data, seen through the record: the two device
    // lines are one string joined by a newline, without the "Device: " prefix and without a
    // newline at the end.
    QTest::newRow("erase refused on module 2 of 1-2")
        << QStringList{"--fail", "2=E:9"} << QStringList{"--start", "1", "--end", "2"} << 1 << "failed"
        << "Burning Firmware to module 2 Failed. Comparison is NOT equal. Content is different between local file "
           "and flash."
        << QJsonValue("module 2: E 0 63 returned 9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION\n"
                      "Updated before the failure: module 1")
        << "{\"modules\":{\"1\":" + slot + ",\"2\":" + slot + "}}";
    // The version registers are not read once a product code differs.
    QTest::newRow("identity mismatch")
        << QStringList{"--product-code", "2=0x1234"} << QStringList{"--start", "1", "--end", "2"} << 1 << "failed"
        << "Firmware does not match with the module 2"
        << QJsonValue("module 2 reports product code 0x1234 (the package is for product code 0x3101)\n"
                      "A module left in its boot loader by an interrupted update reads like this; "
                      "Advance Mode (--advance) updates it without the identity check.")
        << QByteArray("{\"modules\":{\"1\":{\"productCode\":12545},\"2\":{\"productCode\":4660}}}");
    // With --advance no identity is read, so the whole field is null and not an object with an
    // empty module list.
    QTest::newRow("--advance reads nothing") << QStringList() << QStringList{"--start", "4", "--advance"} << 0
                                             << "updated"
                                             << "Burning firmware successful. Firmware of module 4 has been updated."
                                             << QJsonValue() << QByteArray("null");
}

void TestModuleCli::jsonRecord()
{
    QFETCH(QStringList, simOptions);
    QFETCH(QStringList, cliOptions);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(QJsonValue, device);
    QFETCH(QByteArray, identity);

    QTemporaryDir dumps;
    Devsim sim(m_host.address(), simOptions, dumps.path());
    QVERIFY(sim.ready());
    const Run run = runCli(QStringList{"module", "--json", "--ip", m_host.address(), "--modbus-port",
                                       QString::number(sim.port()), "--package", m_package}
                           + cliOptions);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    // Parses all of standard output, and declares the record that the checks below use.
    PARSE_JSON_RECORD(record, run.out);
    QCOMPARE(record.value("family").toString(), QStringLiteral("module"));
    QCOMPARE(record.value("target").toString(), m_host.address());
    QCOMPARE(record.value("package").toString(), m_package);
    QCOMPARE(record.value("result").toString(), result);
    QCOMPARE(record.value("message").toString(), message);
    // An undefined expectation is treated as null, since an undefined value would not compare
    // equal to a null in the record.
    QCOMPARE(record.value("device"), device.isUndefined() ? QJsonValue(QJsonValue::Null) : device);
    // The expected text is wrapped in an array because a JSON document may have to be an object or
    // an array at its top level. A bare null becomes [null], and first() takes it out again.
    QCOMPARE(record.value("identity"), QJsonDocument::fromJson("[" + identity + "]").array().first());
    // The message still goes to standard error when --json is given.
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // The expected hash comes from the info command on the same package, so the two commands have
    // to agree on it and no digest is written into the test.
    const Run info = runCli({"info", "--family", "module", "--json", m_package});
    QCOMPARE(record.value("sha256"), QJsonDocument::fromJson(info.out).object().value("sha256"));
}

void TestModuleCli::badUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("complaint");
    const QString ip = m_host.address();
    // Leaves out --ip so that the rows built on it can add an address of their own, good or bad.
    // No test creates x.hex: these command lines are to be refused for their usage, not for the
    // package.
    const QStringList base{"module", "--package", "x.hex", "--start", "1"};
    QTest::newRow("no --start") << QStringList{"module", "--ip", ip, "--package", "x.hex"}
                                << "--ip, --package and --start are required";
    QTest::newRow("no --ip") << QStringList{"module", "--start", "1", "--package", "x.hex"}
                             << "--ip, --package and --start are required";
    QTest::newRow("start 0") << QStringList{"module", "--ip", ip, "--package", "x.hex", "--start", "0"}
                             << "--start takes a module number from 1 to 16";
    QTest::newRow("start 17") << QStringList{"module", "--ip", ip, "--package", "x.hex", "--start", "17"}
                              << "--start takes a module number from 1 to 16";
    // The lower bound of --end is the value of --start, so 3 is refused here although it is a
    // valid module number.
    QTest::newRow("end before start")
        << QStringList{"module", "--ip", ip, "--package", "x.hex", "--start", "4", "--end", "3"}
        << "--end takes a module number from the start to 16";
    QTest::newRow("port 0") << base + QStringList{"--ip", ip, "--modbus-port", "0"}
                            << "--modbus-port takes a port from 1 to 65535";
    QTest::newRow("port 0 under its old name") << base + QStringList{"--ip", ip, "--port", "0"}
                                               << "--modbus-port takes a port from 1 to 65535";
    for (const char *address : {"300.1.1.1", "1.2.3", "1.2.3.4.5", "abc", "010.0.0.1"})
        QTest::newRow(qPrintable(QStringLiteral("--ip %1").arg(QLatin1String(address))))
            << base + QStringList{"--ip", address}
            << QStringLiteral("--ip takes an IPv4 address such as 192.168.0.212, not '%1'").arg(QLatin1String(address));
}

// Usage errors are refused, in one line, before any connection is tried.
void TestModuleCli::badUsage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, complaint);
    const Run run = runCli(args);
    // Status 2 sets a usage error apart from status 1, which the failed updates give.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.startsWith("fenlowe-cli module: " + complaint.toUtf8()), run.err.constData());
    // One newline in total means that the complaint stands alone, with no usage text after it.
    QCOMPARE(run.err.count('\n'), 1);
}

// A package whose name holds byte 0xE9 (no valid UTF-8) is opened and written.
void TestModuleCli::packageNameThatIsNotUtf8()
{
    const QByteArray binary = fixtures::randomBytes(1500, 53);
    // The name is built as bytes, since a QString literal could not hold this one. The hex escape
    // ends at the hyphen, which is not a hex digit, so exactly one byte 0xE9 goes in.
    const QByteArray name = QFile::encodeName(m_dir.path()) + "/caf\xE9-module.hex";
    // The package is put together by hand, header line, CRLF and records, then encrypted, so that
    // it can be written under a name given as bytes.
    QVERIFY(fixtures::writeFileAt(name, fixtures::encrypt(kHeader + "\r\n" + fixtures::objcopyRecords(binary))));
    const QString package = path_bytes::decode(name);
    QCOMPARE(path_bytes::encode(package), name); // what the command line will carry

    QTemporaryDir dumps;
    Devsim sim(m_host.address(), QStringList(), dumps.path());
    QVERIFY(sim.ready());
    const Run run = runCli({"module", "--ip", m_host.address(), "--modbus-port", QString::number(sim.port()),
                            "--package", package, "--start", "4"});
    // Checked before the exit code so that a failure shows the end of what the CLI printed.
    QVERIFY2(run.err.endsWith("Burning firmware successful. Firmware of module 4 has been updated.\n"),
             run.err.right(300).constData());
    QCOMPARE(run.exitCode, 0);
    sim.stop();
    QFile flash(dumps.filePath(QStringLiteral("slot-04.bin")));
    QVERIFY(flash.open(QIODevice::ReadOnly));
    QCOMPARE(flash.read(1500), fixtures::withVectorChecksum(binary));
}

// A refused package leaves the coupler unconnected: no register is read, no module touched.
void TestModuleCli::signedPackages_data()
{
    QTest::addColumn<bool>("sign");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("signed: updates") << true << false << 0
                                     << QByteArray("Burning firmware successful. Firmware of module 3 has been updated.\n");
    QTest::newRow("one byte changed: refused") << true << true << 1
                                               << QByteArray("Package signature does not match any trusted key.\n");
    QTest::newRow("unsigned: refused") << false << false << 1 << QByteArray("Package is not signed.\n");
}

void TestModuleCli::signedPackages()
{
    QFETCH(bool, sign);
    QFETCH(bool, tamper);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);

    // Each row gets a fresh folder for the key pair, the package copy and the configuration, so no
    // row sees the key of another.
    const QTemporaryDir home;
    const QString privateKey = home.filePath(QStringLiteral("maker.key.pem"));
    QVERIFY(signing::makeKey(privateKey, signing::userKeyFolder(home.path()), QStringLiteral("maker")));
    const QString package = home.filePath(QStringLiteral("module.hex"));
    // Signing and tampering work on a copy, because m_package is shared with the other tests.
    QVERIFY(QFile::copy(m_package, package));
    if (sign)
        QVERIFY(signing::sign(privateKey, package));
    if (tamper) {
        QByteArray bytes = signing::readBytes(package);
        // Flipping the lowest bit is certain to change the last byte, whatever its value. It
        // happens after signing, so the signature no longer fits the content.
        bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x01);
        QVERIFY(signing::writeBytes(package, bytes));
    }

    QTemporaryDir dumps;
    Devsim sim(m_host.address(), QStringList(), dumps.path());
    QVERIFY(sim.ready());
    // The environment points the CLI's configuration at the temporary home, where makeKey has put
    // the public key. --require-signature is what turns the unsigned package into a refusal.
    const Run run = runCli({"module", "--ip", m_host.address(), "--modbus-port", QString::number(sim.port()),
                            "--package", package, "--start", "3", "--require-signature"},
                           withoutPauses(signing::environmentWithConfigHome(home.path())));
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    QVERIFY2(run.err.endsWith(message), run.err.constData());
    // Needed by both branches below: it makes the simulator write its dumps, and it fills
    // output().
    sim.stop();
    if (exitCode == 0) {
        // On success the line that names the signer and its key file comes first on standard
        // error, ahead of the update's own messages.
        const QByteArray signer =
            signing::signedByLine("user", "maker", signing::userKeyFolder(home.path()) + QStringLiteral("/maker.pem"));
        QVERIFY2(run.err.startsWith(signer), run.err.constData());
        QFile flash(dumps.filePath(QStringLiteral("slot-03.bin")));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.read(m_image.size()), m_image);
    } else {
        // The simulator's closing record proves that the refusal came before any contact: no
        // Modbus request and no connection were counted.
        QVERIFY2(sim.output().contains("stopped: 0 Modbus requests"), sim.output().constData());
        QVERIFY2(sim.output().contains(" 0 connections"), sim.output().constData());
    }
}

// Supplies a main() with a QCoreApplication, so the suite needs no display. The .moc include after
// it is required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestModuleCli)
#include "tst_module_cli.moc"
