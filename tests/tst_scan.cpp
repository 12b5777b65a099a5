// fenlowe-cli scan: the address ranges it takes and refuses, one scan of two
// couplers with modules and a CANopen coupler on a pty (identity, fits, the
// plan the batch accepts, nothing but reads on the wire), and a range of
// addresses that never answer, asked side by side.

#include "cli/cli.h"
#include "cli/plant_scan.h"
#include "core/ipv4_address.h"
#include "ethercat_inprocess_link.h"
#include "firmware_fixtures.h"
#include "sim/canopen_simulator.h"
#include "sim/ethercat_segment.h"
#include "sim/module_simulator.h"
#include "test_net.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// With the variable unset this gives "/fenlowe-cli", which initTestCase() refuses before a test
// tries to start it.
QString program(const char *name)
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + QLatin1String(name);
}

// What a finished program left behind. exitCode stays -1, with both outputs empty, when the
// program did not start, ran too long or crashed, so no real exit status is mistaken for one of
// these.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs fenlowe-cli as a child to its end, at most 180 s. An early return destroys the QProcess,
// which kills a child still running. `env` replaces the child's whole environment, so a caller
// that adds a variable starts from the system one.
Run runProgram(const QStringList &arguments, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program("fenlowe-cli"), arguments);
    Run run;
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    // waitForFinished() has been buffering both channels all along, so a long output cannot fill
    // the pipe and stall the child; the texts are read in one go here.
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

quint32 address(const char *text)
{
    return ntohl(inet_addr(text));
}

// A coupler simulator answering its own identity, the modules in its slots.
std::unique_ptr<ModuleSimulator> couplerWithModules(const LoopbackHost &host, quint16 productCode, quint16 version,
                                                    const std::map<int, std::pair<quint16, quint16>> &modules)
{
    ModuleSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    config.couplerIdentity = true;
    config.couplerProductCode = productCode;
    config.couplerVersion = version;
    // Every slot is set, since one left alone would keep the simulator's default. A slot missing
    // from the map is not present at all, which differs from a present one whose product code is
    // 0.
    for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n) {
        const auto module = modules.find(n);
        config.slot(n).present = module != modules.end();
        if (module != modules.end()) {
            config.slot(n).productCode = module->second.first;
            config.slot(n).firmwareVersion = module->second.second;
        }
    }
    // A simulator that failed to start is still returned, with only a warning: QVERIFY cannot be
    // used in a function that returns a value. The caller has to check isRunning().
    auto sim = std::make_unique<ModuleSimulator>(config);
    if (!sim->start())
        qWarning("module simulator: %s", qPrintable(sim->errorString()));
    return sim;
}

// The first device that matches, or an empty object, which is how the tests ask whether a device
// is absent. A device without a "slot" key matches slot 0, because toInt() of a missing value is
// 0; couplers and CANopen devices are found that way.
QJsonObject findDevice(const QJsonArray &devices, const QString &family, const QString &target, int slot = 0)
{
    for (const QJsonValue &value : devices) {
        const QJsonObject device = value.toObject();
        if (device["family"].toString() == family && device["target"].toString() == target
            && device["slot"].toInt() == slot)
            return device;
    }
    return QJsonObject();
}

// A missing key gives an empty list, just as an empty array does; where the difference matters,
// the test asks contains() instead.
QStringList strings(const QJsonValue &array)
{
    QStringList list;
    for (const QJsonValue &value : array.toArray())
        list << value.toString();
    return list;
}

} // namespace

// Three ways into the scan: ranges() and ethercatSegment() call the plant_scan functions directly,
// refusals() calls runCli(), and the two tests in between run the built program against simulators
// or silent sockets.
class TestScan : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ranges_data();
    void ranges();
    void refusals_data();
    void refusals();
    void scanOfThePlant();
    void silentAddressesSideBySide();
    void ethercatSegment_data();
    void ethercatSegment();

private:
    // Holds the packages, the CANopen port's link and the plan, and removes them when the test
    // object goes.
    QTemporaryDir m_dir;
};

void TestScan::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // When this fails, QtTest runs none of the tests. Otherwise a missing program would show up
    // only as exit status -1 with nothing on stderr.
    QVERIFY2(QFileInfo(program("fenlowe-cli")).isExecutable(), "FENLOWE_BIN_DIR must hold the built fenlowe-cli");
}

void TestScan::ranges_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::newRow("one address") << "127.0.0.7" << 1 << "127.0.0.7" << "127.0.0.7";
    // 250 to 255 are six addresses and 0 to 4 five more. Unlike a prefix, A-B keeps .255 and .0,
    // since both ends are given outright.
    QTest::newRow("A-B") << "127.0.0.250-127.0.1.4" << 11 << "127.0.0.250" << "127.0.1.4";
    QTest::newRow("A-A") << "127.0.0.9-127.0.0.9" << 1 << "127.0.0.9" << "127.0.0.9";
    // 256 addresses less the network address .0 and the broadcast address .255; the 77 is masked
    // away.
    QTest::newRow("/24, host bits ignored") << "127.3.4.77/24" << 254 << "127.3.4.1" << "127.3.4.254";
    // 65536 less two, and the widest prefix taken: /15 is among the refusals.
    QTest::newRow("/16") << "127.5.0.0/16" << 65534 << "127.5.0.1" << "127.5.255.254";
    QTest::newRow("/30") << "127.0.0.8/30" << 2 << "127.0.0.9" << "127.0.0.10";
    // Only two addresses exist here, so leaving out the first and last would leave none. Clearing
    // the lowest bit of 9 gives 8 as the first.
    QTest::newRow("/31 keeps both") << "127.0.0.9/31" << 2 << "127.0.0.8" << "127.0.0.9";
    QTest::newRow("/32") << "127.0.0.9/32" << 1 << "127.0.0.9" << "127.0.0.9";
}

void TestScan::ranges()
{
    QFETCH(QString, range);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QVector<quint32> addresses;
    QString error;
    QVERIFY2(plant_scan::parseRange(range, addresses, error), qPrintable(error));
    // The size comes first: QCOMPARE returns on a mismatch, so first() and last() are never called
    // on an empty vector.
    QCOMPARE(addresses.size(), count);
    QCOMPARE(addresses.first(), address(first.toLatin1().constData()));
    QCOMPARE(addresses.last(), address(last.toLatin1().constData()));
}

// Each refusal is a usage error, found before anything is asked.
void TestScan::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("/15") << QStringList{"--ip", "127.0.0.0/15"};
    QTest::newRow("/33") << QStringList{"--ip", "127.0.0.0/33"};
    QTest::newRow("no prefix length") << QStringList{"--ip", "127.0.0.0/"};
    QTest::newRow("B below A") << QStringList{"--ip", "127.0.0.9-127.0.0.8"};
    QTest::newRow("B not a full address") << QStringList{"--ip", "127.0.0.1-9"};
    QTest::newRow("octet out of range") << QStringList{"--ip", "127.0.0.256"};
    // Some parsers read a leading zero as octal, so such an octet could mean two addresses.
    QTest::newRow("leading zero") << QStringList{"--ip", "127.0.0.07"};
    QTest::newRow("a name") << QStringList{"--ip", "localhost"};
    // One bad range refuses the whole command, even though the one before it is good.
    QTest::newRow("good range, bad second") << QStringList{"--ip", "127.0.0.1", "--ip", "127.0.0.1/8"};
    QTest::newRow("slot 0") << QStringList{"--slots", "0-3"};
    QTest::newRow("slot 17") << QStringList{"--slots", "1-17"};
    QTest::newRow("slots backwards") << QStringList{"--slots", "5-2"};
}

void TestScan::refusals()
{
    QFETCH(QStringList, arguments);
    // The list starts with the program's name, as argv does. Exit status 2 is the usage error.
    QCOMPARE(runCli(QStringList{"fenlowe-cli", "scan"} + arguments), 2);
}

// Two couplers with modules and a CANopen coupler: what each runs, which package
// fits it, and a plan the batch takes. Nothing but reads reaches any device.
void TestScan::scanOfThePlant()
{
    const QString packages = m_dir.filePath("packages");
    QVERIFY(QDir().mkpath(packages));
    const QByteArray data = fixtures::randomBytes(1500, 3);
    QVERIFY(fixtures::writePackage(packages + "/coupler.hex", "702, V1.0.0.0-V1.x.x.x, A=TRUE", data));
    // Fits 0x703 only through its extra product code.
    QVERIFY(fixtures::writePackage(packages + "/coupler-b.hex", "705, V2.0.0.0-V2.x.x.x, A=TRUE, P=703", data));
    QVERIFY(fixtures::writePackage(packages + "/module.hex", "3101, V1.0.0.0-V1.x.x.x, A=TRUE", data));
    // The same header as module-y.hex on purpose: a module that both fit leaves the scan no single
    // choice.
    QVERIFY(fixtures::writePackage(packages + "/module-x.hex", "3202, V1.0.0.0-V1.x.x.x, A=TRUE", data));
    QVERIFY(fixtures::writePackage(packages + "/module-y.hex", "3202, V1.0.0.0-V1.x.x.x, A=TRUE", data));

    const LoopbackHost hostA, hostB;
    // Slots 1, 2 and 5 take module.hex; slot 4 reads product code 0 (empty).
    const auto simA = couplerWithModules(hostA, 0x702, 0x1000,
                                         {{1, {0x3101, 0x1000}}, {2, {0x3101, 0x1200}}, {4, {0, 0}},
                                          {5, {0x3101, 0x1000}}});
    // Slot 8: nothing fits; slot 16: two packages fit.
    const auto simB = couplerWithModules(hostB, 0x703, 0x2000, {{8, {0x3101, 0x5000}}, {16, {0x3202, 0x1000}}});
    // Both listen on port 1502, because the scan takes one --modbus-port for all its addresses;
    // that is why each has a loopback address of its own.
    QVERIFY(simA->isRunning() && simB->isRunning());

    CanopenSimulatorConfig cop;
    cop.linkPath = m_dir.filePath("cop-port");
    cop.nodeId = 5;
    cop.vendorId = 0x1234;
    cop.productCode = 0x5678;
    cop.revision = 0x00020001;
    // One refused entry must not lose the rest: the identity expected below has vendor, product
    // code and revision, and no serial number.
    cop.faults.abortIndex = 0x1018; // the serial number is refused
    cop.faults.abortSubIndex = 4;
    CanopenSimulator copSim(cop);
    QVERIFY2(copSim.start(), qPrintable(copSim.errorString()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Maps port number 21 to the simulator's link, so --com 21 opens it and the device is reported
    // as COM21.
    env.insert("FENLOWE_COM_PORTS", QStringLiteral("21=%1").arg(cop.linkPath));
    const QString planPath = m_dir.filePath("plan.csv");
    const Run run = runProgram({"scan", "--ip", hostA.address(), "--ip", hostB.address() + "/32", "--modbus-port",
                                "1502", "--com", "21", "--node", "5", "--packages", packages, "--json", "--plan",
                                planPath},
                               env);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonArray devices = QJsonDocument::fromJson(run.out).array();
    // Two couplers, slots 1, 2 and 5 of A, slots 8 and 16 of B, and the CANopen coupler. Slot 4 of
    // A, with product code 0, is not counted.
    QCOMPARE(devices.size(), 2 + 3 + 2 + 1);

    const QJsonObject couplerA = findDevice(devices, "coupler", hostA.address());
    // Whole objects are compared, so an additional key fails the test as much as a wrong value.
    QCOMPARE(couplerA["identity"].toObject(), QJsonObject({{"productCode", 0x702}, {"version", 0x1000}}));
    QCOMPARE(couplerA["state"].toString(), QStringLiteral("user"));
    QCOMPARE(strings(couplerA["fits"]), QStringList{"coupler.hex"});
    QVERIFY(couplerA["checked"].toBool());
    // Version 0x2000 lies in the V2 range and P=703 supplies the product code; coupler.hex asks
    // for 702.
    QCOMPARE(strings(findDevice(devices, "coupler", hostB.address())["fits"]), QStringList{"coupler-b.hex"});
    for (int slot : {1, 2, 5}) {
        const QJsonObject module = findDevice(devices, "module", hostA.address(), slot);
        QCOMPARE(strings(module["fits"]), QStringList{"module.hex"});
        QVERIFY(module["checked"].toBool());
    }
    QCOMPARE(findDevice(devices, "module", hostA.address(), 2)["identity"].toObject(),
             QJsonObject({{"productCode", 0x3101}, {"version", 0x1200}}));
    QVERIFY(findDevice(devices, "module", hostA.address(), 4).isEmpty());
    QCOMPARE(strings(findDevice(devices, "module", hostB.address(), 8)["fits"]), QStringList());
    QCOMPARE(strings(findDevice(devices, "module", hostB.address(), 16)["fits"]),
             (QStringList{"module-x.hex", "module-y.hex"}));

    const QJsonObject canopen = findDevice(devices, "cop", "COM21");
    QCOMPARE(canopen["state"].toString(), QStringLiteral("norm"));
    QCOMPARE(canopen["identity"].toObject(),
             QJsonObject({{"vendorId", 0x1234}, {"productCode", 0x5678}, {"revision", 0x00020001}}));
    QVERIFY(!canopen["checked"].toBool());

    // Reads only: register reads on the couplers, SDO uploads on the bus.
    for (const ModuleSimulator *sim : {simA.get(), simB.get()})
        for (const ModuleRequestRecord &request : sim->requests())
            QVERIFY(request.kind == ModuleRequestRecord::Kind::ReadRegisters
                    || request.kind == ModuleRequestRecord::Kind::Refused);
    // 0x40 starts an SDO upload; a write would start with a different command byte.
    for (const CanopenFrameRecord &frame : copSim.requests())
        QCOMPARE(frame.command, quint8(0x40));

    // One row per run of slots, never across the empty ones; the rest named on stderr.
    QFile planFile(planPath);
    QVERIFY(planFile.open(QIODevice::ReadOnly));
    // Without trimmed() the newline at the end would add an empty last row.
    const QList<QByteArray> rows = planFile.readAll().trimmed().split('\n');
    const QByteArray a = hostA.latin1();
    const QByteArray b = hostB.latin1();
    const QByteArray dir = QFile::encodeName(packages);
    // Slots 1 and 2 share a row; 3 is absent and 4 empty, so 5 starts another. Modules come before
    // couplers, whose start and end stay blank. The extra parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    QCOMPARE(rows, (QList<QByteArray>{"family,ip,modbus-port,package,start,end",
                                      "module," + a + ",1502," + dir + "/module.hex,1,2",
                                      "module," + a + ",1502," + dir + "/module.hex,5,5",
                                      "coupler," + a + ",1502," + dir + "/coupler.hex,,",
                                      "coupler," + b + ",1502," + dir + "/coupler-b.hex,,"}));
    QVERIFY2(run.err.contains("module " + b + " slot 8: none fits"), run.err.constData());
    QVERIFY2(run.err.contains("module " + b + " slot 16: several fit"), run.err.constData());
    QVERIFY2(run.err.contains("cop COM21: unchecked"), run.err.constData());

    // The plan goes to the batch exactly as written. This runs after the request logs were
    // checked, so nothing it asks counts as the scan's.
    const Run dryRun = runProgram({"batch", planPath, "--dry-run"});
    QVERIFY2(dryRun.exitCode == 0, dryRun.err.constData());
}

// Addresses that take the connection and never answer are asked side by side:
// 70 of them take two rounds of the bound, not seventy.
void TestScan::silentAddressesSideBySide()
{
    // The process id picks the third octet, so test runs side by side seldom share addresses: 1234
    // % 250 is 234, giving 127.253.234.0. The OR works because the low 16 bits are still zero.
    const quint32 base = address("127.253.0.0") | ((quint32(::getpid()) % 250) << 8);
    std::vector<int> listeners;
    quint16 port = 0;
    for (quint32 host = 1; host <= 70; ++host) {
        listeners.push_back(silentListener(base + host, port));
        QVERIFY(listeners.back() >= 0);
    }
    // The /24 covers 254 addresses, of which 70 listen. On Linux the others are loopback too and
    // refuse the connection at once, so they add hardly any time.
    const QString range = QStringLiteral("%1/24").arg(ipv4_address::text(base));
    QElapsedTimer timer;
    timer.start();
    const Run run = runProgram({"scan", "--ip", range, "--modbus-port", QString::number(port), "--timeout-ms",
                                "1000", "--json"});
    // Includes the program's start. The limit below is half the one-by-one time, far above two
    // rounds of 1 s, which leaves room for a slow machine.
    const qint64 elapsed = timer.elapsed();
    // The sockets have to stay open until the scan ends, and are closed before the checks, which
    // return on failure.
    for (int fd : listeners)
        ::close(fd);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(QJsonDocument::fromJson(run.out).array().size(), 0);
    // One address after the other would take 70 s.
    QVERIFY2(elapsed < 35000, qPrintable(QString::number(elapsed)));
}

// The segment's slaves by position with their SII identity and AL state, read
// without one AL control write; only the coupler gets its folder's files.
void TestScan::ethercatSegment_data()
{
    QTest::addColumn<bool>("startInBoot");
    QTest::addColumn<QString>("couplerState");
    // startInBoot changes only the coupler's state: the IO slave at position 3 is expected in INIT
    // in both rows.
    QTest::newRow("running") << false << "INIT";
    QTest::newRow("left in its boot loader") << true << "BOOT";
}

void TestScan::ethercatSegment()
{
    QFETCH(bool, startInBoot);
    QFETCH(QString, couplerState);
    EthercatSegmentConfig config;
    config.slaveCount = 3;
    config.startInBoot = startInBoot;
    config.revision = 0x00020003;
    EthercatSegment segment(config);
    QVector<plant_scan::Device> devices;
    QString error;
    // The link knows only the card "seg". The error names the card asked for, and the three
    // devices counted after the second call show that nothing of this failed one remains.
    QVERIFY(!plant_scan::scanEthercat("other", 300, devices, error, inProcessCard(segment, "seg")));
    QVERIFY(error.startsWith("other: "));
    QVERIFY2(plant_scan::scanEthercat("seg", 300, devices, error, inProcessCard(segment, "seg")), qPrintable(error));
    QCOMPARE(devices.size(), 3);
    QCOMPARE(devices[0].position, 1);
    // QJsonValue has no unsigned constructor, and qint64 holds every 32-bit value.
    QCOMPARE(devices[0].identity, QJsonObject({{"vendorId", qint64(config.vendorId)},
                                               {"productCode", qint64(config.productCode)},
                                               {"revision", 0x00020003}}));
    QCOMPARE(devices[0].state, couplerState);
    QCOMPARE(devices[2].position, 3);
    // toInt() would give 0 for a value beyond int; a double holds any 32-bit number exactly.
    QCOMPARE(devices[2].identity["productCode"].toDouble(), double(config.ioProductCode));
    QCOMPARE(devices[2].state, QStringLiteral("INIT"));
    QVERIFY(segment.stateRequests().isEmpty());
    // Position 3 had its identity and state read above, so such reads do not count as touching an
    // IO slave.
    QVERIFY2(!segment.ioSlaveTouched(), qPrintable(segment.ioSlaveTouches().join('\n')));

    const QVector<plant_scan::Package> files{{"/f/ecat.bin", "ecat.bin", PackageHeader()}};
    // Changes the devices in place, as the JSON below shows. Only the EtherCAT files are passed,
    // the other lists being empty.
    plant_scan::fit(devices, {}, {}, files, {});
    const QJsonArray json = plant_scan::toJson(devices);
    QCOMPARE(strings(json[0].toObject()["fits"]), QStringList{"ecat.bin"});
    // Compared as a value, because toBool() would also read a missing key as false.
    QCOMPARE(json[0].toObject()["checked"], QJsonValue(false));
    QVERIFY(!json[1].toObject().contains("fits"));
    // Nothing of the segment goes into a plan, and each slave is named.
    QStringList leftOut;
    QCOMPARE(plant_scan::plan(devices, leftOut), QByteArray("family,ip,modbus-port,package,start,end\n"));
    QCOMPARE(leftOut, (QStringList{"ecat seg position 1: unchecked", "ecat seg position 2: an IO slave, no package",
                                   "ecat seg position 3: an IO slave, no package"}));
}

// No display is needed, only a QCoreApplication. The moc include has to follow, since the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestScan)
#include "tst_scan.moc"
