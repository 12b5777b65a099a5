// Updates cut short from outside, then run again. Whatever the interruption
// (Abort, a killed program, a power cut at the device, a pulled cable) and
// wherever it came, the device keeps no image it would start unverified, and
// the same update run again ends in the family's success message with the exact
// image in flash and the device running it.
//
// A killed program is the real thing: fenlowe-cli as a child, SIGKILLed from
// the simulator's own thread at an exact point of the transfer. The other
// interruptions run the update in this process with the pauses shrunk. The
// run again is always the command a person would type (the EtherCAT coupler,
// which needs a card, runs again in this process). Power is cut by the
// simulators' own switches at an exact point; a pulled cable is a link that
// lets nothing through, without a reset, until it is plugged in again.

#include "build_values.h"
#include "canopen/canopen_update.h"
#include "coupler/coupler_update.h"
#include "ethercat_inprocess_link.h"
#include "ethercat/ethercat_update.h"
#include "firmware/firmware_image.h"
#include "firmware_fixtures.h"
#include "module/module_update.h"
#include "recording_ui.h"
#include "sim/canopen_simulator.h"
#include "sim/coupler_simulator.h"
#include "sim/ethercat_segment.h"
#include "sim/module_simulator.h"
#include "test_net.h"
#include "without_pauses.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/types.h>

namespace {

const QByteArray kCouplerHeader("702, V1.0.0.0-V1.x.x.x, A=TRUE");
const QByteArray kModuleHeader("3101, V1.0.0.0-V1.x.x.x, A=TRUE");

QString cliPath()
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
}

// The simulators need none of the device's pauses, so the command skips them.
void startCli(QProcess &process, const QStringList &arguments)
{
    process.setProcessEnvironment(withoutPauses());
    process.start(cliPath(), arguments);
}

// fenlowe-cli with `arguments` to its end; its exit status, -1 when it did not end normally.
int runCli(const QStringList &arguments, QByteArray *err = nullptr)
{
    QProcess process;
    startCli(process, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (err)
        *err = process.readAllStandardError();
    return process.exitCode();
}

// fenlowe-cli started with `arguments`; `armKill` gets its pid, to be SIGKILLed
// from a simulator observer at the chosen point. True once it died of that signal.
bool runCliKilled(const QStringList &arguments, const std::function<void(pid_t)> &armKill)
{
    QProcess process;
    startCli(process, arguments);
    if (!process.waitForStarted(10000))
        return false;
    armKill(pid_t(process.processId()));
    if (!process.waitForFinished(120000))
        return false;
    return process.exitStatus() == QProcess::CrashExit;
}

// The rows every family with a command of its own runs: each way a run can be
// cut short during or after its writes.
void interruptionRows()
{
    QTest::newRow("Abort during the writes") << "cancel";
    QTest::newRow("program killed during the writes") << "kill";
    QTest::newRow("power cut during the writes") << "power";
    QTest::newRow("power cut after the writes") << "power after";
    QTest::newRow("cable pulled during the writes") << "link";
}

} // namespace

class TestRecovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    }
    void coupler_data();
    void coupler();
    void module_data();
    void module();
    void canopen_data();
    void canopen();
    void ethercat_data();
    void ethercat();

private:
    QString package(const QByteArray &header, const QByteArray &binary)
    {
        const QString path = m_dir.filePath(QStringLiteral("package%1.hex").arg(++m_packages));
        return fixtures::writePackage(path, header, binary) ? path : QString();
    }
    QTemporaryDir m_dir;
    int m_packages = 0;
};

// ---------------------------------------------------------------------------
// Ethernet coupler: 40 pages; the interruption comes after page 10 of the writes.

void TestRecovery::coupler_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("Abort before the boot loader") << "cancel before boot";
    QTest::newRow("Abort in the boot loader, before the writes") << "cancel in boot";
    interruptionRows();
}

void TestRecovery::coupler()
{
    QFETCH(QString, kind);
    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    if (kind == QLatin1String("power"))
        config.faults.powerOffAfterWritePages = 10;
    else if (kind == QLatin1String("power after"))
        config.faults.powerOffAfterWritePages = 40;
    CouplerSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray binary = fixtures::randomBytes(40 * 256, 41);
    const QString path = package(kCouplerHeader, binary);
    const quint16 listenPort = freeUdpPort();
    const QStringList command{"coupler", "--ip", host.address(), "--package", path,
                              "--listen-port", QString::number(listenPort), "--modbus-port", "1502"};

    if (kind == QLatin1String("kill")) {
        std::atomic<int> pages{0};
        QVERIFY(runCliKilled(command, [&](pid_t pid) {
            sim.setCommandObserver([&pages, pid](const CouplerCommandRecord &r) {
                if (r.code == coupler_code::kWriteData && ++pages == 10)
                    ::kill(pid, SIGKILL);
            });
        }));
        sim.setCommandObserver(nullptr);
    } else {
        FirmwareImage image{LoadParameters::coupler()};
        std::vector<quint8> readBack(1 << 20, 0xFF);
        RecordingUi ui;
        CouplerUpdate update(image, readBack, ui);
        CouplerTiming timing;
        timing.bootModePauseMs = 0;
        timing.burnStartPauseMs = 0;
        timing.replyWaitMs = 200; // generous: a stall under the sanitizers is no time-out
        update.setTiming(timing);
        update.setModbusPort(1502);
        const QStringList octets = host.address().split(QLatin1Char('.'));
        const CouplerUpdateRequest request{octets[0], octets[1], octets[2], octets[3],
                                           QString::number(listenPort), path};
        if (kind == QLatin1String("cancel before boot"))
            ui.cancelInPause = [](int index) { return index == 0; };
        else if (kind == QLatin1String("cancel in boot"))
            ui.cancelInPause = [](int index) { return index == 1; };
        else if (kind == QLatin1String("cancel"))
            ui.cancelWhen = [](int value) { return value == 10 * 256; };
        else if (kind == QLatin1String("link"))
            sim.setCommandObserver([&sim](const CouplerCommandRecord &r) {
                if (r.code == coupler_code::kWriteData && r.page == 256 + 9)
                    sim.setLinkUp(false);
            });
        const CouplerUpdate::Outcome outcome = update.run(request);
        sim.setCommandObserver(nullptr);
        if (kind.startsWith(QLatin1String("cancel"))) {
            QCOMPARE(outcome, CouplerUpdate::Outcome::Cancelled);
        } else {
            // Nothing answers any more: the run ends at its reply wait, as a failure.
            QCOMPARE(outcome, CouplerUpdate::Outcome::Failed);
            QCOMPARE(ui.messages.size(), 1);
            QCOMPARE(ui.messages[0].title, QStringLiteral("Receiving timeout exception"));
        }
        if (kind == QLatin1String("power") || kind == QLatin1String("power after")) {
            QVERIFY(!sim.powered());
            sim.powerOn();
        }
        if (kind == QLatin1String("link"))
            sim.setLinkUp(true);
    }
    if (kind == QLatin1String("cancel before boot")) {
        // ENTER BOOT MODE never went out: the coupler runs its old firmware.
        QVERIFY(!sim.bootMode());
        QCOMPARE(sim.commandCount(), 0);
    } else {
        // Cut short: nothing written was committed, so the boot loader keeps the coupler.
        QVERIFY(sim.bootMode());
        QVERIFY(!sim.checksumCommitted());
        QCOMPARE(sim.count(coupler_code::kWriteChecksumStep2), 0);
    }
    QVERIFY(sim.flash().left(binary.size()) != fixtures::withVectorChecksum(binary) || kind == QLatin1String("power after"));

    QByteArray err;
    QCOMPARE(runCli(command, &err), 0);
    QVERIFY2(err.contains("Firmware of Remote IO has beed updated."), err.constData());
    QCOMPARE(sim.flash().left(binary.size()).toHex(), fixtures::withVectorChecksum(binary).toHex());
    QVERIFY(sim.checksumCommitted());
    QVERIFY(!sim.bootMode());
    // And it starts the new firmware after a power cycle too.
    sim.powerCycle();
    QVERIFY(!sim.bootMode());
}

// ---------------------------------------------------------------------------
// IO modules 1 and 2: the interruption comes during module 2's writes, after
// module 1 was updated. The run again is the one the README advises: the same
// range with Advance Mode, since a module in its boot loader has no identity.

void TestRecovery::module_data()
{
    QTest::addColumn<QString>("kind");
    interruptionRows();
}

void TestRecovery::module()
{
    QFETCH(QString, kind);
    const LoopbackHost host;
    ModuleSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 0;
    for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n)
        config.slot(n).eraseMs = 0;
    // Module 1 takes seven copies (blocks 1 to 6, then 0); module 2's third
    // copy is its block 3, its seventh its block 0.
    if (kind == QLatin1String("power"))
        config.faults.powerOffAfterCopies = 7 + 3;
    else if (kind == QLatin1String("power after"))
        config.faults.powerOffAfterCopies = 7 + 7;
    ModuleSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray binary = fixtures::randomBytes(6 * 1024 + 100, 42);
    const QByteArray image = fixtures::withVectorChecksum(binary);
    const QString path = package(kModuleHeader, binary);
    const QStringList command{"module", "--ip", host.address(), "--modbus-port", QString::number(sim.modbusPort()),
                              "--package", path, "--start", "1", "--end", "2"};

    // The third copy into module 2's flash: blocks 1 to 3 are in, block 0 never.
    const auto interruptAtThirdCopy = [&sim](const std::function<void()> &interrupt) {
        auto copies = std::make_shared<std::atomic<int>>(0);
        sim.setRequestObserver([copies, interrupt](const ModuleRequestRecord &r) {
            if (r.kind == ModuleRequestRecord::Kind::PassThrough && r.slot == 2 && r.pdu.mid(5).startsWith("C ")
                && ++*copies == 3)
                interrupt();
        });
    };
    if (kind == QLatin1String("kill")) {
        QVERIFY(runCliKilled(command, [&](pid_t pid) { interruptAtThirdCopy([pid] { ::kill(pid, SIGKILL); }); }));
    } else {
        FirmwareImage firmware{LoadParameters::module()};
        std::vector<quint8> readBack(1 << 20, 0xFF);
        RecordingUi ui;
        ModuleUpdate update(firmware, readBack, ui);
        ModuleTiming timing;
        timing.responseTimeoutMs = 50;
        timing.selectPauseMs = 0;
        timing.ispEntryPauseMs = 0;
        timing.startProgramPauseMs = 0;
        timing.syncReplyBoundMs = 100;
        timing.silenceBoundMs = 1500;
        update.setTiming(timing);
        std::atomic<bool> abort{false};
        if (kind == QLatin1String("cancel"))
            interruptAtThirdCopy([&abort] { abort = true; });
        else if (kind == QLatin1String("link"))
            interruptAtThirdCopy([&sim] { sim.setLinkUp(false); });
        ui.cancelWhen = [&abort](int) { return abort.load(); };
        ModuleUpdateRequest request;
        request.address = host.address();
        request.port = sim.modbusPort();
        request.packagePath = path;
        request.start = 1;
        request.end = 2;
        const ModuleUpdate::Outcome outcome = update.run(request);
        QCOMPARE(outcome, kind == QLatin1String("cancel") ? ModuleUpdate::Outcome::Cancelled : ModuleUpdate::Outcome::Failed);
        if (kind.startsWith(QLatin1String("power"))) {
            QVERIFY(!sim.powered());
            sim.powerOn();
        }
        if (kind == QLatin1String("link"))
            sim.setLinkUp(true);
    }
    sim.setRequestObserver(nullptr);
    // Module 1 was verified and started before the interruption.
    QVERIFY(sim.firmwareStarted(1));
    QCOMPARE(sim.flash(1).left(image.size()).toHex(), image.toHex());

    QByteArray err;
    if (kind == QLatin1String("power after")) {
        // Block 0 went in last, over a whole image: the boot ROM starts it, the
        // coupler reads its identity, and the plain command runs through.
        QVERIFY(sim.runningFirmware(2));
        QCOMPARE(runCli(command, &err), 0);
    } else {
        // Module 2's vector table never reached its flash: its boot ROM holds it
        // and the coupler has no identity for it. The identity check refuses it
        // and says why; Advance Mode then finishes the job.
        QVERIFY(!sim.firmwareStarted(2));
        QVERIFY(!sim.runningFirmware(2));
        QVERIFY(sim.flash(2).left(image.size()) != image);
        if (kind == QLatin1String("power")) {
            QCOMPARE(runCli(command, &err), 1);
            QVERIFY2(err.contains("Firmware does not match with the module 2\nDevice: module 2 reports product code 0x0000"),
                     err.constData());
            QVERIFY2(err.contains("Advance Mode (--advance) updates it without the identity check."), err.constData());
        }
        QCOMPARE(runCli(command + QStringList{"--advance"}, &err), 0);
    }
    QVERIFY2(err.contains("Firmware of module 1-2 has been updated."), err.constData());
    for (int n : {1, 2}) {
        QCOMPARE(sim.flash(n).left(image.size()).toHex(), image.toHex());
        QVERIFY(sim.runningFirmware(n));
    }
    sim.powerCycle();
    QVERIFY(sim.runningFirmware(1));
    QVERIFY(sim.runningFirmware(2));
}

// ---------------------------------------------------------------------------
// CANopen coupler: the interruption comes after 100 words of the window writes.

void TestRecovery::canopen_data()
{
    QTest::addColumn<QString>("kind");
    // A killed program leaves the port's exclusive claim behind on a pty; the
    // adapter (the simulator) drops it when its user goes away.
    interruptionRows();
}

void TestRecovery::canopen()
{
    QFETCH(QString, kind);
    CanopenSimulatorConfig config;
    config.nodeId = 5;
    config.commandKey = build_values::canopenCommandKey;
    config.programmingKey = build_values::canopenProgrammingKey;
    // 2000 bytes are eight blocks of 256.
    if (kind == QLatin1String("power"))
        config.faults.powerOffAfterProgrammedBlocks = 3;
    else if (kind == QLatin1String("power after"))
        config.faults.powerOffAfterProgrammedBlocks = 8;
    CanopenSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray binary = fixtures::randomBytes(2000, 43);
    const QString path = package(kCouplerHeader, binary);
    const QStringList command{"cop", "--device", sim.slavePath(), "--node-id", "5", "--package", path};

    // The 100th word into the window: the writes of block 1.
    const auto interruptAtWord100 = [&sim](const std::function<void()> &interrupt) {
        auto words = std::make_shared<std::atomic<int>>(0);
        sim.setFrameObserver([words, interrupt](const CanopenFrameRecord &r) {
            if (r.index == 0x5102 && ++*words == 100)
                interrupt();
        });
    };
    if (kind == QLatin1String("kill")) {
        QVERIFY(runCliKilled(command, [&](pid_t pid) { interruptAtWord100([pid] { ::kill(pid, SIGKILL); }); }));
    } else {
        FirmwareImage image{LoadParameters::canopen()};
        std::vector<quint8> readBack(131072, 0xFF);
        RecordingUi ui;
        CanopenUpdate update(image, readBack, ui);
        CanopenTiming timing;
        timing.bootEntryPauseMs = 0;
        timing.userModePauseMs = 0;
        timing.readTimeoutMs = 1000;
        update.setTiming(timing);
        std::atomic<bool> abort{false};
        if (kind == QLatin1String("cancel"))
            interruptAtWord100([&abort] { abort = true; });
        else if (kind == QLatin1String("link"))
            interruptAtWord100([&sim] { sim.setLinkUp(false); });
        ui.cancelWhen = [&abort](int) { return abort.load(); };
        CanopenUpdateRequest request;
        request.devicePath = QFile::encodeName(sim.slavePath());
        request.nodeId = 5;
        request.packagePath = QFile::encodeName(path);
        const CanopenUpdate::Outcome outcome = update.run(request);
        if (kind == QLatin1String("cancel")) {
            QCOMPARE(outcome, CanopenUpdate::Outcome::Cancelled);
        } else {
            QCOMPARE(outcome, CanopenUpdate::Outcome::Failed);
            QCOMPARE(ui.messages.size(), 1);
            QCOMPARE(ui.messages[0].title, QStringLiteral("Read timeout"));
        }
        if (kind.startsWith(QLatin1String("power"))) {
            QVERIFY(!sim.powered());
            sim.powerOn();
        }
        if (kind == QLatin1String("link"))
            sim.setLinkUp(true);
    }
    sim.setFrameObserver(nullptr);
    // Nothing was confirmed: the boot loader keeps the coupler, also across a power cycle.
    QCOMPARE(sim.mode(), CanopenMode::Boot);
    QVERIFY(!sim.committed());
    sim.powerCycle();
    QCOMPARE(sim.mode(), CanopenMode::Boot);
    QVERIFY(sim.waitForPortReleased(10000));

    QByteArray err;
    QCOMPARE(runCli(command, &err), 0);
    QVERIFY2(err.contains("Firmware of remote IO has beed updated."), err.constData());
    QCOMPARE(sim.flash().left(binary.size()).toHex(), fixtures::withVectorChecksum(binary).toHex());
    QVERIFY(sim.committed());
    QCOMPARE(sim.mode(), CanopenMode::User);
    sim.powerCycle();
    QCOMPARE(sim.mode(), CanopenMode::User);
}

// ---------------------------------------------------------------------------
// EtherCAT coupler, through the master's in-process link: the interruption
// comes during the FoE download of a 20 000-byte file.

void TestRecovery::ethercat_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("Abort during the download") << "cancel";
    QTest::newRow("power cut during the download") << "power";
    QTest::newRow("cable pulled during the download") << "link";
}

void TestRecovery::ethercat()
{
    using namespace ethercat;
    QFETCH(QString, kind);
    EthercatSegment segment;
    const QByteArray file = fixtures::randomBytes(20000, 44);
    const QString path = m_dir.filePath(QStringLiteral("ecat%1.bin").arg(++m_packages));
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file), qint64(file.size()));
    }
    EthercatTiming timing;
    timing.quickBootCheckMs = 150;
    timing.initWaitMs = 400;
    timing.finalBootWaitMs = 600;
    timing.sdoDownloadMs = 300;
    timing.foeWriteMs = 300;
    timing.frameReturnMs = 2;
    timing.statePollMs = 0;
    timing.datagramMs = 300;
    const auto request = [&](std::function<void()> afterFrame) {
        EthercatUpdateRequest r;
        r.card = "sim0";
        r.filePath = QFile::encodeName(path);
        r.timing = timing;
        r.openLink = inProcessCard(segment, "sim0", std::move(afterFrame));
        r.console = [](const QByteArray &) {};
        return r;
    };

    RecordingUi ui;
    std::function<void()> afterFrame;
    if (kind == QLatin1String("power")) {
        EthercatFaults faults;
        faults.powerOffAfterFoeSegment = 5;
        segment.setFaults(faults);
    } else if (kind == QLatin1String("link")) {
        afterFrame = [&segment] {
            if (segment.foe().segments >= 5 && segment.linkUp())
                segment.setLinkUp(false);
        };
    } else {
        afterFrame = [&segment, &ui] {
            if (segment.foe().segments >= 5)
                ui.isCancelled = true;
        };
    }
    const EthercatRunReport first = ecatUpdateFirmware(request(afterFrame), ui);
    QVERIFY(!ethercatOutcome(first).succeeded);
    QVERIFY(!segment.foe().complete);
    if (kind == QLatin1String("power")) {
        QVERIFY(!segment.powered());
        segment.powerOn();
    }
    if (kind == QLatin1String("link"))
        segment.setLinkUp(true);
    // An incomplete download is never started: the coupler comes up in BOOT.
    QVERIFY(!segment.applicationValid());
    segment.powerCycle();
    QCOMPARE(segment.alState(1) & 0x0F, ethercat_state::kBoot);

    RecordingUi again;
    const EthercatRunReport second = ecatUpdateFirmware(request(std::function<void()>()), again);
    QVERIFY2(ethercatOutcome(second).succeeded, qPrintable(ethercatOutcome(second).detail));
    QVERIFY(segment.foe().complete);
    QCOMPARE(segment.receivedFile().left(file.size()).toHex(), file.toHex());
    QVERIFY(segment.applicationValid());
    segment.powerCycle();
    QVERIFY((segment.alState(1) & 0x0F) != ethercat_state::kBoot);
}

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
