// Updates cut short from outside, then run again. Whatever the interruption
// (Abort, a killed program, a power cut at the device, a pulled cable) and
// wherever it came, the device keeps no image it would start unverified, and
// the same update run again ends in the family's success message with the exact
// image in flash and the device running it.
//
// A killed program is the real thing: fenlowe-cli as a child, SIGKILLed from
// the simulator's own thread at an exact point of the transfer, then the same
// command again. The other interruptions run the update in this process with
// the pauses shrunk.

#include "build_values.h"
#include "canopen/canopen_update.h"
#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"
#include "firmware_fixtures.h"
#include "module/module_update.h"
#include "recording_ui.h"
#include "sim/cop_simulator.h"
#include "sim/coupler_simulator.h"
#include "sim/module_simulator.h"
#include "test_net.h"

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

// fenlowe-cli with `arguments` to its end; its exit status, -1 when it did not end normally.
int runCli(const QStringList &arguments, QByteArray *err = nullptr)
{
    QProcess process;
    process.start(cliPath(), arguments);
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
    process.start(cliPath(), arguments);
    if (!process.waitForStarted(10000))
        return false;
    armKill(pid_t(process.processId()));
    if (!process.waitForFinished(120000))
        return false;
    return process.exitStatus() == QProcess::CrashExit;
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
    QTest::newRow("Abort during the writes") << "cancel";
    QTest::newRow("program killed during the writes") << "kill";
}

void TestRecovery::coupler()
{
    QFETCH(QString, kind);
    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    CouplerSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray binary = fixtures::randomBytes(40 * 256, 41);
    const QString path = package(kCouplerHeader, binary);
    const quint16 listenPort = freeUdpPort();
    const QStringList command{"coupler", "--ip", host.address(), "--package", path,
                              "--listen-port", QString::number(listenPort), "--modbus-port", "1502"};

    std::atomic<int> pages{0};
    if (kind == QLatin1String("kill")) {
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
        timing.replyWaitMs = 200;
        update.setTiming(timing);
        update.setModbusPort(1502);
        const QStringList octets = host.address().split(QLatin1Char('.'));
        const CouplerUpdateRequest request{octets[0], octets[1], octets[2], octets[3],
                                           QString::number(listenPort), path};
        ui.cancelWhen = [](int value) { return value == 10 * 256; };
        QCOMPARE(update.run(request), CouplerUpdate::Outcome::Cancelled);
    }
    // Cut short: never committed, so the coupler stays in its boot loader.
    QVERIFY(sim.bootMode());
    QVERIFY(!sim.checksumCommitted());
    QVERIFY(sim.count(coupler_code::kWriteData) < 40);

    QByteArray err;
    QCOMPARE(runCli(command, &err), 0);
    QVERIFY2(err.contains("Firmware of Remote IO has beed updated."), err.constData());
    QCOMPARE(sim.flash().left(binary.size()).toHex(), fixtures::withVectorChecksum(binary).toHex());
    QVERIFY(sim.checksumCommitted());
    QVERIFY(!sim.bootMode());
}

// ---------------------------------------------------------------------------
// IO modules 1 and 2: the interruption comes during module 2's writes, after
// module 1 was updated. The run again is the one the README advises: the same
// range with Advance Mode, since a module in its boot loader has no identity.

void TestRecovery::module_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("Abort during the writes") << "cancel";
    QTest::newRow("program killed during the writes") << "kill";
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
    ModuleSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray binary = fixtures::randomBytes(6 * 1024 + 100, 42);
    const QByteArray image = fixtures::withVectorChecksum(binary);
    const QString path = package(kModuleHeader, binary);
    const QStringList command{"module", "--ip", host.address(), "--modbus-port", QString::number(sim.modbusPort()),
                              "--package", path, "--start", "1", "--end", "2"};

    // The third copy into module 2's flash: blocks 1 and 2 are in, block 0 never.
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
        update.setTiming(timing);
        std::atomic<bool> abort{false};
        interruptAtThirdCopy([&abort] { abort = true; });
        ui.cancelWhen = [&abort](int) { return abort.load(); };
        ModuleUpdateRequest request;
        request.address = host.address();
        request.port = sim.modbusPort();
        request.packagePath = path;
        request.start = 1;
        request.end = 2;
        QCOMPARE(update.run(request), ModuleUpdate::Outcome::Cancelled);
    }
    sim.setRequestObserver(nullptr);
    // Module 1 runs the new firmware; module 2's vector table never reached its flash.
    QVERIFY(sim.firmwareStarted(1));
    QVERIFY(!sim.firmwareStarted(2));
    QVERIFY(!sim.block0CopiedLast(2));
    QVERIFY(sim.flash(2).left(image.size()) != image);

    QByteArray err;
    QCOMPARE(runCli(command + QStringList{"--advance"}, &err), 0);
    QVERIFY2(err.contains("Firmware of module 1-2 has been updated."), err.constData());
    for (int n : {1, 2}) {
        QCOMPARE(sim.flash(n).left(image.size()).toHex(), image.toHex());
        QVERIFY(sim.firmwareStarted(n));
    }
}

// ---------------------------------------------------------------------------
// CANopen coupler: the interruption comes after 100 words of the window writes.

void TestRecovery::canopen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("Abort during the writes") << "cancel";
    // A killed program leaves the port's exclusive claim behind on a pty; the
    // adapter (the simulator) drops it when its user goes away.
    QTest::newRow("program killed during the writes") << "kill";
}

void TestRecovery::canopen()
{
    QFETCH(QString, kind);
    CopSimulatorConfig config;
    config.nodeId = 5;
    config.commandKey = build_values::copCommandKey;
    config.programmingKey = build_values::copProgrammingKey;
    CopSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const QByteArray binary = fixtures::randomBytes(2000, 43);
    const QString path = package(kCouplerHeader, binary);
    const QStringList command{"cop", "--device", sim.slavePath(), "--node-id", "5", "--package", path};

    const auto interruptAtWord100 = [&sim](const std::function<void()> &interrupt) {
        auto words = std::make_shared<std::atomic<int>>(0);
        sim.setFrameObserver([words, interrupt](const CopFrameRecord &r) {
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
        timing.readTimeoutMs = 3000;
        update.setTiming(timing);
        std::atomic<bool> abort{false};
        interruptAtWord100([&abort] { abort = true; });
        ui.cancelWhen = [&abort](int) { return abort.load(); };
        CanopenUpdateRequest request;
        request.devicePath = QFile::encodeName(sim.slavePath());
        request.nodeId = 5;
        request.packagePath = QFile::encodeName(path);
        QCOMPARE(update.run(request), CanopenUpdate::Outcome::Cancelled);
    }
    sim.setFrameObserver(nullptr);
    QCOMPARE(sim.mode(), CopMode::Boot);
    QVERIFY(!sim.committed());

    QByteArray err;
    QCOMPARE(runCli(command, &err), 0);
    QVERIFY2(err.contains("Firmware of remote IO has beed updated."), err.constData());
    QCOMPARE(sim.flash().left(binary.size()).toHex(), fixtures::withVectorChecksum(binary).toHex());
    QVERIFY(sim.committed());
    QCOMPARE(sim.mode(), CopMode::User);
}

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
