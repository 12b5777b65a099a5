// fenlowe-cli cop against fenlowe-devsim cop on a pseudo-terminal: exit statuses
// and the final message of each outcome.

#include "firmware_fixtures.h"

#include <QtTest>

namespace {

// Takes the folder from the FENLOWE_BIN_DIR environment variable. With the variable unset the path
// is just "/fenlowe-cli", at the root of the file system.
QString program(const char *name)
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + QLatin1String(name);
}

struct Run
{
    // Stays -1 when the program did not start, ran over its time or crashed, so such a run matches
    // none of the statuses 0, 1 and 2 that the tables expect.
    int exitCode = -1;
    QByteArray err;
};

Run runCli(const QStringList &args, const QString &extraPorts = QString())
{
    QProcess process;
    process.setProgram(program("fenlowe-cli"));
    process.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Log lines would land on stderr too, where update() takes the last line and usage() counts
    // the newlines.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fenlowe.*=false"));
    if (!extraPorts.isEmpty())
        env.insert(QStringLiteral("FENLOWE_COM_PORTS"), extraPorts);
    process.setProcessEnvironment(env);
    process.start();
    Run run;
    // waitForFinished() also returns false for a program that never started. After a crash
    // exitCode() means nothing, so that case leaves with -1 as well.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.err = process.readAllStandardError();
    return run;
}

// One fenlowe-devsim cop for the length of a test, stopped by SIGTERM.
struct Devsim
{
    QProcess process;
    QByteArray out;

    // Blocks until the simulator has printed its ready text, so the CLI is not started before
    // there is something to talk to. The ten seconds limit each wait for more output, not the
    // start as a whole.
    bool start(const QString &link, const QStringList &options)
    {
        process.setProgram(program("fenlowe-devsim"));
        process.setArguments(QStringList{QStringLiteral("cop"), QStringLiteral("--link"), link,
                                         QStringLiteral("--node-id"), QStringLiteral("5")}
                             + options);
        process.start();
        if (!process.waitForStarted(10000))
            return false;
        // Output can arrive in pieces. It is gathered in `out` and searched as a whole, so a ready
        // text split over two reads is still found.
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
        // A polite stop lets the simulator print its summary on the way out, which kill() would
        // not. The rest of the output is read only after the process has ended, and the result
        // holds everything printed since start(), so callers search it rather than compare it.
        process.terminate();
        process.waitForFinished(10000);
        out += process.readAllStandardOutput();
        return out;
    }
    ~Devsim()
    {
        // After a normal stop() there is nothing left to do. A failed QVERIFY or QCOMPARE returns
        // from the test early, and then this keeps the simulator from outliving its test.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

class TestCliCop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void update_data();
    void update();
    void usage_data();
    void usage();
    void listPorts();

private:
    QTemporaryDir m_dir;
    QString m_package;
    QByteArray m_binary;
};

void TestCliCop::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_binary = fixtures::randomBytes(3000, 30);
    m_package = m_dir.filePath(QStringLiteral("cop.hex"));
    // The switch in the header is TRUE, which is why update() expects the flash to hold the image
    // with its vector checksum and not m_binary as it stands.
    QVERIFY(fixtures::writePackage(m_package, "702, V1.0.0.0-V1.x.x.x, A=TRUE", m_binary));
}

void TestCliCop::update_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<QString>("numberOption"); // empty: the adapter is named by --device
    QTest::newRow("success") << QStringList() << 0
                             << "Burning Firmware Successful: Firmware of remote IO has beed updated." << QString();
    // Number 77 stands for the same link here: runCli() passes the pair in FENLOWE_COM_PORTS, and
    // the CLI must find the device through it.
    QTest::newRow("success by COM number") << QStringList() << 0
                                           << "Burning Firmware Successful: Firmware of remote IO has beed updated."
                                           << "--com";
    QTest::newRow("success by COM number via old --port")
        << QStringList() << 0 << "Burning Firmware Successful: Firmware of remote IO has beed updated." << "--port";
    QTest::newRow("boot entry fails") << QStringList{QStringLiteral("--boot-entry-fails")} << 1
                                      << "Fenlowe: Enter Boot Mode Failed" << QString();
    QTest::newRow("read-back differs") << QStringList{QStringLiteral("--flip-address"), QStringLiteral("0x8100")} << 1
                                       << "Burning Firmware Failed: File is different" << QString();
    // The two blanks before the 0 belong to the message, which is compared exactly.
    QTest::newRow("silent coupler") << QStringList{QStringLiteral("--silent")} << 1
                                    << "Read timeout: Index: 5101, SubIndex:  0" << QString();
}

void TestCliCop::update()
{
    QFETCH(QStringList, simOptions);
    QFETCH(int, exitCode);
    QFETCH(QString, lastLine);
    QFETCH(QString, numberOption);
    const bool byNumber = !numberOption.isEmpty();
    // Each row needs a link of its own in the shared folder, so the row's tag goes into the name
    // with its blanks replaced: "boot entry fails" gives ttyCOP-boot-entry-fails.
    const QString link = m_dir.filePath(QStringLiteral("ttyCOP-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    Devsim sim;
    QVERIFY(sim.start(link, simOptions + QStringList{QStringLiteral("--dump-flash"), link + QStringLiteral(".bin")}));

    const QStringList port = byNumber ? QStringList{numberOption, QStringLiteral("77")}
                                      : QStringList{QStringLiteral("--device"), link};
    const Run run = runCli(QStringList{QStringLiteral("cop")} + port
                               + QStringList{QStringLiteral("--node-id"), QStringLiteral("5"),
                                             QStringLiteral("--package"), m_package},
                           byNumber ? QStringLiteral("77=%1").arg(link) : QString());
    // Stopped before the first check, so that the summary is complete and the flash dump is read
    // only after the simulator has ended.
    const QByteArray summary = sim.stop();

    QCOMPARE(run.exitCode, exitCode);
    const QList<QByteArray> lines = run.err.trimmed().split('\n');
    // Trimming before the split drops the closing newline, which would otherwise leave an empty
    // last piece. Earlier lines are free to vary.
    QCOMPARE(QString::fromUtf8(lines.last().trimmed()), lastLine);
    // A failing run must not show the success text anywhere on stderr, not merely end in another
    // line.
    QVERIFY(!run.err.contains("Burning Firmware Successful") || exitCode == 0);
    if (exitCode == 0) {
        QVERIFY2(summary.contains("committed, user mode"), summary.constData());
        QFile flash(link + QStringLiteral(".bin"));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        // The dump may be longer than the image, so only its first 3000 bytes count. Hex keeps a
        // mismatch readable.
        QCOMPARE(flash.readAll().left(m_binary.size()).toHex(), fixtures::withVectorChecksum(m_binary).toHex());
    }
}

void TestCliCop::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("complaint");
    // Only a name, no file is made for it: the rows expect a complaint about the options, not
    // about the package.
    const QString pkg = QStringLiteral("x.hex");
    QTest::newRow("no port") << QStringList{"--node-id", "5", "--package", pkg} << "give either --com or --device";
    QTest::newRow("COM and device") << QStringList{"--com", "3", "--device", "/dev/null", "--node-id", "5", "--package", pkg}
                                    << "give either --com or --device";
    QTest::newRow("old --port and device")
        << QStringList{"--port", "3", "--device", "/dev/null", "--node-id", "5", "--package", pkg}
        << "give either --com or --device";
    QTest::newRow("COM 0") << QStringList{"--com", "0", "--node-id", "5", "--package", pkg}
                           << "--com takes a COM port number";
    QTest::newRow("COM not a number") << QStringList{"--port", "COM3", "--node-id", "5", "--package", pkg}
                                      << "--com takes a COM port number";
    QTest::newRow("no node ID") << QStringList{"--com", "3", "--package", pkg} << "--node-id and --package are required";
    // 128 and the 0 of the next row lie just outside the two ends of the range.
    QTest::newRow("node ID 128") << QStringList{"--com", "3", "--node-id", "128", "--package", pkg}
                                 << "--node-id takes a node ID from 1 to 127";
    QTest::newRow("node ID 0") << QStringList{"--com", "3", "--node-id", "0", "--package", pkg}
                               << "--node-id takes a node ID from 1 to 127";
    QTest::newRow("list with a port") << QStringList{"--list-ports", "--port", "3"}
                                      << "--list-ports takes no other option";
}

void TestCliCop::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, complaint);
    const Run run = runCli(QStringList{QStringLiteral("cop")} + args);
    // Status 2 marks a bad command line, as opposed to 1 for an update that failed. The single
    // newline checked below rules out a help text after the complaint.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(complaint.toUtf8()), run.err.constData());
    QCOMPARE(run.err.count('\n'), 1);
}

void TestCliCop::listPorts()
{
    // Stays empty, so that the mapped port is the only one expected in the list, whatever adapters
    // the machine has.
    QTemporaryDir root;
    const QString link = m_dir.filePath(QStringLiteral("listed"));
    QVERIFY(fixtures::writeFile(link, QByteArray()));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FENLOWE_SERIAL_ROOT"), root.path());
    env.insert(QStringLiteral("FENLOWE_COM_PORTS"), QStringLiteral("12=%1").arg(link));
    process.setProcessEnvironment(env);
    // Started by hand because runCli() keeps only stderr, while the list goes to stdout.
    process.start(program("fenlowe-cli"), {QStringLiteral("cop"), QStringLiteral("--list-ports")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QStringLiteral("COM 12\t%1\n").arg(link).toUtf8());
}

// Runs on QCoreApplication, so no display is needed. The moc file is included below because the
// class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCliCop)
#include "tst_cli_cop.moc"
