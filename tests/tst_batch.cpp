// fenlowe-cli batch against the simulators: the report of a batch with one
// failing row, rows on one address one after the other, a row past its
// time-out, Ctrl-C on a running batch, a killed batch, and a plan error that
// sends nothing. In-process, with stand-in row commands: a report that agrees
// with what a row's command reported and recorded.

#include "cli/batch_run.h"
#include "firmware_fixtures.h"
#include "history/history_store.h"
#include "signing_fixture.h"
#include "sim/coupler_simulator.h"
#include "test_net.h"
#include "without_pauses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

const QByteArray kCouplerHeader("702, V1.0.0.0-V1.x.x.x, A=TRUE");
const QByteArray kModuleHeader("3101, V1.0.0.0-V1.x.x.x, A=TRUE");

QString program(const char *name)
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + QLatin1String(name);
}

// A process in a group of its own, as a terminal's foreground job is, so the
// test can signal the group the way a terminal's Ctrl-C does.
class GroupLeader : public QProcess
{
public:
    GroupLeader()
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override { ::setpgid(0, 0); }
#endif
};

struct Batch
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject report;
};

Batch finish(QProcess &process, const QString &reportPath)
{
    Batch batch;
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit)
        return batch;
    batch.exitCode = process.exitCode();
    batch.out = process.readAllStandardOutput();
    batch.err = process.readAllStandardError();
    QFile file(reportPath);
    if (file.open(QIODevice::ReadOnly))
        batch.report = QJsonDocument::fromJson(file.readAll()).object();
    return batch;
}

// fenlowe-devsim module on a loopback host, for the life of the object.
class ModuleDevsim
{
public:
    explicit ModuleDevsim(const QString &address, const QStringList &faults = {})
    {
        m_process.start(program("fenlowe-devsim"),
                        QStringList{"module", "--ip", address, "--modbus-port", "0"} + faults);
        static const QRegularExpression ready(QStringLiteral("module simulator on \\S+ \\(modbus (\\d+)"));
        QByteArray seen;
        while (m_process.waitForReadyRead(10000)) {
            seen += m_process.readAllStandardOutput();
            const QRegularExpressionMatch match = ready.match(QString::fromLatin1(seen));
            if (match.hasMatch()) {
                m_port = match.captured(1).toInt();
                return;
            }
        }
    }
    ~ModuleDevsim()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

// A coupler simulator with the Modbus identity registers on port 1502.
std::unique_ptr<CouplerSimulator> couplerAt(const LoopbackHost &host, const CouplerFaults &faults = {})
{
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    config.faults = faults;
    auto sim = std::make_unique<CouplerSimulator>(config);
    if (!sim->start())
        qWarning("coupler simulator: %s", qPrintable(sim->errorString()));
    return sim;
}

QStringList results(const QJsonObject &report)
{
    QStringList list;
    for (const QJsonValue &row : report.value("rows").toArray())
        list << QStringLiteral("%1 %2").arg(row["line"].toInt()).arg(row["result"].toString());
    return list;
}

// The order of the plain lines' events, e.g. "2 started", "2 updated".
QStringList events(const QByteArray &out)
{
    static const QRegularExpression line(QStringLiteral("^line (\\d+) \\S+ \\S+: (started|updated|failed|cancelled)"));
    QStringList list;
    for (const QByteArray &text : out.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (match.hasMatch())
            list << match.captured(1) + QLatin1Char(' ') + match.captured(2);
    }
    return list;
}

} // namespace

class TestBatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void batchWithOneFailingRow();
    void rowsOnOneAddressNeverOverlap();
    void rowPastItsTimeOut();
    void interruptCancelsEachRunningRowOnce();
    void killedBatchCancelsItsRows();
    void reportAgreesWithTheRowsCommand_data();
    void reportAgreesWithTheRowsCommand();
    void planErrorSendsNothing_data();
    void planErrorSendsNothing();

private:
    QString writePlan(const QString &name, const QString &text);
    QStringList batchArguments(const QString &plan, const QStringList &more = {}) const;

    QTemporaryDir m_dir;
    QString m_report;
    QString m_publicKey; // of the key that signed coupler.hex
};

void TestBatch::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The rows' commands keep their history here, never in the user's.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("data")));
    QVERIFY2(QFileInfo(program("fenlowe-cli")).isExecutable(), "FENLOWE_BIN_DIR must hold the built fenlowe-cli");
    QVERIFY(fixtures::writePackage(m_dir.filePath("coupler.hex"), kCouplerHeader, fixtures::randomBytes(1500, 5)));
    // The coupler package is signed with a key of this user's; the module package is not.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath("config")));
    m_publicKey = signing::userKeyFolder(m_dir.filePath("config")) + QStringLiteral("/maker.pem");
    QVERIFY(signing::makeKey(m_dir.filePath("maker.key.pem"), QFileInfo(m_publicKey).path(), QStringLiteral("maker")));
    QVERIFY(signing::sign(m_dir.filePath("maker.key.pem"), m_dir.filePath("coupler.hex")));
    QVERIFY(fixtures::writePackage(m_dir.filePath("module.hex"), kModuleHeader, fixtures::randomBytes(3000, 7)));
    m_report = m_dir.filePath("report.json");
}

QString TestBatch::writePlan(const QString &name, const QString &text)
{
    const QString path = m_dir.filePath(name);
    QFile::remove(m_report);
    return fixtures::writeFile(path, text.toUtf8()) ? path : QString();
}

QStringList TestBatch::batchArguments(const QString &plan, const QStringList &more) const
{
    return QStringList{"batch", plan, "--report", m_report} + more;
}

// Rows run side by side; a failing row fails alone, and the report holds every
// row with what its command reported.
void TestBatch::batchWithOneFailingRow()
{
    const LoopbackHost good, bad, modules;
    const auto goodSim = couplerAt(good);
    CouplerFaults flip;
    flip.flipPage = 257;
    const auto badSim = couplerAt(bad, flip);
    const ModuleDevsim moduleSim(modules.address());
    QVERIFY(goodSim->isRunning() && badSim->isRunning() && moduleSim.port());

    const QString plan = writePlan("mixed.csv", QStringLiteral("family,ip,package,modbus-port,start,end\n"
                                                               "coupler,%1,coupler.hex,1502,,\n"
                                                               "# the failing one\n"
                                                               "coupler,%2,coupler.hex,1502,,\n"
                                                               "module,%3,module.hex,%4,2,3\n")
                                                    .arg(good.address(), bad.address(), modules.address())
                                                    .arg(moduleSim.port()));
    QProcess process;
    process.setProcessEnvironment(withoutPauses()); // the rows' commands get it too
    process.start(program("fenlowe-cli"), batchArguments(plan));
    const Batch batch = finish(process, m_report);
    QVERIFY2(batch.exitCode == 1, batch.err.constData());

    QCOMPARE(results(batch.report), (QStringList{"2 updated", "4 failed", "5 updated"}));
    const QJsonArray rows = batch.report["rows"].toArray();
    QCOMPARE(rows[0]["family"].toString(), QStringLiteral("coupler"));
    QCOMPARE(rows[0]["target"].toString(), good.address());
    QCOMPARE(rows[1]["message"].toString(), QStringLiteral("Flash data is different from file content"));
    QCOMPARE(rows[2]["family"].toString(), QStringLiteral("module"));
    for (const QJsonValue &row : rows) {
        QVERIFY(row["started"].toString().endsWith('Z'));
        QVERIFY(row["seconds"].toDouble() > 0);
        QCOMPARE(row["sha256"].toString().size(), 64);
    }
    // Each row names whose key signed its package, and which key it was.
    const QString fingerprint = signing::fingerprint(m_publicKey);
    QCOMPARE(fingerprint.size(), 64);
    for (int i : {0, 1}) {
        QCOMPARE(rows[i]["signature"].toString(), QStringLiteral("maker"));
        QCOMPARE(rows[i]["signatureScope"].toString(), QStringLiteral("user"));
        QCOMPARE(rows[i]["signatureFingerprint"].toString(), fingerprint);
    }
    for (const char *key : {"signature", "signatureScope", "signatureFingerprint"}) {
        QVERIFY(rows[2].toObject().contains(QLatin1String(key)));
        QVERIFY(rows[2][QLatin1String(key)].isNull());
    }
    QCOMPARE(batch.report["summary"].toObject(),
             (QJsonObject{{"updated", 2}, {"failed", 1}, {"cancelled", 0}, {"notRun", 0}}));
    QCOMPARE(batch.report["plan"].toString(), plan);
    QVERIFY(!batch.report["version"].toString().isEmpty());
    QVERIFY(batch.report["finished"].toString() >= batch.report["started"].toString());

    QCOMPARE(goodSim->flash().mid(32, 1500 - 32), fixtures::randomBytes(1500, 5).mid(32));
    QCOMPARE(badSim->count(coupler_code::kRunUserMode), 0);
    // Each row's coupler got a listen port of its own.
    QVERIFY(goodSim->commands().first().listenPort != badSim->commands().first().listenPort);
}

// A coupler row and two module rows on one address: each starts only after the
// one before it ended, whatever --jobs allows.
void TestBatch::rowsOnOneAddressNeverOverlap()
{
    const LoopbackHost host;
    const auto coupler = couplerAt(host);
    const ModuleDevsim modules(host.address());
    QVERIFY(coupler->isRunning() && modules.port());

    const QString plan = writePlan("same.csv", QStringLiteral("family,ip,package,modbus-port,start\n"
                                                              "coupler,%1,coupler.hex,1502,\n"
                                                              "module,%1,module.hex,%2,1\n"
                                                              "module,%1,module.hex,%2,2\n")
                                                   .arg(host.address())
                                                   .arg(modules.port()));
    QProcess process;
    process.setProcessEnvironment(withoutPauses());
    process.start(program("fenlowe-cli"), batchArguments(plan, {"--jobs", "8"}));
    const Batch batch = finish(process, m_report);
    QVERIFY2(batch.exitCode == 0, batch.out + batch.err);
    QCOMPARE(events(batch.out), (QStringList{"2 started", "2 updated", "3 started", "3 updated", "4 started",
                                             "4 updated"}));
    const QJsonArray rows = batch.report["rows"].toArray();
    for (int i = 1; i < rows.size(); ++i) {
        const QDateTime before = QDateTime::fromString(rows[i - 1]["started"].toString(), Qt::ISODate);
        const QDateTime after = QDateTime::fromString(rows[i]["started"].toString(), Qt::ISODate);
        // Started times carry whole seconds.
        QVERIFY(before.msecsTo(after) >= qint64(rows[i - 1]["seconds"].toDouble() * 1000) - 1000);
    }
}

// A row still running at its time-out is stopped and failed; the row beside
// it ends with its own outcome. The hanging module never answers the
// synchronisation, which its command would try for some 15 s.
void TestBatch::rowPastItsTimeOut()
{
    const LoopbackHost hanging, refusing;
    const ModuleDevsim silent(hanging.address(), {"--never-sync", "1"});
    QVERIFY(silent.port());

    // Nothing listens on the second host: that row fails at once, by itself.
    const QString plan = writePlan("timeout.csv", QStringLiteral("family,ip,package,modbus-port,start\n"
                                                                 "module,%1,module.hex,%2,1\n"
                                                                 "module,%3,module.hex,1502,1\n")
                                                      .arg(hanging.address())
                                                      .arg(silent.port())
                                                      .arg(refusing.address()));
    QProcess process;
    process.start(program("fenlowe-cli"), batchArguments(plan, {"--row-timeout", "5"}));
    const Batch batch = finish(process, m_report);
    QVERIFY2(batch.exitCode == 1, batch.out + batch.err);
    QCOMPARE(results(batch.report), (QStringList{"2 failed", "3 failed"}));
    const QJsonArray rows = batch.report["rows"].toArray();
    QCOMPARE(rows[0]["message"].toString(), QStringLiteral("row time-out: stopped after 5 s"));
    QCOMPARE(rows[1]["message"].toString(), QStringLiteral("Please check field of IP and port is correct"));
    QCOMPARE(rows[0]["timedOut"], QJsonValue(true));
    QVERIFY(!rows[1].toObject().contains("timedOut"));
    QVERIFY2(batch.out.contains("line 2 module " + hanging.latin1() + ": time-out after 5 s, stopping"),
             batch.out.constData());
    QVERIFY(!batch.out.contains("line 3 module " + refusing.latin1() + ": time-out"));
}

// Ctrl-C reaches the batch's process group as a terminal sends it: each running
// row is cancelled once, the row
// waiting behind one of them never starts, and the report is written.
void TestBatch::interruptCancelsEachRunningRowOnce()
{
    // Late WRITE DATA replies keep both transfers going long enough to interrupt.
    CouplerFaults slow;
    slow.replyDelayMs = 20;
    slow.delayCommand = coupler_code::kWriteData;
    const LoopbackHost a, b;
    const auto simA = couplerAt(a, slow);
    const auto simB = couplerAt(b, slow);
    QVERIFY(simA->isRunning() && simB->isRunning());
    QVERIFY(fixtures::writePackage(m_dir.filePath("long.hex"), kCouplerHeader, fixtures::randomBytes(256 * 256, 9)));
    const QString plan = writePlan("interrupt.csv", QStringLiteral("family,ip,package,modbus-port\n"
                                                                   "coupler,%1,long.hex,1502\n"
                                                                   "coupler,%2,long.hex,1502\n"
                                                                   "coupler,%1,long.hex,1502\n")
                                                        .arg(a.address(), b.address()));
    GroupLeader process;
    process.start(program("fenlowe-cli"), batchArguments(plan));
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(simA->count(coupler_code::kWriteData) >= 3 && simB->count(coupler_code::kWriteData) >= 3,
                             120000);
    QCOMPARE(::kill(-pid_t(process.processId()), SIGINT), 0);
    const Batch batch = finish(process, m_report);
    QVERIFY2(batch.exitCode == 1, batch.out + batch.err);
    QCOMPARE(results(batch.report), (QStringList{"2 cancelled", "3 cancelled", "4 not-run"}));
    const QJsonArray rows = batch.report["rows"].toArray();
    QVERIFY(rows[0]["message"].isNull());
    // The row never started names what it would have sent, as a started row does.
    for (const QJsonValue &row : rows)
        QCOMPARE(row["package"].toString(), m_dir.filePath("long.hex"));
    QCOMPARE(rows[2]["target"].toString(), a.address());
    QVERIFY(rows[2].toObject().contains(QLatin1String("signatureScope")) && rows[2]["signatureScope"].isNull());
    QCOMPARE(batch.report["summary"].toObject(),
             (QJsonObject{{"updated", 0}, {"failed", 0}, {"cancelled", 2}, {"notRun", 1}}));
    // Each transfer stopped where the command's own Ctrl-C stops it: the page
    // loop ends, nothing is committed, the coupler is not restarted.
    for (const CouplerSimulator *sim : {simA.get(), simB.get()}) {
        QVERIFY(sim->count(coupler_code::kWriteData) < 256);
        QCOMPARE(sim->count(coupler_code::kWriteChecksumStep1), 0);
        QCOMPARE(sim->count(coupler_code::kRunUserMode), 0);
    }
}

// A batch killed outright: its row's command gets its Ctrl-C all the same,
// stops between two pages, and records its run as cancelled, once.
void TestBatch::killedBatchCancelsItsRows()
{
    CouplerFaults slow;
    slow.replyDelayMs = 20;
    slow.delayCommand = coupler_code::kWriteData;
    const LoopbackHost host;
    const auto sim = couplerAt(host, slow);
    QVERIFY(sim->isRunning());
    QVERIFY(fixtures::writePackage(m_dir.filePath("long.hex"), kCouplerHeader, fixtures::randomBytes(256 * 256, 9)));
    const QString plan = writePlan("killed.csv", QStringLiteral("family,ip,package,modbus-port\n"
                                                                "coupler,%1,long.hex,1502\n")
                                                     .arg(host.address()));
    // An earlier case may have used the same address.
    QVector<UpdateRecord> before;
    QVERIFY(readHistory(100, host.address(), before));
    QProcess process;
    process.start(program("fenlowe-cli"), batchArguments(plan));
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(sim->count(coupler_code::kWriteData) >= 3, 120000);
    QCOMPARE(::kill(pid_t(process.processId()), SIGKILL), 0);
    QVERIFY(process.waitForFinished(30000));

    // The record is the last thing the row's command does.
    QVector<UpdateRecord> records;
    QTRY_VERIFY_WITH_TIMEOUT(readHistory(100, host.address(), records) && records.size() > before.size(), 60000);
    QCOMPARE(records.size(), before.size() + 1);
    QCOMPARE(UpdateRecord::resultName(records.first().result), QStringLiteral("cancelled"));
    QVERIFY(sim->count(coupler_code::kWriteData) < 256);
    QCOMPARE(sim->count(coupler_code::kRunUserMode), 0);
}

void TestBatch::reportAgreesWithTheRowsCommand_data()
{
    QTest::addColumn<QString>("script"); // the row's command; %1: the test's folder
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<int>("historyRecords");
    // Past its last safe point when its Ctrl-C comes: it reports "updated".
    QTest::newRow("updated past its time-out")
        << "trap 'cat \"%1/updated.json\"; exit 0' INT\nwhile :; do sleep 0.05; done\n"
        << "updated" << true << 0;
    // fenlowe-cli records a failed run and prints nothing; then its process dies.
    QTest::newRow("recorded, then died")
        << "unset FENLOWE_BATCH_PID\n\"$FENLOWE_BIN_DIR/fenlowe-cli\" coupler --ip \"$TARGET\" "
           "--package \"%1/none.hex\" --json >/dev/null 2>&1\nkill -KILL $$\n"
        << "failed" << false << 1;
}

void TestBatch::reportAgreesWithTheRowsCommand()
{
    QFETCH(QString, script);
    QFETCH(QString, result);
    QFETCH(bool, timedOut);
    QFETCH(int, historyRecords);

    const LoopbackHost host;
    const QJsonObject updated{{"family", "coupler"}, {"target", host.address()}, {"package", "p.hex"},
                              {"sha256", QJsonValue::Null}, {"result", "updated"},
                              {"message", "Firmware of Remote IO has beed updated."}, {"device", QJsonValue::Null},
                              {"started", "2026-12-16T08:04:00Z"}, {"seconds", 12.5}, {"identity", QJsonValue::Null},
                              {"version", "1.7.4.0"}, {"signature", QJsonValue::Null}};
    QVERIFY(fixtures::writeFile(m_dir.filePath("updated.json"), QJsonDocument(updated).toJson(QJsonDocument::Compact)));
    const QString command = m_dir.filePath("row-command.sh");
    QVERIFY(fixtures::writeFile(command, "#!/bin/sh\n" + script.arg(m_dir.path()).toUtf8()));
    QVERIFY(QFile::setPermissions(command, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    batch_plan::PlanRow row;
    row.line = 2;
    row.family = QStringLiteral("coupler");
    row.target = host.address();
    row.package = QStringLiteral("p.hex");
    row.resources = QStringList{QStringLiteral("ip:") + host.address()};
    BatchRun::Settings settings;
    settings.program = command;
    settings.rowTimeoutMs = 1000;
    settings.out = std::tmpfile();
    qputenv("TARGET", host.latin1());
    // An earlier case may have used the same address.
    QVector<UpdateRecord> before;
    QVERIFY(readHistory(100, host.address(), before));
    BatchRun run({row}, settings);
    run.exec();
    std::fclose(settings.out);

    const QJsonObject record = run.records().first().toObject();
    QCOMPARE(record["result"].toString(), result);
    QCOMPARE(record["timedOut"].toBool(), timedOut);
    QCOMPARE(record.contains("timedOut"), timedOut);
    QVector<UpdateRecord> records;
    QVERIFY(readHistory(100, host.address(), records));
    QCOMPARE(records.size() - before.size(), historyRecords);
    if (timedOut) {
        QCOMPARE(record["message"], updated["message"]);
    } else {
        // The report is what the command recorded, not "crashed".
        QJsonObject recorded = records.first().toJson();
        recorded.insert("line", 2);
        QCOMPARE(record, recorded);
    }
}

void TestBatch::planErrorSendsNothing_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("bad address") << "coupler,127.0.0.999,coupler.hex,1502"
                                 << QByteArray(":3: column ip: --ip takes an IPv4 address");
    QTest::newRow("missing package") << "coupler,%1,none.hex,1502" << QByteArray(":3: column package: ");
    QTest::newRow("dry run") << QString() << QByteArray();
}

// The whole plan is checked first: one bad row, and not even the good row's
// coupler hears anything. A dry run checks and prints, and sends nothing either.
void TestBatch::planErrorSendsNothing()
{
    QFETCH(QString, row);
    QFETCH(QByteArray, error);
    const LoopbackHost host;
    const auto sim = couplerAt(host);
    const QString plan = writePlan("errors.csv", QStringLiteral("family,ip,package,modbus-port\n"
                                                               "coupler,%1,coupler.hex,1502\n%2\n")
                                                     .arg(host.address(), QString(row).replace("%1", host.address())));
    QProcess process;
    process.start(program("fenlowe-cli"), batchArguments(plan, error.isEmpty() ? QStringList{"--dry-run"} : QStringList{}));
    const Batch batch = finish(process, m_report);
    if (error.isEmpty()) {
        QCOMPARE(batch.exitCode, 0);
        QVERIFY2(batch.out.contains(QStringLiteral("    2  coupler  %1").arg(host.address()).toUtf8()), batch.out.constData());
        QVERIFY(batch.out.contains("--modbus-port=1502"));
    } else {
        QCOMPARE(batch.exitCode, 2);
        QVERIFY2(batch.err.startsWith(plan.toUtf8() + error), batch.err.constData());
    }
    QVERIFY(!QFile::exists(m_report));
    QCOMPARE(sim->commandCount(), 0);
    QCOMPARE(sim->modbusConnections(), 0);
}

QTEST_GUILESS_MAIN(TestBatch)
#include "tst_batch.moc"
