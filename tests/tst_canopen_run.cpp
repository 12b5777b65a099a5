// The CANopen coupler update run against the coupler simulator on a pty.

#include "build_values.h"
#include "canopen/canopen_update.h"
#include "firmware/firmware_image.h"
#include "firmware_fixtures.h"
#include "silence_form.h"
#include "recording_ui.h"
#include "warning_capture.h"
#include "sim/canopen_simulator.h"

#include <QMutex>
#include <QtTest>

using Outcome = CanopenUpdate::Outcome;
using Icon = UpdateUi::Icon;

// QTest::addColumn and QFETCH carry values by their metatype, so the simulator's types must be
// declared before a table can hold them. The macro has to stand at global scope, outside the
// anonymous namespace below.
Q_DECLARE_METATYPE(CanopenFaults)
Q_DECLARE_METATYPE(CanopenBusTraffic)
Q_DECLARE_METATYPE(CanopenMode)

namespace {
// A=TRUE switches on the checksum patch, so tests with this header compare the flash with
// withVectorChecksum(binary) and not with the bare payload.
const QByteArray kHeader("702, V1.0.0.0-V1.x.x.x, A=TRUE");
const QString kStateRefusal = QStringLiteral(
    "Data cannot be transferred or stored to the application because of the present device state");

// Nodes 2, 3 and 4 on the bus with the coupler: heartbeats every 10 ms, an
// emergency and a PDO of node 2 now and then.
CanopenBusTraffic busyBus()
{
    CanopenBusTraffic traffic;
    // None of these is node 5, the rig's coupler, so a run that takes one of their frames for its
    // own has mixed up the senders.
    traffic.heartbeatNodes = {2, 3, 4};
    traffic.heartbeatMs = 10;
    traffic.emergencyMs = 70;
    traffic.pdoMs = 30;
    return traffic;
}

// Records what the run asks of its host as well.
struct HostUi : RecordingUi
{
    // In order of the calls. A finished run leaves false, then true: the button goes off at the
    // start and comes back however the run ends.
    QVector<bool> buttonStates;
    int settingsSaved = 0;
    // Stays -1 if no dialog is started. It is kept apart from the maximum that RecordingUi
    // records, because the run later sets that to 1 to close the dialog.
    int startMaximum = -1;
    void progressStart(const QString &label, const QString &cancel, int min, int max, int value) override
    {
        startMaximum = max;
        RecordingUi::progressStart(label, cancel, min, max, value);
    }
    void saveSettings() override { ++settingsSaved; }
    void setUpdateEnabled(bool enabled) override { buttonStates << enabled; }
};

// One coupler on its own pty, and one update run aimed at it.
struct Rig
{
    // Copied into no one before start(), so a test sets faults, traffic and start mode between
    // creating the Rig and calling start().
    CanopenSimulatorConfig config;
    // Null until start(); run() and windowRequests() use it without a check.
    std::unique_ptr<CanopenSimulator> sim;
    FirmwareImage image{LoadParameters::canopen()};
    // 131072 bytes, the largest payload the run accepts: 512 blocks of 256.
    std::vector<quint8> readBack = std::vector<quint8>(131072, 0xFF);
    HostUi ui;
    // Built from the three members above, so it must stay declared after them: members are
    // constructed in the order of declaration.
    CanopenUpdate update{image, readBack, ui};

    Rig()
    {
        config.nodeId = 5;
        // The simulator gets the build's own keys, which the run uses as well unless a test calls
        // setKeys.
        config.commandKey = build_values::canopenCommandKey;
        config.programmingKey = build_values::canopenProgrammingKey;
        CanopenTiming timing;
        // Without these two zeros each run would sit through the real pauses around the mode
        // changes.
        timing.bootEntryPauseMs = 0;
        timing.userModePauseMs = 0;
        // Generous, so that a loaded machine does not turn a slow answer into a failure. Tests
        // that expect silence use shortReadTimeout() instead.
        timing.readTimeoutMs = 3000;
        update.setTiming(timing);
    }

    bool start()
    {
        sim = std::make_unique<CanopenSimulator>(config);
        return sim->start();
    }

    void shortReadTimeout()
    {
        // Starts from the timing already set, so the zero pauses survive and just the read bound
        // changes.
        CanopenTiming timing = update.timing();
        timing.readTimeoutMs = 300;
        update.setTiming(timing);
    }

    Outcome run(const QString &package)
    {
        CanopenUpdateRequest request;
        // The path exists once the simulator has its pty, so start() has to come before run().
        request.devicePath = QFile::encodeName(sim->slavePath());
        request.nodeId = config.nodeId;
        request.packagePath = QFile::encodeName(package);
        return update.run(request);
    }

    bool successShown() const
    {
        for (const RecordingUi::Message &m : ui.messages)
            if (m.title == QLatin1String("Burning Firmware Successful"))
                return true;
        return false;
    }

    int windowRequests() const
    {
        int n = 0;
        // A 256-byte block passes through a window of 64 four-byte words, one sub-index each.
        // Writes and reads are both counted.
        for (int sub = 0; sub < 64; ++sub)
            n += sim->count(0x5102, quint8(sub));
        return n;
    }
};
} // namespace

class TestCanopenRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void success_data();
    void success();
    void deviceFaults_data();
    void deviceFaults();
    void silentAmidTraffic();
    void wrongKeys_data();
    void wrongKeys();
    void abortDuringWrites();
    void abortBeforeBootEntry_data();
    void abortBeforeBootEntry();
    void capacityEdge();
    void checksumSwitch();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void packageWithoutDataIsRefused();
    void noPortSelected();
    void portCannotBeOpened();
    void keysNeverLogged();

private:
    QString package(const QByteArray &header, const QByteArray &binary);
    QTemporaryDir m_dir;
    // Numbers the files, so that several packages made in one test do not overwrite each other.
    int m_packages = 0;
};

void TestCanopenRun::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The run uses the application name as the title of some messages, and the tables expect this
    // one.
    QCoreApplication::setApplicationName(QStringLiteral("Fenlowe"));
    // Two lines per frame over 66,560 frames would drown the test log; QT_LOGGING_RULES still wins.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
}

QString TestCanopenRun::package(const QByteArray &header, const QByteArray &binary)
{
    // Counted up before use, so the first file is package1.hex. An empty return means that writing
    // failed.
    const QString path = m_dir.filePath(QStringLiteral("package%1.hex").arg(++m_packages));
    if (!fixtures::writePackage(path, header, binary))
        return QString();
    return path;
}

void TestCanopenRun::success_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("startInBoot");
    QTest::addColumn<CanopenFaults>("faults");
    QTest::addColumn<CanopenBusTraffic>("traffic");
    const CanopenBusTraffic quiet;
    QTest::newRow("300 bytes from user mode") << 300 << false << CanopenFaults() << quiet;
    QTest::newRow("300 bytes from boot mode") << 300 << true << CanopenFaults() << quiet;
    // An exact multiple of 256 must not cost an extra, empty block.
    QTest::newRow("512 bytes: two blocks, not three") << 512 << false << CanopenFaults() << quiet;
    // 256 full blocks make 65536 bytes; the remaining 100 need block 257 and take the offset past
    // 16 bits.
    QTest::newRow("65636 bytes: 257 blocks") << 65636 << false << CanopenFaults() << quiet;
    QTest::newRow("busy bus") << 5000 << false << CanopenFaults() << busyBus();
    CanopenBusTraffic crowded = busyBus();
    // Node 6 answers about the same objects with a wrong value, so index and sub-index are not
    // enough to recognise the coupler's answer.
    crowded.otherSdoNode = 6;
    crowded.otherSdoValue = 0x5A5A5A5A;
    QTest::newRow("busy bus, node 6 answering about every object too") << 1000 << false << CanopenFaults() << crowded;
    CanopenFaults split;
    // The run must join an answer that arrives in two reads, and must not take the first piece for
    // a whole frame.
    split.splitAnswers = true;
    split.splitAt = 4;
    split.splitPauseMs = 1;
    QTest::newRow("answers in two pieces") << 1000 << false << split << quiet;
    QTest::newRow("answers in two pieces on a busy bus") << 1000 << false << split << busyBus();
    CanopenFaults slow;
    // Far below the 3000 ms the Rig allows for a read.
    slow.answerDelayMs = 20;
    QTest::newRow("slow answers within the read time-out") << 300 << false << slow << quiet;
}

void TestCanopenRun::success()
{
    QFETCH(int, length);
    QFETCH(bool, startInBoot);
    QFETCH(CanopenFaults, faults);
    QFETCH(CanopenBusTraffic, traffic);
    Rig rig;
    rig.config.startInBootMode = startInBoot;
    rig.config.faults = faults;
    rig.config.traffic = traffic;
    QVERIFY(rig.start());
    // The length is passed twice, so each size has its own contents and they are the same on every
    // run.
    const QByteArray binary = fixtures::randomBytes(length, quint32(length));
    const QString path = package(kHeader, binary);
    QVERIFY(!path.isEmpty());

    QCOMPARE(rig.run(path), Outcome::Succeeded);

    // Exactly one message: a warning shown before the success would fail here too.
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Information);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Burning Firmware Successful"));
    QCOMPARE(rig.ui.messages[0].text, QStringLiteral("Firmware of remote IO has beed updated."));
    QCOMPARE(rig.ui.messages[0].parent, UpdateUi::Parent::Tab);
    // Shows that the other nodes really sent something. Without it, a busy row could pass on a
    // quiet line.
    if (!traffic.heartbeatNodes.isEmpty())
        QVERIFY(rig.sim->trafficFrames() > 0);

    // The flash holds the patched image, the rest of the last block 0xFF, and nothing beyond.
    const int blocks = (length + 255) / 256;
    // The block count is rounded up: 300 bytes give (300 + 255) / 256 = 2, and 512 bytes also give
    // 2.
    QByteArray expected = fixtures::withVectorChecksum(binary).left(length);
    // For 300 bytes that is 512 - 300 = 212 bytes of 0xFF.
    expected.append(QByteArray(blocks * 256 - length, char(0xFF)));
    // Compares one block beyond the image as well, 768 bytes in the 300-byte case, to catch a
    // write past the end. Hex keeps a failure readable.
    QCOMPARE(rig.sim->flash().left(blocks * 256 + 256).toHex(), (expected + QByteArray(256, char(0xFF))).toHex());

    // Both boot-entry commands are left out when the coupler is in boot mode already.
    QCOMPARE(rig.sim->count(0x5100, 0x01), startInBoot ? 0 : 1);
    QCOMPARE(rig.sim->count(0x5100, 0x02), startInBoot ? 0 : 1);
    QCOMPARE(rig.sim->count(0x5100, 0x08), 1);
    // One 0x5100:06 for each block written and one 0x5100:07 for each block read back.
    QCOMPARE(rig.sim->count(0x5100, 0x06), blocks);
    QCOMPARE(rig.sim->count(0x5100, 0x07), blocks);
    // 64 words for each block, once on the way out and once on the way back: 2 * 64 * 2 = 256 for
    // 300 bytes.
    QCOMPARE(rig.windowRequests(), blocks * 64 * 2);
    QCOMPARE(rig.sim->count(0x5100, 0x04), 1);
    QCOMPARE(rig.sim->count(0x5100, 0x03), 1);
    QVERIFY(rig.sim->committed());
    QCOMPARE(rig.sim->mode(), CanopenMode::User);
    // Checked for itself because a refused request does not necessarily stop the run.
    for (const CanopenFrameRecord &r : rig.sim->requests())
        QVERIFY2(r.outcome != CanopenFrameRecord::Outcome::Aborted, qPrintable(describeCanopenFrame(r)));

    // Range 0 to 2R+1 while writing and reading, then 1 of 1 to close the dialog.
    QCOMPARE(rig.ui.startMaximum, 2 * blocks * 256 + 1);
    // For 300 bytes the maximum is 2 * 512 + 1 = 1025 and the values are 1, 0, 256, 512, 768, 1.
    // The first two steps belong to writing, the next two to reading back.
    QVector<int> values{1};
    for (int b = 0; b < 2 * blocks; ++b)
        values << b * 256;
    values << 1;
    QCOMPARE(rig.ui.values, values);
    QCOMPARE(rig.ui.maximum, 1);
    QCOMPARE(rig.ui.labels, (QVector<QString>{QStringLiteral("Burning Firmware to Remote IO..."),
                                              QStringLiteral("Reading Flash for comparing..."),
                                              QStringLiteral("Enter user mode...(wait 5 second)")}));
    QCOMPARE(rig.ui.settingsSaved, 1);
    QCOMPARE(rig.ui.buttonStates, (QVector<bool>{false, true}));
    // Closing the dialog more than once is accepted; leaving it open is not.
    QVERIFY(rig.ui.closes >= 1);
}

void TestCanopenRun::deviceFaults_data()
{
    QTest::addColumn<CanopenFaults>("faults");
    QTest::addColumn<CanopenBusTraffic>("traffic");
    // True where the title is the application name, in which case the title column stays empty.
    QTest::addColumn<bool>("appTitled");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // True once the programming key and window words have been sent, whether or not the coupler
    // stored anything.
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("request"); // the warning line's; empty: no exchange failed
    // What the device said beside the message. %p stands for the port, %t for
    // the seconds a silent coupler has said nothing.
    QTest::addColumn<QString>("device");

    const CanopenBusTraffic quiet;
    CanopenFaults f;
    // The mode read is the first exchange, so the run fails there with nothing written.
    f.silent = true;
    QTest::newRow("silent coupler") << f << quiet << false << QStringLiteral("Read timeout")
                                    << QStringLiteral("Index: 5101, SubIndex:  0") << false
                                    << QStringLiteral("SDO upload 0x5101:00")
                                    << QStringLiteral("no answer from %p node 5 for %t since the run began");
    f = CanopenFaults();
    f.bootEntryFails = true;
    // Back in its firmware, the coupler refuses the second boot-entry command.
    QTest::newRow("restarts into its firmware")
        << f << quiet << true << QString() << QStringLiteral("Enter Boot Mode Failed") << false << QString()
        << QStringLiteral("SDO 0x5100:02 aborted 0x08000022 ") + kStateRefusal;
    f = CanopenFaults();
    // A tag that is neither boot nor user must count as not in boot mode. No exchange failed and
    // nothing was refused, so the device text is empty and no warning is expected.
    f.modeTag = 0x12345678;
    QTest::newRow("neither mode tag") << f << quiet << true << QString() << QStringLiteral("Enter Boot Mode Failed")
                                      << false << QString() << QString();
    f = CanopenFaults();
    // Offset 700 lies in the third of the image's four blocks. A single changed bit there must be
    // enough for the comparison to fail.
    f.flipAddress = 0x8000 + 700;
    f.flipMask = 0x01;
    QTest::newRow("one read-back byte flipped") << f << quiet << false << QStringLiteral("Burning Firmware Failed")
                                                << QStringLiteral("File is different") << true << QString()
                                                << QString();
    f = CanopenFaults();
    f.noBootUp = true;
    // The text names the last request the coupler answered, here 0x5100:04, after which the run
    // waits for the guard frame.
    const QString noGuard = QStringLiteral("no answer from %p node 5 for %t after SDO download 0x5100:04");
    QTest::newRow("no boot-up frame") << f << quiet << false << QStringLiteral("Read timeout")
                                      << QStringLiteral("Receive Guard") << true << QStringLiteral("guard frame")
                                      << noGuard;
    // Other nodes' heartbeats share the boot-up frame's kind but not its COB-ID.
    QTest::newRow("no boot-up frame, other nodes' heartbeats")
        << f << busyBus() << false << QStringLiteral("Read timeout") << QStringLiteral("Receive Guard") << true
        << QStringLiteral("guard frame") << noGuard;
    f = CanopenFaults();
    // The boot-up frame does arrive, but the mode read after it still shows boot. The frame alone
    // must not count as success.
    f.stayInBootAfterRestart = true;
    QTest::newRow("stays in boot after restart") << f << quiet << true << QString()
                                                 << QStringLiteral("Enter User Mode Failed") << true << QString()
                                                 << QString();
    // Another node's answer about the mode object ("norm"), right after the
    // boot-up frame, must not pass for the coupler's: that was a false success.
    CanopenBusTraffic lateAnswer;
    lateAnswer.otherSdoNode = 6;
    lateAnswer.otherSdoValue = kCanopenUserTag;
    lateAnswer.otherSdoAfterBootUp = true;
    QTest::newRow("stays in boot, node 6's answer after the boot-up")
        << f << lateAnswer << true << QString() << QStringLiteral("Enter User Mode Failed") << true << QString()
        << QString();
    // The same misleading tag as in the row before, this time on a busy bus and not tied to the
    // boot-up frame.
    CanopenBusTraffic otherAnswers = busyBus();
    otherAnswers.otherSdoNode = 6;
    otherAnswers.otherSdoValue = kCanopenUserTag;
    QTest::newRow("stays in boot, node 6 answers in user mode")
        << f << otherAnswers << true << QString() << QStringLiteral("Enter User Mode Failed") << true << QString()
        << QString();
    // Answered so far: mode, 0x5100:02, mode, 0x5100:08 and ten window words.
    f = CanopenFaults();
    // 1 + 1 + 1 + 1 + 10 = 14. The ten words are sub-indexes 00 to 09, so 0x5102:09 is the last
    // one answered and 0x5102:0a the one that times out. The message pads the sub-index to two
    // places with a space.
    f.silentAfterRequests = 14;
    QTest::newRow("falls silent while writing") << f << quiet << false << QStringLiteral("Read timeout")
                                                << QStringLiteral("Index: 5102, SubIndex:  a") << true
                                                << QStringLiteral("SDO download 0x5102:0a")
                                                << QStringLiteral("no answer from %p node 5 for %t after SDO download 0x5102:09");
    // Every block refused: the run goes on and the comparison decides.
    f = CanopenFaults();
    // Four blocks are refused, yet the device text holds one refusal, and the failure shown is the
    // comparison's.
    f.abortIndex = 0x5100;
    f.abortSubIndex = 0x06;
    f.abortCode = 0x08000020;
    QTest::newRow("every block refused")
        << f << busyBus() << false << QStringLiteral("Burning Firmware Failed") << QStringLiteral("File is different")
        << true << QString()
        << QStringLiteral("SDO 0x5100:06 aborted 0x08000020 Data cannot be transferred or stored to the application");
}

void TestCanopenRun::deviceFaults()
{
    QFETCH(CanopenFaults, faults);
    QFETCH(CanopenBusTraffic, traffic);
    QFETCH(bool, appTitled);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(bool, written);
    QFETCH(QString, request);
    QFETCH(QString, device);
    Rig rig;
    rig.config.faults = faults;
    rig.config.traffic = traffic;
    // Several rows end by waiting out the read time-out, so the short one keeps the table quick.
    rig.shortReadTimeout();
    QVERIFY(rig.start());
    // 1000 bytes make four blocks, the last one partly filled.
    const QString path = package(kHeader, fixtures::randomBytes(1000, 7));

    // The simulator's thread may log too; only the run's own category counts.
    QStringList warnings;
    // Declared outside the block so that the capture ends with the run: lines logged by the checks
    // below do not count.
    Outcome outcome;
    {
        const WarningCapture capture("fenlowe.canopen");
        outcome = rig.run(path);
        warnings = capture.lines();
    }
    QCOMPARE(outcome, Outcome::Failed);
    // Filled in here and not in the table, because the pty's path is known only after start().
    device.replace(QLatin1String("%p"), rig.sim->slavePath());
    if (device.contains(QLatin1String("%t"))) {
        // How long the coupler stayed silent is the clock's business: the form is checked, then taken as it came.
        const QRegularExpression form = silenceForm(device);
        QVERIFY(!rig.ui.messages.isEmpty());
        QVERIFY2(form.match(rig.ui.messages[0].device).hasMatch(), qPrintable(rig.ui.messages[0].device));
        // From here on the expected text holds the duration actually shown, so the warning line
        // below must give the same one as the message.
        device = rig.ui.messages[0].device;
    }
    const QString shownTitle = appTitled ? QStringLiteral("Fenlowe") : title;
    // One warning line, at the failure, with what the device said.
    QString line = request.isEmpty() ? QString() : request + QStringLiteral(" failed: ") + text;
    // With a failed exchange the line reads "SDO upload 0x5101:00 failed: Index: 5101, ...";
    // without one it starts with the message's title and text. What the device said is added at
    // the end in both cases. If there is neither, no line at all is expected.
    if (!device.isEmpty())
        line = (line.isEmpty() ? shownTitle + QStringLiteral(": ") + text : line) + QStringLiteral("; device: ") + device;
    if (line.isEmpty())
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('|'))));
    else
        QCOMPARE(warnings, QStringList{line});

    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].title, shownTitle);
    QCOMPARE(rig.ui.messages[0].text, text);
    QCOMPARE(rig.ui.messages[0].device, device);
    QVERIFY(rig.ui.deviceDetail().isEmpty());
    QVERIFY(!rig.successShown());
    // These compare with true or false, not with a count, since a run may break off in the middle
    // of a block.
    QCOMPARE(rig.sim->count(0x5100, 0x08) > 0, written);
    QCOMPARE(rig.windowRequests() > 0, written);
    if (!traffic.heartbeatNodes.isEmpty() || traffic.otherSdoNode)
        QVERIFY(rig.sim->trafficFrames() > 0);
    // Nothing is confirmed after a bad read-back.
    if (text == QLatin1String("File is different")) {
        // 0x5100:04 and 0x5100:03 are the steps that follow a good comparison. After a bad one the
        // coupler must not receive either.
        QCOMPARE(rig.sim->count(0x5100, 0x04), 0);
        QCOMPARE(rig.sim->count(0x5100, 0x03), 0);
    }
    // The button has to come back after a failure too, or the user could not try again.
    QCOMPARE(rig.ui.buttonStates.last(), true);
    QVERIFY(rig.ui.closes >= 1);
}

void TestCanopenRun::silentAmidTraffic()
{
    // Other nodes keep the line busy while the coupler says nothing: the wait
    // for its answer still ends at the bound, with the same message.
    Rig rig;
    rig.config.faults.silent = true;
    rig.config.traffic = busyBus();
    // Node 6 also sends SDO answers, so the run sees frames of the very kind it waits for, from
    // the wrong node.
    rig.config.traffic.otherSdoNode = 6;
    rig.shortReadTimeout();
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(300, 3));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(rig.run(path), Outcome::Failed);
    // At least the full 300 ms: the run waited for the coupler and did not give up at a stranger's
    // frame.
    QVERIFY(clock.elapsed() >= rig.update.timing().readTimeoutMs);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Read timeout"));
    QCOMPARE(rig.ui.messages[0].text, QStringLiteral("Index: 5101, SubIndex:  0"));
    QVERIFY(rig.sim->trafficFrames() > 0);
}

void TestCanopenRun::wrongKeys_data()
{
    QTest::addColumn<bool>("commandKeyWrong");
    QTest::addColumn<bool>("refuseFill");
    QTest::addColumn<bool>("appTitled");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("device");
    // The refusal of the first boot-entry command, whose answer the run never
    // asks for, is what the device said first.
    QTest::newRow("command key") << true << false << true << QStringLiteral("Enter Boot Mode Failed")
                                 << QStringLiteral("SDO 0x5100:01 aborted 0x06090030 Invalid value for parameter");
    // The coupler refuses every block; only the read-back tells.
    QTest::newRow("programming key") << false << false << false << QStringLiteral("File is different")
                                     << QStringLiteral("SDO 0x5100:08 aborted 0x06090030 Invalid value for parameter");
    // Nothing written and nothing read: the window still holds the one block
    // sent, which must not pass for the flash.
    QTest::newRow("programming key, fill refused")
        << false << true << false << QStringLiteral("File is different")
        << QStringLiteral("SDO 0x5100:08 aborted 0x06090030 Invalid value for parameter");
}

void TestCanopenRun::wrongKeys()
{
    QFETCH(bool, commandKeyWrong);
    QFETCH(bool, refuseFill);
    QFETCH(bool, appTitled);
    QFETCH(QString, text);
    QFETCH(QString, device);
    Rig rig;
    // Set before start(), because the simulator is built from the config there.
    rig.config.faults.refuseFill = refuseFill;
    QVERIFY(rig.start());
    const quint32 commandKey = build_values::canopenCommandKey;
    const quint32 programmingKey = build_values::canopenProgrammingKey;
    // The simulator keeps the right keys and the run gets one wrong one. Inverting it changes each
    // of its bits, so it cannot equal the real key, whatever the build contains.
    rig.update.setKeys(commandKeyWrong ? ~commandKey : commandKey, commandKeyWrong ? programmingKey : ~programmingKey);

    // 200 bytes fit into a single block, which the window can hold completely. A comparison
    // against stale window contents would therefore match.
    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(200, 200))), Outcome::Failed);

    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].title, appTitled ? QStringLiteral("Fenlowe") : QStringLiteral("Burning Firmware Failed"));
    QCOMPARE(rig.ui.messages[0].text, text);
    QCOMPARE(rig.ui.messages[0].device, device);
    // The whole flash is compared, so a write at a wrong address would show as well.
    QCOMPARE(rig.sim->flash(), QByteArray(CanopenSimulator::kFlashSize, char(0xFF)));
    QCOMPARE(rig.sim->count(0x5100, 0x04), 0);
}

void TestCanopenRun::abortDuringWrites()
{
    Rig rig;
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(2000, 3));
    // The second block's progress value is where the press gets through.
    rig.ui.cancelWhen = [](int value) { return value == 256; };

    // The 2000 bytes would make eight blocks; the run must stop long before that.
    QCOMPARE(rig.run(path), Outcome::Cancelled);

    QVERIFY(rig.ui.messages.isEmpty());
    // The block under way is finished before the cancel takes effect: blocks 0 and 1 are written,
    // block 2 is not begun and nothing is read back.
    QCOMPARE(rig.sim->count(0x5100, 0x06), 2);
    QCOMPARE(rig.sim->count(0x5100, 0x07), 0);
    // Two whole blocks, so each of the 64 words was sent exactly twice.
    for (int sub = 0; sub < 64; ++sub)
        QCOMPARE(rig.sim->count(0x5102, quint8(sub)), 2);
    QCOMPARE(rig.sim->count(0x5100, 0x04), 0);
    QCOMPARE(rig.sim->count(0x5100, 0x03), 0);
    // A cancelled run does not restart the coupler; it stays in boot mode.
    QCOMPARE(rig.sim->mode(), CanopenMode::Boot);
    QVERIFY(rig.ui.closes >= 1);
    QCOMPARE(rig.ui.buttonStates.last(), true);
}

void TestCanopenRun::abortBeforeBootEntry_data()
{
    QTest::addColumn<bool>("startInBoot");
    QTest::addColumn<int>("pause"); // the pause Abort is pressed in; -1: as the dialog appears
    QTest::addColumn<bool>("entered");  // 0x5100:01 and :02 sent
    QTest::addColumn<bool>("keySent");  // 0x5100:08 sent
    QTest::addColumn<CanopenMode>("mode");

    // The command key write cannot be taken back: the coupler keeps running its firmware.
    QTest::newRow("as the dialog appears") << false << -1 << false << false << CanopenMode::User;
    // Past that write the cancel waits for the block loop, after the programming key.
    QTest::newRow("during the boot-entry pause") << false << 0 << true << true << CanopenMode::Boot;
    QTest::newRow("already in boot mode") << true << -1 << false << true << CanopenMode::Boot;
}

void TestCanopenRun::abortBeforeBootEntry()
{
    QFETCH(bool, startInBoot);
    QFETCH(int, pause);
    QFETCH(bool, entered);
    QFETCH(bool, keySent);
    QFETCH(CanopenMode, mode);
    Rig rig;
    rig.config.startInBootMode = startInBoot;
    QVERIFY(rig.start());
    // 1 is the first value the dialog shows, before the block loop begins at 0. The other branch
    // cancels inside a pause counted from 0, which is still reported to the UI although the Rig
    // sets it to 0 ms.
    if (pause < 0)
        rig.ui.cancelWhen = [](int value) { return value == 1; };
    else
        rig.ui.cancelInPause = [pause](int index) { return index == pause; };

    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(600, 6))), Outcome::Cancelled);

    // A cancel is the user's own choice, so no message is shown.
    QVERIFY(rig.ui.messages.isEmpty());
    QCOMPARE(rig.sim->count(0x5100, 0x01), entered ? 1 : 0);
    QCOMPARE(rig.sim->count(0x5100, 0x02), entered ? 1 : 0);
    // The key can have been sent although no block was: the loop looks for the cancel before its
    // first block.
    QCOMPARE(rig.sim->count(0x5100, 0x08), keySent ? 1 : 0);
    QCOMPARE(rig.windowRequests(), 0);
    QCOMPARE(rig.sim->count(0x5100, 0x06), 0);
    QCOMPARE(rig.sim->count(0x5100, 0x07), 0);
    QCOMPARE(rig.sim->mode(), mode);
    // Wherever the cancel came, the flash is untouched.
    QCOMPARE(rig.sim->flash(), QByteArray(CanopenSimulator::kFlashSize, char(0xFF)));
    QCOMPARE(rig.ui.buttonStates.last(), true);
    QVERIFY(rig.ui.closes >= 1);
}

void TestCanopenRun::capacityEdge()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray full = fixtures::randomBytes(131072, 131072);
    // One byte over the 131072 limit, the smallest payload that must be refused.
    const QString tooBig = package(kHeader, full + QByteArray(1, 'x'));
    QCOMPARE(rig.run(tooBig), Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Load hex file error"));
    QCOMPARE(rig.ui.messages[0].text, QStringLiteral("Data size in hex file is bigger than 131072"));
    // The size is checked before the first request, so the coupler never leaves its firmware.
    QCOMPARE(rig.sim->requestCount(), 0);

    // The same Rig runs again, and its UI still holds the refusal. The second run also shows that
    // a refused load does not spoil the next one.
    rig.ui.messages.clear();
    QCOMPARE(rig.run(package(kHeader, full)), Outcome::Succeeded);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.sim->flash().toHex(), fixtures::withVectorChecksum(full).toHex());
    // 131072 / 256 = 512 blocks.
    QCOMPARE(rig.sim->count(0x5100, 0x06), 512);
}

void TestCanopenRun::checksumSwitch()
{
    // The switch is kept from load to load; only a header line changes it.
    struct Step
    {
        const char *header;
        // Whether the flash should hold the patched payload after this step.
        bool patched;
    };
    // The order matters: a step without a header shows the state the step before it left, once as
    // off and once as on.
    const Step steps[] = {
        {"702, V1.0.0.0-V1.x.x.x, A=FALSE", false},
        {"", false},                                    // no header: as the previous load left it
        {"702, V1.0.0.0-V1.x.x.x, A=TRUE", true},
        {"", true},
        {"702, V1.0.0.0-V1.x.x.x, X=FALSE, Y=1", true}, // a fourth field keeps it on
        {"702, V1.0.0.0-V1.x.x.x, A=FALSE", false},
        {"702,", true},                                 // a comma at the very end reads as empty
        {"702, V1.0.0.0-V1.x.x.x, A=false", true},      // only the exact text switches it off
    };
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(64, 64);
    // One Rig for the whole list, because the switch lives on between loads; a new Rig for each
    // step would hide that. Each successful run leaves the coupler in user mode, ready for the
    // next.
    for (const Step &step : steps) {
        rig.ui.messages.clear();
        QCOMPARE(rig.run(package(step.header, binary)), Outcome::Succeeded);
        const QByteArray expected = step.patched ? fixtures::withVectorChecksum(binary) : binary;
        // The header is printed on failure to tell which step it was.
        QVERIFY2(rig.sim->flash().left(64) == expected, step.header);
    }
}

void TestCanopenRun::refusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<QString>("kind");
    // Stored as int because Icon is not declared as a metatype.
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    const QString load = QStringLiteral("Load hex file error");
    QTest::newRow("no package chosen") << "none" << int(Icon::Critical) << "Fenlowe" << "Please choose hex file";
    QTest::newRow("package missing") << "missing" << int(Icon::Critical) << load << "File does not exist.";
    QTest::newRow("not encrypted") << "plain" << int(Icon::Warning) << load << "File format error.";
    QTest::newRow("empty file") << "empty" << int(Icon::Warning) << load << "File format error.";
    QTest::newRow("bad record checksum") << "badrecord" << int(Icon::Critical) << load
                                         << "unexpected format or checksum error";
}

void TestCanopenRun::refusedBeforeAnythingIsSent()
{
    QFETCH(QString, kind);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    Rig rig;
    QVERIFY(rig.start());
    // Stays empty for "none", which stands for no package chosen.
    QString path;
    if (kind == QLatin1String("missing"))
        path = m_dir.filePath(QStringLiteral("gone.hex"));
    else if (kind == QLatin1String("plain") || kind == QLatin1String("empty")) {
        // "plain" is a valid Intel HEX end record left unencrypted, so the missing encryption
        // alone is at issue; "empty" is a file of no bytes.
        path = m_dir.filePath(kind + QStringLiteral(".hex"));
        QVERIFY(fixtures::writeFile(path, kind == QLatin1String("plain") ? QByteArray(":00000001FF\r\n") : QByteArray("")));
    } else if (kind == QLatin1String("badrecord")) {
        path = m_dir.filePath(QStringLiteral("bad.hex"));
        // Properly encrypted and with a good header, so the file gets as far as the record check,
        // which has to refuse it.
        const QByteArray plain = kHeader + "\r\n" + fixtures::recordLine(0, QByteArray(16, 'a'), 0, -1, 1) + "\r\n";
        QVERIFY(fixtures::writeFile(path, fixtures::encrypt(plain)));
    }

    QCOMPARE(rig.run(path), Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].text, text);
    QCOMPARE(rig.ui.messages[0].title, title);
    QCOMPARE(int(rig.ui.messages[0].icon), icon);
    // No progress dialog appears for a package that was never going to be sent.
    QCOMPARE(rig.ui.starts, 0);
    QCOMPARE(rig.sim->requestCount(), 0);
}

void TestCanopenRun::packageWithoutDataIsRefused()
{
    // Only an end-of-file record: the coupler must not be taken through its boot
    // loader for an update that writes nothing, whichever layer refuses it.
    Rig rig;
    QVERIFY(rig.start());
    QCOMPARE(rig.run(package(kHeader, QByteArray())), Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Load hex file error"));
    // Either text will do, as the loader or the run may be the one to refuse.
    QVERIFY2(QStringList({QStringLiteral("No data in hex file"), QStringLiteral("File format error.")})
                 .contains(rig.ui.messages[0].text),
             qPrintable(rig.ui.messages[0].text));
    QCOMPARE(rig.ui.starts, 0);
    QCOMPARE(rig.sim->requestCount(), 0);
}

void TestCanopenRun::noPortSelected()
{
    FirmwareImage image(LoadParameters::canopen());
    std::vector<quint8> readBack(131072, 0xFF);
    HostUi ui;
    CanopenUpdate update(image, readBack, ui);
    // Neither a device path nor a port number is set. The package is a good one, so the missing
    // port is the sole reason to refuse.
    CanopenUpdateRequest request;
    request.packagePath = QFile::encodeName(package(kHeader, QByteArray(300, 'a')));
    QCOMPARE(update.run(request), Outcome::Failed);
    QCOMPARE(ui.messages.size(), 1);
    QCOMPARE(ui.messages[0].title, QStringLiteral("Fenlowe"));
    QCOMPARE(ui.messages[0].text, QStringLiteral("Please choose serial COM port"));
    // The refusal comes before the settings are saved, unlike in portCannotBeOpened, where a port
    // was chosen and they are saved once.
    QCOMPARE(ui.settingsSaved, 0);
    QCOMPARE(ui.starts, 0);
    QCOMPARE(ui.buttonStates, (QVector<bool>{false, true}));
}

void TestCanopenRun::portCannotBeOpened()
{
    QTemporaryDir root;
    // Points the port lookup at an empty folder, so that COM7 cannot open even on a machine that
    // has such a port.
    qputenv("FENLOWE_SERIAL_ROOT", QFile::encodeName(root.path()));
    qputenv("FENLOWE_COM_PORTS", QByteArray());
    FirmwareImage image(LoadParameters::canopen());
    std::vector<quint8> readBack(131072, 0xFF);
    HostUi ui;
    CanopenUpdate update(image, readBack, ui);
    CanopenUpdateRequest request;
    request.portNumber = 7;
    request.packagePath = QFile::encodeName(package(kHeader, QByteArray(300, 'a')));
    const Outcome outcome = update.run(request);
    // Cleared before the first check: a failing QCOMPARE returns from the test and would leave
    // both variables set for the tests after it.
    qunsetenv("FENLOWE_SERIAL_ROOT");
    qunsetenv("FENLOWE_COM_PORTS");

    // The open failure first; then the run goes on and its first read fails at once.
    QCOMPARE(outcome, Outcome::Failed);
    // The order is part of the check: the cause comes first, then the read that failed because of
    // it.
    QCOMPARE(ui.messages.size(), 2);
    QCOMPARE(ui.messages[0].title, QStringLiteral("Open Serial COM7 failed"));
    QCOMPARE(ui.messages[0].text, QStringLiteral("Does there has other application lock the COM port?"));
    QCOMPARE(ui.messages[1].title, QStringLiteral("Read timeout"));
    QCOMPARE(ui.messages[1].text, QStringLiteral("Index: 5101, SubIndex:  0"));
    QCOMPARE(ui.settingsSaved, 1);
}

namespace {
// Filled from the test's thread and the simulator's, hence the lock in keepLine.
QStringList g_logLines;
// installFilter runs the new filter over the known categories before it returns the old one.
// During that first pass this is still null, so allFenloweLines has to test it.
QLoggingCategory::CategoryFilter g_previousFilter = nullptr;
// Whatever QT_LOGGING_RULES says, the family's lines are on for this check.
void allFenloweLines(QLoggingCategory *category)
{
    // The earlier filter goes first, so other categories keep their rules and the line below has
    // the last word on this family.
    if (g_previousFilter)
        g_previousFilter(category);
    // Eight characters include the dot, so a category that merely begins with the same word is
    // left alone.
    if (qstrncmp(category->categoryName(), "fenlowe.", 8) == 0)
        category->setEnabled(QtDebugMsg, true);
}
// The simulator logs from its own thread as well.
QMutex g_logLinesLock;
void keepLine(QtMsgType, const QMessageLogContext &, const QString &line)
{
    QMutexLocker locker(&g_logLinesLock);
    g_logLines << line;
}
} // namespace

void TestCanopenRun::keysNeverLogged()
{
    Rig rig;
    // Keys of its own, with bytes that are easy to search for. Simulator and run get the same
    // pair, so the run goes through to the end and sends both.
    rig.config.commandKey = 0xC0DE5EC1;
    rig.config.programmingKey = 0xB16B00B5;
    rig.update.setKeys(0xC0DE5EC1, 0xB16B00B5);
    QVERIFY(rig.start());
    const QString path = package(kHeader, QByteArray(300, 'k'));
    // Emptied before the handler goes in, so only lines from this run are searched.
    g_logLines.clear();
    g_previousFilter = QLoggingCategory::installFilter(allFenloweLines);
    const QtMessageHandler previous = qInstallMessageHandler(keepLine);
    const Outcome outcome = rig.run(path);
    // Handler and filter are put back before the checks, so that their output takes the usual way.
    qInstallMessageHandler(previous);
    QLoggingCategory::installFilter(g_previousFilter);

    QCOMPARE(outcome, Outcome::Succeeded);
    // Proves that the debug lines were really captured. With an empty log, the search below would
    // pass without showing anything.
    QVERIFY(g_logLines.size() > 100);
    // Lower case, so that hex digits match however they were printed.
    const QString all = g_logLines.join(QLatin1Char('\n')).toLower();
    // Each key is searched for as a number and as its bytes, lowest first as they travel in the
    // frame: 0xC0DE5EC1 becomes c1 5e de c0. The second key has a zero byte, so it is listed with
    // and without padding.
    for (const char *key : {"c1 5e de c0", "c0de5ec1", "b5 0 6b b1", "b5 00 6b b1", "b16b00b5"})
        QVERIFY2(!all.contains(QLatin1String(key)), key);
}

// The run and the simulator need just a QCoreApplication, so these tests work without a display.
QTEST_GUILESS_MAIN(TestCanopenRun)
#include "tst_canopen_run.moc"
