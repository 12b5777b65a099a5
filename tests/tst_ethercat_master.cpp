/*
 * Runs the EtherCAT firmware update against a simulated bus segment in the same process, and
 * checks what the slave received, what was printed and what verdict came out. A typical test fills
 * an EthercatSegmentConfig with faults, builds an EthercatSegment from it, writes a firmware file,
 * and lets run() pass both to ecatUpdateFirmware(). The report then goes to ethercatOutcome(),
 * while the segment's own records show the slave's side of the same run. The console text and the
 * UI object are members shared between runs, so init() clears them before a test row, and a test
 * that runs twice must reset what it needs itself.
 */
#include "ethercat_inprocess_link.h"

#include "ethercat/ec_master.h"
#include "ethercat/ethercat_update.h"

#include "build_values.h"
#include "core/update_ui.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ethercat;

namespace {

// request() uses this name both for the card to open and for the in-process link, so the two match
// unless a test changes one of them, as cardCannotBeOpened() does.
const QByteArray kCard = "sim0";

// Generous for everything that should succeed, short enough that the rows
// which wait for a state that never comes end quickly.
EthercatTiming fastTiming()
{
    // The values depend on the faults used below: a boot delay of 250 ms is longer than
    // quickBootCheckMs (150) but shorter than finalBootWaitMs (600), while one of 60000 ms
    // outlasts them all. busyForever() also takes foeWriteMs as the least time its run may last.
    EthercatTiming t;
    t.quickBootCheckMs = 150;
    t.initWaitMs = 400;
    t.finalBootWaitMs = 600;
    t.sdoDownloadMs = 300;
    t.foeWriteMs = 300;
    t.frameReturnMs = 2;
    t.statePollMs = 0;
    t.datagramMs = 300;
    return t;
}

// The run's UpdateUi here: the stop flag (as Abort or Ctrl-C set it) and the
// progress values.
class StopUi : public UpdateUi
{
public:
    // Atomic, because the flag may be set on one thread while the run polls cancelled() on
    // another.
    std::atomic<bool> stop{false};
    // Holds the start value from progressStart() and then every later value in order, so last() is
    // where the bar ended. It stays empty if no progress was ever started, and last() must not be
    // called then.
    QVector<int> values;
    // -1 means that no progress range has been given yet; an empty file gives a real maximum of 0,
    // so 0 could not serve as that mark.
    int maximum = -1;

    void showMessage(Icon, const QString &, const QString &, Parent) override {}
    void progressStart(const QString &, const QString &, int, int max, int value) override
    {
        maximum = max;
        values.push_back(value);
    }
    void progressLabel(const QString &) override {}
    void progressRange(int, int max) override { maximum = max; }
    void progressValue(int value) override { values.push_back(value); }
    bool cancelled() const override { return stop.load(); }
    void progressClose() override {}
};

// Makes repeatable content in which a shifted, repeated or missing block shows up. The factor 131
// is odd, so 256 neighbouring bytes all differ, and i / 256 moves each following block on by one:
// byte 0 is 0, byte 256 is 1. The product still fits an int at the largest size used, 8 MiB +
// 1000.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 256) & 0xFF);
    return bytes;
}

// Computes what the slave should end up with, apart from the code under test: content cut to the
// buffer size, then filled with 0xFF to a multiple of 256. The argument is taken by value because
// it is cut in place.
QByteArray padded(QByteArray bytes)
{
    bytes.truncate(kFirmwareBufferSize);
    // 1000 bytes leave a remainder of 232, so 24 are added, giving 1024. With 768 the remainder is
    // 0 and the inner term is 256; the outer modulo turns that into 0, without which a whole extra
    // block would be added.
    const int fill = (256 - bytes.size() % 256) % 256;
    return bytes + QByteArray(fill, char(0xFF));
}

} // namespace

// Lets QtTest carry EthercatFaults in a data column, as slaveSaid_data() needs. The macro has to
// stand at global scope, outside the unnamed namespace, and before the first use of the type as a
// column.
Q_DECLARE_METATYPE(EthercatFaults)

class TestEthercatMaster : public QObject
{
    Q_OBJECT

private slots:
    // QtTest finds the slots by name: init() and cleanup() surround every row of every test, and a
    // slot ending in _data supplies the rows for the test of the same name. Helpers must therefore
    // stay out of this section, or they would be run as tests.
    void init();
    void cleanup();

    void readFirmwareFile_data();
    void readFirmwareFile();
    void readFirmwareFileMissing();
    void sequence_data();
    void sequence();
    void neverReachesBoot();
    void fileNotRead_data();
    void fileNotRead();
    void notARegularFile_data();
    void notARegularFile();
    void foeFailures_data();
    void foeFailures();
    void slaveSaid_data();
    void slaveSaid();
    void noSlaves_data();
    void noSlaves();
    void cardCannotBeOpened();
    void stopTransferMidDownload();
    void stopBeforeDownloadSendsNothing();
    void retryAfterStoppedDownload();
    void lostAnswersNeverPassForSuccess();

    void busyForever_data();
    void busyForever();
    void stopEndsBusy_data();
    void stopEndsBusy();
    void outcomeRule_data();
    void outcomeRule();

private:
    QString writeFile(const QByteArray &content);
    // The segment is passed by reference and stays the caller's; it must outlive the run, since
    // the link built here works on it. afterFrame goes on to that link and is how a test steps in
    // while a run is under way.
    EthercatUpdateRequest request(EthercatSegment &segment, const QString &path, std::function<void()> afterFrame = {});
    EthercatRunReport run(EthercatSegment &segment, const QString &path, std::function<void()> afterFrame = {});

    // One folder for the whole test object, removed with it; files from earlier rows stay there,
    // so names must not repeat.
    QTemporaryDir m_dir;
    // Gathers everything the run prints, in order, so that a test can compare the whole transcript
    // or just its end.
    QByteArray m_console;
    StopUi m_ui;
    // Numbers the firmware files. init() leaves it alone on purpose, because going back to 1 would
    // reuse names in the shared folder.
    int m_files = 0;
};

void TestEthercatMaster::init()
{
    // A failed check in init() makes QtTest skip the test body, so no test runs without a folder
    // to write to.
    QVERIFY(m_dir.isValid());
    m_console.clear();
    m_ui.stop = false;
    m_ui.values.clear();
    m_ui.maximum = -1;
}

void TestEthercatMaster::cleanup() {}

// Each call creates a new file, fw1.bin, fw2.bin and so on, even for equal content. The QFile is
// closed when the function returns, so the bytes are on hand before the path is used.
QString TestEthercatMaster::writeFile(const QByteArray &content)
{
    const QString path = m_dir.filePath(QStringLiteral("fw%1.bin").arg(++m_files));
    QFile file(path);
    // The QVERIFY macros return without a value and so cannot be used in a function that returns a
    // QString; qFatal() ends the program instead of letting a test go on with a broken file.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Builds a complete request without starting it, so that a test can still change single fields,
// such as the card or a time-out, before it calls ecatUpdateFirmware() itself.
EthercatUpdateRequest TestEthercatMaster::request(EthercatSegment &segment, const QString &path, std::function<void()> afterFrame)
{
    EthercatUpdateRequest r;
    r.card = kCard;
    r.filePath = QFile::encodeName(path);
    r.timing = fastTiming();
    r.openLink = inProcessCard(segment, kCard, std::move(afterFrame));
    // Appends to the member, so the text of two runs in one test runs together unless the test
    // clears m_console between them.
    r.console = [this](const QByteArray &text) { m_console += text; };
    return r;
}

EthercatRunReport TestEthercatMaster::run(EthercatSegment &segment, const QString &path, std::function<void()> afterFrame)
{
    return ecatUpdateFirmware(request(segment, path, std::move(afterFrame)), m_ui);
}

void TestEthercatMaster::readFirmwareFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("paddedSize");
    QTest::newRow("empty stays 0") << 0 << 0;
    QTest::newRow("1000 -> 1024") << 1000 << 1024;
    QTest::newRow("one byte -> 256") << 1 << 256;
    QTest::newRow("256 x 3 unchanged") << 768 << 768;
    // The buffer size is itself a multiple of 256, so neither this row nor the cut one gets any
    // fill; the last row must lose exactly its final 1000 bytes.
    QTest::newRow("exactly 8 MiB") << kFirmwareBufferSize << kFirmwareBufferSize;
    QTest::newRow("more than 8 MiB is cut") << kFirmwareBufferSize + 1000 << kFirmwareBufferSize;
}

void TestEthercatMaster::readFirmwareFile()
{
    QFETCH(int, size);
    QFETCH(int, paddedSize);
    // Leftovers of a longer earlier file must not show through the fill.
    std::vector<quint8> buffer(size_t(kFirmwareBufferSize), 0x00);
    const QByteArray content = pattern(size);
    const QByteArray path = QFile::encodeName(writeFile(content));
    // Starts at a value no read can produce, so a call that reports success without setting the
    // size is caught.
    int got = -1;
    QVERIFY(ethercat::readFirmwareFile(path.constData(), buffer.data(), got));
    // The size is checked before the content, because the next line builds its byte array from
    // this many bytes of the buffer.
    QCOMPARE(got, paddedSize);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer.data()), got), padded(content));
}

void TestEthercatMaster::readFirmwareFileMissing()
{
    // 77 is a marker: a failed read must leave the caller's size as it was, not set it to 0 or to
    // a partial count.
    int size = 77;
    std::vector<quint8> buffer(static_cast<size_t>(kFirmwareBufferSize));
    QVERIFY(!ethercat::readFirmwareFile(QFile::encodeName(m_dir.filePath(QStringLiteral("none.bin"))).constData(),
                                        buffer.data(), size));
    QCOMPARE(size, 77);
    // A null path must be turned down with false as well, not dereferenced.
    QVERIFY(!ethercat::readFirmwareFile(nullptr, buffer.data(), size));
}

void TestEthercatMaster::sequence_data()
{
    QTest::addColumn<bool>("startInBoot");
    QTest::addColumn<int>("slaves");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("slowBootMs");
    QTest::addColumn<int>("dropEvery");

    QTest::newRow("application mode, 1000 bytes") << false << 2 << 1000 << 0 << 0;
    QTest::newRow("application mode, three IO slaves behind") << false << 4 << 2560 << 0 << 0;
    QTest::newRow("already in BOOT, 256 x 3 bytes") << true << 2 << 768 << 0 << 0;
    QTest::newRow("empty file") << false << 1 << 0 << 0 << 0;
    // 500 data bytes per segment in the 512-byte boot mailbox: 32000 bytes fill 64.
    QTest::newRow("file of whole segments: closed by an empty one") << false << 2 << 32000 << 0 << 0;
    // The 250 ms delay is past the quick check of 150 ms but within the final wait of 600 ms, so
    // the run has to keep waiting and still succeed.
    QTest::newRow("slow boot loader") << false << 2 << 4096 << 250 << 0;
    // Lost frames must be made up for unseen: this row is held to the same transcript, state
    // requests and segment count as the rows without losses.
    QTest::newRow("every 7th frame lost on its way") << false << 2 << 6000 << 0 << 7;
}

// The full successful run, checked from each side: report, progress, received file, console text,
// state requests and mailbox traffic. The rows differ in how the slave starts and what the bus
// does to it, yet share the same checks apart from the part before BOOT.
void TestEthercatMaster::sequence()
{
    QFETCH(bool, startInBoot);
    QFETCH(int, slaves);
    QFETCH(int, size);
    QFETCH(int, slowBootMs);
    QFETCH(int, dropEvery);

    EthercatSegmentConfig config;
    config.slaveCount = slaves;
    config.startInBoot = startInBoot;
    config.faults.slowBootMs = slowBootMs;
    config.faults.dropEveryNthFrame = dropEvery;
    EthercatSegment segment(config);
    const QByteArray content = pattern(size);
    const QString path = writeFile(content);

    const EthercatRunReport report = run(segment, path);
    const int result = report.result;
    // The console text is given as the failure message, since it shows how far the run got.
    QVERIFY2(result > 0, m_console.constData());
    QVERIFY(report.downloaded);
    QVERIFY(ethercatOutcome(report).succeeded);
    QCOMPARE(segment.receivedFile().toHex(), padded(content).toHex());
    // Progress in bytes up to the padded size.
    QCOMPARE(m_ui.maximum, padded(content).size());
    // The bar must finish exactly at its maximum. For the empty file both are 0, which also
    // demands that progress was started at all, as last() needs an entry.
    QCOMPARE(m_ui.values.last(), padded(content).size());
    QVERIFY(segment.fileComplete());
    // 500 data bytes per segment in the 512-byte boot mailbox; a file that
    // fills its last segment gets an empty one after it.
    QCOMPARE(segment.foe().segments, padded(content).size() / 500 + 1);
    // The slave is told the whole encoded path, not just the last part of it.
    QCOMPARE(segment.receivedFileName(), QFile::encodeName(path));
    QCOMPARE(segment.foe().password, quint32(build_values::ethercatFoePassword));

    const QByteArray paddedSize = QByteArray::number(padded(content).size());
    // The transcript is built in full and compared as one text, so a missing, added or reordered
    // line fails, not just a wrong one.
    QByteArray expected = "Starting firmware update example\n"
                          "ec_init on sim0 succeeded.\n"
                          + QByteArray::number(slaves) + " slaves found and configured.\n";
    // A slave that is already in BOOT skips the way through INIT, so these lines must then be
    // absent.
    if (!startInBoot) {
        expected += "Request init state for slave 1\n"
                    "Slave 1 state to INIT.\n"
                    " SM0 A:1000 L: 128 F:00010026\n"
                    " SM1 A:1080 L: 128 F:00010022\n";
    }
    expected += "Slave 1 state to BOOT.\n"
                "File read OK, " + paddedSize + " bytes.\n"
                "FoE write....result " + QByteArray::number(result) + ".\n"
                "Request Pre-OP state for slave 1\n"
                "End firmware update example, close socket\n";
    QCOMPARE(QString::fromLatin1(m_console), QString::fromLatin1(expected));

    // Requests as seen by the slave at position 1, in the order they arrived; the lists below are
    // compared whole, so an extra or repeated request fails too.
    const QVector<quint8> requests = segment.stateRequests(1);
    if (startInBoot) {
        // BOOT is still requested once although the slave is there already, and no unlock is sent.
        QCOMPARE(requests, (QVector<quint8>{ethercat_state::kBoot, ethercat_state::kPreOp}));
        QVERIFY(segment.sdoDownloads().isEmpty());
    } else {
        // The way to BOOT leads through INIT and PRE-OP. The unlock is an SDO and so needs the
        // mailbox, which a slave does not offer in INIT. The last PRE-OP takes the slave out of
        // its boot loader after the write.
        QCOMPARE(requests, (QVector<quint8>{ethercat_state::kInit, ethercat_state::kPreOp, ethercat_state::kBoot, ethercat_state::kBoot,
                                            ethercat_state::kPreOp}));
        QVERIFY(segment.unlocked());
        const QVector<EthercatSdoDownload> sdo = segment.sdoDownloads();
        // Exactly one download is allowed: a repeated unlock would fail here even if the slave
        // accepted it.
        QCOMPARE(sdo.size(), 1);
        QCOMPARE(sdo[0].index, quint16(0x5000));
        QCOMPARE(sdo[0].subIndex, quint8(3));
        QCOMPARE(sdo[0].data.size(), 4);
        // SDO data travels in little-endian order; decoding it this way makes the comparison hold
        // whatever the byte order of the host.
        QCOMPARE(qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(sdo[0].data.constData())),
                 quint32(build_values::ethercatUnlockValue));
        const QVector<quint16> reads = segment.eepromReads(1);
        // Only the presence of these two reads is required; further reads and their order are left
        // open.
        QVERIFY(reads.contains(0x0014) && reads.contains(0x0016));
    }
    // The acknowledge bit is never set, and nothing goes to every slave.
    for (const EthercatStateRequest &request : segment.stateRequests()) {
        QVERIFY(!request.acknowledge);
        QVERIFY(!request.broadcast);
        QCOMPARE(request.position, 1);
    }
    // Slaves behind the first must not be addressed during the update; any touches recorded are
    // listed in the failure message.
    QVERIFY2(!segment.ioSlaveTouched(), qPrintable(segment.ioSlaveTouches().join(QLatin1Char('\n'))));
}

void TestEthercatMaster::neverReachesBoot()
{
    // A successful run first: its result must not leak into the next one.
    {
        // The inner scope ends the good segment before the next one is built, so the second run
        // meets a fresh bus and only state kept by the master could carry over.
        EthercatSegment good;
        QVERIFY(run(good, writeFile(pattern(300))).result > 0);
    }
    // init() does not run between two runs inside one test. Without this the checks below that
    // certain lines are absent would find those of the first run.
    m_console.clear();

    EthercatSegmentConfig config;
    // The slave takes the unlock but stays locked, so BOOT is never granted and the wait has to
    // run out.
    config.faults.unlockIgnored = true;
    EthercatSegment segment(config);
    const EthercatRunReport report = run(segment, writeFile(pattern(300)));
    QCOMPARE(report.result, 0);
    QVERIFY(!report.bootReached);
    QVERIFY(!m_console.contains("state to BOOT"));
    QVERIFY(!m_console.contains("FoE write"));
    // Even without BOOT the run must ask for PRE-OP and close the card, so that a failed attempt
    // does not skip the clean-up.
    QVERIFY(m_console.endsWith("Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n"));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
    QCOMPARE(segment.foe().writeRequests, 0);
}

void TestEthercatMaster::fileNotRead_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("no file chosen (empty folder)") << QString();
    QTest::newRow("file gone") << QStringLiteral("/nonexistent/fw.bin");
}

// A path with nothing behind it is noticed late, unlike the cases in notARegularFile(): the slave
// is already in BOOT when the read fails. The run then skips the write but still asks for PRE-OP,
// so the slave is not left in its boot loader.
void TestEthercatMaster::fileNotRead()
{
    QFETCH(QString, path);
    EthercatSegment segment;
    QCOMPARE(run(segment, path).result, 0);
    QVERIFY(m_console.endsWith("Slave 1 state to BOOT.\nFile not read OK.\nRequest Pre-OP state for slave 1\n"
                               "End firmware update example, close socket\n"));
    QCOMPARE(segment.foe().writeRequests, 0);
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
}

// Anything there that is no regular file is refused before the card is
// opened, with the message of a file that cannot be read; a pipe without a
// writer must not hold the run.
void TestEthercatMaster::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a pipe") << "fifo";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a device") << "device";
}

void TestEthercatMaster::notARegularFile()
{
    QFETCH(QString, kind);
    QString path = m_dir.filePath(QStringLiteral("odd-%1.bin").arg(kind));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else
        path = QStringLiteral("/dev/zero"); // would yield 8 MiB of zeros to send

    EthercatSegment segment;
    // The run goes to another thread so that this one can watch the clock. Until get() has
    // returned, the worker may be writing to m_console and the segment, so neither is looked at
    // before then.
    auto running = std::async(std::launch::async, [&] { return run(segment, path); });
    // A run stuck on the pipe is let go by a writer that comes and goes, so
    // the fault fails the test rather than hanging it.
    const bool blocked = running.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    // Opening the pipe for writing and closing it again gives a waiting reader its end of file.
    // O_NONBLOCK keeps this thread from getting stuck in turn if no reader is there.
    if (blocked)
        ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
    const EthercatRunReport report = running.get();
    QVERIFY(!blocked);
    // This one line is the entire output: not even the starting line may appear, which shows that
    // the refusal comes before the run proper.
    QCOMPARE(m_console, QByteArray("File not read OK.\n"));
    QVERIFY(report.fileRefused);
    QVERIFY(!report.cardOpened);
    QCOMPARE(report.result, 0);
    QCOMPARE(segment.framesSeen(), 0);
    const EthercatOutcome outcome = ethercatOutcome(report);
    QVERIFY(!outcome.succeeded);
    QCOMPARE(outcome.text, QStringLiteral("Update Firmware failed."));
    QCOMPARE(outcome.detail, QStringLiteral("File not read OK."));
}

void TestEthercatMaster::foeFailures_data()
{
    QTest::addColumn<QString>("fault");
    // The result is compared with this value exactly, and anything above 0 also means that the
    // whole file must have arrived.
    QTest::addColumn<int>("expected"); // 1 success, else the failure code
    QTest::newRow("FoE error on segment 2") << "error" << kErrFoeError;
    QTest::newRow("acknowledge of the wrong packet") << "wrongAck" << kErrFoePacketNumber;
    QTest::newRow("CoE answer in the middle of FoE") << "unexpected" << kErrUnexpectedMailbox;
    // Silence has no failure code of its own: the wait for the acknowledge runs out and the result
    // is 0.
    QTest::newRow("segment 2 never answered") << "silent" << 0;
    QTest::newRow("busy once: the segment goes again") << "busy" << 1;
}

void TestEthercatMaster::foeFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, expected);
    EthercatSegmentConfig config;
    if (fault == QLatin1String("error"))
        config.faults.foeErrorSegment = 2;
    else if (fault == QLatin1String("wrongAck"))
        config.faults.foeWrongAckSegment = 2;
    else if (fault == QLatin1String("unexpected"))
        config.faults.foeUnexpectedSegment = 2;
    else if (fault == QLatin1String("silent"))
        config.faults.foeSilentSegment = 2;
    else
        config.faults.foeBusySegment = 2;
    EthercatSegment segment(config);
    // 3000 bytes are padded to 3072 and take seven segments, so a fault at segment 2 strikes with
    // data already written and more still to come.
    const QByteArray content = pattern(3000);

    const int result = run(segment, writeFile(content)).result;
    QCOMPARE(result, expected);
    QVERIFY(m_console.contains("FoE write....result " + QByteArray::number(result) + ".\n"));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
    // Ties the two sides together: the slave holds a finished file exactly when the master reports
    // a positive result.
    QCOMPARE(segment.fileComplete(), expected > 0);
    if (expected > 0)
        QCOMPARE(segment.receivedFile(), padded(content));
}

void TestEthercatMaster::slaveSaid_data()
{
    QTest::addColumn<EthercatFaults>("faults");
    QTest::addColumn<QString>("said");

    // One variable serves all rows, as each row keeps its own copy. It is reset in between, or the
    // fault of one row would still be set in the next.
    EthercatFaults f;
    f.foeWriteRequestError = 0x8002;
    QTest::newRow("FoE error to the write request")
        << f << QStringLiteral("FoE error 0x8002 Access denied at FoE write request");
    f = EthercatFaults();
    f.foeErrorSegment = 2;
    f.foeErrorCode = 0x9001;
    f.foeErrorText = "flash locked";
    QTest::newRow("FoE error of no known code, with the slave's text")
        << f << QStringLiteral("FoE error 0x9001 at FoE DATA packet 2 (\"flash locked\")");
    f = EthercatFaults();
    f.bootRefusedCode = 0x0014;
    QTest::newRow("BOOT refused") << f << QStringLiteral("AL state BOOT refused: AL status 0x0014 No valid firmware");
    // The unlock's abort is not examined: the run goes on, and it is told
    // only because the run then fails.
    f = EthercatFaults();
    // Only the abort is set, yet a BOOT refusal is expected as well: the slave that turned down
    // the unlock stays locked. The two messages are joined by a semicolon in the order they
    // occurred.
    f.unlockAbortCode = 0x08000022;
    QTest::newRow("unlock aborted, then BOOT refused")
        << f
        << QStringLiteral("SDO 0x5000:03 aborted 0x08000022 Data cannot be transferred or stored to the application "
                          "because of the present device state; "
                          "AL state BOOT refused: AL status 0x0011 Invalid requested state change");
    // BOOT granted too late for the wait: the status shows no error bit, so
    // there is no code to tell.
    f = EthercatFaults();
    f.slowBootMs = 60000;
    QTest::newRow("BOOT not reached, no error shown") << f << QString();
}

void TestEthercatMaster::slaveSaid()
{
    QFETCH(EthercatFaults, faults);
    QFETCH(QString, said);
    EthercatSegmentConfig config;
    config.faults = faults;
    EthercatSegment segment(config);
    // ignoreMessage() also demands the message: a test fails if the announced warning never comes.
    // It is therefore set up only when the slave has something to say. The text is escaped because
    // it holds brackets and dots, and the closing $ rules out anything added after it.
    if (!said.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("the slave said: ")
                                                              + QRegularExpression::escape(said) + QLatin1Char('$')));

    const EthercatRunReport report = run(segment, writeFile(pattern(3000)));
    QCOMPARE(report.deviceSaid, said);
    const EthercatOutcome outcome = ethercatOutcome(report);
    QVERIFY(!outcome.succeeded);
    QCOMPARE(outcome.text, QStringLiteral("Update Firmware failed."));
    QCOMPARE(outcome.deviceSaid, said);
    // The run went on through the unlock to the BOOT request, as always.
    QVERIFY(segment.stateRequests(1).contains(ethercat_state::kBoot));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
    QVERIFY(m_console.endsWith("Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n"));
}

void TestEthercatMaster::noSlaves_data()
{
    QTest::addColumn<bool>("loopback");
    QTest::newRow("frames lost") << false;
    QTest::newRow("frames come back untouched") << true;
}

// With frames lost nothing comes back; with the loop they return, but no slave has raised their
// working counter. Both must count as no slaves, and the run must then end without any state
// request in its transcript.
void TestEthercatMaster::noSlaves()
{
    QFETCH(bool, loopback);
    EthercatSegmentConfig config;
    config.slaveCount = 0;
    config.loopWithoutSlaves = loopback;
    EthercatSegment segment(config);
    QCOMPARE(run(segment, writeFile(pattern(10))).result, 0);
    QCOMPARE(QString::fromLatin1(m_console), QStringLiteral("Starting firmware update example\n"
                                                            "ec_init on sim0 succeeded.\n"
                                                            "No slaves found!\n"
                                                            "End firmware update example, close socket\n"));
}

void TestEthercatMaster::cardCannotBeOpened()
{
    EthercatSegment segment;
    EthercatUpdateRequest r = request(segment, QStringLiteral("/nonexistent.bin"));
    // Changed after request() has built the link for kCard, so the link knows no card of this name
    // and opening fails. The missing firmware file plays no part, because a path with nothing
    // there is only noticed once the slave is in BOOT.
    r.card = "eth9";
    const EthercatRunReport report = ecatUpdateFirmware(r, m_ui);
    QCOMPARE(report.result, 0);
    QCOMPARE(QString::fromLatin1(m_console),
             QStringLiteral("Starting firmware update example\nNo socket connection on eth9\nExcecute as root\n"));
    QVERIFY(!report.cardOpened);
    QVERIFY(report.cardError.contains(QLatin1String("permission")));
    const QString advice = ethercatOutcome(report).detail;
    QVERIFY(advice.contains(report.cardError));
    // A build folder's advice: the helper beside the program, for one group; never the program itself.
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/fenlowe-ecat-socket");
    QVERIFY2(advice.contains(QStringLiteral("\nsudo chmod 0750 %1\nsudo setcap cap_net_raw+ep %1").arg(helper)),
             qPrintable(advice));
    QVERIFY2(!advice.contains(QLatin1String("cap_net_admin")), qPrintable(advice));
    QCOMPARE(segment.framesSeen(), 0);
}

void TestEthercatMaster::stopTransferMidDownload()
{
    EthercatSegment segment;
    // Stop once the slave holds its third segment: the write ends right after
    // that segment's send.
    auto stopAfterThird = [this, &segment] {
        if (!m_ui.stop && segment.foe().segments >= 3)
            m_ui.stop = true;
    };
    // 20000 bytes are padded to 20224 and would take 41 segments, so a stop after the third falls
    // well inside the transfer.
    const EthercatRunReport report = run(segment, writeFile(pattern(20000)), stopAfterThird);
    const int result = report.result;
    QVERIFY(result > 0);
    // The result is positive here although most of the file is missing, so success has to be read
    // from downloaded, never from the sign of the result alone.
    QVERIFY(!report.downloaded);
    QVERIFY(report.stopped);
    QVERIFY(!ethercatOutcome(report).succeeded);
    QCOMPARE(segment.foe().segments, 3);
    QVERIFY(!segment.fileComplete());
    QVERIFY(m_console.contains("FoE write....result " + QByteArray::number(result) + ".\n"));
    QVERIFY(m_console.endsWith("Request Pre-OP state for slave 1\nEnd firmware update example, close socket\n"));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
}

void TestEthercatMaster::stopBeforeDownloadSendsNothing()
{
    EthercatSegmentConfig config;
    // The delay opens a gap between the BOOT request and the state itself; without it the slave
    // could be in BOOT before the stop is seen.
    config.faults.slowBootMs = 100;
    EthercatSegment segment(config);
    // Abort while the slave is still on its way to BOOT.
    auto stopOnBootRequest = [this, &segment] {
        if (!m_ui.stop && segment.stateRequests(1).contains(ethercat_state::kBoot))
            m_ui.stop = true;
    };
    const EthercatRunReport report = run(segment, writeFile(pattern(2000)), stopOnBootRequest);
    QCOMPARE(report.result, 0);
    QVERIFY(report.stopped);
    QCOMPARE(segment.foe().writeRequests, 0);
    QVERIFY(!m_console.contains("FoE write"));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
}

void TestEthercatMaster::retryAfterStoppedDownload()
{
    // Abort, then "Update" again on the same coupler: it waits in its boot
    // loader with half a file, and a master starting over must still get through.
    // Eight mailboxes (SDO, write request, six segments) take a counter that
    // starts at 1 once round to 1 again: a master that started every run at 1
    // would repeat the last counter the slave saw, and the slave would ignore it.
    EthercatSegment segment;
    auto stopAfterSixth = [this, &segment] {
        if (!m_ui.stop && segment.foe().segments >= 6)
            m_ui.stop = true;
    };
    // 9000 bytes are padded to 9216 and need 19 segments, so stopping after six leaves the slave
    // in the middle of a file.
    QVERIFY(run(segment, writeFile(pattern(9000)), stopAfterSixth).result > 0);
    QCOMPARE(segment.foe().segments, 6);
    QVERIFY(!segment.fileComplete());

    // The flag is still set from the first run and would stop the second at once. The segment is
    // kept on purpose, since its half-finished state is what the retry has to cope with.
    m_ui.stop = false;
    m_console.clear();
    const QByteArray content = pattern(9000);
    const EthercatRunReport report = run(segment, writeFile(content));
    QVERIFY2(report.result > 0, m_console.constData());
    QVERIFY(report.downloaded);
    QVERIFY(segment.fileComplete());
    QCOMPARE(segment.receivedFile(), padded(content));
}

void TestEthercatMaster::lostAnswersNeverPassForSuccess()
{
    // Answers lost after the slaves acted on them: whatever the run makes of
    // it, success only with the whole file in the slave.
    EthercatSegmentConfig config;
    config.faults.dropEveryNthFrame = 5;
    // The frame reaches the slaves and only its way back fails, so the master cannot tell whether
    // a request was carried out; sending it again may make a slave see it twice.
    config.faults.dropOnReturn = true;
    EthercatSegment segment(config);
    const QByteArray content = pattern(5000);
    const EthercatRunReport report = run(segment, writeFile(content));
    const int result = report.result;
    // The check works in one direction: a positive result demands the complete file, while a
    // failure is accepted even if the slave did get everything.
    if (result > 0) {
        QVERIFY(segment.fileComplete());
        QCOMPARE(segment.receivedFile(), padded(content));
    } else {
        QVERIFY(!report.downloaded);
    }
    QVERIFY(m_console.endsWith("End firmware update example, close socket\n"));
}

namespace {

// A slave that answers BUSY for ever, to the write request or to DATA packet 2.
void busyRows()
{
    QTest::addColumn<bool>("writeRequest");
    QTest::newRow("BUSY to the write request") << true;
    QTest::newRow("BUSY to DATA packet 2") << false;
}

// Picks the place of the endless BUSY. With the write request no data is ever sent; with DATA
// packet 2 the first packet has already been accepted.
EthercatSegmentConfig busyForeverConfig(bool writeRequest)
{
    EthercatSegmentConfig config;
    if (writeRequest)
        config.faults.foeBusyWriteRequest = true;
    else
        config.faults.foeBusyForeverSegment = 2;
    return config;
}

} // namespace

void TestEthercatMaster::busyForever_data()
{
    busyRows();
}

void TestEthercatMaster::busyForever()
{
    // A slave that never gets ready: the write gives up once BUSY has lasted
    // the FoE time-out, and the run still asks for PRE-OP.
    QFETCH(bool, writeRequest);
    EthercatSegment segment(busyForeverConfig(writeRequest));
    QElapsedTimer clock;
    clock.start();
    const EthercatRunReport report = run(segment, writeFile(pattern(3000)));
    // The clock covers the whole run, so this is a lower bound only: giving up before the 300 ms
    // of BUSY are over would be too early.
    QVERIFY(clock.elapsed() >= fastTiming().foeWriteMs);
    QCOMPARE(report.result, 0);
    QVERIFY(!report.stopped);
    QVERIFY(!ethercatOutcome(report).succeeded);
    QVERIFY(m_console.contains("FoE write....result 0.\n"));
    QVERIFY(segment.foe().busyAnswers > 1); // sent again, not given up on the first BUSY
    QVERIFY(!segment.fileComplete());
    // A packet answered with BUSY does not count as received: none after a refused write request,
    // and just the first one when packet 2 is held up.
    QCOMPARE(segment.foe().segments, writeRequest ? 0 : 1);
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
}

void TestEthercatMaster::stopEndsBusy_data()
{
    busyRows();
}

void TestEthercatMaster::stopEndsBusy()
{
    // With a time-out far beyond the test's patience only the stop flag can
    // end the write: it is looked at in every loop.
    QFETCH(bool, writeRequest);
    EthercatSegment segment(busyForeverConfig(writeRequest));
    EthercatUpdateRequest r = request(segment, writeFile(pattern(3000)), [this, &segment] {
        if (segment.foe().busyAnswers >= 5)
            m_ui.stop = true;
    });
    // Ten minutes, longer than QtTest lets a single test run by default, so a stop flag that is
    // not looked at shows as a time-out instead of passing late.
    r.timing.foeWriteMs = 600000;
    const EthercatRunReport report = ecatUpdateFirmware(r, m_ui);
    QVERIFY(report.stopped);
    QVERIFY(!report.downloaded);
    QVERIFY(!ethercatOutcome(report).succeeded);
    // The flag is set at the fifth BUSY; one more is allowed for a frame already on its way when
    // that happens.
    QVERIFY(segment.foe().busyAnswers <= 6);
    // After DATA whose send went through the result is that send's working
    // counter; before any DATA there is none.
    if (writeRequest)
        QCOMPARE(report.result, 0);
    else
        QVERIFY(report.result > 0);
    QVERIFY(m_console.contains("FoE write....result " + QByteArray::number(report.result) + ".\n"));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
}

void TestEthercatMaster::outcomeRule_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("downloaded");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("cardOpened");
    QTest::addColumn<bool>("succeeded");
    // An empty text here means that the detail must be empty too, not that it is left unchecked.
    QTest::addColumn<QString>("detailPart");
    QTest::newRow("whole download") << 1 << true << false << true << true << QString();
    QTest::newRow("stopped after a segment: positive, no success") << 1 << false << true << true << false
                                                                   << QStringLiteral("Stopped");
    QTest::newRow("FoE error") << kErrFoeError << false << false << true << false << QString();
    QTest::newRow("card not opened") << 0 << false << false << false << false << QStringLiteral("setcap");
}

// Tests the rule by itself on a report filled in by hand, without a segment or a run. This reaches
// combinations directly, such as a positive result with downloaded false, which must still count
// as a failure.
void TestEthercatMaster::outcomeRule()
{
    QFETCH(int, result);
    QFETCH(bool, downloaded);
    QFETCH(bool, stopped);
    QFETCH(bool, cardOpened);
    QFETCH(bool, succeeded);
    QFETCH(QString, detailPart);
    EthercatRunReport report;
    report.result = result;
    report.downloaded = downloaded;
    report.stopped = stopped;
    report.cardOpened = cardOpened;
    const EthercatOutcome outcome = ethercatOutcome(report);
    QCOMPARE(outcome.succeeded, succeeded);
    QCOMPARE(outcome.text, succeeded ? QStringLiteral("Update firmware successfully.")
                                     : QStringLiteral("Update Firmware failed."));
    if (detailPart.isEmpty())
        QVERIFY(outcome.detail.isEmpty());
    else
        QVERIFY2(outcome.detail.contains(detailPart), qPrintable(outcome.detail));
}

// Starts a QCoreApplication without any GUI, so no display is needed; applicationDirPath() in
// cardCannotBeOpened() relies on that object. The class with Q_OBJECT lives in a .cpp file, which
// is why its generated moc code has to be included after it.
QTEST_GUILESS_MAIN(TestEthercatMaster)
#include "tst_ethercat_master.moc"
