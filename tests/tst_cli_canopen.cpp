// fenlowe-cli cop against fenlowe-devsim cop on a pseudo-terminal: exit statuses
// and the final message of each outcome.

#include "firmware_fixtures.h"
#include "silence_form.h"
#include "signing_fixture.h"
#include "json_record_check.h"
#include "without_pauses.h"

#include <QtTest>

#include <unistd.h>

namespace {

// Takes the folder from FENLOWE_BIN_DIR. With the variable unset the result is "/fenlowe-cli", an
// absolute path, so the start fails instead of finding another copy through PATH.
QString program(const char *name)
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + QLatin1String(name);
}

struct Run
{
    // Stays -1 when the program did not start, crashed or overran the time limit. The test rows
    // expect 0, 1 or 2, so such a run cannot pass for an expected outcome.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// `rawPackage`, when given, is a printf format that makes the --package
// argument's bytes (which a QString argument cannot carry); it is given last,
// relative to `directory`. `configHome`, when given, holds the user's keys and settings.
Run runCli(const QStringList &args, const QString &extraPorts = QString(), const QString &rawPackage = QString(),
           const QString &directory = QString(), const QString &configHome = QString())
{
    QProcess process;
    if (rawPackage.isEmpty()) {
        process.setProgram(program("fenlowe-cli"));
        process.setArguments(args);
    } else {
        // The shell takes the first argument after the script as $0, here the CLI's path, and the
        // rest as "$@". exec then replaces the shell with the CLI, so the exit status and both
        // output streams are the CLI's own.
        process.setProgram(QStringLiteral("/bin/sh"));
        // The format lands between single quotes and is read by printf, so it must hold no bare
        // quote, percent sign or backslash; rawPackageCopy() escapes these. Command substitution
        // also drops trailing newlines, so a name must not end in one.
        process.setArguments(QStringList{QStringLiteral("-c"),
                                         QStringLiteral("exec \"$0\" \"$@\" --package \"$(printf '%1')\"").arg(rawPackage),
                                         program("fenlowe-cli")}
                             + args);
        process.setWorkingDirectory(directory);
    }
    QProcessEnvironment env = withoutPauses();
    // Keeps the fenlowe.* log categories off standard error, where the tests count lines and look
    // for the message at a fixed place.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fenlowe.*=false"));
    if (!extraPorts.isEmpty())
        env.insert(QStringLiteral("FENLOWE_COM_PORTS"), extraPorts);
    if (!configHome.isEmpty())
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    process.setProcessEnvironment(env);
    process.start();
    Run run;
    // waitForFinished() is also false when the program could not be started. The early return then
    // leaves both outputs empty and the exit code at -1.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// One fenlowe-devsim cop for the length of a test, stopped by SIGTERM.
struct Devsim
{
    QProcess process;
    // Holds all the output read so far. start() takes the first part out of the process while it
    // waits, so stop() has to append to it and not begin anew.
    QByteArray out;

    // Returns true only once the simulator has announced itself, so a CLI started afterwards finds
    // the port in place. The node ID is fixed at 5, which the tests must also give to the CLI.
    bool start(const QString &link, const QStringList &options)
    {
        process.setProgram(program("fenlowe-devsim"));
        process.setArguments(QStringList{QStringLiteral("cop"), QStringLiteral("--link"), link,
                                         QStringLiteral("--node-id"), QStringLiteral("5")}
                             + options);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        // The announcement may come in pieces, so the whole text gathered so far is searched after
        // each read. The ten seconds limit each wait, not the loop as a whole; a simulator that
        // exits early ends the wait with false.
        while (!out.contains("cop simulator on")) {
            if (!process.waitForReadyRead(10000))
                return false;
            out += process.readAllStandardOutput();
        }
        return true;
    }
    // The summary line it prints when stopped.
    QByteArray stop()
    {
        // SIGTERM lets the simulator print its summary, which a kill would cut off. Reading only
        // after the process has finished collects that last output too. The result also holds the
        // announcement, so callers search it with contains().
        process.terminate();
        process.waitForFinished(10000);
        out += process.readAllStandardOutput();
        return out;
    }
    ~Devsim()
    {
        // A failed QVERIFY or QCOMPARE returns from the test function at once, perhaps before
        // stop() was reached. The simulator is then killed here; after a normal stop() there is
        // nothing left to do.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

// Qt Test runs initTestCase() first, then each test function once per row of the _data function
// that bears its name. update(), jsonRecord() and signedPackages() put the CLI and a simulator on
// the same link, while usage() and listPorts() run the CLI alone.
class TestCliCanopen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void update_data();
    void update();
    void jsonRecord_data();
    void jsonRecord();
    void usage_data();
    void usage();
    void listPorts();
    void signedPackages_data();
    void signedPackages();

private:
    QString rawPackageCopy(const QByteArray &name);

private:
    QTemporaryDir m_dir;
    // Shared by the tests, which must leave it unchanged: signedPackages() works on a copy before
    // it signs or alters anything.
    QString m_package;
    // The image inside the package, kept to work out what the simulator's flash must hold after an
    // update.
    QByteArray m_binary;
};

// When a check fails here, Qt Test skips the test functions, so they can rely on the folder, the
// package and the image being there.
void TestCliCanopen::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_binary = fixtures::randomBytes(3000, 30);
    m_package = m_dir.filePath(QStringLiteral("cop.hex"));
    QVERIFY(fixtures::writePackage(m_package, "702, V1.0.0.0-V1.x.x.x, A=TRUE", m_binary));
}

// lastLine is the last line on standard error once the device's line, if the row expects one, has
// been taken off. Rows with exit code 0 also have the flash contents compared.
void TestCliCanopen::update_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<QString>("numberOption"); // empty: the adapter is named by --device
    // What the device said; empty: no such line. %p stands for the port, %t for
    // the seconds a silent coupler said nothing.
    QTest::addColumn<QString>("deviceLine");
    QTest::addColumn<QByteArray>("packageName"); // empty: the package's own; else these bytes
    const QString success = QStringLiteral("Burning Firmware Successful: Firmware of remote IO has beed updated.");
    QTest::newRow("success") << QStringList() << 0 << success << QString() << QString() << QByteArray();
    QTest::newRow("success by COM number") << QStringList() << 0 << success << "--com" << QString() << QByteArray();
    QTest::newRow("success by COM number via old --port")
        << QStringList() << 0 << success << "--port" << QString() << QByteArray();
    // Other nodes' heartbeats, emergencies and process data share the bus with the update. None of
    // them is node 5, and the outcome must be the same as on a quiet bus.
    QTest::newRow("success on a busy bus")
        << QStringList{"--heartbeat-nodes", "2,3,4", "--heartbeat-ms", "10", "--emergency-ms", "70", "--pdo-ms", "30"}
        << 0 << success << QString() << QString() << QByteArray();
    // 0xE9 opens a multi-byte sequence in UTF-8, but the full stop after it cannot continue one.
    // The name is therefore invalid UTF-8 and has to reach the CLI as raw bytes.
    QTest::newRow("package name not UTF-8") << QStringList() << 0 << success << QString() << QString()
                                            << QByteArray("caf\xE9.hex");
    QTest::newRow("boot entry fails") << QStringList{QStringLiteral("--boot-entry-fails")} << 1
                                      << "Fenlowe: Enter Boot Mode Failed" << QString()
                                      << "SDO 0x5100:02 aborted 0x08000022 Data cannot be transferred or stored to "
                                         "the application because of the present device state"
                                      << QByteArray();
    // The device refuses nothing in this row, so its empty device line makes update() check that
    // no "Device: " text appears at all.
    QTest::newRow("read-back differs") << QStringList{QStringLiteral("--flip-address"), QStringLiteral("0x8100")} << 1
                                       << "Burning Firmware Failed: File is different" << QString() << QString()
                                       << QByteArray();
    // The run goes on past every refused block; the comparison decides.
    QTest::newRow("every block refused")
        << QStringList{"--abort", "0x5100:06", "--abort-code", "0x08000020", "--heartbeat-nodes", "2,3,4"} << 1
        << "Burning Firmware Failed: File is different" << QString()
        << "SDO 0x5100:06 aborted 0x08000020 Data cannot be transferred or stored to the application" << QByteArray();
    QTest::newRow("silent coupler") << QStringList{QStringLiteral("--silent")} << 1
                                    << "Read timeout: Index: 5101, SubIndex:  0" << QString()
                                    << "no answer from %p node 5 for %t since the run began" << QByteArray();
}

// --json: the record alone on standard output, with the boot loader's mode as
// the coupler gave it before anything was written.
void TestCliCanopen::jsonRecord_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    // A QJsonValue column lets a row demand an explicit null. A key absent from the record reads
    // as undefined, which does not equal null, so leaving the key out fails the comparison.
    QTest::addColumn<QJsonValue>("device");
    QTest::addColumn<QJsonValue>("identity");
    const QJsonObject running{{"mode", "norm"}};
    QTest::newRow("updated") << QStringList() << 0 << "updated" << "Firmware of remote IO has beed updated."
                             << QJsonValue(QJsonValue::Null) << QJsonValue(running);
    QTest::newRow("boot entry fails")
        << QStringList{QStringLiteral("--boot-entry-fails")} << 1 << "failed" << "Enter Boot Mode Failed"
        << QJsonValue("SDO 0x5100:02 aborted 0x08000022 Data cannot be transferred or stored to the application "
                      "because of the present device state")
        << QJsonValue(running);
    // The silence's length is the clock's: only its start is compared.
    QTest::newRow("silent coupler") << QStringList{QStringLiteral("--silent")} << 1 << "failed"
                                    << "Index: 5101, SubIndex:  0" << QJsonValue("no answer from %p node 5 for ")
                                    << QJsonValue(QJsonValue::Null);
}

void TestCliCanopen::jsonRecord()
{
    QFETCH(QStringList, simOptions);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(QJsonValue, device);
    QFETCH(QJsonValue, identity);
    // The row's tag makes the link's name unique within the shared folder, and its spaces become
    // hyphens: "boot entry fails" gives ttyJSON-boot-entry-fails.
    const QString link = m_dir.filePath(QStringLiteral("ttyJSON-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    Devsim sim;
    QVERIFY(sim.start(link, simOptions));
    const Run run = runCli({QStringLiteral("cop"), QStringLiteral("--json"), QStringLiteral("--device"), link,
                            QStringLiteral("--node-id"), QStringLiteral("5"), QStringLiteral("--package"), m_package});
    sim.stop();

    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    PARSE_JSON_RECORD(record, run.out);
    QCOMPARE(record.value("family").toString(), QStringLiteral("cop"));
    QCOMPARE(record.value("target").toString(), link);
    QCOMPARE(record.value("package").toString(), m_package);
    QCOMPARE(record.value("result").toString(), result);
    QCOMPARE(record.value("message").toString(), message);
    // An expected text ending in " for " marks the row whose duration varies, so only the part
    // before the duration is compared, with the link put in for %p. Other values, null included,
    // must match exactly.
    if (device.isString() && device.toString().endsWith(QLatin1String(" for "))) {
        const QString start = device.toString().replace(QLatin1String("%p"), link);
        QVERIFY2(record.value("device").toString().startsWith(start), qPrintable(record.value("device").toString()));
    } else {
        QCOMPARE(record.value("device"), device);
    }
    QCOMPARE(record.value("identity"), identity);
    // The record's message lacks the heading that the terminal line carries, such as "Read
    // timeout: ", so it is looked for anywhere in standard error.
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    // The digest is not worked out here: the update's record and the info command must agree on it
    // for the same package.
    const Run info = runCli({QStringLiteral("info"), QStringLiteral("--family"), QStringLiteral("cop"),
                             QStringLiteral("--json"), m_package});
    QCOMPARE(record.value("sha256"), QJsonDocument::fromJson(info.out).object().value("sha256"));
}

// Gives the package a second name made of the given bytes and returns the printf format that
// reproduces that name. An empty result means the link could not be made, and update() fails the
// row on it.
QString TestCliCanopen::rawPackageCopy(const QByteArray &name)
{
    // The name as bytes; printf's octal escapes carry them through the shell.
    const QByteArray path = QFile::encodeName(m_dir.path()) + '/' + name;
    ::unlink(path.constData());
    // The system call takes the bytes as they are, with no QString in between. link() refuses an
    // existing name, hence the unlink before it. Both names lead to the same file, so writing
    // through this one would change the shared package.
    if (::link(QFile::encodeName(m_package).constData(), path.constData()) != 0)
        return QString();
    QString format;
    // Bytes from 0x80 up and the three characters special to the quoting or to printf become
    // three-digit octal escapes: 0xE9 is 351 in octal, so the name turns into caf\351.hex. The
    // zero padding keeps a digit that follows from being read as part of the escape. The cast
    // matters where char is signed, as 0xE9 would be negative and pass for ASCII.
    for (const char c : name)
        format += (quint8(c) < 0x80 && c != '\\' && c != '\'' && c != '%')
                      ? QString(QLatin1Char(c))
                      : QStringLiteral("\\%1").arg(quint8(c), 3, 8, QLatin1Char('0'));
    return format;
}

void TestCliCanopen::update()
{
    QFETCH(QStringList, simOptions);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);
    QFETCH(QString, numberOption);
    QFETCH(QString, deviceLine);
    QFETCH(QByteArray, packageName);
    const bool byNumber = !numberOption.isEmpty();
    const QString rawPackage = packageName.isEmpty() ? QString() : rawPackageCopy(packageName);
    // An empty format would make runCli() start the CLI without the raw name, and the row would
    // test the ordinary package instead, so a failed copy must stop the row here.
    QVERIFY(packageName.isEmpty() || !rawPackage.isEmpty());
    const QString link = m_dir.filePath(QStringLiteral("ttyCOP-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    Devsim sim;
    QVERIFY(sim.start(link, simOptions + QStringList{QStringLiteral("--dump-flash"), link + QStringLiteral(".bin")}));

    // For rows that use a number, runCli() receives "77=" followed by the link as the port
    // mapping, which ties COM 77 to this simulator.
    const QStringList port = byNumber ? QStringList{numberOption, QStringLiteral("77")}
                                      : QStringList{QStringLiteral("--device"), link};
    QStringList args = QStringList{QStringLiteral("cop")} + port
                       + QStringList{QStringLiteral("--node-id"), QStringLiteral("5")};
    // With a raw name, runCli() appends --package itself, so adding it here as well would give the
    // option twice.
    if (rawPackage.isEmpty())
        args += QStringList{QStringLiteral("--package"), m_package};
    const Run run = runCli(args, byNumber ? QStringLiteral("77=%1").arg(link) : QString(), rawPackage, m_dir.path());
    const QByteArray summary = sim.stop();

    QCOMPARE(run.exitCode, exitCode);
    // Trimming first removes the final newline; otherwise the split would end in an empty element
    // and the last line would be missed.
    QList<QByteArray> lines = run.err.trimmed().split('\n');
    // What the device said comes on the line after the message.
    if (deviceLine.isEmpty()) {
        QVERIFY2(!run.err.contains("Device: "), run.err.constData());
    } else {
        // The port is filled in here, while %t stays in the text for silenceForm() to deal with.
        const QRegularExpression form =
            silenceForm(deviceLine.replace(QLatin1String("%p"), link), QStringLiteral("Device: "));
        // takeLast() also removes the device's line from the list, so that the message is the last
        // line left for the comparison below.
        const QString shown = QString::fromUtf8(lines.takeLast().trimmed());
        QVERIFY2(form.match(shown).hasMatch(), qPrintable(shown));
    }
    QCOMPARE(QString::fromUtf8(lines.last().trimmed()), lastLine);
    // Looks at the whole of standard error, so a failing run that claimed success on an earlier
    // line is caught even when its last line is right.
    QVERIFY(!run.err.contains("Burning Firmware Successful") || exitCode == 0);
    if (exitCode == 0) {
        QVERIFY2(summary.contains("committed, user mode"), summary.constData());
        QFile flash(link + QStringLiteral(".bin"));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // The dump may run past the image, so only its first 3000 bytes count. They are compared
        // with the image as withVectorChecksum() returns it, not with the raw bytes. Hexadecimal
        // keeps a mismatch readable in the report.
        QCOMPARE(flash.readAll().left(m_binary.size()).toHex(), fixtures::withVectorChecksum(m_binary).toHex());
    }
}

void TestCliCanopen::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("complaint");
    // Nothing here creates this file: the complaints have to come from the options alone.
    const QString pkg = QStringLiteral("x.hex");
    QTest::newRow("no port") << QStringList{"--node-id", "5", "--package", pkg} << "give either --com or --device";
    QTest::newRow("COM and device") << QStringList{"--com", "3", "--device", "/dev/null", "--node-id", "5", "--package", pkg}
                                    << "give either --com or --device";
    QTest::newRow("old --port and device")
        << QStringList{"--port", "3", "--device", "/dev/null", "--node-id", "5", "--package", pkg}
        << "give either --com or --device";
    QTest::newRow("COM 0") << QStringList{"--com", "0", "--node-id", "5", "--package", pkg}
                           << "--com takes a COM port number";
    // Only the bare number is accepted, without the COM prefix. The complaint names --com even
    // though the old --port was used.
    QTest::newRow("COM not a number") << QStringList{"--port", "COM3", "--node-id", "5", "--package", pkg}
                                      << "--com takes a COM port number";
    QTest::newRow("no node ID") << QStringList{"--com", "3", "--package", pkg} << "--node-id and --package are required";
    // 128 and, in the next row, 0 are the nearest values outside the permitted range on either
    // side.
    QTest::newRow("node ID 128") << QStringList{"--com", "3", "--node-id", "128", "--package", pkg}
                                 << "--node-id takes a node ID from 1 to 127";
    QTest::newRow("node ID 0") << QStringList{"--com", "3", "--node-id", "0", "--package", pkg}
                               << "--node-id takes a node ID from 1 to 127";
    QTest::newRow("list with a port") << QStringList{"--list-ports", "--port", "3"}
                                      << "--list-ports takes no other option";
}

void TestCliCanopen::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, complaint);
    const Run run = runCli(QStringList{QStringLiteral("cop")} + args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(complaint.toUtf8()), run.err.constData());
    // Exactly one newline means that the complaint stands alone, with no help text or second
    // message after it.
    QCOMPARE(run.err.count('\n'), 1);
}

// Starts the CLI directly because it needs a variable that runCli() does not set.
// FENLOWE_SERIAL_ROOT points to an empty folder, and the mapping names one port, the only one the
// output may list.
void TestCliCanopen::listPorts()
{
    QTemporaryDir root;
    const QString link = m_dir.filePath(QStringLiteral("listed"));
    // An empty ordinary file is enough for the mapped port, since listing it must not depend on
    // its being a terminal.
    QVERIFY(fixtures::writeFile(link, QByteArray()));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FENLOWE_SERIAL_ROOT"), root.path());
    env.insert(QStringLiteral("FENLOWE_COM_PORTS"), QStringLiteral("12=%1").arg(link));
    process.setProcessEnvironment(env);
    process.start(program("fenlowe-cli"), {QStringLiteral("cop"), QStringLiteral("--list-ports")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    // The whole output is compared, so the tab, the final newline and the absence of further lines
    // all count.
    QCOMPARE(process.readAllStandardOutput(), QStringLiteral("COM 12\t%1\n").arg(link).toUtf8());
}

// A refused package is turned away before the adapter's port is opened: the
// coupler receives no frame at all.
void TestCliCanopen::signedPackages_data()
{
    QTest::addColumn<bool>("tamper");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("lastLine");
    QTest::newRow("signed: updates") << false << 0
                                     << QByteArray("Burning Firmware Successful: Firmware of remote IO has beed updated.");
    QTest::newRow("one byte changed: refused") << true << 1
                                               << QByteArray("Fenlowe: Package signature does not match any trusted key.");
}

void TestCliCanopen::signedPackages()
{
    QFETCH(bool, tamper);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, lastLine);

    // Each row gets its own folder for the key, package, link and dump. It is declared before the
    // simulator and so destroyed after it, which means the process is gone before its files are
    // removed.
    const QTemporaryDir home;
    const QString privateKey = home.filePath(QStringLiteral("maker.key.pem"));
    // The same folder is later passed to runCli() as the configuration home, which is how the CLI
    // comes to know this key.
    QVERIFY(signing::makeKey(privateKey, signing::userKeyFolder(home.path()), QStringLiteral("maker")));
    const QString package = home.filePath(QStringLiteral("cop.hex"));
    QVERIFY(QFile::copy(m_package, package));
    QVERIFY(signing::sign(privateKey, package));
    // The change must follow the signing, or the signature would cover the altered bytes. Flipping
    // the lowest bit alters the first byte whatever its value and keeps the file's length.
    if (tamper) {
        QByteArray bytes = signing::readBytes(package);
        bytes[0] = char(bytes[0] ^ 0x01);
        QVERIFY(signing::writeBytes(package, bytes));
    }

    const QString link = home.filePath(QStringLiteral("ttyCOP"));
    Devsim sim;
    QVERIFY(sim.start(link, QStringList{QStringLiteral("--dump-flash"), link + QStringLiteral(".bin")}));
    const Run run = runCli({"cop", "--device", link, "--node-id", "5", "--package", package}, QString(), QString(),
                           QString(), home.path());
    const QByteArray summary = sim.stop();

    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.err.trimmed().split('\n').last().trimmed(), lastLine);
    if (exitCode == 0) {
        const QByteArray signer =
            signing::signedByLine("user", "maker", signing::userKeyFolder(home.path()) + QStringLiteral("/maker.pem"));
        // The signer's line must open standard error, whereas the outcome checked above closes it.
        QVERIFY2(run.err.startsWith(signer), run.err.constData());
        QFile flash(link + QStringLiteral(".bin"));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.readAll().left(m_binary.size()).toHex(), fixtures::withVectorChecksum(m_binary).toHex());
    } else {
        QVERIFY2(summary.contains("cop simulator stopped: 0 frames"), summary.constData());
    }
}

// The guiless form creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCliCanopen)
#include "tst_cli_canopen.moc"
