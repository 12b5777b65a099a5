// The history of update runs: records as JSON, the SQLite store with many
// writers at once, its files' mode, a damaged or locked database, names that
// are no UTF-8, `fenlowe-cli history`, a history that cannot be written, and
// the window's History dialog.

#include "app/history_dialog.h"
#include "byte_arguments.h"
#include "firmware_fixtures.h"
#include "history/history_store.h"
#include "json_record_check.h"
#include "sim/coupler_simulator.h"
#include "recording_ui.h"
#include "test_net.h"
#include "without_pauses.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>
#include <QtTest>

#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QString cliPath()
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QStringLiteral("/fenlowe-cli");
}

QProcess *startCli(const QStringList &args, const QString &dataHome)
{
    auto *process = new QProcess;
    // Every run here goes to its end.
    QProcessEnvironment env = withoutPauses();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    process->setProcessEnvironment(env);
    setByteArguments(*process, cliPath(), args);
    process->start();
    return process;
}

Run runCli(const QStringList &args, const QString &dataHome)
{
    std::unique_ptr<QProcess> process(startCli(args, dataHome));
    Run run;
    if (!process->waitForFinished(120000) || process->exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process->exitCode();
    run.out = process->readAllStandardOutput();
    run.err = process->readAllStandardError();
    return run;
}

QString historyPath(const QString &dataHome)
{
    return dataHome + QStringLiteral("/Orvanta/Fenlowe/history.sqlite");
}

UpdateRecord sampleRecord(const QString &target, int minute)
{
    UpdateRecord record;
    record.family = QStringLiteral("coupler");
    record.target = target;
    record.package = QStringLiteral("/plant/firmware/coupler-%1.hex").arg(minute);
    record.sha256 = QString(64, QLatin1Char('a'));
    record.result = minute % 2 ? UpdateRecord::Result::Failed : UpdateRecord::Result::Updated;
    record.message = minute % 2 ? QStringLiteral("Flash data is different from file content")
                                : QStringLiteral("Firmware of Remote IO has beed updated.");
    record.device = minute % 2 ? QStringLiteral("line one\nline two") : QString();
    record.started = QDateTime(QDate(2026, 12, 16), QTime(8, minute, 0), Qt::UTC);
    record.seconds = 12.5 + minute;
    record.identity = QJsonObject{{"productCode", 1794}, {"version", 4096}};
    record.version = QStringLiteral("1.7.4.0");
    record.user = QStringLiteral("ops");
    record.host = QStringLiteral("plant-pc");
    return record;
}

// Four runs on three targets, 08:01 to 08:04, added out of order.
void seed(const QString &dataHome)
{
    HistoryStore store(historyPath(dataHome));
    QVERIFY2(store.isOpen(), qPrintable(store.errorText()));
    for (const auto &[target, minute] : std::vector<std::pair<const char *, int>>{
             {"192.168.0.10", 3}, {"192.168.0.11", 1}, {"192.168.0.10", 2}, {"COM3", 4}})
        QVERIFY2(store.add(sampleRecord(QLatin1String(target), minute)), qPrintable(store.errorText()));
}

const char kHeader[] = "702, V1.0.0.0-V1.x.x.x, A=TRUE";

int fileMode(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// A run that fails at its package load, before it sends anything.
QStringList failingRun(const QString &package)
{
    return {"coupler", "--json", "--ip", "127.0.0.1", "--package", package, "--listen-port",
            QString::number(freeUdpPort())};
}

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordReadsBack_data();
    void recordReadsBack();
    void storeKeepsEveryField();
    void olderStoreGainsSignerColumns();
    void concurrentThreadsLoseNoRecord();
    void concurrentProcessesLoseNoRecord();
    void filesAreTheUsersAlone_data();
    void filesAreTheUsersAlone();
    void damagedHistoryIsMovedAside_data();
    void damagedHistoryIsMovedAside();
    void windowAnswersWhileTheHistoryIsLocked();
    void nameThatIsNoUtf8ListedAsJsonShowsIt();
    void historyCommand_data();
    void historyCommand();
    void plainHistoryIsAnAlignedTable();
    void unwritableHistoryLeavesTheUpdateAlone();
    void dialogShowsNewestFirst();
    void secondsLeaveOutOpenMessageBoxes();

private:
    QString freshDataHome();

    QTemporaryDir m_dir;
    int m_homes = 0;
};

void TestHistory::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(cliPath()).isExecutable(), "FENLOWE_BIN_DIR must hold the built fenlowe-cli");
}

QString TestHistory::freshDataHome()
{
    const QString home = m_dir.filePath(QStringLiteral("home%1").arg(++m_homes));
    QDir().mkpath(home);
    return home;
}

void TestHistory::recordReadsBack_data()
{
    QTest::addColumn<QByteArray>("change"); // "key=JSON"; empty: none
    QTest::addColumn<bool>("reads");
    QTest::newRow("as written") << QByteArray() << true;
    QTest::newRow("nulls where allowed") << QByteArray("message=null") << true;
    QTest::newRow("a result of another kind") << QByteArray("result=\"done\"") << false;
    QTest::newRow("no family") << QByteArray("family=") << false;
    QTest::newRow("a time that is none") << QByteArray("started=\"yesterday\"") << false;
    QTest::newRow("seconds as text") << QByteArray("seconds=\"3\"") << false;
}

// What --json prints (and a batch report holds) reads back into the same record.
void TestHistory::recordReadsBack()
{
    QFETCH(QByteArray, change);
    QFETCH(bool, reads);
    const UpdateRecord written = sampleRecord(QStringLiteral("192.168.0.10"), 1);
    QJsonObject object = written.toHistoryJson();
    if (!change.isEmpty()) {
        const QString key = QString::fromLatin1(change.left(change.indexOf('=')));
        const QByteArray value = change.mid(change.indexOf('=') + 1);
        if (value.isEmpty())
            object.remove(key);
        else
            object.insert(key, QJsonDocument::fromJson("[" + value + "]").array().first());
    }
    UpdateRecord read;
    QString error;
    QCOMPARE(UpdateRecord::fromJson(object, read, &error), reads);
    if (!reads) {
        QVERIFY(!error.isEmpty());
        return;
    }
    QCOMPARE(read.toHistoryJson(), object);
    QVERIFY(!written.toJson().contains(QLatin1String("user")));
}

void TestHistory::storeKeepsEveryField()
{
    const QString home = freshDataHome();
    HistoryStore store(historyPath(home));
    QVERIFY2(store.isOpen(), qPrintable(store.errorText()));
    UpdateRecord full = sampleRecord(QStringLiteral("192.168.0.10"), 1);
    full.signature = QStringLiteral("plant key 2026");
    full.signatureScope = QStringLiteral("plant");
    full.signatureFingerprint = QString(64, QLatin1Char('c'));
    UpdateRecord sparse = sampleRecord(QStringLiteral("/dev/ttyUSB0"), 2);
    sparse.result = UpdateRecord::Result::Cancelled;
    sparse.message = QString();
    sparse.device = QString();
    sparse.sha256 = QString();
    sparse.identity = QJsonValue::Null;
    QVERIFY(store.add(full));
    QVERIFY(store.add(sparse));
    QVector<UpdateRecord> records;
    QVERIFY(store.list(10, QString(), records));
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].toHistoryJson(), sparse.toHistoryJson());
    QCOMPARE(records[1].toHistoryJson(), full.toHistoryJson());
    QVERIFY(records[0].message.isNull() && records[0].sha256.isNull() && records[0].identity.isNull());
    QVERIFY(records[0].signatureScope.isNull() && records[0].signatureFingerprint.isNull());
}

// A history written before the signer's scope and fingerprint were kept:
// its runs stay, without them, and new runs keep them.
void TestHistory::olderStoreGainsSignerColumns()
{
    const QString path = historyPath(freshDataHome());
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started TEXT NOT NULL, "
                           "seconds REAL NOT NULL, family TEXT NOT NULL, target TEXT NOT NULL, package TEXT NOT NULL, "
                           "sha256 TEXT, result TEXT NOT NULL, message TEXT, device TEXT, identity TEXT, "
                           "version TEXT NOT NULL, signature TEXT, user TEXT NOT NULL, host TEXT NOT NULL)"));
        QVERIFY(query.exec("INSERT INTO runs (started, seconds, family, target, package, result, version, signature, "
                           "user, host) VALUES ('2026-12-16T08:00:00Z', 1.5, 'cop', 'COM3', 'old.hex', 'updated', "
                           "'1.7.3.0', 'maker', 'ops', 'plant-pc')"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));

    HistoryStore store(path);
    QVERIFY2(store.isOpen(), qPrintable(store.errorText()));
    UpdateRecord signedRun = sampleRecord(QStringLiteral("192.168.0.10"), 1);
    signedRun.signature = QStringLiteral("maker");
    signedRun.signatureScope = QStringLiteral("user");
    signedRun.signatureFingerprint = QString(64, QLatin1Char('d'));
    QVERIFY2(store.add(signedRun), qPrintable(store.errorText()));
    QVector<UpdateRecord> records;
    QVERIFY(store.list(10, QString(), records));
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].toHistoryJson(), signedRun.toHistoryJson());
    QCOMPARE(records[1].signature, QStringLiteral("maker"));
    QVERIFY(records[1].signatureScope.isNull() && records[1].signatureFingerprint.isNull());
}

// Eight threads, each with its own connection, write at once; every record arrives.
void TestHistory::concurrentThreadsLoseNoRecord()
{
    const QString path = historyPath(freshDataHome());
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> writers;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            HistoryStore store(path);
            for (int i = 0; i < kEach; ++i) {
                UpdateRecord record = sampleRecord(QStringLiteral("10.0.%1.%2").arg(t).arg(i), i % 60);
                if (!store.add(record))
                    ++failures[size_t(t)];
            }
        });
    for (std::thread &writer : writers)
        writer.join();
    QCOMPARE(failures, std::vector<int>(kThreads, 0));

    HistoryStore store(path);
    QVector<UpdateRecord> records;
    QVERIFY(store.list(10000, QString(), records));
    QSet<QString> targets;
    for (const UpdateRecord &record : records)
        targets.insert(record.target);
    QCOMPARE(records.size(), kThreads * kEach);
    QCOMPARE(targets.size(), kThreads * kEach);
}

// Eight fenlowe-cli runs end at once, as a batch's rows do; each adds its record.
void TestHistory::concurrentProcessesLoseNoRecord()
{
    const QString home = freshDataHome();
    const LoopbackHost host;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 8; ++i)
        // A package that is not there: each run fails at its load, before sending anything.
        runs.emplace_back(startCli({"coupler", "--ip", host.address(), "--package",
                                    m_dir.filePath(QStringLiteral("missing-%1.hex").arg(i)), "--listen-port",
                                    QString::number(freeUdpPort())},
                                   home));
    for (auto &run : runs) {
        QVERIFY(run->waitForFinished(120000));
        QCOMPARE(run->exitCode(), 1);
        const QByteArray err = run->readAllStandardError();
        QVERIFY2(!err.contains("history"), err.constData());
    }
    const Run listed = runCli({"history", "--json", "--limit", "100"}, home);
    QCOMPARE(listed.exitCode, 0);
    const QJsonArray records = QJsonDocument::fromJson(listed.out).array();
    QCOMPARE(records.size(), 8);
    QSet<QString> packages;
    for (const QJsonValue &record : records) {
        QCOMPARE(record.toObject().value("result").toString(), QStringLiteral("failed"));
        packages.insert(record.toObject().value("package").toString());
    }
    QCOMPARE(packages.size(), 8);
}

void TestHistory::filesAreTheUsersAlone_data()
{
    QTest::addColumn<bool>("existing"); // made 0644 before, as under an older Fenlowe
    QTest::addColumn<int>("umask");
    QTest::newRow("new, umask 000") << false << 0;
    QTest::newRow("new, umask 0277") << false << 0277;
    QTest::newRow("existing 0644 files narrowed") << true << 022;
}

// The database, its log and the log's index hold every target and package:
// mode 0600 whatever the umask, and files made wider before are narrowed
// when the history is opened.
void TestHistory::filesAreTheUsersAlone()
{
    QFETCH(bool, existing);
    QFETCH(int, umask);
    const QString path = historyPath(freshDataHome());
    const QStringList files{path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")};
    std::unique_ptr<HistoryStore> earlier;
    if (existing) {
        // Left open, so that the log and its index stay, as a running window keeps them.
        earlier = std::make_unique<HistoryStore>(path);
        QVERIFY(earlier->add(sampleRecord(QStringLiteral("10.0.0.1"), 1)));
        for (const QString &file : files)
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup
                                                    | QFile::ReadOther));
    }
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath())); // a folder this user may write
    const mode_t previous = ::umask(mode_t(umask));
    HistoryStore store(path);
    const bool added = store.add(sampleRecord(QStringLiteral("10.0.0.2"), 2));
    ::umask(previous);
    QVERIFY2(added, qPrintable(store.errorText()));
    for (const QString &file : files)
        QVERIFY2(fileMode(file) == 0600, qPrintable(QStringLiteral("%1: %2").arg(file).arg(fileMode(file), 0, 8)));
}

void TestHistory::damagedHistoryIsMovedAside_data()
{
    QTest::addColumn<bool>("headerKept"); // else the whole file is noise
    QTest::newRow("not a database") << false;
    QTest::newRow("a damaged page") << true;
}

// The history SQLite finds damaged goes aside with its bytes as they were,
// under a name with the UTC time; the run's record starts a new one, and one
// warning (the command's one line on standard error) says where the old went.
void TestHistory::damagedHistoryIsMovedAside()
{
    QFETCH(bool, headerKept);
    const QString home = freshDataHome();
    const QString path = historyPath(home);
    QByteArray damaged = fixtures::randomBytes(8192, 23);
    if (headerKept) {
        seed(home);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        damaged = file.readAll();
        // The header and the schema page stay; the table's pages are noise.
        QVERIFY(damaged.size() > 4096);
        damaged.replace(4096, damaged.size() - 4096, fixtures::randomBytes(int(damaged.size()) - 4096, 5));
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    }
    QVERIFY(fixtures::writeFile(path, damaged));

    const Run run = runCli(failingRun(m_dir.filePath(QStringLiteral("after-damage.hex"))), home);
    QCOMPARE(run.exitCode, 1);
    const QStringList aside = QDir(QFileInfo(path).absolutePath())
                                  .entryList({QStringLiteral("history.sqlite.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^history\\.sqlite\\.damaged-20\\d{6}T\\d{6}Z$"))
                 .match(aside.first())
                 .hasMatch(),
             qPrintable(aside.first()));
    QFile moved(QFileInfo(path).absolutePath() + QLatin1Char('/') + aside.first());
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QVERIFY(moved.readAll() == damaged);
    QCOMPARE(run.err.count("fenlowe.history"), 1);
    QVERIFY2(run.err.contains(QFile::encodeName(moved.fileName())), run.err.constData());
    QVERIFY2(!run.err.contains("not added"), run.err.constData());

    const Run listed = runCli({"history", "--json"}, home);
    QCOMPARE(listed.exitCode, 0);
    const QJsonArray records = QJsonDocument::fromJson(listed.out).array();
    QCOMPARE(records.size(), 1);
    QVERIFY(records[0].toObject().value("package").toString().endsWith(QLatin1String("after-damage.hex")));
}

// Another writer holds the database (as another process would) while a tab's
// run ends: the GUI thread goes on with its events, and the record lands once
// the lock is given up, within the busy time-out.
void TestHistory::windowAnswersWhileTheHistoryIsLocked()
{
    enum class Outcome { Succeeded, Failed, Cancelled };
    const QString home = freshDataHome();
    seed(home);
    qputenv("XDG_DATA_HOME", QFile::encodeName(home));
    const auto recorded = [] {
        QVector<UpdateRecord> records;
        return readHistory(100, QStringLiteral("10.7.7.7"), records) ? int(records.size()) : -1;
    };
    {
        QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        locker.setDatabaseName(historyPath(home));
        QVERIFY(locker.open());
        QSqlQuery lock(locker);
        QVERIFY(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));

        RecordingUi ui;
        RunRecorder recorder(ui);
        runRecorded(recorder, QStringLiteral("coupler"), QStringLiteral("10.7.7.7"), QStringLiteral("/plant/a.hex"),
                    [] { return Outcome::Succeeded; });
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(20);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 10, 20000);
        QCOMPARE(recorded(), 0); // still waiting for the lock
        QVERIFY(lock.exec(QStringLiteral("COMMIT")));
        lock.finish();
        locker.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), 1, 30000);
    QVERIFY(waitForHistoryWrites());
}

// A package whose name holds byte 0xE9 (no valid UTF-8) keeps its bytes:
// `history --json` shows it as the run's --json did, `history` as the
// terminal shows such a byte.
void TestHistory::nameThatIsNoUtf8ListedAsJsonShowsIt()
{
    const QString home = freshDataHome();
    const QString package = path_bytes::decode(QFile::encodeName(m_dir.path()) + "/b\xE9.hex");
    const Run run = runCli(failingRun(package), home);
    QCOMPARE(run.exitCode, 1);
    PARSE_JSON_RECORD(record, run.out);
    QCOMPARE(record.value("package").toString(), package);
    QVERIFY2(run.out.contains("b\\udce9.hex"), run.out.constData());

    const Run json = runCli({"history", "--json"}, home);
    QCOMPARE(json.exitCode, 0);
    const QJsonArray records = QJsonDocument::fromJson(json.out).array();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].toObject().value("package"), record.value("package"));
    QVERIFY2(json.out.contains("b\\udce9.hex"), json.out.constData());

    const Run plain = runCli({"history"}, home);
    QCOMPARE(plain.exitCode, 0);
    QVERIFY2(plain.out.contains("/b\\xE9.hex "), plain.out.constData());
}

void TestHistory::historyCommand_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("seeded");
    QTest::addColumn<QStringList>("started"); // the minutes listed, in order
    QTest::newRow("all, newest first") << QStringList() << true << QStringList{"04", "03", "02", "01"};
    QTest::newRow("--limit 2") << QStringList{"--limit", "2"} << true << QStringList{"04", "03"};
    QTest::newRow("--target") << QStringList{"--target", "192.168.0.10"} << true << QStringList{"03", "02"};
    QTest::newRow("--target and --limit") << QStringList{"--target=192.168.0.10", "--limit=1"} << true
                                          << QStringList{"03"};
    QTest::newRow("a target never updated") << QStringList{"--target", "10.1.1.1"} << true << QStringList();
    QTest::newRow("no history yet") << QStringList() << false << QStringList();
}

// The same selection as JSON (one array, the records' fields plus user and
// host) and as a table (one line per run under a header).
void TestHistory::historyCommand()
{
    QFETCH(QStringList, options);
    QFETCH(bool, seeded);
    QFETCH(QStringList, started);
    const QString home = freshDataHome();
    if (seeded)
        seed(home);

    const Run json = runCli(QStringList{"history", "--json"} + options, home);
    QCOMPARE(json.exitCode, 0);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.out, &error);
    QVERIFY2(document.isArray(), json.out.constData());
    QStringList minutes;
    for (const QJsonValue &value : document.array()) {
        const QJsonObject object = value.toObject();
        minutes << object.value("started").toString().mid(14, 2);
        QCOMPARE(object.value("user").toString(), QStringLiteral("ops"));
        QCOMPARE(object.value("host").toString(), QStringLiteral("plant-pc"));
        QCOMPARE(object.value("identity"), QJsonValue(QJsonObject{{"productCode", 1794}, {"version", 4096}}));
    }
    QCOMPARE(minutes, started);

    const Run plain = runCli(QStringList{"history"} + options, home);
    QCOMPARE(plain.exitCode, 0);
    const QStringList lines = QString::fromUtf8(plain.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && lines.first().startsWith(QLatin1String("STARTED")), plain.out.constData());
    QStringList plainMinutes;
    for (const QString &line : lines.mid(1))
        plainMinutes << line.mid(14, 2);
    QCOMPARE(plainMinutes, started);
    QVERIFY(!seeded || QFileInfo::exists(historyPath(home)));
    QVERIFY2(seeded || !QFileInfo::exists(historyPath(home)), "listing made a history");
}

void TestHistory::plainHistoryIsAnAlignedTable()
{
    const QString home = freshDataHome();
    seed(home);
    const Run plain = runCli({"history"}, home);
    QCOMPARE(plain.exitCode, 0);
    const QStringList lines = QString::fromUtf8(plain.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 5);
    // Every column starts where its heading does.
    for (const char *heading : {"FAMILY", "TARGET", "RESULT", "SECONDS", "USER", "PACKAGE", "MESSAGE"}) {
        const int column = lines.first().indexOf(QLatin1String(heading));
        QVERIFY(column > 0);
        for (const QString &line : lines.mid(1)) {
            QVERIFY2(line.at(column - 1) == QLatin1Char(' ') && line.at(column) != QLatin1Char(' '), qPrintable(line));
        }
    }
    QVERIFY2(lines[1].contains(QLatin1String("COM3")) && lines[1].endsWith(QLatin1String("has beed updated.")),
             qPrintable(lines[1]));
    QVERIFY2(lines[2].contains(QLatin1String("failed")), qPrintable(lines[2]));

    QCOMPARE(runCli({"history", "--limit", "0"}, home).exitCode, 2);
}

// A history that cannot be written (its folder is a file here, which even
// root cannot write through) costs one line on standard error and one warning;
// the update, its record on standard output and its exit status stay as they are.
void TestHistory::unwritableHistoryLeavesTheUpdateAlone()
{
    const QString home = m_dir.filePath(QStringLiteral("home-is-a-file"));
    QVERIFY(fixtures::writeFile(home, "not a folder"));

    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    const QString package = m_dir.filePath(QStringLiteral("unwritable.hex"));
    QVERIFY(fixtures::writePackage(package, kHeader, fixtures::randomBytes(1200, 8)));

    const Run run = runCli({"coupler", "--json", "--ip", host.address(), "--package", package, "--listen-port",
                            QString::number(freeUdpPort()), "--modbus-port", "1502"},
                           home);
    QCOMPARE(run.exitCode, 0);
    PARSE_JSON_RECORD(record, run.out);
    QCOMPARE(record.value("result").toString(), QStringLiteral("updated"));
    QCOMPARE(run.err.count("fenlowe-cli: the run was not added to the history"), 1);
    QCOMPARE(run.err.count("fenlowe.history"), 1);
    QVERIFY2(run.err.contains("Burning Firmware Successful"), run.err.constData());
    QVERIFY(!sim.bootMode());
}

void TestHistory::dialogShowsNewestFirst()
{
    const QString home = freshDataHome();
    seed(home);
    qputenv("XDG_DATA_HOME", QFile::encodeName(home));
    HistoryDialog dialog;
    auto *table = dialog.findChild<QTableWidget *>(QStringLiteral("tableWidget_history"));
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 4);
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QStringList targets;
    for (int row = 0; row < table->rowCount(); ++row)
        targets << table->item(row, 2)->text();
    QCOMPARE(targets, (QStringList{"COM3", "192.168.0.10", "192.168.0.10", "192.168.0.11"}));
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("2026-12-16T08:04:00Z"));
    QCOMPARE(table->item(1, 3)->text(), QStringLiteral("failed"));
    QCOMPARE(table->item(0, 6)->text(), QStringLiteral("-")); // nothing said by the device

    QCOMPARE(table->item(0, 9)->text(), QStringLiteral("-")); // unsigned

    // A run added meanwhile shows once the dialog reads again, with whose key signed it.
    UpdateRecord signedRun = sampleRecord(QStringLiteral("10.9.9.9"), 5);
    signedRun.signature = QStringLiteral("maker");
    signedRun.signatureScope = QStringLiteral("user");
    signedRun.signatureFingerprint = QString(64, QLatin1Char('e'));
    QVERIFY(recordInHistory(signedRun));
    dialog.reload();
    QCOMPARE(table->rowCount(), 5);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("10.9.9.9"));
    QCOMPARE(table->horizontalHeaderItem(9)->text(), QStringLiteral("Signed by"));
    QCOMPARE(table->item(0, 9)->text(), QStringLiteral("user key maker"));
    QCOMPARE(table->item(0, 9)->toolTip(), QStringLiteral("SHA256:") + signedRun.signatureFingerprint);
}

// A message box that stays open waits for the person: the run's seconds leave
// that time out, whether the box closes the run or comes in its middle.
void TestHistory::secondsLeaveOutOpenMessageBoxes()
{
    // A host whose boxes stay open 300 ms each, and how long they were open.
    struct SlowBoxes : RecordingUi
    {
        qint64 openNs = 0;
        void showMessage(Icon icon, const QString &title, const QString &text, Parent parent) override
        {
            QElapsedTimer open;
            open.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            RecordingUi::showMessage(icon, title, text, parent);
            openNs += open.nsecsElapsed();
        }
    } ui;
    RunRecorder recorder(ui);
    QElapsedTimer wall;
    wall.start();
    recorder.begin(QStringLiteral("coupler"), QStringLiteral("10.7.7.8"), QStringLiteral("/plant/a.hex"));
    recorder.showMessage(UpdateUi::Icon::Warning, QStringLiteral("Warning"), QStringLiteral("in the middle"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.showMessage(UpdateUi::Icon::Information, QStringLiteral("Done"), QStringLiteral("at the end"));
    const UpdateRecord record = recorder.finish(UpdateRecord::Result::Updated);
    const qint64 wallNs = wall.nsecsElapsed();

    QCOMPARE(record.message, QStringLiteral("at the end"));
    QVERIFY(ui.openNs >= 600 * 1000000LL);
    // At most the wall time less what the boxes were open; at least the run's own wait.
    QVERIFY2(record.seconds * 1e9 <= double(wallNs - ui.openNs) + 1e6, qPrintable(QString::number(record.seconds)));
    QVERIFY2(record.seconds >= 0.05, qPrintable(QString::number(record.seconds)));
}

QTEST_MAIN(TestHistory)
#include "tst_history.moc"
