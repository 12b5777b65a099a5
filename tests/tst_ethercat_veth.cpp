// The EtherCAT sequence over a real network card: our pcap master on one end of
// a veth pair, `fenlowe-devsim ecat` on the other end inside a network
// namespace of the test's own. Needs root; skips otherwise.

#include "signing_fixture.h"
#include "json_record_check.h"
#include "veth_fixture.h"

#include "core/update_ui.h"
#include "ethercat/ec_link.h"
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_update.h"
#include "install_paths.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <csignal>
#include <mutex>
#include <thread>

using namespace ethercat;

namespace {

// Byte i is (29i + i/512) mod 256. The second term lifts each stretch of 512 bytes by one over the
// last, so byte 0 is 0 and byte 512 is 1, and a lost or misplaced block of that size shows. The
// whole sequence repeats only after 512 x 256 = 131072 bytes.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 29 + i / 512) & 0xFF);
    return bytes;
}

// What the slave should receive for a given file: at most kFirmwareBufferSize bytes, then 0xFF up
// to a multiple of 256. 1000 bytes leave a remainder of 232 and get 24 more. The outer modulo
// keeps full blocks and the empty file unfilled: for 0 bytes (256 - 0) % 256 is 0.
QByteArray padded(QByteArray bytes)
{
    bytes.truncate(kFirmwareBufferSize);
    return bytes + QByteArray((256 - bytes.size() % 256) % 256, char(0xFF));
}

// A header of 14 bytes goes before the payload: broadcast destination, a locally administered
// source address and the EtherCAT type 0x88A4. A payload of 46 bytes therefore makes a 60-byte
// frame, one of 1500 bytes a 1514-byte frame.
QByteArray ethercatFrame(const QByteArray &payload)
{
    return QByteArray(6, char(0xFF)) + QByteArray::fromHex("020000000001") + QByteArray::fromHex("88A4") + payload;
}

// The line's own times are short; the waits for states that never come are
// cut so that the failure rows end quickly.
EthercatTiming vethTiming()
{
    EthercatTiming t;
    t.quickBootCheckMs = 300;
    t.initWaitMs = 1000;
    t.finalBootWaitMs = 1500;
    t.sdoDownloadMs = 500;
    t.foeWriteMs = 500;
    return t;
}

// Whether the simulator's "requests to slave 1: ...;" are `expected` (or end
// with it, for `tail`), allowing any request to show more than once in a row:
// an AL control write whose frame came back late is sent again, and both
// copies reach the slave. Writing the same state twice changes nothing.
bool requestsAre(const QString &record, const QString &expected, bool tail = false)
{
    // The record's list is cut out between the marker and the next semicolon and split at spaces.
    // Wanted BOOT BOOT PRE-OP, a list of BOOT BOOT BOOT PRE-OP passes, the third BOOT counting as
    // a repeat of the one before. BOOT PRE-OP fails: PRE-OP matches neither the second wanted BOOT
    // nor the one just taken, so a request asked for twice must show at least twice.
    const QString marker = QStringLiteral("requests to slave 1:");
    const int from = record.indexOf(marker);
    const int to = record.indexOf(QLatin1Char(';'), from);
    // A record without the list matches nothing, not even an empty expectation; failures() skips
    // the check for its row without slaves.
    if (from < 0 || to < 0)
        return false;
    const QStringList got = record.mid(from + marker.size(), to - from - marker.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList want = expected.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Without tail the match has to begin at the first request, so anything before it fails. With
    // tail each start is tried in turn; an empty list then gives no start at all and the result is
    // false.
    for (int start = 0; start < (tail ? got.size() : 1); ++start) {
        int i = 0;
        bool ok = true;
        // i counts the wanted requests met so far. A request either is the next one wanted or
        // repeats the last one met; before the first is met there is nothing to repeat, so a stray
        // request ends this attempt.
        for (int k = start; k < got.size() && ok; ++k) {
            if (i < want.size() && got[k] == want[i])
                ++i;
            else
                ok = i > 0 && got[k] == want[i - 1];
        }
        // Reaching the end of the record is not enough: the wanted requests must have been used up
        // as well, or a sequence cut short would pass.
        if (ok && i == want.size())
            return true;
    }
    return false;
}

// The stop flag, as Abort or Ctrl-C set it.
class StopUi : public UpdateUi
{
public:
    // Atomic because a test sets it from another thread while ecatUpdateFirmware() asks
    // cancelled() on its own.
    std::atomic<bool> stop{false};
    // The progress and message calls are swallowed; the tests judge a run by its report and its
    // console text.
    void showMessage(Icon, const QString &, const QString &, Parent) override {}
    void progressStart(const QString &, const QString &, int, int, int) override {}
    void progressLabel(const QString &) override {}
    void progressRange(int, int) override {}
    void progressValue(int) override {}
    bool cancelled() const override { return stop.load(); }
    void progressClose() override {}
};

} // namespace

// Each test gets a network namespace and veth pair of its own from init(), and cleanup() takes
// them down after stopping the simulator. One QProcess serves as the simulator for the whole
// class, so only one can run at a time, and stopSimulator() has to come before the next start.
class TestEthercatVeth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void download_data();
    void download();
    void failures_data();
    void failures();
    void cardCannotBeOpened();
    void stopTransferMidDownload();
    void commandLine_data();
    void commandLine();
    void commandLineWithoutRawAccess();
    void jsonRecord_data();
    void jsonRecord();
    void commandLineTellsWhatTheSlaveSaid();
    void commandLineChecksTheSignature_data();
    void commandLineChecksTheSignature();
    void listInterfaces();
    void scanOverTheCard_data();
    void scanOverTheCard();
    void relayLimits_data();
    void relayLimits();
    void commandLineAsUserWithoutCapabilities_data();
    void commandLineAsUserWithoutCapabilities();

private:
    // Starts the simulator in the namespace; false when it did not come up.
    bool startSimulator(const QStringList &options);
    // Stops it and returns its last line (the record).
    QString stopSimulator();
    QString writeFile(const QByteArray &content);
    EthercatRunReport runMaster(const QString &path, const QByteArray &card = QByteArray());

    // Null between tests. The simulator runs inside this namespace and has to be stopped before it
    // is reset.
    std::unique_ptr<VethNamespace> m_net;
    QProcess m_sim;
    QTemporaryDir m_dir;
    QByteArray m_console;
    std::mutex m_consoleMutex; // the stopper thread reads it during a run
    StopUi m_ui;
    QString m_devsim;
    int m_files = 0;
};

// A skip in here skips the whole class. With FENLOWE_BIN_DIR unset the path becomes
// /fenlowe-devsim, which leads to the same skip where no such program lies.
void TestEthercatVeth::initTestCase()
{
    m_devsim = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-devsim");
    if (!QFileInfo(m_devsim).isExecutable())
        QSKIP("fenlowe-devsim is not built");
    QVERIFY(m_dir.isValid());
}

void TestEthercatVeth::init()
{
    m_net = std::make_unique<VethNamespace>();
    QString why;
    if (!m_net->setUp(&why))
        QSKIP(qPrintable(why));
    m_console.clear();
    // stopTransferMidDownload() leaves the stop flag set; kept, it would cancel the next run in
    // this process.
    m_ui.stop = false;
}

void TestEthercatVeth::cleanup()
{
    // A failed check leaves a test early, with the simulator still running in the namespace that
    // is about to go.
    if (m_sim.state() != QProcess::NotRunning)
        stopSimulator();
    m_net.reset(); // removes the namespace and with it the pair
}

bool TestEthercatVeth::startSimulator(const QStringList &options)
{
    m_sim.setProcessChannelMode(QProcess::MergedChannels);
    m_sim.start(QStringLiteral("ip"),
                m_net->inNamespace(QStringList{m_devsim, QStringLiteral("ecat"), QStringLiteral("--interface"),
                                               m_net->namespaceEnd()}
                                   + options));
    if (!m_sim.waitForStarted(10000))
        return false;
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    // Started is not the same as listening: a master that sent its first frames too early would
    // find no slaves. So this waits for the simulator's own line, for about 10 seconds at most,
    // and gives up early if the process has ended.
    while (clock.elapsed() < 10000) {
        m_sim.waitForReadyRead(100);
        // What is read here is gone from the process's buffer, so stopSimulator() later sees only
        // the output after this point.
        out += m_sim.readAll();
        if (out.contains("ecat simulator on"))
            return true;
        if (m_sim.state() == QProcess::NotRunning)
            break;
    }
    qWarning("simulator did not start: %s", out.constData());
    return false;
}

QString TestEthercatVeth::stopSimulator()
{
    // The request to terminate lets the simulator print its closing record. If it has to be killed
    // after 10 seconds the record may be missing, and the last line returned is whatever came
    // before, or an empty string.
    m_sim.terminate();
    if (!m_sim.waitForFinished(10000)) {
        m_sim.kill();
        m_sim.waitForFinished(2000);
    }
    const QStringList lines = QString::fromLocal8Bit(m_sim.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

QString TestEthercatVeth::writeFile(const QByteArray &content)
{
    const QString path = m_dir.filePath(QStringLiteral("fw%1.bin").arg(++m_files));
    QFile file(path);
    // QVERIFY returns without a value and so cannot be used in a function that returns a string;
    // qFatal ends the program instead.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

EthercatRunReport TestEthercatVeth::runMaster(const QString &path, const QByteArray &card)
{
    EthercatUpdateRequest request;
    request.card = card.isEmpty() ? m_net->hostEnd().toLocal8Bit() : card;
    request.filePath = QFile::encodeName(path);
    request.timing = vethTiming();
    request.console = [this](const QByteArray &text) {
        std::lock_guard<std::mutex> lock(m_consoleMutex);
        m_console += text;
    };
    return ecatUpdateFirmware(request, m_ui);
}

void TestEthercatVeth::download_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("startInBoot");
    QTest::addColumn<int>("slaves");
    QTest::newRow("application mode, 1000 bytes -> 1024") << 1000 << false << 2;
    // An empty file is still a download: no fill is added, and the run must report success with a
    // dump of 0 bytes.
    QTest::newRow("application mode, empty file") << 0 << false << 2;
    QTest::newRow("already in BOOT, 256 x 40 bytes") << 256 * 40 << true << 3;
    QTest::newRow("more than 8 MiB is cut") << kFirmwareBufferSize + 3000 << false << 2;
}

void TestEthercatVeth::download()
{
    QFETCH(int, size);
    QFETCH(bool, startInBoot);
    QFETCH(int, slaves);
    const QString dump = m_dir.filePath(QStringLiteral("received%1.bin").arg(m_files));
    QStringList options{QStringLiteral("--slaves"), QString::number(slaves), QStringLiteral("--dump-file"), dump};
    if (startInBoot)
        options << QStringLiteral("--start-in-boot");
    QVERIFY(startSimulator(options));

    const QByteArray content = pattern(size);
    const EthercatRunReport report = runMaster(writeFile(content));
    const int result = report.result;
    const QString record = stopSimulator();
    QVERIFY2(result > 0, m_console.constData());
    QVERIFY(report.downloaded);
    // For a slave already in BOOT this looks for an empty text, which is found in any console; the
    // next line is the one that checks that INIT was not requested.
    QVERIFY2(m_console.contains(startInBoot ? "" : "Request init state for slave 1\n"), m_console.constData());
    QCOMPARE(m_console.contains("Request init state"), !startInBoot);
    QVERIFY(m_console.endsWith("FoE write....result " + QByteArray::number(result)
                               + ".\nRequest Pre-OP state for slave 1\nEnd firmware update example, close socket\n"));

    QFile received(dump);
    QVERIFY(received.open(QIODevice::ReadOnly));
    const QByteArray got = received.readAll();
    // The sizes go first, since a failure there prints both numbers, while the comparison of the
    // contents only tells that they differ.
    QCOMPARE(got.size(), padded(content).size());
    QVERIFY(got == padded(content));
    QVERIFY2(record.contains(QLatin1String("complete")), qPrintable(record));
    QVERIFY2(record.contains(QLatin1String("IO slaves untouched")), qPrintable(record));
    // Starting in BOOT needs one BOOT request and no detour over INIT. A running slave is taken to
    // INIT and PRE-OP and gets BOOT twice. Both end in PRE-OP, and since tail is not set nothing
    // may come before the first request.
    const QString requests = startInBoot ? QStringLiteral("BOOT PRE-OP") : QStringLiteral("INIT PRE-OP BOOT BOOT PRE-OP");
    QVERIFY2(requestsAre(record, requests), qPrintable(record));
}

void TestEthercatVeth::failures_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("lastLines");
    QTest::addColumn<QString>("recordPart");

    const QByteArray preOp = "Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n";
    // With the unlock ignored the slave does not reach BOOT, so there is one BOOT request where a
    // good run shows two, and the closing PRE-OP request still comes.
    QTest::newRow("never reaches BOOT") << QStringList{QStringLiteral("--unlock-ignored")} << preOp
                                        << QStringLiteral("INIT PRE-OP BOOT PRE-OP");
    QTest::newRow("FoE error on segment 3")
        << QStringList{QStringLiteral("--foe-error-segment"), QStringLiteral("3")}
        << "FoE write....result " + QByteArray::number(kErrFoeError) + ".\n" + preOp
        << QStringLiteral("PRE-OP");
    // With no slave there is nothing to send back to PRE-OP, hence the different ending. The empty
    // record part turns the check of the requests off.
    QTest::newRow("no slaves") << QStringList{QStringLiteral("--slaves"), QStringLiteral("0")}
                               << QByteArray("No slaves found!\nEnd firmware update example, close socket\n")
                               << QString();
}

void TestEthercatVeth::failures()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, lastLines);
    QFETCH(QString, recordPart);
    QVERIFY(startSimulator(options));
    const EthercatRunReport report = runMaster(writeFile(pattern(5000)));
    const QString record = stopSimulator();
    // The result, the outcome derived from the report and the console must agree on the failure,
    // and the simulator must not have counted the file as complete.
    QVERIFY(report.result <= 0);
    QVERIFY(!ethercatOutcome(report).succeeded);
    QVERIFY2(m_console.endsWith(lastLines), m_console.constData());
    QVERIFY2(recordPart.isEmpty() || requestsAre(record, recordPart, true), qPrintable(record));
    QVERIFY2(!record.contains(QLatin1String("segments, complete")), qPrintable(record));
}

void TestEthercatVeth::cardCannotBeOpened()
{
    // The namespace's end is not visible here: no such card.
    const QByteArray card = m_net->namespaceEnd().toLocal8Bit();
    // The file does not exist either, yet the report is about the card: result 0, cardOpened false
    // and an error text.
    const EthercatRunReport report = runMaster(QStringLiteral("/nonexistent.bin"), card);
    QCOMPARE(report.result, 0);
    QCOMPARE(m_console, "Starting firmware update example\nNo socket connection on " + card + "\nExcecute as root\n");
    QVERIFY(!report.cardOpened);
    QVERIFY(!report.cardError.isEmpty());
}

void TestEthercatVeth::stopTransferMidDownload()
{
    const QString dump = m_dir.filePath(QStringLiteral("stopped.bin"));
    QVERIFY(startSimulator({QStringLiteral("--dump-file"), dump}));
    const QString path = writeFile(pattern(4 * 1024 * 1024));

    // Set the flag (as Ctrl-C or Abort do) once the download is under way.
    std::atomic<bool> done{false};
    // Polls the console from a second thread, because runMaster() keeps this one busy. The done
    // flag gives the loop a way out if the run ends before the FoE line appears; without it join()
    // would wait for ever.
    std::thread stopper([this, &done] {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_consoleMutex);
                if (done || m_console.contains("FoE write...."))
                    break;
            }
            QThread::msleep(1);
        }
        // The FoE line marks the start of the write; 100 ms more let part of the 4 MiB through
        // before the stop.
        QThread::msleep(100);
        m_ui.stop = true;
    });
    const EthercatRunReport report = runMaster(path);
    const int result = report.result;
    // Set before join() in case the thread is still looking. No check stands between the thread's
    // start and its join, as a failed one would return and destroy a joinable std::thread, which
    // ends the program.
    done = true;
    stopper.join();
    const QString record = stopSimulator();

    // A stopped download still has a positive result. What tells it from a complete one is
    // downloaded being false and stopped being true.
    QVERIFY(result > 0);
    QVERIFY(!report.downloaded);
    QVERIFY(report.stopped);
    QVERIFY(m_console.endsWith("Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n"));
    QVERIFY2(requestsAre(record, QStringLiteral("BOOT BOOT PRE-OP"), true), qPrintable(record));
    QVERIFY2(!record.contains(QLatin1String("segments, complete")), qPrintable(record));
    QFile received(dump);
    // The dump may not exist at all after a stop; if it does, it has to be shorter than the file.
    if (received.open(QIODevice::ReadOnly))
        QVERIFY(received.size() < 4 * 1024 * 1024);
}

void TestEthercatVeth::commandLine_data()
{
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("complete download: exit 0") << false;
    QTest::newRow("Ctrl-C during the download: PRE-OP, exit 1") << true;
}

void TestEthercatVeth::commandLine()
{
    QFETCH(bool, interrupt);
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    if (!QFileInfo(cli).isExecutable())
        QSKIP("fenlowe-cli is not built");
    const QString dump = m_dir.filePath(QStringLiteral("cli%1.bin").arg(interrupt));
    QVERIFY(startSimulator({QStringLiteral("--dump-file"), dump}));
    // 6 MiB keep the download going until the signal arrives. The 70000 bytes of the other row are
    // 273 blocks and 112 bytes, so 144 fill bytes bring them to 70144.
    const QByteArray content = pattern(interrupt ? 6 * 1024 * 1024 : 70000);
    const QString path = writeFile(content);

    QProcess process;
    // --package, and --file, its older name, name the same option.
    process.start(cli, {QStringLiteral("ecat"), QStringLiteral("--interface"), m_net->hostEnd(),
                        interrupt ? QStringLiteral("--file") : QStringLiteral("--package"), path});
    QVERIFY(process.waitForStarted(10000));
    QByteArray out;
    if (interrupt) {
        QElapsedTimer clock;
        clock.start();
        // Three ways out: the line came, 30 seconds passed, or the program ended. The check after
        // the loop fails with the output if the line is still missing.
        while (!out.contains("FoE write....") && clock.elapsed() < 30000 && process.state() == QProcess::Running) {
            process.waitForReadyRead(50);
            out += process.readAllStandardOutput();
        }
        QVERIFY2(out.contains("FoE write...."), out.constData());
        QThread::msleep(200);
        ::kill(pid_t(process.processId()), SIGINT);
    }
    QVERIFY(process.waitForFinished(60000));
    out += process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    const QString record = stopSimulator();

    // Both rows end alike on the console: Ctrl-C cuts the transfer short, but the PRE-OP request
    // and the closing of the socket still follow.
    QVERIFY2(out.endsWith("Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n"),
             out.constData());
    QVERIFY2(requestsAre(record, QStringLiteral("BOOT BOOT PRE-OP"), true), qPrintable(record));
    if (interrupt) {
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(err.contains("Update Firmware failed."), err.constData());
        QVERIFY2(!record.contains(QLatin1String("segments, complete")), qPrintable(record));
    } else {
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(err.contains("Update firmware successfully."), err.constData());
        QFile received(dump);
        QVERIFY(received.open(QIODevice::ReadOnly));
        QVERIFY(received.readAll() == padded(content));
    }
}

// --json: the record alone on standard output; the sequence's console lines
// move to standard error.
void TestEthercatVeth::jsonRecord_data()
{
    QTest::addColumn<QStringList>("simOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    // What the slave itself said about the failure; JSON null when it reported none.
    QTest::addColumn<QJsonValue>("device");
    QTest::newRow("updated") << QStringList() << 0 << "updated" << "Update firmware successfully."
                             << QJsonValue(QJsonValue::Null);
    QTest::newRow("slave refuses the write")
        << QStringList{QStringLiteral("--foe-error-write-request"), QStringLiteral("0x8002")} << 1 << "failed"
        << "Update Firmware failed." << QJsonValue("FoE error 0x8002 Access denied at FoE write request");
}

void TestEthercatVeth::jsonRecord()
{
    QFETCH(QStringList, simOptions);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(QJsonValue, device);
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    if (!QFileInfo(cli).isExecutable())
        QSKIP("fenlowe-cli is not built");
    // Fixed ids, so the identity in the record can be compared as plain numbers: 0x2A1 is 673 and
    // 0x1C20 is 7200.
    QVERIFY(startSimulator(simOptions + QStringList{QStringLiteral("--vendor-id"), QStringLiteral("0x2A1"),
                                                    QStringLiteral("--product-code"), QStringLiteral("0x1C20")}));
    const QByteArray content = pattern(5000);
    const QString path = writeFile(content);
    QProcess process;
    process.start(cli, {QStringLiteral("ecat"), QStringLiteral("--json"), QStringLiteral("--interface"),
                        m_net->hostEnd(), QStringLiteral("--package"), path});
    QVERIFY(process.waitForFinished(60000));
    const QByteArray err = process.readAllStandardError();
    stopSimulator();

    QCOMPARE(process.exitCode(), exitCode);
    PARSE_JSON_RECORD(record, process.readAllStandardOutput());
    QVERIFY2(err.contains("End firmware update example, close socket\n"), err.constData());
    QCOMPARE(record.value("family").toString(), QStringLiteral("ecat"));
    QCOMPARE(record.value("target").toString(), m_net->hostEnd());
    QCOMPARE(record.value("package").toString(), path);
    QCOMPARE(record.value("result").toString(), result);
    QCOMPARE(record.value("message").toString(), message);
    QCOMPARE(record.value("device"), device);
    QCOMPARE(record.value("identity"), QJsonValue(QJsonObject{{"vendorId", 0x2A1}, {"productCode", 0x1C20}}));
    // The bytes the FoE write was given: the file with its 0xFF fill.
    QCOMPARE(record.value("sha256").toString().toLatin1(),
             QCryptographicHash::hash(padded(content), QCryptographicHash::Sha256).toHex());
}

void TestEthercatVeth::commandLineWithoutRawAccess()
{
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (!QFileInfo(cli).isExecutable() || setpriv.isEmpty())
        QSKIP("needs fenlowe-cli and setpriv");
    // Root without CAP_NET_RAW and CAP_NET_ADMIN: the card exists but cannot be opened.
    QProcess process;
    // Taking the two capabilities out of the bounding set keeps them from coming back when setpriv
    // starts the CLI as root, and from being gained through a file capability on the helper.
    process.start(setpriv, {QStringLiteral("--bounding-set"), QStringLiteral("-net_raw,-net_admin"),
                            QStringLiteral("--inh-caps"), QStringLiteral("-all"), cli, QStringLiteral("ecat"),
                            QStringLiteral("--interface"), m_net->hostEnd(), QStringLiteral("--file"),
                            writeFile(pattern(10))});
    QVERIFY(process.waitForFinished(30000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(out, "Starting firmware update example\nNo socket connection on " + m_net->hostEnd().toLocal8Bit()
                      + "\nExcecute as root\n");
    QVERIFY2(err.contains("Update Firmware failed."), err.constData());
    QVERIFY2(err.contains("not permitted") || err.contains("permission"), err.constData());
    // The advice names the helper beside the program, never the program itself.
    const QByteArray helper = QFile::encodeName(qEnvironmentVariable("FENLOWE_BIN_DIR")) + "/fenlowe-ecat-socket";
    QVERIFY2(err.contains("\nsudo chmod 0750 " + helper + "\nsudo setcap cap_net_raw+ep " + helper + '\n'),
             err.constData());
    // The right belongs to the small helper alone; advice to give it to the CLI, or to ask for
    // cap_net_admin, would be wrong.
    QVERIFY2(!err.contains("cap_net_admin") && !err.contains("+ep " + QFile::encodeName(cli)), err.constData());
}

void TestEthercatVeth::commandLineTellsWhatTheSlaveSaid()
{
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    if (!QFileInfo(cli).isExecutable())
        QSKIP("fenlowe-cli is not built");
    // The slave refuses at the write request, after it has reached BOOT. So the error must reach
    // the user in words, and the run must still end with PRE-OP.
    QVERIFY(startSimulator({QStringLiteral("--foe-error-write-request"), QStringLiteral("0x8002")}));
    QProcess process;
    process.start(cli, {QStringLiteral("ecat"), QStringLiteral("--interface"), m_net->hostEnd(),
                        QStringLiteral("--package"), writeFile(pattern(3000))});
    QVERIFY(process.waitForFinished(60000));
    const QByteArray err = process.readAllStandardError();
    const QString record = stopSimulator();
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains("Update Firmware failed.\nDevice: FoE error 0x8002 Access denied at FoE write request\n"),
             err.constData());
    QVERIFY2(requestsAre(record, QStringLiteral("BOOT BOOT PRE-OP"), true), qPrintable(record));
}

void TestEthercatVeth::commandLineChecksTheSignature_data()
{
    QTest::addColumn<bool>("tamper");
    QTest::newRow("signed: downloads") << false;
    QTest::newRow("one byte changed: no frame leaves") << true;
}

// The file is read and checked before the card is opened: a refused file
// leaves the segment without a single frame.
void TestEthercatVeth::commandLineChecksTheSignature()
{
    QFETCH(bool, tamper);
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    if (!QFileInfo(cli).isExecutable())
        QSKIP("fenlowe-cli is not built");
    // Holds the config folder with the public key, so that the keys of the user running the test
    // play no part.
    const QTemporaryDir home;
    const QString privateKey = home.filePath(QStringLiteral("maker.key.pem"));
    QVERIFY(signing::makeKey(privateKey, signing::userKeyFolder(home.path()), QStringLiteral("maker")));
    const QByteArray content = pattern(70000);
    const QString path = writeFile(content);
    QVERIFY(signing::sign(privateKey, path));
    if (tamper) {
        QByteArray bytes = content;
        // Flips one bit of byte 5: 5 x 29 = 145 is 0x91 and becomes 0x81. The size stays the same,
        // so nothing but the signature can tell.
        bytes[5] = char(bytes[5] ^ 0x10);
        QVERIFY(signing::writeBytes(path, bytes));
    }
    const QString dump = m_dir.filePath(QStringLiteral("signed%1.bin").arg(tamper));
    QVERIFY(startSimulator({QStringLiteral("--dump-file"), dump}));

    QProcess process;
    process.setProcessEnvironment(signing::environmentWithConfigHome(home.path()));
    process.start(cli, {QStringLiteral("ecat"), QStringLiteral("--interface"), m_net->hostEnd(),
                        QStringLiteral("--package"), path, QStringLiteral("--require-signature")});
    QVERIFY(process.waitForFinished(60000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    const QString record = stopSimulator();

    if (tamper) {
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(err.endsWith("Package signature does not match any trusted key.\n"), err.constData());
        // Not even the sequence's first line was printed: the refusal comes before the sequence
        // starts.
        QCOMPARE(out, QByteArray());
        QVERIFY2(record.startsWith(QLatin1String("ecat simulator stopped: 0 frames")), qPrintable(record));
    } else {
        QCOMPARE(process.exitCode(), 0);
        const QByteArray signer =
            signing::signedByLine("user", "maker", signing::userKeyFolder(home.path()) + QStringLiteral("/maker.pem"));
        QVERIFY2(err.startsWith(signer), err.constData());
        QVERIFY2(err.contains("Update firmware successfully."), err.constData());
        QFile received(dump);
        QVERIFY(received.open(QIODevice::ReadOnly));
        QVERIFY(received.readAll() == padded(content));
    }
}

void TestEthercatVeth::listInterfaces()
{
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    if (!QFileInfo(cli).isExecutable())
        QSKIP("fenlowe-cli is not built");
    QProcess process;
    process.start(cli, {QStringLiteral("ecat"), QStringLiteral("--list-interfaces")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QStringList names;
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    // A line is the name, two spaces and the description; a line without the two spaces is
    // returned whole by section(), as the name.
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        names << line.section(QStringLiteral("  "), 0, 0);
    // The veth end, a wired Ethernet interface without description, is listed
    // under its name; the loopback and the capture library's pseudo-devices are not.
    QVERIFY2(names.contains(m_net->hostEnd()), qPrintable(names.join(QLatin1Char(' '))));
    for (const QString &pseudo : {QStringLiteral("lo"), QStringLiteral("any"), QStringLiteral("nflog"),
                                  QStringLiteral("nfqueue"), QStringLiteral("bluetooth-monitor"),
                                  QStringLiteral("dbus-system"), QStringLiteral("dbus-session")})
        QVERIFY2(!names.contains(pseudo), qPrintable(names.join(QLatin1Char(' '))));
    // Every one is an Ethernet interface (one of other tests' pairs may be gone by now).
    for (const QString &name : names) {
        QFile type(QStringLiteral("/sys/class/net/%1/type").arg(name));
        if (type.open(QIODevice::ReadOnly))
            QVERIFY2(type.readAll().trimmed() == "1", qPrintable(name));
    }
}

// `fenlowe-cli scan --interface` over the pair: each slave's SII identity and
// AL state, and the simulator saw no state request (no AL control write).
void TestEthercatVeth::scanOverTheCard_data()
{
    QTest::addColumn<bool>("startInBoot");
    QTest::addColumn<QString>("couplerState");
    QTest::newRow("running") << false << "INIT";
    QTest::newRow("left in its boot loader") << true << "BOOT";
}

void TestEthercatVeth::scanOverTheCard()
{
    QFETCH(bool, startInBoot);
    QFETCH(QString, couplerState);
    const QString cli = qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
    if (!QFileInfo(cli).isExecutable())
        QSKIP("fenlowe-cli is not built");
    QStringList options{QStringLiteral("--slaves"),       QStringLiteral("3"),
                        QStringLiteral("--vendor-id"),    QStringLiteral("0x2A1"),
                        QStringLiteral("--product-code"), QStringLiteral("0x1C20"),
                        QStringLiteral("--revision"),     QStringLiteral("0x20003")};
    if (startInBoot)
        options << QStringLiteral("--start-in-boot");
    QVERIFY(startSimulator(options));

    QProcess process;
    process.start(cli, {QStringLiteral("scan"), QStringLiteral("--interface"), m_net->hostEnd(), QStringLiteral("--json")});
    QVERIFY(process.waitForFinished(60000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    const QString record = stopSimulator();
    QVERIFY2(process.exitCode() == 0, err.constData());

    QJsonParseError parseError;
    const QJsonArray devices = QJsonDocument::fromJson(out, &parseError).array();
    QVERIFY2(parseError.error == QJsonParseError::NoError, out.constData());
    QCOMPARE(devices.size(), 3);
    for (int i = 0; i < devices.size(); ++i) {
        const QJsonObject device = devices[i].toObject();
        QCOMPARE(device["family"].toString(), QStringLiteral("ecat"));
        QCOMPARE(device["target"].toString(), m_net->hostEnd());
        QCOMPARE(device["position"].toInt(), i + 1);
        QCOMPARE(device["state"].toString(), i == 0 ? couplerState : QStringLiteral("INIT"));
    }
    QCOMPARE(devices[0].toObject()["identity"].toObject(),
             QJsonObject({{"vendorId", 0x2A1}, {"productCode", 0x1C20}, {"revision", 0x20003}}));
    QCOMPARE(devices[0].toObject()["checked"], QJsonValue(false));
    QVERIFY(!devices[1].toObject().contains("fits"));
    QVERIFY2(record.contains(QLatin1String("requests to slave 1: none;")), qPrintable(record));
    QVERIFY2(record.contains(QLatin1String("IO slaves untouched")), qPrintable(record));
}

namespace {

// Looks along PATH first and then in the two sbin folders, which an ordinary PATH often leaves
// out. Empty when the tool is in neither.
QString findTool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
        ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
        : found;
}

// A group no account belongs to, for the helper's copy.
gid_t unusedGroup()
{
    // Tries 1000 ids from 61000 on. The 0 returned when all are taken is the root group's id, so
    // the caller must not go on with it.
    for (gid_t gid = 61000; gid < 62000; ++gid)
        if (!::getgrgid(gid))
            return gid;
    return 0;
}

// Waits, bounded, for the helper to close its end: end of file on ours.
bool relayEnds(int fd)
{
    // A result of 0 from recv() is end of file. Frames still queued are read and dropped on the
    // way. The 10 seconds apply to each poll(), not to the whole loop, and a timeout counts as not
    // ended.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        char frame[2048];
        const ssize_t n = ::recv(fd, frame, sizeof frame, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
    }
}

// The next frame the relay passes on, or empty after `timeoutMs`.
QByteArray relayReceive(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return QByteArray();
    char frame[2048];
    // One recv() takes one whole frame, since the relay is a SOCK_SEQPACKET socket and keeps
    // message limits. End of file and errors come back as an empty array, the same as a timeout.
    const ssize_t n = ::recv(fd, frame, sizeof frame, MSG_DONTWAIT);
    return n > 0 ? QByteArray(frame, int(n)) : QByteArray();
}

// Whether `frame` arrives on `peer` within `timeoutMs`, other frames passing by.
bool arrives(RawEtherSocket &peer, const QByteArray &frame, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The time limit covers the whole search: a frame that does not match uses up part of it. The
    // added 1 keeps the last wait from being 0.
    while (clock.elapsed() < timeoutMs) {
        const QByteArray got = peer.receive(int(timeoutMs - clock.elapsed()) + 1);
        if (got == frame)
            return true;
    }
    return false;
}

} // namespace

void TestEthercatVeth::relayLimits_data()
{
    QTest::addColumn<QString>("card");   // "<pair>": one end of a veth pair made here
    QTest::addColumn<bool>("inGroup");   // the helper's user is in the group that may run it
    QTest::addColumn<QString>("refusal"); // non-empty: the relay is refused with this
    QTest::addColumn<QByteArray>("frame"); // what the holder of the relay sends
    QTest::addColumn<bool>("sent");       // whether it reaches the card; else the relay ends
    // 14 + 46 = 60 bytes, the smallest frame the relay lets through; the rows with 59 and 1515
    // bytes lie just outside its limits of 60 and 1514.
    const QByteArray ecat = ethercatFrame(pattern(46));
    const QByteArray broadcast(6, char(0xFF));
    const QByteArray source = QByteArray::fromHex("020000000001");
    QTest::newRow("EtherCAT frame: both ways") << "<pair>" << true << QString() << ecat << true;
    QTest::newRow("EtherCAT frame of 1514 bytes") << "<pair>" << true << QString() << ethercatFrame(pattern(1500)) << true;
    QTest::newRow("ARP frame: relay ends, nothing sent")
        << "<pair>" << true << QString() << broadcast + source + QByteArray::fromHex("0806") + pattern(46) << false;
    QTest::newRow("IPv4 frame") << "<pair>" << true << QString()
                                << broadcast + source + QByteArray::fromHex("0800") + pattern(46) << false;
    // 0x8100 stands where the EtherCAT type is expected, at bytes 12 and 13. The inner type 0x88A4
    // follows only at bytes 16 and 17, and the relay must not accept the frame for it.
    QTest::newRow("EtherCAT behind a VLAN tag")
        << "<pair>" << true << QString() << broadcast + source + QByteArray::fromHex("8100000188A4") + pattern(46) << false;
    QTest::newRow("EtherCAT frame of 59 bytes") << "<pair>" << true << QString() << ecat.left(59) << false;
    QTest::newRow("EtherCAT frame of 1515 bytes") << "<pair>" << true << QString() << ethercatFrame(pattern(1501)) << false;
    QTest::newRow("loopback") << "lo" << true << "loopback" << QByteArray() << false;
    QTest::newRow("no such card") << "fnone" + QString::number(::getpid()) << true << "no such network interface"
                                  << QByteArray() << false;
    // This name has 16 letters. Linux keeps 16 bytes for an interface name with its ending zero,
    // so 15 is the most a name can have.
    QTest::newRow("name too long") << "abcdefghijklmnop" << true << "not a network interface name" << QByteArray() << false;
    QTest::newRow("user not in the group") << "<pair>" << false << "Permission denied" << QByteArray() << false;
}

// The helper as installed (a copy with cap_net_raw, mode 0750 for one group),
// run by an unprivileged user, against the kernel: what its relay lets through.
// The relay's holder has no packet socket: no bind, no promiscuous mode, no
// other card, no other frame than EtherCAT on the card it named.
void TestEthercatVeth::relayLimits()
{
    QFETCH(QString, card);
    QFETCH(bool, inGroup);
    QFETCH(QString, refusal);
    QFETCH(QByteArray, frame);
    QFETCH(bool, sent);
    const QString bin = qEnvironmentVariable("FENLOWE_BIN_DIR");
    const QString setpriv = findTool(QStringLiteral("setpriv"));
    const QString setcap = findTool(QStringLiteral("setcap"));
    if (setpriv.isEmpty() || setcap.isEmpty())
        QSKIP("needs setpriv and setcap");
    if (!QFileInfo(bin + QStringLiteral("/fenlowe-ecat-socket")).isExecutable())
        QSKIP("fenlowe-ecat-socket is not built");
    const gid_t group = unusedGroup();
    QVERIFY(group != 0);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QTemporaryDir creates its folder for the owner alone; user 65534 has to enter it to run the
    // helper.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString helper = dir.filePath(QStringLiteral("fenlowe-ecat-socket"));
    QVERIFY(QFile::copy(bin + QStringLiteral("/fenlowe-ecat-socket"), helper));
    // The owner is set before the capability, because Linux drops a file's capabilities when its
    // owner or group changes. Mode 0750 then lets root and the one group run the copy.
    QVERIFY(::chown(QFile::encodeName(helper).constData(), 0, group) == 0);
    QVERIFY(::chmod(QFile::encodeName(helper).constData(), 0750) == 0);
    QString why;
    if (!veth_fixture::run(setcap, {QStringLiteral("cap_net_raw+ep"), helper}, &why))
        QSKIP(qPrintable(QStringLiteral("file capabilities unavailable here: ") + why));
    // Started as the relay's parent starts it, but as nobody, in the group or not.
    // setpriv keeps root's capabilities up to its own exec, which would pass
    // over the file's mode: a shell in between, with none left, starts the helper.
    const QString launcher = dir.filePath(QStringLiteral("as-nobody"));
    {
        // The block closes the script before it is run; Linux refuses to execute a file that is
        // still open for writing.
        QFile script(launcher);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The inner shell takes the helper's path as $0 and the relay's arguments as $@, so exec
        // starts the helper with the arguments the launcher was given. %2 either puts the user
        // into the helper's group or clears the groups, which decides whether mode 0750 allows the
        // start.
        script.write(QStringLiteral("#!/bin/sh\nexec '%1' --reuid=65534 --regid=65534 %2 /bin/sh -c 'exec \"$0\" \"$@\"' '%3' \"$@\"\n")
                         .arg(setpriv,
                              inGroup ? QStringLiteral("--groups=%1").arg(group) : QStringLiteral("--clear-groups"),
                              helper)
                         .toLocal8Bit());
    }
    QVERIFY(QFile::setPermissions(launcher, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    VethPair pair;
    RawEtherSocket peer;
    // The rows cannot name the pair, as it is made only now. The peer socket on the other end
    // stands for the line and sees whatever leaves the card.
    if (card == QLatin1String("<pair>")) {
        QVERIFY2(pair.setUp(&why), qPrintable(why));
        card = pair.a();
        QVERIFY2(peer.open(pair.b(), 0x0003 /* every EtherType */, &why), qPrintable(why));
    }

    QString error;
    HelperRelay relay = relayFromHelper(launcher, card.toLocal8Bit(), &error);
    if (!refusal.isEmpty()) {
        QCOMPARE(relay.fd, -1);
        QVERIFY2(error.contains(refusal), qPrintable(error));
        return;
    }
    QVERIFY2(relay.fd >= 0, qPrintable(error));
    // A failed check still ends and reaps the helper.
    const std::unique_ptr<HelperRelay, void (*)(HelperRelay *)> reaper(&relay, [](HelperRelay *r) { closeHelperRelay(*r); });
    // Without this flag a program started later would inherit the relay and could send on the
    // card; the helper would also not see our end close.
    QVERIFY(::fcntl(relay.fd, F_GETFD) & FD_CLOEXEC);

    // What was handed over is a Unix socket pair's end, nothing of a card.
    int domain = 0, type = 0;
    socklen_t length = sizeof domain;
    QCOMPARE(::getsockopt(relay.fd, SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
    length = sizeof type;
    QCOMPARE(::getsockopt(relay.fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    QCOMPARE(domain, AF_UNIX);
    QCOMPARE(type, SOCK_SEQPACKET);
    // Packet socket options need a packet socket, so asking for promiscuous mode on this
    // descriptor must fail, as must the bind to another card below.
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = int(::if_nametoindex(card.toLocal8Bit().constData()));
    promiscuous.mr_type = PACKET_MR_PROMISC;
    QVERIFY(::setsockopt(relay.fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0);
    sockaddr_ll everyCard{};
    everyCard.sll_family = AF_PACKET;
    everyCard.sll_protocol = htons(0x0003);
    everyCard.sll_ifindex = int(::if_nametoindex("lo"));
    QVERIFY(::bind(relay.fd, reinterpret_cast<sockaddr *>(&everyCard), sizeof everyCard) != 0);

    // The send succeeds even for a frame that is not allowed, since the socket pair accepts it;
    // the verdict shows afterwards, when the relay passes the frame on or ends.
    QCOMPARE(::send(relay.fd, frame.constData(), size_t(frame.size()), 0), ssize_t(frame.size()));
    if (sent) {
        QVERIFY(arrives(peer, frame, 5000));
        // The way back: only the peer's EtherCAT frame, not the ARP frame
        // before it, nor our own outgoing copy.
        const QByteArray peerSource = QByteArray(6, char(0xFF)) + QByteArray::fromHex("020000000002");
        // The ARP frame goes out first. relayReceive() returns the next frame the relay passes, so
        // getting this 64-byte answer shows that the ARP frame was held back.
        const QByteArray answer = peerSource + QByteArray::fromHex("88A4") + pattern(50);
        QVERIFY(peer.send(peerSource + QByteArray::fromHex("0806") + pattern(46)));
        QVERIFY(peer.send(answer));
        QCOMPARE(relayReceive(relay.fd, 5000).toHex(), answer.toHex());
    } else {
        QVERIFY(relayEnds(relay.fd));
        QVERIFY(!arrives(peer, frame, 300)); // the helper is gone: anything it sent is there by now
    }
    // Closing our end ends the helper (bounded wait; it ends as soon as it sees the hang-up).
    QVERIFY(closeHelperRelay(relay, 10000));
}

void TestEthercatVeth::commandLineAsUserWithoutCapabilities_data()
{
    QTest::addColumn<int>("helper"); // 0: none beside the CLI, 1: without capability, 2: with cap_net_raw
    QTest::newRow("helper with cap_net_raw: download completes") << 2;
    QTest::newRow("helper without it: refused, setcap advice") << 1;
    QTest::newRow("no helper beside the CLI: the group's advice") << 0;
}

// The CLI as an ordinary user with no capability of its own: only the helper
// beside it (a copy, given cap_net_raw as the package gives it) can open the
// card, and the download runs through its relay.
void TestEthercatVeth::commandLineAsUserWithoutCapabilities()
{
    QFETCH(int, helper);
    const bool helperCapability = helper == 2;
    const QString bin = qEnvironmentVariable("FENLOWE_BIN_DIR");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    QString setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"));
    if (setcap.isEmpty())
        setcap = QStandardPaths::findExecutable(QStringLiteral("setcap"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (setpriv.isEmpty() || setcap.isEmpty())
        QSKIP("needs setpriv and setcap");
    if (!QFileInfo(bin + QStringLiteral("/fenlowe-cli")).isExecutable()
        || !QFileInfo(bin + QStringLiteral("/fenlowe-ecat-socket")).isExecutable())
        QSKIP("fenlowe-cli and fenlowe-ecat-socket are not built");

    // A folder the unprivileged user can enter, holding the two programs and the file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Mode 0755: the copies belong to root, and user 65534 must be able to read and run them and
    // to enter the folder.
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(dir.path(), open));
    const QString cli = dir.filePath(QStringLiteral("fenlowe-cli"));
    const QString helperCopy = dir.filePath(QStringLiteral("fenlowe-ecat-socket"));
    QVERIFY(QFile::copy(bin + QStringLiteral("/fenlowe-cli"), cli) && QFile::setPermissions(cli, open));
    // With no helper beside it, the CLI would turn to the installed one, and the row would test
    // that instead.
    if (helper == 0 && QFileInfo::exists(QString::fromUtf8(install_paths::libexecDir) + QStringLiteral("/fenlowe-ecat-socket")))
        QSKIP("an installed helper would be used");
    // The helper copy may be run by anyone here, so rows 1 and 2 differ in the capability alone.
    if (helper > 0)
        QVERIFY(QFile::copy(bin + QStringLiteral("/fenlowe-ecat-socket"), helperCopy) && QFile::setPermissions(helperCopy, open));
    if (helperCapability) {
        QString why;
        if (!veth_fixture::run(setcap, {QStringLiteral("cap_net_raw+ep"), helperCopy}, &why))
            QSKIP(qPrintable(QStringLiteral("file capabilities unavailable here: ") + why));
    }
    const QByteArray content = pattern(50000);
    const QString file = dir.filePath(QStringLiteral("fw.bin"));
    {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
    }
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));

    const QString dump = m_dir.filePath(QStringLiteral("unprivileged%1.bin").arg(helper));
    QVERIFY(startSimulator({QStringLiteral("--dump-file"), dump}));
    QProcess process;
    // The inherited HOME belongs to whoever runs the test, and user 65534 may not be able to enter
    // it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.path());
    process.setProcessEnvironment(env);
    // Going from root to user 65534 drops the capabilities in effect, and with the groups cleared
    // the CLI has nothing left to open the card with except the helper.
    process.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                            QStringLiteral("--inh-caps=-all"), cli, QStringLiteral("ecat"), QStringLiteral("--interface"),
                            m_net->hostEnd(), QStringLiteral("--package"), file});
    QVERIFY(process.waitForFinished(60000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    const QString record = stopSimulator();

    if (helperCapability) {
        QVERIFY2(process.exitCode() == 0, err.constData());
        QVERIFY2(err.contains("Update firmware successfully."), err.constData());
        QVERIFY2(out.endsWith("Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n"),
                 out.constData());
        QFile received(dump);
        QVERIFY(received.open(QIODevice::ReadOnly));
        QVERIFY(received.readAll() == padded(content));
        QVERIFY2(record.contains(QLatin1String("complete")), qPrintable(record));
    } else {
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(err.contains("Update Firmware failed."), err.constData());
        QVERIFY2(err.contains("not permitted") || err.contains("permission"), err.constData());
        // The helper is there but without the right, so the advice is to set it up, in an order
        // that counts: chown first, since changing the owner would drop a capability set before.
        // The group is the user's own by name, or the word GROUP where id 65534 has no entry.
        if (helper == 1) {
            const group *nobody = ::getgrgid(65534);
            const QByteArray path = QFile::encodeName(helperCopy);
            QVERIFY2(err.contains("\nsudo chown root:" + QByteArray(nobody ? nobody->gr_name : "GROUP") + ' ' + path
                                  + "\nsudo chmod 0750 " + path + "\nsudo setcap cap_net_raw+ep " + path + '\n'),
                     err.constData());
            QVERIFY2(!err.contains("cap_net_admin"), err.constData());
        } else
        {
            // With no helper found the advice is to join the group instead. USER takes the name's
            // place where id 65534 has no account.
            const passwd *user = ::getpwuid(65534);
            const QByteArray name = user ? QByteArray(user->pw_name) : QByteArray("USER");
            QVERIFY2(err.contains("\nAsk an administrator to add you to the group fenlowe (sudo usermod -aG fenlowe " + name
                                  + "), then log in again.\n"),
                     err.constData());
        }
        QVERIFY2(record.contains(QLatin1String(" 0 frames")), qPrintable(record)); // nothing went out
    }
}

// No window system is needed; a QCoreApplication is enough for QProcess. The .moc include must
// follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestEthercatVeth)
#include "tst_ethercat_veth.moc"
