// The module update run against the module simulator on a claimed loopback
// host, pauses shrunk.

#include "firmware/firmware_image.h"
#include "firmware_fixtures.h"
#include "silence_form.h"
#include "module/module_update.h"
#include "recording_ui.h"
#include "warning_capture.h"
#include "sim/module_simulator.h"
#include "test_net.h"

#include <QMutex>
#include <QtTest>

using Outcome = ModuleUpdate::Outcome;
using Icon = UpdateUi::Icon;

namespace {
const QByteArray kHeader("3101, V1.0.0.0-V1.x.x.x, A=TRUE");
// The same code as the first field of kHeader, as a number. Changing one without the other makes
// the identity messages expected below disagree with the package.
constexpr quint16 kProductCode = 0x3101;

// Records the run's settings and button calls besides what RecordingUi keeps.
struct ModuleUi : RecordingUi
{
    // Stays 0 when a run is turned away by the load or the identity check, and is 1 after a
    // successful run.
    int saves = 0;
    // The calls in order. A successful run leaves {false, true}, so a missing re-enable or a
    // doubled call shows up as a different list.
    QVector<bool> buttons;
    void saveSettings() override { ++saves; }
    void setUpdateEnabled(bool enabled) override { buttons << enabled; }
};

// The message names a single module when the range has one, else both ends: 2, 2 gives "module 2"
// and 1, 3 gives "module 1-3".
QString successText(int start, int end)
{
    return start == end
        ? QStringLiteral("Burning firmware successful. Firmware of module %1 has been updated.").arg(start)
        : QStringLiteral("Burning firmware successful. Firmware of module %1-%2 has been updated.").arg(start).arg(end);
}

// Refused erases, refused copies and a link gone silent are expected to end in this same text. The
// tests tell those cases apart by the detail beside the message.
QString compareText(int n)
{
    return QStringLiteral("Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is different "
                          "between local file and flash.")
        .arg(n);
}

const QString kSyncText = QStringLiteral("Connection failed. Synchronizing baudrate of module failed.");
const QString kCancelText = QStringLiteral("User cancel the operation.");

// The image a package of `binary` becomes: the vector checksum patched in.
QByteArray patched(const QByteArray &binary)
{
    // A binary under 32 bytes is expected back unchanged. From 32 bytes on, flash is compared with
    // the patched image and not with the bytes the test generated.
    return binary.size() < 32 ? binary : fixtures::withVectorChecksum(binary);
}

// One coupler with modules on the suite's loopback host, and one update aimed at it.
struct Rig
{
    // Tests fill this in before start(), which builds the simulator from it.
    ModuleSimulatorConfig config;
    // Null until start() has run. lines(), copiedBlocks() and the tests use it unchecked, so each
    // test verifies start() first.
    std::unique_ptr<ModuleSimulator> sim;
    // Declaration order matters from here to update: members are initialised from top to bottom,
    // and update is constructed from image, readBack and ui. Moving update above them would hand
    // it objects that do not exist yet.
    FirmwareImage image{LoadParameters::module()};
    // One MiB preset to 0xFF, the value the cancel tests also expect in block 0 once it is erased.
    std::vector<quint8> readBack = std::vector<quint8>(1 << 20, 0xFF);
    ModuleUi ui;
    ModuleUpdate update{image, readBack, ui};
    ModuleUpdateRequest request;

    // Takes the waiting out of a run: no erase time in any slot and no pauses. A test that needs
    // other bounds reads update.timing(), changes one field and sets it again, so these values
    // survive.
    explicit Rig(const LoopbackHost &host)
    {
        config.ip = host.address();
        // Port 0 lets the system pick a free port, so runs cannot collide on a fixed one. The real
        // number is fetched in start().
        config.modbusPort = 0;
        for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n)
            config.slot(n).eraseMs = 0;
        ModuleTiming timing;
        // The rows about slow answers are built around this value: an erase of 1200 ms and read
        // answers delayed by 200 ms both overrun it.
        timing.responseTimeoutMs = 50;
        timing.selectPauseMs = 0;
        timing.ispEntryPauseMs = 0;
        timing.startProgramPauseMs = 0;
        update.setTiming(timing);
        request.address = host.address();
    }

    // Brings the simulator up and aims the request at it. On failure the reason goes to the log
    // and the caller's QVERIFY ends the test.
    bool start()
    {
        sim = std::make_unique<ModuleSimulator>(config);
        if (!sim->start()) {
            qWarning("%s", qPrintable(sim->errorString()));
            return false;
        }
        // Known only now, because the constructor asked for port 0. A test that wants another port
        // must set it after start().
        request.port = sim->modbusPort();
        return true;
    }

    // Fills in what differs from run to run and returns when the update is over. Address and port
    // stay in the request, so one rig can run several times, with its messages adding up in ui.
    Outcome run(const QString &package, int start, int end, bool advance = false)
    {
        request.packagePath = package;
        request.start = start;
        request.end = end;
        request.advanceMode = advance;
        return update.run(request);
    }

    // The texts of the messages so far, in order. Comparing the whole list also proves that no
    // further message was shown.
    QStringList texts() const
    {
        QStringList out;
        for (const RecordingUi::Message &m : ui.messages)
            out << m.text;
        return out;
    }

    // Selects the ISP lines a slot received by their start, line endings included. A space in the
    // prefix matters: "C 0 " finds the copy to address 0 but not "C 1024 ...".
    QList<QByteArray> lines(int slot, const char *prefix) const
    {
        QList<QByteArray> out;
        for (const QByteArray &line : sim->ispLines(slot))
            if (line.startsWith(prefix))
                out << line;
        return out;
    }

    // Flash addresses of the successful copies, in order.
    QVector<int> copiedBlocks(int slot) const
    {
        // Addresses become block numbers of 1 KiB, so a copy to 2048 is listed as 2. A refused
        // copy leaves no entry, which lets tests compare this list with what should have reached
        // flash.
        QVector<int> out;
        for (const FlashCopy &c : sim->copies(slot))
            out << c.flashAddress / 1024;
        return out;
    }
};
} // namespace

// Each test builds its own Rig, so simulator state and messages do not carry over. Only the
// loopback host, the temporary directory and the package counter are shared.
class TestModuleRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void success_data();
    void success();
    void partIdentification_data();
    void partIdentification();
    void readCommands_data();
    void readCommands();
    void identityChecks_data();
    void identityChecks();
    void advanceModeReadsNoRegister();
    void packageOf32ByteRecords();
    void packageWithoutHeaderNeedsCode0xFFFF();
    void synchronisation_data();
    void synchronisation();
    void comparisonFailureStopsTheRange();
    void cancelDuringWrites();
    void cancelDuringBlock0_data();
    void cancelDuringBlock0();
    void abortDuringPause_data();
    void abortDuringPause();
    void failureWritesOneWarningLine();
    void failureDetail_data();
    void failureDetail();
    void cancelNamesUpdatedModules_data();
    void cancelNamesUpdatedModules();
    void foreignTransaction_data();
    void foreignTransaction();
    void loadErrors_data();
    void loadErrors();
    void couplerFaults_data();
    void couplerFaults();
    void noModbusServer();

private:
    // Writes a package file and returns its path, or an empty string when writing fails. A run
    // given an empty path ends with "Please choose hex file", which is how such a failure shows in
    // tests that pass the result straight on.
    QString package(const QByteArray &header, const QByteArray &binary);
    LoopbackHost m_host;
    QTemporaryDir m_dir;
    // Numbers the files, so a later package in the same directory does not overwrite an earlier
    // one.
    int m_packages = 0;
};

// Qt Test calls this once before the first test.
void TestModuleRun::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Tests of the synchronisation failure and of the thrown request error expect this name as the
    // message title.
    QCoreApplication::setApplicationName(QStringLiteral("Fenlowe"));
}

QString TestModuleRun::package(const QByteArray &header, const QByteArray &binary)
{
    const QString path = m_dir.filePath(QStringLiteral("package%1.hex").arg(++m_packages));
    if (!fixtures::writePackage(path, header, binary))
        return QString();
    return path;
}

// Lengths are chosen around the 1 KiB block: 5000 bytes need five blocks, 4096 exactly four, 700
// just block 0. The expected order has block 0 at the end in each row.
void TestModuleRun::success_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("small");
    QTest::addColumn<QVector<int>>("blocks"); // copy order; empty: 1 to the last, then 0

    QTest::newRow("module 2, 5000 bytes") << 2 << 2 << 5000 << false << QVector<int>{1, 2, 3, 4, 0};
    QTest::newRow("modules 1-3, 4096 bytes") << 1 << 3 << 4096 << false << QVector<int>{1, 2, 3, 0};
    QTest::newRow("module 16, 700 bytes: block 0 alone") << 16 << 16 << 700 << false << QVector<int>{0};
    // The length is no multiple of 4. With reads of 192 bytes, 41 bytes are left after the fifth,
    // and the last read has to ask for 44.
    QTest::newRow("1001 bytes: read count rounded up") << 4 << 4 << 1001 << false << QVector<int>{0};
    QTest::newRow("small layout, modules 7-8") << 7 << 8 << 3000 << true << QVector<int>{1, 2, 0};
    // An empty list keeps the row short; success() builds the 64 entries itself.
    QTest::newRow("64 KiB") << 9 << 9 << 65536 << false << QVector<int>();
}

// Follows one good run from both sides: what the user interface was told, and what each of the 16
// slots received and holds in flash.
void TestModuleRun::success()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(int, length);
    QFETCH(bool, small);
    QFETCH(QVector<int>, blocks);

    Rig rig(m_host);
    // The simulated modules take the row's layout; the run itself is told nothing and has to find
    // it out from the module.
    for (int n = start; n <= end; ++n)
        rig.config.slot(n).layout = small ? FlashLayout::Small : FlashLayout::Large;
    QVERIFY(rig.start());
    // The seed comes from the row, so a failing row repeats with the same bytes.
    const QByteArray binary = fixtures::randomBytes(length, quint32(length + start));
    const QString path = package(kHeader, binary);
    QVERIFY(!path.isEmpty());

    const Outcome outcome = rig.run(path, start, end);
    // On failure the shown messages are printed, since the bare outcome would not tell which step
    // gave up.
    QVERIFY2(outcome == Outcome::Succeeded, qPrintable(rig.texts().join(QStringLiteral("; "))));

    QCOMPARE(rig.texts(), QStringList{successText(start, end)});
    QCOMPARE(rig.ui.messages[0].icon, Icon::Information);
    QCOMPARE(rig.ui.saves, 1);
    QCOMPARE(rig.ui.buttons, (QVector<bool>{false, true}));
    // The progress range is per module and does not grow with the number of modules: 10001 for
    // 5000 bytes, and 8193 for the range 1-3 with 4096 bytes.
    QCOMPARE(rig.ui.maximum, 2 * length + 1);
    const QByteArray expected = patched(binary);
    // Rounds up to whole blocks: 65536 bytes give (65536 + 1023) / 1024 = 64, so the list runs
    // from 1 to 63 and ends with 0.
    if (blocks.isEmpty()) {
        for (int w = 1; w < (length + 1023) / 1024; ++w)
            blocks << w;
        blocks << 0;
    }
    for (int n = 1; n <= 16; ++n) {
        // A slot outside the range must not have received a single line, otherwise a neighbour of
        // the chosen module was disturbed.
        if (n < start || n > end) {
            QVERIFY2(rig.sim->dialogue(n).isEmpty(), qPrintable(QStringLiteral("slot %1 touched").arg(n)));
            continue;
        }
        QCOMPARE(rig.sim->flash(n).left(length), expected);
        QCOMPARE(rig.copiedBlocks(n), blocks);
        // Block 0 goes last so that a run that stops earlier leaves it uncopied. The cancel tests
        // rely on the same order.
        QVERIFY(rig.sim->block0CopiedLast(n));
        QVERIFY(rig.sim->firmwareStarted(n));
        // The last sector follows the layout the module reported: 15 for the small one, 63 for the
        // large one. Comparing the whole list also proves a single erase per module.
        QCOMPARE(rig.lines(n, "E "), QList<QByteArray>{small ? "E 0 15\r\n" : "E 0 63\r\n"});
        // The dialogue opens with a bare "?" that has no line ending, unlike the commands after
        // it.
        QCOMPARE(rig.sim->ispLines(n).first(), QByteArray("?"));
        QCOMPARE(rig.sim->startRequest(n), ModuleSimulator::startProgram() + "A 1\r\n");
    }
    // The module number on the tunnel is the slot's, the release selector always 1.
    QList<QByteArray> controls;
    // Four control requests per module, in the order they are sent. The second is written with 00
    // in its fifth byte, which the next loop replaces by the module number.
    for (int n = start; n <= end; ++n)
        controls << QByteArray::fromHex("016d000100aa") << QByteArray::fromHex("016d000100aa")
                 << QByteArray::fromHex("016d00010155") << QByteArray::fromHex("016d000355aa");
    // i moves on by four requests per module, so i + 1 is the second one of each group. For module
    // 16 it becomes 016d000110aa.
    for (int i = 0, n = start; n <= end; ++n, i += 4)
        controls[i + 1][4] = char(n);
    QCOMPARE(rig.sim->controlRequests(), controls);
}

void TestModuleRun::partIdentification_data()
{
    QTest::addColumn<quint32>("partId"); // 0: the simulator's own for a large layout
    QTest::addColumn<bool>("answersJ");
    QTest::addColumn<QByteArray>("erase");
    // Both long numbers differ in the fourth digit already: 5449 selects the large layout, 5448
    // the small one.
    QTest::newRow("5449...") << quint32(544997376) << true << QByteArray("E 0 63\r\n");
    QTest::newRow("5448...") << quint32(544866304) << true << QByteArray("E 0 15\r\n");
    // The choice goes by the leading decimal digits and not by size: 54490 is far smaller than the
    // other numbers but starts with 5449 as well.
    QTest::newRow("54490 as a shorter number") << quint32(54490) << true << QByteArray("E 0 63\r\n");
    // Part number 0 leaves the simulator's own number for a large layout in place, so the small
    // erase range can only come from the refused answer.
    QTest::newRow("J refused") << quint32(0) << false << QByteArray("E 0 15\r\n");
}

// Only the first four digits of the part identification choose the layout;
// a module that does not tell gets the small one.
void TestModuleRun::partIdentification()
{
    QFETCH(quint32, partId);
    QFETCH(bool, answersJ);
    QFETCH(QByteArray, erase);
    Rig rig(m_host);
    rig.config.slot(1).partId = partId;
    // Refusing the command and reporting an unexpected number are separate cases, so just one of
    // them is set per row.
    if (!answersJ)
        rig.config.slot(1).failCommand = 'J';
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(2000, 37);
    QCOMPARE(rig.run(package(kHeader, binary), 1, 1), Outcome::Succeeded);
    QCOMPARE(rig.lines(1, "E "), QList<QByteArray>{erase});
    // The sectors prepared first must be those erased. The expected line is the erase line with
    // its letter changed: "E 0 63" becomes "P 0 63".
    QCOMPARE(rig.lines(1, "P ").first(), QByteArray(erase).replace('E', 'P'));
    QCOMPARE(rig.sim->flash(1).left(2000), patched(binary));
}

// Read-back goes in steps of 192 bytes, and the last count is rounded up to a multiple of 4. For
// 500 bytes 116 are left, which fits already; for 201 bytes 9 are left and become 12.
void TestModuleRun::readCommands_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::newRow("500 bytes") << 500
                               << QList<QByteArray>{"R 0 192\r\n", "R 192 192\r\n", "R 384 116\r\n"};
    QTest::newRow("201 bytes") << 201 << QList<QByteArray>{"R 0 192\r\n", "R 192 12\r\n"};
    // An exact multiple must not be followed by a read of zero bytes.
    QTest::newRow("192 bytes: one read") << 192 << QList<QByteArray>{"R 0 192\r\n"};
}

// The complete list of reads is compared, so a missing, repeated or reordered read fails as well
// as a wrong count.
void TestModuleRun::readCommands()
{
    QFETCH(int, length);
    QFETCH(QList<QByteArray>, reads);
    Rig rig(m_host);
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(length, 7));
    QCOMPARE(rig.run(path, 1, 1), Outcome::Succeeded);
    QCOMPARE(rig.lines(1, "R "), reads);
}

// Each row describes four modules and either the message that refuses the range or an empty text
// for a pass.
void TestModuleRun::identityChecks_data()
{
    QTest::addColumn<QVector<quint16>>("codes");    // slots 1 to 4
    QTest::addColumn<QVector<quint16>>("versions"); // slots 1 to 4
    QTest::addColumn<QString>("message");           // empty: passes
    QTest::addColumn<QString>("device");            // the detail's first lines

    const QVector<quint16> good{kProductCode, kProductCode, kProductCode, kProductCode};
    const QVector<quint16> inRange{0x1000, 0x1000, 0x1000, 0x1000};
    // Two modules are wrong to show that the check goes on after the first mismatch and names each
    // of them, in the message and in the detail.
    QTest::newRow("other product in slots 2 and 4")
        << QVector<quint16>{kProductCode, 0x3102, kProductCode, 0x0001} << inRange
        << QStringLiteral("Firmware does not match with the module 2, 4")
        << QStringLiteral("module 2 reports product code 0x3102\nmodule 4 reports product code 0x0001 "
                          "(the package is for product code 0x%1)").arg(kProductCode, 4, 16, QLatin1Char('0'));
    // Both bounds belong to the range: 0x1000 and 0x1FFF pass.
    QTest::newRow("version bounds pass") << good << QVector<quint16>{0x1000, 0x1FFF, 0x1000, 0x1FFF} << QString()
                                         << QString();
    // The values just outside, 0x0FFF and 0x2000, are refused, while the bounds themselves in
    // slots 2 and 4 are not listed.
    QTest::newRow("below and above the range")
        << good << QVector<quint16>{0x0FFF, 0x1000, 0x2000, 0x1FFF}
        << QStringLiteral("Firmware does not match with with the model 1, 3")
        << QStringLiteral("module 1 reports version 0x0fff\nmodule 3 reports version 0x2000 "
                          "(the package is for versions 0x1000 to 0x1fff)");
    // Module 1 has a wrong version and module 4 a wrong product code, yet the message names module
    // 4 alone. Product codes are therefore checked over the whole range before versions are looked
    // at.
    QTest::newRow("product checked before version")
        << QVector<quint16>{kProductCode, kProductCode, kProductCode, 0x3102}
        << QVector<quint16>{0x0FFF, 0x1000, 0x1000, 0x1000} << QStringLiteral("Firmware does not match with the module 4")
        << QStringLiteral("module 4 reports product code 0x3102 (the package is for product code 0x%1)")
               .arg(kProductCode, 4, 16, QLatin1Char('0'));
    // A module held in its boot ROM by an interrupted update has no identity to report.
    QTest::newRow("module left in its boot loader")
        << QVector<quint16>{kProductCode, 0, kProductCode, kProductCode} << QVector<quint16>{0x1000, 0, 0x1000, 0x1000}
        << QStringLiteral("Firmware does not match with the module 2")
        << QStringLiteral("module 2 reports product code 0x0000 (the package is for product code 0x%1)")
               .arg(kProductCode, 4, 16, QLatin1Char('0'));
}

void TestModuleRun::identityChecks()
{
    QFETCH(QVector<quint16>, codes);
    QFETCH(QVector<quint16>, versions);
    QFETCH(QString, message);
    QFETCH(QString, device);
    Rig rig(m_host);
    // Slots count from 1 and the row's vectors from 0.
    for (int n = 1; n <= 4; ++n) {
        rig.config.slot(n).productCode = codes[n - 1];
        rig.config.slot(n).firmwareVersion = versions[n - 1];
    }
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(2000, 3));

    const Outcome outcome = rig.run(path, 1, 4);
    // The passing row has no message to examine, so it ends with the outcome.
    if (message.isEmpty()) {
        QCOMPARE(outcome, Outcome::Succeeded);
        return;
    }
    QCOMPARE(outcome, Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Firmware matching error"));
    QCOMPARE(rig.ui.messages[0].text, message);
    // The detail names what was read, and the way out for a module an interrupted update left in its boot loader.
    QCOMPARE(rig.ui.messages[0].device,
             device + QStringLiteral("\nA module left in its boot loader by an interrupted update reads like this; "
                                     "Advance Mode (--advance) updates it without the identity check."));
    // No tunnel request (function 0x6D) went out. The whole range is checked before any module is
    // touched, so one mismatch leaves the other modules as they were.
    QCOMPARE(rig.sim->requestCount(0x6D), 0);
    QCOMPARE(rig.ui.saves, 0);
    QCOMPARE(rig.ui.starts, 0);
}

// Slot 3 gets a product code and a version that would both be refused by the identity check.
// Success together with zero requests of function 0x03, the Modbus register read, proves the check
// was skipped and not just ignored.
void TestModuleRun::advanceModeReadsNoRegister()
{
    Rig rig(m_host);
    rig.config.slot(3).productCode = 0x0042;
    rig.config.slot(3).firmwareVersion = 0x9000;
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(1500, 11);
    QCOMPARE(rig.run(package(kHeader, binary), 3, 3, true), Outcome::Succeeded);
    QCOMPARE(rig.texts(), QStringList{successText(3, 3)});
    QCOMPARE(rig.sim->requestCount(0x03), 0);
    QCOMPARE(rig.sim->flash(3).left(1500), patched(binary));
}

// The module tab's load takes 32 data bytes a record, which the coupler's skips.
void TestModuleRun::packageOf32ByteRecords()
{
    Rig rig(m_host);
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(3000, 31);
    const QByteArray records = fixtures::srecCatRecords(binary, 32);
    // An Intel HEX record starts with its byte count, 0x20 for 32. Without this check the test
    // would still pass if the fixture produced shorter records, and prove nothing.
    QVERIFY(records.contains(":20"));
    const QString path = m_dir.filePath(QStringLiteral("records32.hex"));
    // Built by hand because package() has no parameter for the record length: header line, CRLF,
    // records, and the whole encrypted.
    QVERIFY(fixtures::writeFile(path, fixtures::encrypt(kHeader + "\r\n" + records)));
    QCOMPARE(rig.run(path, 6, 6), Outcome::Succeeded);
    QCOMPARE(rig.sim->flash(6).left(3000), patched(binary));
}

// A package with no header is accepted by a module that reports 0xFFFF and refused by one with a
// regular code.
void TestModuleRun::packageWithoutHeaderNeedsCode0xFFFF()
{
    Rig rig(m_host);
    rig.config.slot(1).productCode = 0xFFFF;
    rig.config.slot(2).productCode = kProductCode;
    QVERIFY(rig.start());
    const QString path = package(QByteArray(), fixtures::randomBytes(600, 5));
    // Slot 1 would pass, but slot 2 refuses the range. The second run takes slot 1 alone on the
    // same rig; its message is added to the list, so the texts are compared before it.
    QCOMPARE(rig.run(path, 1, 2), Outcome::Failed);
    QCOMPARE(rig.texts(), QStringList{QStringLiteral("Firmware does not match with the module 2")});
    QCOMPARE(rig.run(path, 1, 1), Outcome::Succeeded);
}

// The rows sit on both sides of the limit of 15 tries: an answer to the 15th still counts, while
// one to the 16th comes too late.
void TestModuleRun::synchronisation_data()
{
    QTest::addColumn<int>("syncOnTry"); // in slot 2 of 1 to 3; 0 never
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("answers the 15th try") << 15 << true;
    QTest::newRow("never answers") << 0 << false;
    QTest::newRow("would answer the 16th") << 16 << false;
}

void TestModuleRun::synchronisation()
{
    QFETCH(int, syncOnTry);
    QFETCH(bool, succeeds);
    Rig rig(m_host);
    rig.config.slot(2).syncOnTry = syncOnTry;
    QVERIFY(rig.start());
    ModuleTiming timing = rig.update.timing();
    // Bounds the wait of a single try: 15 tries take about 1.5 seconds, far below the 15 seconds
    // allowed at the end of the test.
    timing.syncReplyBoundMs = 100; // the rows that wait out "?" exchanges
    rig.update.setTiming(timing);
    const QString path = package(kHeader, fixtures::randomBytes(1200, 9));

    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = rig.run(path, 1, 3);
    // The expected number of tries is capped at 15: a row value of 15 gives 15, 16 is cut to 15,
    // and 0, which stands for never, counts as 15 too.
    QCOMPARE(rig.lines(2, "?").size(), qMin(syncOnTry ? syncOnTry : 15, 15));
    // Checked before the rows part: module 1 is finished and running whether or not module 2
    // answers.
    QVERIFY(rig.sim->firmwareStarted(1));
    if (succeeds) {
        QCOMPARE(outcome, Outcome::Succeeded);
        QVERIFY(rig.sim->firmwareStarted(2));
        QVERIFY(rig.sim->firmwareStarted(3));
        return;
    }
    QCOMPARE(outcome, Outcome::Failed);
    QCOMPARE(rig.texts(), QStringList{kSyncText});
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Fenlowe"));
    // Nothing after the last "?" for module 2, and module 3 never reached.
    QCOMPARE(rig.sim->ispLines(2).size(), 15);
    QVERIFY(!rig.sim->firmwareStarted(2));
    QVERIFY(rig.sim->dialogue(3).isEmpty());
    QVERIFY2(clock.elapsed() < 15 * 1000, "the 15 tries are bounded by the sync reply bound");
}

// A damaged byte in module 2 shows three things at once: module 1 keeps its update, module 2 is
// not started, and module 3 is not contacted.
void TestModuleRun::comparisonFailureStopsTheRange()
{
    Rig rig(m_host);
    // Address 700 lies in block 0 and inside the 3000 bytes that are read back, so the comparison
    // has to meet it.
    rig.config.slot(2).flipAddress = 700;
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(3000, 13));

    QCOMPARE(rig.run(path, 1, 3), Outcome::Failed);
    QCOMPARE(rig.texts(), QStringList{compareText(2)});
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QVERIFY(rig.sim->firmwareStarted(1));
    QVERIFY(!rig.sim->firmwareStarted(2));
    QVERIFY(rig.lines(2, "G ").isEmpty());
    QVERIFY(rig.lines(2, "W 33555200 24").isEmpty());
    QVERIFY(rig.sim->dialogue(3).isEmpty());
    QCOMPARE(rig.ui.closes, 1);
}

// Checks the exact commands sent after the erase, to pin down how a run winds up when Abort comes
// in the middle of a block.
void TestModuleRun::cancelDuringWrites()
{
    Rig rig(m_host);
    QVERIFY(rig.start());
    const QString path = package(kHeader, fixtures::randomBytes(4096, 17));
    // Abort while block 2's third piece is announced (1024 + 2 * 128 bytes sent before it).
    rig.ui.cancelWhen = [](int value) { return value == 1024 + 256; };

    QCOMPARE(rig.run(path, 1, 2), Outcome::Cancelled);
    QCOMPARE(rig.texts(), QStringList{kCancelText});
    QCOMPARE(rig.ui.messages[0].icon, Icon::Information);

    const QList<QByteArray> lines = rig.sim->ispLines(1);
    const int erase = lines.indexOf("E 0 63\r\n");
    // indexOf gives -1 when the line is absent, which would make mid() below compare the dialogue
    // from its start.
    QVERIFY(erase > 0);
    QList<QByteArray> expected;
    // Builds the lines expected for one block: unlock, the pieces written to RAM 128 bytes apart,
    // prepare, copy. The copy length is what was sent: 1024 for 8 pieces, 384 for 3 and 0 for
    // none. QByteArray has no arg(), hence the replace() calls.
    auto block = [&](int address, int pieces) {
        expected << "U 23130\r\n";
        for (int i = 0; i < pieces; ++i)
            expected << QByteArray("W %1 128\r\n").replace("%1", QByteArray::number(33555200 + 128 * i));
        expected << "P 0 63\r\n"
                 << QByteArray("C %1 33555200 %2\r\n")
                        .replace("%1", QByteArray::number(address))
                        .replace("%2", QByteArray::number(128 * pieces));
    };
    block(1024, 8);
    block(2048, 3); // the piece whose value pressed Abort still goes
    // Block 0 still gets its closing commands after an Abort, with no pieces and a copy length of
    // 0.
    block(0, 0);
    QCOMPARE(lines.mid(erase + 1), expected);
    QVERIFY(!rig.sim->firmwareStarted(1));
    QVERIFY(rig.sim->dialogue(2).isEmpty());
}

// Two and four pieces are 256 and 512 bytes. A copy by the count sent would ask for these lengths;
// the test expects 0 instead. The 700-byte row has no other block before block 0.
void TestModuleRun::cancelDuringBlock0_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("pieces"); // of block 0 sent before Abort

    QTest::newRow("3000 bytes, after piece 2 of block 0") << 3000 << 2;
    QTest::newRow("3000 bytes, after piece 4 of block 0") << 3000 << 4;
    QTest::newRow("block 0 alone, after piece 4") << 700 << 4;
}

void TestModuleRun::cancelDuringBlock0()
{
    QFETCH(int, length);
    QFETCH(int, pieces);

    Rig rig(m_host);
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(length, quint32(length + pieces));
    const QString path = package(kHeader, binary);
    const int blocks = (length + 1023) / 1024;
    // The value set after piece k of block 0 is the count sent before it.
    const int abortAt = (blocks - 1) * 1024 + 128 * (pieces - 1);
    rig.ui.cancelWhen = [abortAt](int value) { return value == abortAt; };

    QCOMPARE(rig.run(path, 1, 2), Outcome::Cancelled);
    QCOMPARE(rig.texts(), QStringList{kCancelText});
    QCOMPARE(rig.ui.messages[0].icon, Icon::Information);

    // The pieces sent stay in RAM; the copy moves none of them into flash.
    QCOMPARE(rig.lines(1, "W ").size(), 8 * (blocks - 1) + pieces);
    QCOMPARE(rig.lines(1, "C 0 "), QList<QByteArray>{"C 0 33555200 0\r\n"});
    // The block reads as erased: the old content is gone and none of the new has arrived.
    QCOMPARE(rig.sim->flash(1).left(1024), QByteArray(1024, char(0xFF)));
    // Blocks finished before the Abort are in flash as they would be otherwise.
    QVector<int> copied;
    for (int w = 1; w < blocks; ++w)
        copied << w;
    QCOMPARE(rig.copiedBlocks(1), copied);
    // For 700 bytes there is nothing beyond block 0. qMax keeps the length from going negative,
    // which mid() would take as "up to the end", and both sides are empty.
    QCOMPARE(rig.sim->flash(1).mid(1024, qMax(0, length - 1024)), patched(binary).mid(1024));
    // Still in its boot loader: never told to run anything.
    QVERIFY(rig.lines(1, "G ").isEmpty());
    QVERIFY(!rig.sim->firmwareStarted(1));
    QVERIFY(!rig.sim->ranUnknownCode(1));
    QVERIFY(rig.sim->dialogue(2).isEmpty());
}

// Pauses are numbered through the whole run, three per module, so module 2 begins at index 3 and
// its ISP entry pause is 4.
void TestModuleRun::abortDuringPause_data()
{
    QTest::addColumn<int>("pause"); // per module: select, ISP entry, start program
    QTest::addColumn<bool>("firstUpdated");
    QTest::addColumn<bool>("secondEntered");
    QTest::addColumn<int>("pausesTaken"); // a pause lasts its time whatever is pressed

    // The press in the select pause does not skip the ISP entry pause, so two pauses are counted.
    // The run then stops ahead of the erase.
    QTest::newRow("select pause of module 1") << 0 << false << false << 2;
    QTest::newRow("ISP entry pause of module 1") << 1 << false << false << 2;
    // Module 1 is released all the same; the press is honoured before module 2's erase.
    QTest::newRow("start pause of module 1") << 2 << true << true << 5;
    QTest::newRow("ISP entry pause of module 2") << 4 << true << true << 5;
}

// The erase cannot be taken back: an Abort that came before it leaves the flash as it was.
void TestModuleRun::abortDuringPause()
{
    QFETCH(int, pause);
    QFETCH(bool, firstUpdated);
    QFETCH(bool, secondEntered);
    QFETCH(int, pausesTaken);
    Rig rig(m_host);
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(3000, 23);
    rig.ui.cancelInPause = [pause](int index) { return index == pause; };

    QCOMPARE(rig.run(package(kHeader, binary), 1, 2), Outcome::Cancelled);

    QCOMPARE(rig.texts(), QStringList{kCancelText});
    QCOMPARE(rig.ui.pauses.size(), pausesTaken);
    QCOMPARE(rig.ui.buttons.last(), true);
    QCOMPARE(rig.sim->firmwareStarted(1), firstUpdated);
    if (firstUpdated)
        QCOMPARE(rig.sim->flash(1).left(binary.size()), patched(binary));
    QCOMPARE(rig.sim->dialogue(2).isEmpty(), !secondEntered);
    // Starts at the first module that was not updated. None of the commands that prepare, erase or
    // write may have reached it.
    for (int n = firstUpdated ? 2 : 1; n <= 2; ++n) {
        QCOMPARE(rig.sim->eraseCount(n), 0);
        QVERIFY(rig.sim->copies(n).isEmpty());
        for (const char *prefix : {"U ", "P ", "E ", "W ", "C "})
            QVERIFY2(rig.lines(n, prefix).isEmpty(), prefix);
        const QByteArray flash = rig.sim->flash(n);
        // The whole flash is compared, not just the length of the new image, so a change anywhere
        // in it is found.
        QCOMPARE(flash, ModuleSimulator::oldFirmware(flash.size()));
    }
}


// One catch site: the failure is logged once on the family's category with the
// request it names, and shown once.
void TestModuleRun::failureWritesOneWarningLine()
{
    Rig rig(m_host);
    QVERIFY(rig.start());
    // The tunnel throws only for a request it cannot carry, which no step builds;
    // the failure is raised where the run hands control to its host.
    rig.ui.cancelInPause = [](int index) -> bool {
        // Index 1 is the ISP entry pause of module 1, ahead of the erase. That is why no erase is
        // expected at the end of the test.
        if (index == 1)
            throw module::RequestError(QByteArray("pass-through payload of 0 bytes"), QStringLiteral("pass-through"));
        return false;
    };
    QStringList warnings;
    Outcome outcome;
    {
        // The capture covers the run alone and ends with this block, so its lines are taken out
        // before it goes.
        const WarningCapture capture("fenlowe.module");
        outcome = rig.run(package(kHeader, fixtures::randomBytes(2000, 29)), 1, 1);
        warnings = capture.lines();
    }

    QCOMPARE(outcome, Outcome::Failed);
    QCOMPARE(warnings, QStringList{QStringLiteral("pass-through failed: pass-through payload of 0 bytes")});
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Fenlowe"));
    // The window and the log carry the same two parts, joined differently: "pass-through: ..."
    // here, "pass-through failed: ..." in the warning.
    QCOMPARE(rig.ui.messages[0].text, QStringLiteral("pass-through: pass-through payload of 0 bytes"));
    // The button must come back after an exception too, otherwise the user could not start another
    // update.
    QCOMPARE(rig.ui.buttons.last(), true);
    QVERIFY(rig.ui.closes >= 1);
    QCOMPARE(rig.sim->eraseCount(1), 0);
}

// Each row breaks one module of a range in a given way and states the message and the detail
// expected with it. Modules before the failing one are listed as updated, as "module 1" or
// "modules 1-2".
void TestModuleRun::failureDetail_data()
{
    QTest::addColumn<int>("end"); // of a range from module 1
    QTest::addColumn<int>("slot"); // the module that fails
    QTest::addColumn<QByteArray>("fault"); // "flip", "never sync" or "fail <letter> <code>"
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("device"); // the detail handed over with the message

    QTest::newRow("read-back differs on module 3 of 1-3")
        << 3 << 3 << QByteArray("flip") << compareText(3) << QStringLiteral("Updated before the failure: modules 1-2");
    QTest::newRow("read-back differs on module 2 of 1-2")
        << 2 << 2 << QByteArray("flip") << compareText(2) << QStringLiteral("Updated before the failure: module 1");
    // The refused command is quoted with its code and name, because the message itself speaks only
    // of a comparison.
    QTest::newRow("erase refused on module 3 of 1-3")
        << 3 << 3 << QByteArray("fail E 9") << compareText(3)
        << QStringLiteral("module 3: E 0 63 returned 9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION\n"
                          "Updated before the failure: modules 1-2");
    // Block 1 is copied first, so its copy is the first refusal, and the detail keeps that one.
    // With no module updated before, the second line is left out.
    QTest::newRow("copy refused on the only module")
        << 1 << 1 << QByteArray("fail C 11") << compareText(1)
        << QStringLiteral("module 1: C 1024 33555200 1024 returned 11 BUSY");
    // A code without a known name is reported as the bare number.
    QTest::newRow("a code the standard does not list")
        << 1 << 1 << QByteArray("fail C 99") << compareText(1)
        << QStringLiteral("module 1: C 1024 33555200 1024 returned 99");
    QTest::newRow("module 2 of 1-2 never synchronises")
        << 2 << 2 << QByteArray("never sync") << kSyncText << QStringLiteral("Updated before the failure: module 1");
    QTest::newRow("module 1 never synchronises") << 2 << 1 << QByteArray("never sync") << kSyncText << QString();
    // A link that goes silent ends the run at the silence bound, not after every
    // remaining piece's wait; block 0 is never copied. %t stands for the seconds.
    QTest::newRow("module 2 of 1-2 goes silent while writing")
        << 2 << 2 << QByteArray("silent 14") << compareText(2)
        << QStringLiteral("module 2: no answer for %t after piece 3 of block 1\nUpdated before the failure: module 1");
}

// Beside the design's message: what the failing module refused first, and
// which modules of the range already run the new firmware. The one warning
// line carries the same.
void TestModuleRun::failureDetail()
{
    QFETCH(int, end);
    QFETCH(int, slot);
    QFETCH(QByteArray, fault);
    QFETCH(QString, message);
    QFETCH(QString, device);
    Rig rig(m_host);
    // The fault text is split at spaces: "fail E 9" sets the command E and the code 9, "silent 14"
    // sets the count 14.
    const QList<QByteArray> words = fault.split(' ');
    if (fault == "flip")
        rig.config.slot(slot).flipAddress = 700;
    else if (words[0] == "silent")
        rig.config.slot(slot).silentAfterPassThrough = words[1].toInt();
    else if (fault == "never sync")
        rig.config.slot(slot).syncOnTry = 0;
    else {
        rig.config.slot(slot).failCommand = words[1].at(0);
        rig.config.slot(slot).failCode = words[2].toInt();
    }
    QVERIFY(rig.start());
    ModuleTiming timing = rig.update.timing();
    timing.syncReplyBoundMs = 100; // the rows that wait out "?" exchanges
    // Above the 15 synchronisation tries, and not a whole number of reply waits,
    // so the silent row shows the bound cutting a wait short.
    timing.silenceBoundMs = 2500;
    rig.update.setTiming(timing);
    const QString path = package(kHeader, fixtures::randomBytes(3000, 43));

    QStringList warnings;
    Outcome outcome;
    {
        const WarningCapture capture("fenlowe.module");
        outcome = rig.run(path, 1, end);
        warnings = capture.lines();
    }

    QCOMPARE(outcome, Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].text, message);
    // The seconds in this row vary from run to run, so the detail is matched against a pattern.
    // The text actually shown then replaces the expected one, which lets the warning line be
    // compared with it below.
    if (device.contains(QLatin1String("%t"))) {
        QVERIFY2(silenceForm(device).match(rig.ui.messages[0].device).hasMatch(), qPrintable(rig.ui.messages[0].device));
        device = rig.ui.messages[0].device;
    } else {
        QCOMPARE(rig.ui.messages[0].device, device);
    }
    QCOMPARE(warnings.size(), 1);
    // The log keeps everything on one line: line breaks of the detail become "; ", and the detail
    // closes the line.
    if (!device.isEmpty())
        QVERIFY2(warnings[0].endsWith(QStringLiteral("; ") + QString(device).replace(QLatin1Char('\n'), QStringLiteral("; "))),
                 qPrintable(warnings[0]));
    for (int n = 1; n < slot; ++n)
        QVERIFY(rig.sim->firmwareStarted(n));
    QVERIFY(!rig.sim->firmwareStarted(slot));
    if (fault.startsWith("silent"))
        QVERIFY(!rig.copiedBlocks(slot).contains(0));
}

// With three pauses per module, index 8 is the start pause of module 3 (2 * 3 + 2) and index 4 the
// ISP entry pause of module 2.
void TestModuleRun::cancelNamesUpdatedModules_data()
{
    QTest::addColumn<int>("pause"); // select, ISP entry and start pause of modules 1, 2, 3
    QTest::addColumn<QString>("device");
    QTest::newRow("during module 3's start pause: all three were updated")
        << 8 << QStringLiteral("Updated before the cancel: modules 1-3");
    QTest::newRow("during module 2's ISP entry pause") << 4 << QStringLiteral("Updated before the cancel: module 1");
    QTest::newRow("before any module was updated") << 1 << QString();
}

// "User cancel the operation." stays as it is; beside it, the modules that run
// the new firmware, also when the Abort came after the last one was started.
void TestModuleRun::cancelNamesUpdatedModules()
{
    QFETCH(int, pause);
    QFETCH(QString, device);
    Rig rig(m_host);
    QVERIFY(rig.start());
    rig.ui.cancelInPause = [pause](int index) { return index == pause; };

    QCOMPARE(rig.run(package(kHeader, fixtures::randomBytes(1500, 47)), 1, 3), Outcome::Cancelled);
    QCOMPARE(rig.texts(), QStringList{kCancelText});
    QCOMPARE(rig.ui.messages[0].icon, Icon::Information);
    QCOMPARE(rig.ui.messages[0].device, device);
    // Module 3 runs the new firmware only in the row that presses Abort in its start pause. The
    // outcome is Cancelled even there, though the whole range was updated.
    QCOMPARE(rig.sim->firmwareStarted(3), pause == 8);
}

// The erase range shows whether the answer to "J" was accepted: 63 if so, 15 if the run had to go
// on without it.
void TestModuleRun::foreignTransaction_data()
{
    QTest::addColumn<bool>("rightOneToo");
    QTest::addColumn<QByteArray>("erase");
    // The module's answer to "J" names the large layout: only an answer taken selects it.
    QTest::newRow("in place of the answer") << false << QByteArray("E 0 15\r\n");
    QTest::newRow("just before the right answer") << true << QByteArray("E 0 63\r\n");
}

// A response for another transaction is never the answer, whenever it comes.
void TestModuleRun::foreignTransaction()
{
    QFETCH(bool, rightOneToo);
    QFETCH(QByteArray, erase);
    Rig rig(m_host);
    rig.config.faults.foreignCommand = 'J';
    rig.config.faults.foreignBeforeAnswer = rightOneToo;
    QVERIFY(rig.start());
    const QByteArray binary = fixtures::randomBytes(2000, 41);

    QCOMPARE(rig.run(package(kHeader, binary), 1, 1), Outcome::Succeeded);
    // The command was sent once, so a foreign response does not cause a repeat.
    QCOMPARE(rig.lines(1, "J"), QList<QByteArray>{"J\r\n"});
    QCOMPARE(rig.lines(1, "E "), QList<QByteArray>{erase});
    QCOMPARE(rig.sim->flash(1).left(2000), patched(binary));
}

// The icon travels as an int, which the test data system handles without a further metatype
// declaration.
void TestModuleRun::loadErrors_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("text");
    QTest::newRow("no package chosen") << QString() << int(Icon::Critical) << QStringLiteral("Please choose hex file");
    QTest::newRow("missing file") << QStringLiteral("/nonexistent/fenlowe/module.hex") << int(Icon::Critical)
                                  << QStringLiteral("File does not exist.");
}

void TestModuleRun::loadErrors()
{
    QFETCH(QString, path);
    QFETCH(int, icon);
    QFETCH(QString, text);
    Rig rig(m_host);
    QVERIFY(rig.start());
    QCOMPARE(rig.run(path, 1, 2), Outcome::Failed);
    QCOMPARE(rig.texts(), QStringList{text});
    QCOMPARE(int(rig.ui.messages[0].icon), icon);
    // Neither function was requested: a package that cannot be loaded ends the run before it asks
    // the coupler anything.
    QCOMPARE(rig.sim->requestCount(0x03) + rig.sim->requestCount(0x6D), 0);
    QCOMPARE(rig.ui.saves, 0);
}

// addColumn and QFETCH need these types known to Qt's meta-type system, so the declarations stand
// at file scope ahead of their first use.
Q_DECLARE_METATYPE(ModuleCouplerFaults)
Q_DECLARE_METATYPE(ModuleSlotConfig)

void TestModuleRun::couplerFaults_data()
{
    QTest::addColumn<ModuleCouplerFaults>("faults");
    QTest::addColumn<ModuleSlotConfig>("slot");
    QTest::addColumn<bool>("succeeds");

    // A row's slot configuration replaces the one Rig prepared, so the erase time has to be set to
    // 0 here again.
    ModuleSlotConfig plain;
    plain.eraseMs = 0;
    ModuleCouplerFaults none;

    ModuleCouplerFaults split = none;
    split.splitReplies = true;
    split.splitPauseMs = 30;
    QTest::newRow("every response in two segments") << split << plain << true;
    ModuleCouplerFaults headerSplit = split;
    // The MBAP header is 7 bytes long, so a cut after 3 leaves the receiver without even a
    // complete length field.
    headerSplit.splitAt = 3;
    QTest::newRow("split inside the MBAP header") << headerSplit << plain << true;

    ModuleSlotConfig slowErase = plain;
    // Longer than the 50 ms response timeout but within the 5000 ms reply bound set for succeeding
    // rows, so the run has to keep waiting.
    slowErase.eraseMs = 1200;
    QTest::newRow("erase slower than the response timeout") << none << slowErase << true;

    ModuleCouplerFaults slowReads = none;
    // Only the answers to "R" are late, by four times the response timeout. A run that gave up at
    // the timeout would fail its comparison.
    slowReads.replyDelayMs = 200;
    slowReads.delayCommand = 'R';
    QTest::newRow("read answers later than the response timeout") << slowReads << plain << true;

    ModuleSlotConfig silent = plain;
    silent.silentAfterPassThrough = 40;
    QTest::newRow("module silent mid-transfer") << none << silent << false;

    ModuleCouplerFaults dropped = none;
    // Here the connection itself ends partway, whereas in the row before it stays open and the
    // module stops answering.
    dropped.closeAfterRequests = 60;
    QTest::newRow("coupler drops the connection") << dropped << plain << false;

    ModuleSlotConfig copyFails = plain;
    copyFails.failCommand = 'C';
    QTest::newRow("every copy refused") << none << copyFails << false;
}

// Faults that merely delay or divide answers must not change the result. Those that lose or refuse
// them must end in the comparison message, with the module not started.
void TestModuleRun::couplerFaults()
{
    QFETCH(ModuleCouplerFaults, faults);
    QFETCH(ModuleSlotConfig, slot);
    QFETCH(bool, succeeds);
    Rig rig(m_host);
    rig.config.faults = faults;
    rig.config.slot(1) = slot;
    QVERIFY(rig.start());
    ModuleTiming timing = rig.update.timing();
    timing.replyBoundMs = succeeds ? 5000 : 300; // short bounds only where replies stop
    rig.update.setTiming(timing);
    const QByteArray binary = fixtures::randomBytes(2500, 19);

    const Outcome outcome = rig.run(package(kHeader, binary), 1, 1);
    if (succeeds) {
        QCOMPARE(outcome, Outcome::Succeeded);
        QCOMPARE(rig.texts(), QStringList{successText(1, 1)});
        QCOMPARE(rig.sim->flash(1).left(2500), patched(binary));
        QVERIFY(rig.sim->firmwareStarted(1));
        return;
    }
    QCOMPARE(outcome, Outcome::Failed);
    QCOMPARE(rig.texts(), QStringList{compareText(1)});
    QVERIFY(!rig.sim->firmwareStarted(1));
}

void TestModuleRun::noModbusServer()
{
    Rig rig(m_host);
    rig.config.modbusEnabled = false;
    QVERIFY(rig.start());
    // Set after start(), which overwrites the port. Port 0 cannot be connected to, so 1 is used
    // when the simulator has none to offer.
    rig.request.port = rig.sim->modbusPort() ? rig.sim->modbusPort() : 1;
    QCOMPARE(rig.run(package(kHeader, QByteArray(100, 'x')), 1, 1), Outcome::Failed);
    QCOMPARE(rig.ui.messages.size(), 1);
    QCOMPARE(rig.ui.messages[0].icon, Icon::Critical);
    QCOMPARE(rig.ui.messages[0].title, QStringLiteral("Connection failed"));
    QCOMPARE(rig.ui.messages[0].text, QStringLiteral("Please check field of IP and port is correct"));
    // No button call at all: the connection is tried before the update button is disabled, so
    // nothing has to be restored.
    QVERIFY(rig.ui.buttons.isEmpty());
}

// No widgets are involved, as the user interface is a recorder, so a core application is enough
// and the test needs no display. The class is declared in this source file, so its moc output has
// to be included after it.
QTEST_GUILESS_MAIN(TestModuleRun)
#include "tst_module_run.moc"
