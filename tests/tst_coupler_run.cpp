// The coupler update run against the coupler simulator on real loopback sockets.

#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"
#include "firmware_fixtures.h"
#include "silence_form.h"
#include "recording_ui.h"
#include "warning_capture.h"
#include "sim/coupler_simulator.h"
#include "test_net.h"

#include <QMutex>
#include <QtTest>

using Outcome = CouplerUpdate::Outcome;
using Icon = UpdateUi::Icon;

// Lets deviceFaults_data() use the struct as a column type and QFETCH read it back.
Q_DECLARE_METATYPE(CouplerFaults)

namespace {
// Stands for product 0x702, versions 0x1000 to 0x1FFF and the checksum switch on. The limits
// tested in identityChecks_data() depend on these values.
const QByteArray kHeader("702, V1.0.0.0-V1.x.x.x, A=TRUE");

// One coupler on its own loopback address, and one update run aimed at it.
struct Rig
{
    // The order of the members matters. They are initialised as declared, and the constructor
    // reads host for ip, so the hosts have to stand first.
    LoopbackHost host;
    LoopbackHost foreign;
    QString ip;
    quint16 listenPort;
    CouplerSimulatorConfig config;
    // Null until start(), so a test can still change `config` before the simulator is built from
    // it. Nothing may use it before then.
    std::unique_ptr<CouplerSimulator> sim;
    FirmwareImage image{LoadParameters::coupler()};
    std::vector<quint8> readBack = std::vector<quint8>(1 << 20, 0xFF);
    RecordingUi ui;
    // Declared last because it is built from the image, the buffer and the UI, which must exist
    // before it and are destroyed after it.
    CouplerUpdate update{image, readBack, ui};

    Rig() : ip(host.address()), listenPort(freeUdpPort())
    {
        config.ip = ip;
        config.modbusPort = 1502;
        // The second loopback address, for the row in which the reply comes from somewhere other
        // than the coupler.
        config.foreignAddress = foreign.address();
        CouplerTiming timing;
        // No waiting by default, to keep the tests quick. Tests that look at the pauses set their
        // own values.
        timing.bootModePauseMs = 0;
        timing.burnStartPauseMs = 0;
        // Generous, so a stall under the sanitizers is no time-out; the rows that
        // test time-outs go back to the device's window with deviceReplyWindow().
        timing.replyWaitMs = 200;
        update.setTiming(timing);
        update.setModbusPort(config.modbusPort);
    }

    // Reads the window from a fresh CouplerTiming instead of repeating the number. The time-out
    // texts in deviceFaults_data() speak of 16 tries of up to 10 ms, about 160 ms in all, and hold
    // only with this window; the rig's 200 ms would stretch that to more than three seconds.
    void deviceReplyWindow()
    {
        CouplerTiming timing = update.timing();
        timing.replyWaitMs = CouplerTiming().replyWaitMs;
        update.setTiming(timing);
    }

    bool start()
    {
        sim = std::make_unique<CouplerSimulator>(config);
        return sim->start();
    }

    Outcome run(const QString &package, const QString &port = QString())
    {
        // The request takes four parts. An address ending in a dot, such as "127.0.0.", still
        // splits into four, the last of them empty, so octets[3] exists in that row too.
        const QStringList octets = ip.split(QLatin1Char('.'));
        // A null port means the rig's own free port, while an empty one is passed on as it is. The
        // "empty listen port" row depends on that difference.
        CouplerUpdateRequest request{octets[0], octets[1], octets[2], octets[3],
                                     port.isNull() ? QString::number(listenPort) : port, package};
        return update.run(request);
    }

    // The command bytes in the order the simulator recorded them, for comparing a whole exchange
    // at once.
    QVector<quint8> codes() const
    {
        QVector<quint8> out;
        for (const CouplerCommandRecord &r : sim->commands())
            out << r.code;
        return out;
    }

    bool successShown() const
    {
        for (const RecordingUi::Message &m : ui.messages)
            if (m.title == QLatin1String("Burning Firmware Successful"))
                return true;
        return false;
    }
};
} // namespace

class TestCouplerRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void success_data();
    void success();
    void deviceFaults_data();
    void deviceFaults();
    void restartStepFailureIsNoSuccess();
    void cancelDuringWrites();
    void abortDuringPause_data();
    void abortDuringPause();
    void identityChecks_data();
    void identityChecks();
    void modbusUnreachableSkipsChecks();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void portAlreadyBound();
    void secondPressDuringPauseIsIgnored();
    void burnWithoutPressSendsNothing();

private:
    QString package(const QByteArray &header, const QByteArray &binary);
    QTemporaryDir m_dir;
    // Raised for each package, so every call of package() gets a file of its own within the shared
    // folder.
    int m_packages = 0;
};

void TestCouplerRun::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Returns a null string when the package could not be written, since QVERIFY cannot be used in a
// function that returns a value.
QString TestCouplerRun::package(const QByteArray &header, const QByteArray &binary)
{
    const QString path = m_dir.filePath(QStringLiteral("package%1.hex").arg(++m_packages));
    if (!fixtures::writePackage(path, header, binary))
        return QString();
    return path;
}

void TestCouplerRun::success_data()
{
    QTest::addColumn<int>("length");
    // 257 bytes put a single byte on the second page, the smallest case that is not a whole page.
    QTest::newRow("257 bytes") << 257;
    QTest::newRow("300 bytes") << 300;
    // Lies past 65536, so a length or offset kept in 16 bits would show up here.
    QTest::newRow("70000 bytes") << 70000;
}

void TestCouplerRun::success()
{
    QFETCH(int, length);
    Rig rig;
    CouplerTiming timing = rig.update.timing();
    // The two pauses get different lengths, so the list checked further down tells which of them
    // ran and when.
    timing.burnStartPauseMs = 3;
    timing.bootModePauseMs = 5;
    rig.update.setTiming(timing);
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(length, quint32(length));
    const QString path = package(kHeader, binary);
    QVERIFY(!path.isEmpty());

    QCOMPARE(rig.run(path), Outcome::Succeeded);

    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Information);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Burning Firmware Successful"));
    QCOMPARE(rig.ui.messages[0].text, QStringLiteral("Firmware of Remote IO has beed updated."));
    QCOMPARE(rig.ui.messages[0].parent, UpdateUi::Parent::Tab);

    // The flash holds the package's bytes with the vector checksum, the rest of the last page 0xFF.
    const int pages = (length + 255) / 256;
    QByteArray expected = length ? fixtures::withVectorChecksum(binary).left(length) : QByteArray();
    // For 257 bytes there are (257 + 255) / 256 = 2 pages, so 512 - 257 = 255 bytes of 0xFF follow
    // the image.
    expected.append(QByteArray(pages * 256 - length, char(0xFF)));
    // One page more than was needed is compared, to show that nothing was written past the last
    // one.
    QCOMPARE(rig.sim->flash().left(pages * 256 + 256).toHex(), (expected + QByteArray(256, char(0xFF))).toHex());

    // The full exchange: 0xAA enters boot mode and 0x00 confirms it, 0x02 writes each page, 0x06
    // and 0x05 are the two checksum steps, 0x01 reads each page back, 0x04 starts user mode and
    // 0x00 confirms that. For 300 bytes, two pages, the codes are AA 00 02 02 06 05 01 01 04 00.
    QVector<quint8> expectedCodes{0xAA, 0x00};
    for (int p = 0; p < pages; ++p)
        expectedCodes << 0x02;
    expectedCodes << 0x06 << 0x05;
    for (int p = 0; p < pages; ++p)
        expectedCodes << 0x01;
    expectedCodes << 0x04 << 0x00;
    QCOMPARE(rig.codes(), expectedCodes);
    QVERIFY(rig.sim->checksumCommitted());
    QVERIFY(!rig.sim->bootMode());
    // Before burning, after entering boot mode, after leaving it.
    QCOMPARE(rig.ui.pauses, (QVector<int>{3, 5, 5}));

    // Writing and reading share one bar. Two pages give a maximum of 2 * 2 * 256 + 1 = 1025, and
    // the values go 1, 0, 256, 512, 768: first the starting 1, then the offset of each page, with
    // reading carrying on where writing stopped.
    QCOMPARE(rig.ui.maximum, 2 * pages * 256 + 1);
    QVector<int> values{1};
    for (int p = 0; p < 2 * pages; ++p)
        values << p * 256;
    QCOMPARE(rig.ui.values, values);
    QCOMPARE(rig.ui.labels.first(), QStringLiteral("Burning Firmware to Device..."));
    QVERIFY(rig.ui.labels.contains(QStringLiteral("Reading Flash for comparing...")));
    QCOMPARE(rig.ui.labels.last(), QStringLiteral("Comparing Data..."));
    QVERIFY(rig.ui.closes >= 1);
    // The last state set must be enabled, so the user can start another update.
    QCOMPARE(rig.ui.buttonStates.last(), true);
}

void TestCouplerRun::deviceFaults_data()
{
    QTest::addColumn<CouplerFaults>("faults");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("textStart");
    QTest::addColumn<bool>("readBackSent");
    QTest::addColumn<QString>("request"); // named in the warning line
    // What the box's details say the coupler did: %1 its address, %2 the listen
    // port as two hex bytes. The whole detail, or its start when it ends in "...".
    QTest::addColumn<QString>("device");

    const QString timeout = QStringLiteral("Receiving timeout exception");
    const QString format = QStringLiteral("Format error exception");
    // The second line says what the coupler last answered; %t stands for its seconds.
    const auto noReply = [](const char *request, const char *lastAnswered) {
        // The markers %1 and %t stay in the text here and are filled in or matched by
        // deviceFaults(), because the rig with its address does not exist yet when the table is
        // built.
        return QStringLiteral("No reply to ") + QLatin1String(request)
            + QStringLiteral(" from %1:10275 within 16 tries of up to 10 ms\nno answer from %1:10275 for %t ")
            + QLatin1String(lastAnswered);
    };
    // One variable serves all rows and is set back to the defaults before each, so that no fault
    // carries over into the next row.
    CouplerFaults f;
    f.silentCommand = 0x00;
    QTest::newRow("silent coupler") << f << timeout << QString() << false << "CONFIRM BOOT MODE"
                                    << noReply("CONFIRM BOOT MODE", "since the run began");
    f = CouplerFaults();
    // Far longer than the 160 ms or so for which the run keeps trying, so the reply is bound to
    // come too late.
    f.replyDelayMs = 400;
    f.delayCommand = 0x02;
    QTest::newRow("late write reply") << f << timeout << QString() << false << "WRITE DATA page 256"
                                      << noReply("WRITE DATA page 256", "after CONFIRM BOOT MODE");
    f = CouplerFaults();
    // The reply has the right length of 11 bytes but ends in 01 01, page 257, where 01 00 for page
    // 256 was due.
    f.wrongPageEchoWrite = true;
    QTest::newRow("wrong page echo")
        << f << format << QStringLiteral("In function: WRITE DATA page:256, bytes_received:11, data:[0]=V[1]=k") << false
        << "WRITE DATA page 256"
        << "Reply to WRITE DATA page 256 from %1:10275, 11 bytes: 56 6B 2D 43 4F 50 02 %2 01 01";
    f = CouplerFaults();
    f.lengthFaultCommand = 0x01;
    QTest::newRow("long read reply")
        << f << format << QStringLiteral("In function: READ DATA page:256, bytes_received:268, data:[0]=V") << true
        << "READ DATA page 256" << "Reply to READ DATA page 256 from %1:10275, 268 bytes: 56 6B 2D 43 4F 50 01 %2 01 00...";
    f = CouplerFaults();
    f.lengthFaultCommand = 0x06;
    // One byte fewer than the 11 of a full reply, hence the 10 in the expected text.
    f.lengthFaultDelta = -1;
    QTest::newRow("short step 1 reply")
        << f << format << QStringLiteral("In function: WRITE CHECKSUM Step 1, bytes_received:10, data:") << false
        << "WRITE CHECKSUM Step 1" << "Reply to WRITE CHECKSUM Step 1 from %1:10275, 10 bytes: 56 6B 2D 43 4F 50 06...";
    f = CouplerFaults();
    f.wrongStep2Echo = true;
    QTest::newRow("wrong step 2 echo")
        << f << format << QStringLiteral("In function: WRITE CHECKSUM Step 2, bytes_received:11, data:") << false
        << "WRITE CHECKSUM Step 2" << "Reply to WRITE CHECKSUM Step 2 from %1:10275, 11 bytes: 56 6B 2D 43 4F 50 05...";
    f = CouplerFaults();
    // The mode is the last of the 8 reply bytes, and 2 is not an answer the run accepts.
    f.confirmModeByte = 2;
    QTest::newRow("mode byte 2") << f << format << QStringLiteral("In function: confirm_boot_mode_command") << false
                                 << "CONFIRM BOOT MODE"
                                 << "Reply to CONFIRM BOOT MODE from %1:10275, 8 bytes: 56 6B 2D 43 4F 50 00 02";
    f = CouplerFaults();
    f.replyFromForeign = true;
    // Whether the stray reply came within the window is the scheduler's business: only the start is checked.
    QTest::newRow("reply from another address")
        << f << timeout << QString() << false << "CONFIRM BOOT MODE"
        << noReply("CONFIRM BOOT MODE", "since the run began").section(QLatin1Char('\n'), 0, 0) + QStringLiteral("...");
    f = CouplerFaults();
    // Page numbers start at 256, so the coupler still answers for 256 and 257, and page 258 is the
    // first to go without a reply.
    f.goneAfterWritePages = 2;
    QTest::newRow("device gone mid-transfer") << f << timeout << QString() << false << "WRITE DATA page 258"
                                              << noReply("WRITE DATA page 258", "after WRITE DATA page 257");
    f = CouplerFaults();
    // One bit of byte 7 on the second page differs, which is offset 256 + 7 = 263 in the image.
    // Each exchange succeeds and only the comparison can notice, so the row names no request and
    // no device detail.
    f.flipPage = 257;
    f.flipOffset = 7;
    f.flipMask = 0x01;
    QTest::newRow("flipped read-back byte") << f << QStringLiteral("Burning Firmware Failed")
                                            << QStringLiteral("Flash data is different from file content") << true << QString()
                                            << QString();
}

void TestCouplerRun::deviceFaults()
{
    QFETCH(CouplerFaults, faults);
    QFETCH(QString, title);
    QFETCH(QString, textStart);
    QFETCH(bool, readBackSent);
    QFETCH(QString, request);
    QFETCH(QString, device);
    Rig rig;
    rig.config.faults = faults;
    // Only the time-out rows get the short window. The others keep the long one, so a slow machine
    // cannot turn a format error into a time-out.
    if (title == QLatin1String("Receiving timeout exception"))
        rig.deviceReplyWindow();
    QVERIFY(rig.start());
    // 1000 bytes make four pages, 256 to 259, so the rows that fail on page 258 or alter page 257
    // really have those pages.
    const QString path = package(kHeader, fixtures::randomBytes(1000, 7));

    // The simulator's thread may log too; only the run's own category counts.
    QStringList warnings;
    Outcome outcome;
    {
        const WarningCapture capture("fenlowe.coupler");
        outcome = rig.run(path);
        warnings = capture.lines();
    }
    QCOMPARE(outcome, Outcome::Failed);
    // One warning line per failed exchange, naming it; a bad read-back is no exchange failure.
    if (request.isEmpty())
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('|'))));
    else
        QVERIFY2(warnings.size() == 1 && warnings[0].startsWith(request + QStringLiteral(" failed: ")),
                 qPrintable(warnings.join(QLatin1Char('|'))));

    QCOMPARE(rig.ui.messages.size(), 1);
    const RecordingUi::Message &m = rig.ui.messages[0];
    QCOMPARE(m.icon, Icon::Critical);
    QCOMPARE(m.title, title);
    if (textStart.isEmpty())
        QCOMPARE(m.text, QString());
    else
        QVERIFY2(m.text.startsWith(textStart), qPrintable(m.text.left(120)));
    QVERIFY(!rig.successShown());

    // What the coupler did goes beside the message and into the warning line.
    const QString portBytes = QStringLiteral("%1 %2")
                                  .arg(rig.listenPort >> 8, 2, 16, QLatin1Char('0'))
                                  .arg(rig.listenPort & 0xFF, 2, 16, QLatin1Char('0'))
                                  .toUpper();
    // The port goes in as two hex bytes, high byte first: 50000 is 0xC350 and gives "C3 50". Plain
    // replacement is used because not every text has both markers, and arg() would warn about a
    // missing one.
    device.replace(QLatin1String("%1"), rig.ip).replace(QLatin1String("%2"), portBytes);
    // Three kinds of expectation: a text ending in dots fixes only the start, one with %t is
    // matched by a pattern because the seconds vary, and the rest must agree in full.
    if (device.endsWith(QLatin1String("..."))) {
        device.chop(3);
        QVERIFY2(m.device.startsWith(device), qPrintable(m.device));
    } else if (device.contains(QLatin1String("%t"))) {
        QVERIFY2(silenceForm(device).match(m.device).hasMatch(), qPrintable(m.device));
        // Cut back to its first line for the check on the warning below, since the second line
        // holds the varying time.
        device = device.section(QLatin1Char('\n'), 0, 0);
    } else {
        QCOMPARE(m.device, device);
    }
    if (!request.isEmpty())
        QVERIFY2(warnings[0].contains(device), qPrintable(warnings[0]));
    // A failed run never restarts the coupler, and the button comes back.
    QCOMPARE(rig.sim->count(0x04), 0);
    QCOMPARE(rig.sim->count(0x01) > 0, readBackSent);
    QCOMPARE(rig.ui.buttonStates.last(), true);
    QVERIFY(rig.ui.closes >= 1);
}

// A coupler that does not answer after RUN USER MODE: the run must not claim success.
void TestCouplerRun::restartStepFailureIsNoSuccess()
{
    Rig rig;
    rig.deviceReplyWindow();
    QVERIFY(rig.start());
    CouplerSimulator *sim = rig.sim.get();
    sim->setCommandObserver([sim](const CouplerCommandRecord &r) {
        // The silence starts only when RUN USER MODE arrives. The first confirmation uses the same
        // code 0x00, so a coupler silent from the outset would end the run before anything was
        // written.
        if (r.code == 0x04) {
            CouplerFaults silent;
            silent.silentCommand = 0x00;
            sim->setFaults(silent);
        }
    });
    const QByteArray binary = fixtures::randomBytes(600, 3);
    QCOMPARE(rig.run(package(kHeader, binary)), Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Receiving timeout exception"));
    QCOMPARE(sim->count(0x04), 1);
    // By this point the image is in the flash in full. It is only the missing answer after the
    // restart that keeps the run from reporting success.
    QCOMPARE(sim->flash().left(600), fixtures::withVectorChecksum(binary).left(600));
}

void TestCouplerRun::cancelDuringWrites()
{
    Rig rig;
    QVERIFY(rig.start());
    // The values run 1, 0, 256, 512, so 512 belongs to the third page.
    rig.ui.cancelWhen = [](int value) { return value == 512; };

    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(4096, 11))), Outcome::Cancelled);

    QVERIFY(rig.ui.messages.isEmpty());
    // The page under way is still written, and the run stops before the fourth of its 16 pages.
    QCOMPARE(rig.sim->count(0x02), 3);
    // A half-written flash is never committed: the coupler stays in its boot loader.
    QCOMPARE(rig.sim->count(0x06), 0);
    QCOMPARE(rig.sim->count(0x05), 0);
    QVERIFY(!rig.sim->checksumCommitted());
    QVERIFY(rig.sim->bootMode());
    QCOMPARE(rig.sim->count(0x01), 0);
    QCOMPARE(rig.sim->count(0x04), 0);
    QCOMPARE(rig.ui.buttonStates.last(), true);
    QVERIFY(rig.ui.closes >= 1);
}

void TestCouplerRun::abortDuringPause_data()
{
    // Counts the pauses from 0 in the order success() lists them: 0 comes before burning, 1 after
    // entering boot mode.
    QTest::addColumn<int>("pause");
    QTest::addColumn<QVector<quint8>>("codes");
    QTest::addColumn<bool>("bootMode");

    // Before ENTER BOOT MODE, which cannot be taken back: the coupler hears nothing.
    QTest::newRow("before burning") << 0 << QVector<quint8>() << false;
    // After it the cancel waits for the page loop; nothing is committed.
    QTest::newRow("after entering boot mode") << 1 << QVector<quint8>{0xAA, 0x00} << true;
}

void TestCouplerRun::abortDuringPause()
{
    QFETCH(int, pause);
    QFETCH(QVector<quint8>, codes);
    QFETCH(bool, bootMode);
    Rig rig;
    QVERIFY(rig.start());
    // Cancels in the one pause the row names and lets the others pass.
    rig.ui.cancelInPause = [pause](int index) { return index == pause; };

    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(1000, 5))), Outcome::Cancelled);

    QCOMPARE(rig.codes(), codes);
    QCOMPARE(rig.sim->bootMode(), bootMode);
    QVERIFY(rig.ui.messages.isEmpty());
    QCOMPARE(rig.ui.values, QVector<int>{1}); // no page written or read
    QCOMPARE(rig.ui.buttonStates.last(), true);
    QVERIFY(rig.ui.closes >= 1);
}

void TestCouplerRun::identityChecks_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("productCode");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    const QString fwTitle = QStringLiteral("Firmware matching error");
    const QString fwText = QStringLiteral("Firmware does not match with the coupler");
    const QString pcTitle = QStringLiteral("Product Code matching error");
    const QString pcText = QStringLiteral("Product Code does not match with the coupler");
    // The lowest version itself belongs to the range.
    QTest::newRow("lowest version passes") << kHeader << 0x702 << 0x1000 << QString() << QString();
    // One above the highest version allowed, 0x1FFF.
    QTest::newRow("version above range") << kHeader << 0x702 << 0x2000 << fwTitle << fwText;
    QTest::newRow("version below range") << QByteArray("702, V1.2.0.0-V1.3.x.x, A=TRUE") << 0x702 << 0x11FF
                                         << fwTitle << fwText;
    // Covers two limits at once: a product listed only as an extra code is accepted, and so is the
    // highest version, 0x1FFF.
    QTest::newRow("extra product code passes")
        << QByteArray("702, V1.0.0.0-V1.x.x.x, A=TRUE, B=703") << 0x703 << 0x1FFF << QString() << QString();
    // Without a header the default product 0x702 still applies, so a coupler with 0x703 is
    // refused.
    QTest::newRow("no header, other product") << QByteArray() << 0x703 << 0x1000 << pcTitle << pcText;
    // Both values are wrong, and the message must be the one about the version, since only the
    // first mismatch is reported.
    QTest::newRow("wrong product, version checked first") << kHeader << 0x999 << 0x3000 << fwTitle << fwText;
}

void TestCouplerRun::identityChecks()
{
    QFETCH(QByteArray, header);
    QFETCH(int, productCode);
    QFETCH(int, version);
    QFETCH(QString, title);
    QFETCH(QString, text);
    Rig rig;
    rig.config.productCode = quint16(productCode);
    rig.config.firmwareVersion = quint16(version);
    QVERIFY(rig.start());

    const Outcome outcome = rig.run(package(header, fixtures::randomBytes(512, 5)));

    // An empty title marks the rows in which the coupler matches and the update must go through.
    if (title.isEmpty()) {
        QCOMPARE(outcome, Outcome::Succeeded);
        QVERIFY(rig.successShown());
        return;
    }
    QCOMPARE(outcome, Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].title, title);
    QCOMPARE(rig.ui.messages[0].text, text);
    QCOMPARE(rig.sim->commandCount(), 0); // not one datagram to the boot loader
    // The progress display must not even have been opened.
    QCOMPARE(rig.ui.starts, 0);
}

// When Modbus cannot be reached, the product and version stay unknown and the update goes ahead
// without comparing them.
void TestCouplerRun::modbusUnreachableSkipsChecks()
{
    Rig rig;
    rig.config.modbusEnabled = false;
    rig.config.productCode = 0x999; // would fail the check if it were read
    QVERIFY(rig.start());
    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(300, 1))), Outcome::Succeeded);
    QVERIFY(rig.successShown());
}

void TestCouplerRun::refusedBeforeAnythingIsSent_data()
{
    // Null stands for the rig's own free port; any other value, the empty one included, is used as
    // it is.
    QTest::addColumn<QString>("port");
    // Only "-" has a meaning: it leaves the last part of the address empty.
    QTest::addColumn<QString>("ip4");
    QTest::addColumn<QString>("package"); // "valid", a fault, or a kind of special file
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parent");
    // A bad port or address is refused before the settings are stored, while a package that cannot
    // be loaded is refused after that.
    QTest::addColumn<bool>("settingsSaved");

    const int crit = int(Icon::Critical);
    const int tab = int(UpdateUi::Parent::Tab);
    QTest::newRow("listen port 10275") << "10275" << "" << "valid" << crit << "Change listen port"
                                       << "Port 10275 is using for UDP broadcast" << tab << false;
    QTest::newRow("empty listen port") << "" << "" << "valid" << crit << "Change listen port"
                                       << "Listen port must be between 1 and 65535" << tab << false;
    QTest::newRow("empty address field") << QString() << "-" << "valid" << crit << "Invalid address"
                                         << "127.0.0. is not a valid IPv4 address" << tab << false;
    QTest::newRow("broken package") << QString() << "" << "broken" << int(Icon::Warning)
                                    << "Load hex file error" << "File format error." << tab << true;
    // A package that yields no data byte would enter boot mode, write nothing
    // and report an update: it is refused like a broken one.
    QTest::newRow("empty image") << QString() << "" << "empty image" << int(Icon::Warning)
                                 << "Load hex file error" << "File format error." << tab << true;
    QTest::newRow("header only") << QString() << "" << "header only" << int(Icon::Warning)
                                 << "Load hex file error" << "File format error." << tab << true;
    QTest::newRow("another key") << QString() << "" << "another key" << int(Icon::Warning)
                                 << "Load hex file error" << "File format error." << tab << true;
    QTest::newRow("empty file") << QString() << "" << "empty file" << int(Icon::Warning)
                                << "Load hex file error" << "File format error." << tab << true;
    QTest::newRow("past the size bound") << QString() << "" << "past the bound" << int(Icon::Warning)
                                         << "Load hex file error" << "File format error." << tab << true;
    for (const char *special : {"directory", "device", "pipe"})
        QTest::addRow("%s", special) << QString() << "" << special << int(Icon::Warning) << "Load hex file error"
                                     << "File does not exist." << tab << true;
}

void TestCouplerRun::refusedBeforeAnythingIsSent()
{
    QFETCH(QString, port);
    QFETCH(QString, ip4);
    QFETCH(QString, package);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, parent);
    QFETCH(bool, settingsSaved);
    Rig rig;
    QVERIFY(rig.start());
    // The fetched column `package` hides the method of the same name, so the method needs this->
    // here and below.
    QString path = this->package(kHeader, fixtures::randomBytes(300, 2));
    if (package == QLatin1String("broken")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("123"); // no longer a whole number of cipher blocks
    } else if (package == QLatin1String("empty image")) {
        path = this->package(kHeader, QByteArray()); // the end-of-file record alone
    } else if (package == QLatin1String("header only")) {
        QVERIFY(fixtures::writeFile(path, fixtures::encrypt(kHeader + "\r\n")));
    } else if (package == QLatin1String("another key")) {
        const QByteArray plain = kHeader + "\r\n" + fixtures::objcopyRecords(fixtures::randomBytes(300, 2));
        QVERIFY(fixtures::writeFile(path, fixtures::encrypt(plain, "0123456789ABCDEF")));
    } else if (package == QLatin1String("empty file")) {
        QVERIFY(fixtures::writeFile(path, QByteArray()));
    } else if (package == QLatin1String("past the bound")) {
        QVERIFY(fixtures::writeFile(path, fixtures::largePackage(kMaxPackageBytes + 1024, fixtures::randomBytes(16, 2))));
    } else if (package != QLatin1String("valid")) {
        // What is left are the kinds of special file, whose names go straight to the fixture.
        path = QFile::decodeName(fixtures::specialFile(package, m_dir.path()));
        QVERIFY(!path.isEmpty());
    }
    if (ip4 == QLatin1String("-"))
        rig.ip = QStringLiteral("127.0.0.");

    QCOMPARE(rig.run(path, port), Outcome::Failed);

    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(int(rig.ui.messages[0].icon), icon);
    QCOMPARE(rig.ui.messages[0].title, title);
    QCOMPARE(rig.ui.messages[0].text, text);
    QCOMPARE(int(rig.ui.messages[0].parent), parent);
    // Saved exactly once or not at all, never twice.
    QCOMPARE(rig.ui.settingsSaves, settingsSaved ? 1 : 0);
    QCOMPARE(rig.sim->commandCount(), 0);
    // No connection at all means that the refusal came before the identity check, not just before
    // the boot loader was addressed.
    QCOMPARE(rig.sim->modbusConnections(), 0);
    QCOMPARE(rig.ui.buttonStates.last(), true);
}

void TestCouplerRun::portAlreadyBound()
{
    Rig rig;
    QVERIFY(rig.start());
    UdpSocket occupant;
    // Takes the rig's listen port first, so the run's own attempt to bind it has to fail.
    QVERIFY(occupant.bind(rig.listenPort));

    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(300, 2))), Outcome::Failed);

    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Port binding failed"));
    QCOMPARE(rig.ui.messages[0].text,
             QStringLiteral("Port %1 is probably occupied is using for UDP broadcast").arg(rig.listenPort));
    QCOMPARE(rig.ui.messages[0].parent, UpdateUi::Parent::None);
    // As with a port number that is refused, nothing is stored when binding fails.
    QCOMPARE(rig.ui.settingsSaves, 0);
    QCOMPARE(rig.sim->commandCount(), 0);
}

void TestCouplerRun::secondPressDuringPauseIsIgnored()
{
    Rig rig;
    CouplerTiming timing = rig.update.timing();
    // Long enough for the second press at 50 ms to fall inside the pause. That press can only
    // happen because the pause lets timer events through.
    timing.burnStartPauseMs = 300;
    rig.update.setTiming(timing);
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(300, 4));
    // Starts with the value that is not expected, so a timer that never fired fails the check
    // below.
    Outcome second = Outcome::Succeeded;
    QTimer::singleShot(50, [&] { second = rig.run(path); });

    QCOMPARE(rig.run(path), Outcome::Succeeded);

    QCOMPARE(second, Outcome::Failed);
    QCOMPARE(rig.sim->count(0xAA), 1);
    // The one message is the success of the first run; the press that was ignored shows none of
    // its own.
    QCOMPARE(rig.ui.messages.size(), 1);
    // The button is switched off at the start of the run, before it is given back at the end.
    QCOMPARE(rig.ui.buttonStates.first(), false);
}

// The burn slot needs the socket and address a press prepares; without them it must not send.
void TestCouplerRun::burnWithoutPressSendsNothing()
{
    Rig rig;
    QVERIFY(rig.start());
    // Called directly, without run() before it, so no socket or address has been prepared. It must
    // return a failure and show no message.
    QCOMPARE(rig.update.readPendingDatagrams(), Outcome::Failed);
    QVERIFY(rig.ui.messages.isEmpty());
    QCOMPARE(rig.ui.starts, 0);
    QCOMPARE(rig.sim->commandCount(), 0);
}

QTEST_GUILESS_MAIN(TestCouplerRun)
#include "tst_coupler_run.moc"
