// fenlowe-cli as a user meets it: the front end every command shares, and a
// coupler update against the simulator with its exit statuses, Ctrl-C and the
// other signals, and a closed output.

#include "firmware_fixtures.h"
#include "signing_fixture.h"
#include "json_record_check.h"
#include "sim/coupler_simulator.h"
#include "test_net.h"
#include "without_pauses.h"

#include <QDir>
#include <QJsonArray>
#include <QtTest>
#include <csignal>

#include <sys/stat.h>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QString cliPath()
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
}

Run runCli(const QStringList &args, int timeoutMs = 60000, const QProcessEnvironment &environment = withoutPauses())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(cliPath(), args);
    Run run;
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

const char kHeader[] = "702, V1.0.0.0-V1.x.x.x, A=TRUE";

// A coupler simulator's settings on `host`, with Modbus TCP on port 1502.
CouplerSimulatorConfig couplerOn(const LoopbackHost &host)
{
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    return config;
}

} // namespace

Q_DECLARE_METATYPE(CouplerFaults)

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void helpOnEveryCommand_data();
    void helpOnEveryCommand();
    void version();
    void usageErrors_data();
    void usageErrors();
    void couplerUpdate_data();
    void couplerUpdate();
    void couplerJsonRecord_data();
    void couplerJsonRecord();
    void interruptEndsTheTransferWithoutSuccess();
    void signalsCancelAtASafePoint_data();
    void signalsCancelAtASafePoint();
    void closedOutputDoesNotEndTheRun();
    void signedPackages_data();
    void signedPackages();
    void ethercatRefusesWhatIsNoFile_data();
    void ethercatRefusesWhatIsNoFile();

private:
    QTemporaryDir m_dir;
};

void TestCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(cliPath()).isExecutable(), "FENLOWE_BIN_DIR must hold the built fenlowe-cli");
}

void TestCli::helpOnEveryCommand_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("mentions");
    QTest::newRow("program") << QStringList{"--help"} << QByteArray("coupler");
    for (const char *command : {"info", "coupler", "module", "ecat", "cop", "sign", "history"})
        QTest::newRow(command) << QStringList{command, "--help"} << QByteArray("fenlowe-cli ") + command;
    QTest::newRow("help after options") << QStringList{"coupler", "--ip", "127.0.0.1", "-h"}
                                        << QByteArray("--listen-port");
    // Options renamed to one name per concept keep their first names, listed beside them.
    QTest::newRow("module lists --port") << QStringList{"module", "--help"} << QByteArray("--modbus-port, --port <P>");
    QTest::newRow("cop lists --port") << QStringList{"cop", "--help"} << QByteArray("--com, --port <N>");
}

void TestCli::helpOnEveryCommand()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, mentions);
    const Run run = runCli(args);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(mentions), run.out.constData());
    QCOMPARE(run.err, QByteArray());
}

void TestCli::version()
{
    const Run run = runCli({"--version"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("fenlowe-cli 1.7.4.0\n"));
}

void TestCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("start");
    QTest::newRow("no command") << QStringList{} << QByteArray("Usage: fenlowe-cli");
    QTest::newRow("unknown command") << QStringList{"flash"} << QByteArray("fenlowe-cli: unknown command 'flash'");
    QTest::newRow("missing value") << QStringList{"coupler", "--package", "x.hex", "--ip"}
                                   << QByteArray("fenlowe-cli coupler: Missing value after '--ip'.");
    QTest::newRow("missing required option") << QStringList{"coupler", "--ip=127.0.0.1"}
                                             << QByteArray("fenlowe-cli coupler: --ip and --package are required");
    QTest::newRow("unknown option") << QStringList{"coupler", "--speed", "9"}
                                    << QByteArray("fenlowe-cli coupler: Unknown option 'speed'.");
    QTest::newRow("stray argument") << QStringList{"coupler", "extra"}
                                    << QByteArray("fenlowe-cli coupler: unexpected argument 'extra'");
    QTest::newRow("bad port") << QStringList{"coupler", "--ip", "127.0.0.1", "--package=x", "--modbus-port=0"}
                              << QByteArray("fenlowe-cli coupler: --modbus-port takes a port from 1 to 65535");
    for (const char *address : {"300.1.1.1", "1.2.3", "1.2.3.4.5", "abc", "127.0.0.1 ", "127.000.0.1"})
        QTest::newRow(qPrintable(QStringLiteral("--ip '%1'").arg(QLatin1String(address))))
            << QStringList{"coupler", "--package=x", "--ip", address}
            << "fenlowe-cli coupler: --ip takes an IPv4 address such as 192.168.0.212, not '" + QByteArray(address) + "'";
}

void TestCli::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, start);
    const Run run = runCli(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.startsWith(start), run.err.constData());
    QCOMPARE(run.out, QByteArray());
    // A usage error is one line; only the bare program name lists the commands.
    if (!args.isEmpty())
        QCOMPARE(run.err.count('\n'), 1);
}

// `--option=value` and `--option value` reach the same update; the exit status
// says whether the firmware was verified, and a failure carries its message.
void TestCli::couplerUpdate_data()
{
    QTest::addColumn<bool>("equalsForm");
    QTest::addColumn<CouplerFaults>("faults");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err"); // %1: the coupler's address, %2: the listen port as two hex bytes
    const CouplerFaults none;
    QTest::newRow("success, --option value") << false << none << 0
                                             << QByteArray("Burning Firmware Successful: Firmware of Remote IO has beed updated.\n");
    QTest::newRow("success, --option=value") << true << none << 0
                                             << QByteArray("Burning Firmware Successful: Firmware of Remote IO has beed updated.\n");
    CouplerFaults flip;
    flip.flipPage = 257;
    QTest::newRow("read-back differs") << false << flip << 1
                                       << QByteArray("Burning Firmware Failed: Flash data is different from file content\n");
    // The coupler refuses the first page: the line after the message shows what it sent back.
    CouplerFaults refuse;
    refuse.wrongPageEchoWrite = true;
    QTest::newRow("coupler refuses a page")
        << false << refuse << 1
        << QByteArray("[9]=\\x01[10]=\\x01\nDevice: Reply to WRITE DATA page 256 from %1:10275, 11 bytes: 56 6B 2D 43 4F 50 02 %2 01 01\n");
}

void TestCli::couplerUpdate()
{
    QFETCH(bool, equalsForm);
    QFETCH(CouplerFaults, faults);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);

    const LoopbackHost host;
    CouplerSimulatorConfig config = couplerOn(host);
    config.faults = faults;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = m_dir.filePath(QStringLiteral("cli-%1.hex").arg(QTest::currentDataTag()));
    const QByteArray binary = fixtures::randomBytes(1500, 5);
    QVERIFY(fixtures::writePackage(package, kHeader, binary));

    const quint16 listenPort = freeUdpPort();
    const QStringList values{host.address(), package, QString::number(listenPort), QStringLiteral("1502")};
    const QStringList names{"--ip", "--package", "--listen-port", "--modbus-port"};
    QStringList args{"coupler"};
    for (int i = 0; i < names.size(); ++i)
        args << (equalsForm ? QStringList{names[i] + QLatin1Char('=') + values[i]} : QStringList{names[i], values[i]});

    const Run run = runCli(args);
    QCOMPARE(run.exitCode, exitCode);
    err.replace("%1", host.latin1())
        .replace("%2", QByteArray::number(listenPort >> 8, 16).rightJustified(2, '0').toUpper() + ' '
                           + QByteArray::number(listenPort & 0xFF, 16).rightJustified(2, '0').toUpper());
    // Progress lines come first on stderr; the message (and what the device said) last.
    QVERIFY2(run.err.endsWith(err), run.err.right(300).constData());
    if (exitCode == 0) {
        QCOMPARE(sim.flash().left(1500).mid(32), binary.mid(32));
        QVERIFY(!sim.bootMode());
    } else {
        QCOMPARE(sim.count(0x04), 0); // no restart after a failed run
    }
}

// --json: the record alone on standard output, the messages still on standard
// error, the exit status as without it.
void TestCli::couplerJsonRecord_data()
{
    QTest::addColumn<CouplerFaults>("faults");
    QTest::addColumn<int>("productCode");   // what the coupler's register holds
    QTest::addColumn<bool>("modbus");       // whether the coupler answers Modbus TCP
    QTest::addColumn<bool>("packageExists");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("device");    // its start; empty: null
    QTest::addColumn<QByteArray>("identity"); // JSON
    const CouplerFaults none;
    const QByteArray read("{\"productCode\":1794,\"version\":4096}");
    QTest::newRow("updated") << none << 0x702 << true << true << 0 << "updated"
                             << "Firmware of Remote IO has beed updated." << QString() << read;
    QTest::newRow("updated, identity check skipped") << none << 0x702 << false << true << 0 << "updated"
                                                     << "Firmware of Remote IO has beed updated." << QString()
                                                     << QByteArray("null");
    CouplerFaults refuse;
    refuse.wrongPageEchoWrite = true;
    QTest::newRow("coupler refuses a page") << refuse << 0x702 << true << true << 1 << "failed"
                                            << "In function: " << "Reply to WRITE DATA page 256 from " << read;
    QTest::newRow("another product") << none << 0x703 << true << true << 1 << "failed"
                                     << "Product Code does not match with the coupler" << QString()
                                     << QByteArray("{\"productCode\":1795,\"version\":4096}");
    QTest::newRow("package missing") << none << 0x702 << true << false << 1 << "failed" << QString() << QString()
                                     << QByteArray("null");
}

void TestCli::couplerJsonRecord()
{
    QFETCH(CouplerFaults, faults);
    QFETCH(int, productCode);
    QFETCH(bool, modbus);
    QFETCH(bool, packageExists);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(QString, device);
    QFETCH(QByteArray, identity);

    const LoopbackHost host;
    CouplerSimulatorConfig config = couplerOn(host);
    config.modbusEnabled = modbus;
    config.productCode = quint16(productCode);
    config.faults = faults;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = m_dir.filePath(QStringLiteral("json-%1.hex").arg(QTest::currentDataTag()));
    if (packageExists)
        QVERIFY(fixtures::writePackage(package, kHeader, fixtures::randomBytes(1500, 6)));

    const Run run = runCli({"coupler", "--json", "--ip", host.address(), "--package", package, "--listen-port",
                            QString::number(freeUdpPort()), "--modbus-port", "1502"});
    QCOMPARE(run.exitCode, exitCode);
    PARSE_JSON_RECORD(record, run.out);
    QCOMPARE(record.value("family").toString(), QStringLiteral("coupler"));
    QCOMPARE(record.value("target").toString(), host.address());
    QCOMPARE(record.value("package").toString(), package);
    QCOMPARE(record.value("result").toString(), result);
    QCOMPARE(QJsonDocument::fromJson("[" + identity + "]").array().first(), record.value("identity"));
    if (message.isEmpty()) {
        // The loader's own message, which the human output shows too.
        QVERIFY(record.value("message").isString());
    } else {
        QVERIFY2(record.value("message").toString().startsWith(message), qPrintable(record.value("message").toString()));
    }
    // Standard error shows device bytes escaped; JSON carries them as they are.
    QVERIFY2(run.err.contains(record.value("message").toString().left(20).toLocal8Bit()), run.err.constData());
    if (device.isEmpty())
        QVERIFY(record.value("device").isNull());
    else
        QVERIFY2(record.value("device").toString().startsWith(device), qPrintable(record.value("device").toString()));
    if (packageExists) {
        // The digest of the image as written, as `info` names it.
        const Run info = runCli({"info", "--json", package});
        QCOMPARE(info.exitCode, 0);
        QCOMPARE(record.value("sha256"), QJsonDocument::fromJson(info.out).object().value("sha256"));
    } else {
        QVERIFY(record.value("sha256").isNull());
    }
}

// Ctrl-C is the Abort button: the page loop stops, the checksum is still
// exchanged, nothing is read back, and the exit status is not success.
void TestCli::interruptEndsTheTransferWithoutSuccess()
{
    const LoopbackHost host;
    CouplerSimulatorConfig config = couplerOn(host);
    config.faults.replyDelayMs = 20; // a transfer long enough to interrupt
    config.faults.delayCommand = 0x02;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = m_dir.filePath(QStringLiteral("interrupted.hex"));
    QVERIFY(fixtures::writePackage(package, kHeader, fixtures::randomBytes(64 * 256, 9)));

    QProcess process;
    process.start(cliPath(), {"coupler", "--ip", host.address(), "--package", package, "--listen-port",
                              QString::number(freeUdpPort()), "--modbus-port", "1502", "--json"});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(sim.count(0x02) >= 3, 30000);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(30000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(!err.contains("Burning Firmware Successful"), err.constData());
    // A cancelled run has no final message.
    PARSE_JSON_RECORD(record, process.readAllStandardOutput());
    QCOMPARE(record.value("result").toString(), QStringLiteral("cancelled"));
    QVERIFY(record.value("message").isNull());
    // The interrupted run is in the history too.
    const Run history = runCli({"history", "--json", "--limit", "1"});
    QCOMPARE(history.exitCode, 0);
    const QJsonObject newest = QJsonDocument::fromJson(history.out).array().first().toObject();
    QCOMPARE(newest.value("started"), record.value("started"));
    QCOMPARE(newest.value("result").toString(), QStringLiteral("cancelled"));
    QCOMPARE(newest.value("target").toString(), host.address());
    QVERIFY(sim.count(0x02) < 64);
    // A cut-short write is never committed: the coupler stays in its boot loader.
    QCOMPARE(sim.count(0x06), 0);
    QCOMPARE(sim.count(0x05), 0);
    QCOMPARE(sim.count(0x01), 0);
    QCOMPARE(sim.count(0x04), 0);
}

// SIGTERM and SIGHUP are Ctrl-C: the run ends at its next safe point, between
// two pages, as a cancel. Signals that come while it is cancelling each print
// one line and change nothing; the run still ends where it would have.
void TestCli::signalsCancelAtASafePoint_data()
{
    QTest::addColumn<QList<int>>("signalsSent");
    QTest::addColumn<bool>("duringWrites"); // else during the pause after ENTER BOOT MODE
    QTest::newRow("SIGTERM during the writes") << QList<int>{SIGTERM} << true;
    QTest::newRow("SIGHUP during the writes") << QList<int>{SIGHUP} << true;
    // The pause keeps the run cancelling for seconds, so the later signals surely meet it.
    QTest::newRow("SIGINT, then SIGTERM and SIGHUP while cancelling")
        << QList<int>{SIGINT, SIGTERM, SIGHUP} << false;
}

void TestCli::signalsCancelAtASafePoint()
{
    QFETCH(QList<int>, signalsSent);
    QFETCH(bool, duringWrites);

    const LoopbackHost host;
    CouplerSimulatorConfig config = couplerOn(host);
    config.faults.replyDelayMs = 20; // a transfer long enough to interrupt
    config.faults.delayCommand = coupler_code::kWriteData;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const int pages = 128;
    const QString package = m_dir.filePath(QStringLiteral("signalled.hex"));
    QVERIFY(fixtures::writePackage(package, kHeader, fixtures::randomBytes(pages * 256, 9)));

    QProcess process;
    process.start(cliPath(), {"coupler", "--ip", host.address(), "--package", package, "--listen-port",
                              QString::number(freeUdpPort()), "--modbus-port", "1502", "--json"});
    QVERIFY(process.waitForStarted());
    if (duringWrites)
        QTRY_VERIFY_WITH_TIMEOUT(sim.count(coupler_code::kWriteData) >= 3, 30000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(sim.count(coupler_code::kEnterBootMode) == 1, 30000);
    for (const int signal : signalsSent)
        QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    // Every page the coupler gets from now on was on its way when the cancel came.
    const int sentBefore = sim.count(coupler_code::kWriteData);
    QVERIFY(process.waitForFinished(30000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    PARSE_JSON_RECORD(record, process.readAllStandardOutput());
    QCOMPARE(record.value("result").toString(), QStringLiteral("cancelled"));
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(err.count("Cancelling: waiting for the device to reach a safe point\n"), signalsSent.size() - 1);
    QVERIFY2(!err.contains("Burning Firmware Successful"), err.constData());
    QVERIFY2(sim.count(coupler_code::kWriteData) <= sentBefore + 1,
             qPrintable(QStringLiteral("%1 pages, %2 when signalled").arg(sim.count(coupler_code::kWriteData)).arg(sentBefore)));
    QVERIFY(sim.count(coupler_code::kWriteData) < pages);
    if (!duringWrites)
        QCOMPARE(sim.count(coupler_code::kWriteData), 0);
    QCOMPARE(sim.count(coupler_code::kRunUserMode), 0);
    QVERIFY(sim.bootMode());
}

// `fenlowe-cli coupler ... 2>&1 | head -n 3`: head is gone long before the run
// ends, and the run still finishes its update and its exit status.
void TestCli::closedOutputDoesNotEndTheRun()
{
    const LoopbackHost host;
    CouplerSimulatorConfig config = couplerOn(host);
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = m_dir.filePath(QStringLiteral("piped.hex"));
    const QByteArray binary = fixtures::randomBytes(1500, 11);
    QVERIFY(fixtures::writePackage(package, kHeader, binary));

    QProcess shell;
    shell.setProcessEnvironment(withoutPauses());
    // pipefail: the pipeline's status is the command's, 141 had SIGPIPE ended it.
    shell.start(QStringLiteral("bash"),
                {"-c", "set -o pipefail; \"$0\" \"$@\" 2>&1 | head -n 3", cliPath(), "coupler", "--ip", host.address(),
                 "--package", package, "--listen-port", QString::number(freeUdpPort()), "--modbus-port", "1502",
                 "--json"});
    QVERIFY(shell.waitForFinished(60000));
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    const QByteArray out = shell.readAllStandardOutput();
    QCOMPARE(out.count('\n'), 3);
    QVERIFY2(!out.contains("Successful"), out.constData());
    QCOMPARE(shell.exitCode(), 0);
    QCOMPARE(sim.flash().left(1500).mid(32), binary.mid(32));
    QVERIFY(!sim.bootMode());
}

// The signature is checked before the coupler hears anything: a refused
// package leaves no Modbus connection and no datagram behind.
void TestCli::signedPackages_data()
{
    QTest::addColumn<bool>("sign");
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QByteArray>("userSettings"); // the user's Fenlowe.conf
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");

    const QByteArray success; // the signer's line, with the key's fingerprint
    const QByteArray notTrusted("Package signature does not match any trusted key.\n");
    const QByteArray notSigned("Package is not signed.\n");
    const QStringList none;
    const QStringList require{"--require-signature"};
    QTest::newRow("signed, required: updates") << true << false << require << QByteArray() << 0 << success;
    QTest::newRow("one byte changed: refused") << true << true << none << QByteArray() << 1 << notTrusted;
    QTest::newRow("unsigned, --require-signature: refused") << false << false << require << QByteArray() << 1
                                                            << notSigned;
    QTest::newRow("unsigned, the user's setting: refused")
        << false << false << none << QByteArray("[Security]\nrequireSignature=true\n") << 1 << notSigned;
}

void TestCli::signedPackages()
{
    QFETCH(bool, sign);
    QFETCH(bool, tamper);
    QFETCH(QStringList, extra);
    QFETCH(QByteArray, userSettings);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);

    const QTemporaryDir home;
    const QString privateKey = home.filePath(QStringLiteral("maker.key.pem"));
    QVERIFY(signing::makeKey(privateKey, signing::userKeyFolder(home.path()), QStringLiteral("maker")));
    if (!userSettings.isEmpty())
        QVERIFY(signing::writeBytes(home.filePath(QStringLiteral("Orvanta/Fenlowe.conf")), userSettings));

    const LoopbackHost host;
    CouplerSimulatorConfig config = couplerOn(host);
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = home.filePath(QStringLiteral("firmware.hex"));
    const QByteArray binary = fixtures::randomBytes(1500, 6);
    QVERIFY(fixtures::writePackage(package, kHeader, binary));
    if (sign)
        QVERIFY(signing::sign(privateKey, package));
    if (tamper) {
        QByteArray bytes = signing::readBytes(package);
        bytes[100] = char(bytes[100] ^ 0x80);
        QVERIFY(signing::writeBytes(package, bytes));
    }

    const QProcessEnvironment environment = withoutPauses(signing::environmentWithConfigHome(home.path()));
    const Run run = runCli(QStringList{"coupler", "--ip", host.address(), "--package", package, "--listen-port",
                                       QString::number(freeUdpPort()), "--modbus-port", "1502", "--json"}
                               + extra,
                           60000, environment);
    QCOMPARE(run.exitCode, exitCode);
    // The record and the history name the key as the signer's line does.
    const QString publicKey = signing::userKeyFolder(home.path()) + QStringLiteral("/maker.pem");
    const QJsonObject signer = exitCode == 0 ? QJsonObject{{"signature", "maker"},
                                                           {"signatureScope", "user"},
                                                           {"signatureFingerprint", signing::fingerprint(publicKey)}}
                                             : QJsonObject{{"signature", QJsonValue::Null},
                                                           {"signatureScope", QJsonValue::Null},
                                                           {"signatureFingerprint", QJsonValue::Null}};
    const QJsonObject record = QJsonDocument::fromJson(run.out).object();
    const Run history = runCli({"history", "--json", "--limit", "1"}, 60000, environment);
    const QJsonObject listed = QJsonDocument::fromJson(history.out).array().first().toObject();
    for (const QString &key : signer.keys()) {
        QCOMPARE(record.value(key), signer.value(key));
        QCOMPARE(listed.value(key), signer.value(key));
    }
    if (exitCode == 0) {
        QVERIFY2(run.err.startsWith(signing::signedByLine("user", "maker", publicKey)), run.err.constData());
        QVERIFY2(run.err.endsWith("Burning Firmware Successful: Firmware of Remote IO has beed updated.\n"),
                 run.err.constData());
        QCOMPARE(sim.flash().left(1500).mid(32), binary.mid(32));
    } else {
        QVERIFY2(run.err.endsWith(err), run.err.constData());
        QVERIFY2(!run.err.contains("Burning"), run.err.constData());
        QCOMPARE(sim.modbusConnections(), 0);
        QCOMPARE(sim.commandCount(), 0);
    }
}

// `ecat` given a pipe (or a folder) for its file turns it away at once, with
// the message of a file that cannot be read, before any card is opened (the
// card named here does not exist). A run that blocks on the pipe is ended
// by the time bound and fails.
void TestCli::ethercatRefusesWhatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("json");
    QTest::newRow("a pipe") << "fifo" << false;
    QTest::newRow("a pipe, --json") << "fifo" << true;
    QTest::newRow("a folder") << "folder" << false;
}

void TestCli::ethercatRefusesWhatIsNoFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, json);
    const QString path = m_dir.filePath(QStringLiteral("ecat-%1.bin").arg(QTest::currentDataTag()));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkpath(path));

    QStringList args{"ecat", "--interface", "fenlowe-none0", "--package", path};
    if (json)
        args << "--json";
    const Run run = runCli(args, 30000);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(!run.err.contains("fenlowe-none0"), run.err.constData()); // no card was opened
    QVERIFY2(run.err.contains("Update Firmware failed.\n"), run.err.constData());
    if (!json) {
        QCOMPARE(run.out, QByteArray("File not read OK.\n"));
        QVERIFY2(run.err.endsWith("File not read OK.\n"), run.err.constData());
        return;
    }
    QVERIFY2(run.err.contains("File not read OK.\n"), run.err.constData());
    const QJsonObject record = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(record.value("family").toString(), QStringLiteral("ecat"));
    QCOMPARE(record.value("result").toString(), QStringLiteral("failed"));
    QCOMPARE(record.value("message").toString(), QStringLiteral("Update Firmware failed."));
    QVERIFY(record.value("sha256").isNull());
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
