#include "history/history_store.h"

#include "core/app_identity.h"
#include "core/path_bytes.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcHistory, "fenlowe.history")

namespace {

using Clock = std::chrono::steady_clock;

// A busy database is waited for this long: eight rows of a batch ending at
// once write one short row each, far within it.
constexpr int kBusyTimeoutMs = 30000;

// SQLite's primary result codes the store acts on.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

QAtomicInteger<quint64> connections;

const char kColumns[] = "started, seconds, family, target, package, sha256, result, message, device, identity, "
                        "version, signature, user, host, signature_scope, signature_fingerprint";

QVariant textOrNull(const QString &text)
{
    return text.isNull() ? QVariant() : QVariant(text);
}

QString nullableText(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

// The identity as JSON text in its column; SQL NULL when the run read nothing.
QVariant identityText(const QJsonValue &identity)
{
    if (identity.isObject())
        return QString::fromUtf8(QJsonDocument(identity.toObject()).toJson(QJsonDocument::Compact));
    if (identity.isArray())
        return QString::fromUtf8(QJsonDocument(identity.toArray()).toJson(QJsonDocument::Compact));
    return QVariant();
}

QJsonValue identityValue(const QVariant &column)
{
    const QJsonDocument document = QJsonDocument::fromJson(column.toString().toUtf8());
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return QJsonValue::Null;
}

// A name (a package path, a serial device) is stored as text when it is
// UTF-8, and as its bytes when it holds bytes kept from a name that is no
// UTF-8 (core/path_bytes.h): SQLite would turn the lone surrogates that stand
// for them into other characters. Names stored as text before read as before.
QVariant nameValue(const QString &name)
{
    return name.isValidUtf16() ? QVariant(name) : QVariant(path_bytes::encode(name));
}

QString nameText(const QVariant &column)
{
    return column.userType() == QMetaType::QByteArray ? path_bytes::decode(column.toByteArray()) : column.toString();
}

// One row of a query over kColumns.
UpdateRecord recordAt(const QSqlQuery &query)
{
    UpdateRecord record;
    record.started = QDateTime::fromString(query.value(0).toString(), Qt::ISODate).toUTC();
    record.seconds = query.value(1).toDouble();
    record.family = query.value(2).toString();
    record.target = nameText(query.value(3));
    record.package = nameText(query.value(4));
    record.sha256 = nullableText(query.value(5));
    UpdateRecord::resultFromName(query.value(6).toString(), record.result);
    record.message = nullableText(query.value(7));
    record.device = nullableText(query.value(8));
    record.identity = identityValue(query.value(9));
    record.version = query.value(10).toString();
    record.signature = nullableText(query.value(11));
    record.user = query.value(12).toString();
    record.host = query.value(13).toString();
    record.signatureScope = nullableText(query.value(14));
    record.signatureFingerprint = nullableText(query.value(15));
    return record;
}

// Whose key signed, and which: a store made before these columns were kept
// gets them added (inside the schema's write transaction).
bool addSignerColumns(const QSqlDatabase &db, QSqlQuery &query)
{
    QStringList missing{QStringLiteral("signature_scope"), QStringLiteral("signature_fingerprint")};
    QSqlQuery info(db);
    if (info.exec(QStringLiteral("PRAGMA table_info(runs)")))
        while (info.next())
            missing.removeAll(info.value(1).toString());
    for (const QString &column : missing)
        if (!query.exec(QStringLiteral("ALTER TABLE runs ADD COLUMN %1 TEXT").arg(column)))
            return false;
    return true;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Takes group and other bits away from a file; never adds one.
void narrow(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777 & ~mode_t(0600)) != 0)
        ::fchmod(fd, status.st_mode & 0600);
}

// Holds an exclusive lock on the history's folder while it lives. Moving a
// damaged file aside with its log, and making a new database, happen under it:
// another process that found the same file damaged then never moves the new
// one, nor its log, away. Where the file system has no such locks, nothing
// is held.
class FolderLock
{
public:
    explicit FolderLock(const QByteArray &folder)
        : m_fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // gives the lock up
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    int m_fd;
};

QByteArray folderName(const QString &path)
{
    return QFile::encodeName(QFileInfo(path).absolutePath());
}

// The database and the files SQLite keeps beside it hold every update's
// target and package: they are this user's alone, whatever the umask. A new
// database is made here with mode 0600; SQLite gives the log, its index and
// a journal the main file's mode when it makes them. Files made earlier (by
// an older Fenlowe, under a wider umask) are narrowed to it. `device` and
// `inode` name the file found.
bool makePrivate(const QString &path, bool create, quint64 &device, quint64 &inode, QString &error)
{
    const QByteArray name = QFile::encodeName(path);
    // Never blocks: not on a FIFO put in the database's place either.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    int made = 0; // errno of the attempt to make it
    if (create) {
        const FolderLock lock(folderName(path));
        fd = ::open(name.constData(), kFlags | O_CREAT | O_EXCL, 0600);
        made = errno;
        if (fd >= 0)
            ::fchmod(fd, 0600); // exactly, whatever the umask took away
    }
    if (fd < 0 && (!create || made == EEXIST))
        fd = ::open(name.constData(), kFlags);
    else if (fd < 0)
        errno = made;
    if (fd < 0) {
        error = QStringLiteral("cannot open %1: %2").arg(path, systemError(errno));
        return false;
    }
    narrow(fd);
    struct stat status {};
    ::fstat(fd, &status);
    device = status.st_dev;
    inode = status.st_ino;
    ::close(fd);
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const int side = ::open((name + suffix).constData(), kFlags | O_NOFOLLOW);
        if (side >= 0) {
            narrow(side);
            ::close(side);
        }
    }
    return true;
}

// rename() that never replaces `to`.
bool renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without it.
    struct stat status {};
    if (::lstat(to.constData(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

void warnNotAdded(const QString &error)
{
    qCWarning(lcHistory).noquote().nospace() << "the run was not added to the history " << HistoryStore::defaultPath()
                                             << ": " << error;
}

} // namespace

QString HistoryStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
           + QLatin1String(app_identity::organizationName) + QLatin1Char('/')
           + QLatin1String(app_identity::applicationName) + QStringLiteral("/history.sqlite");
}

HistoryStore::HistoryStore(const QString &path, Access access)
    : m_path(path), m_access(access),
      // Connection names are per process; the thread and a counter keep two
      // stores of one process apart.
      m_connection(QStringLiteral("fenlowe-history-%1-%2")
                       .arg(quintptr(QThread::currentThreadId()))
                       .arg(connections.fetchAndAddRelaxed(1))),
      m_busyTimeoutMs(kBusyTimeoutMs)
{
    m_open = open();
    if (!m_open && damaged() && moveAside())
        m_open = open();
}

HistoryStore::~HistoryStore()
{
    closeConnection();
}

void HistoryStore::closeConnection()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

bool HistoryStore::failed(const QSqlQuery &query)
{
    m_error = query.lastError().text();
    m_errorCode = query.lastError().nativeErrorCode().toInt() & 0xFF;
    return false;
}

bool HistoryStore::damaged() const
{
    return m_access == Access::Write && (m_errorCode == kSqliteCorrupt || m_errorCode == kSqliteNotADatabase);
}

void HistoryStore::setBusyTimeout(int ms)
{
    m_busyTimeoutMs = ms;
    if (m_open)
        QSqlQuery(QSqlDatabase::database(m_connection, false))
            .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(ms));
}

bool HistoryStore::open()
{
    m_errorCode = 0;
    const bool write = m_access == Access::Write;
    const QString folder = QFileInfo(m_path).absolutePath();
    if (write && !QDir().mkpath(folder)) {
        m_error = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    // SQLite opens the file by its name and makes it when it is missing, with
    // the umask's mode: when a damaged file was moved aside in between, the
    // file it opened is not the one made private, and it is opened again.
    for (int attempt = 1;; ++attempt) {
        if (!makePrivate(m_path, write, m_device, m_inode, m_error))
            return false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
            if (!db.isValid()) {
                m_error = QStringLiteral("the SQLite driver of Qt (QSQLITE) is not installed");
                return false;
            }
            db.setDatabaseName(m_path);
            // Before any statement: every lock this connection takes is waited for.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeoutMs));
            if (!db.open()) {
                m_error = db.lastError().text();
                return false;
            }
        }
        struct stat status {};
        if (::stat(QFile::encodeName(m_path).constData(), &status) == 0 && quint64(status.st_dev) == m_device
            && quint64(status.st_ino) == m_inode)
            break;
        closeConnection();
        if (attempt == 3) {
            m_error = QStringLiteral("%1 was replaced while it was opened").arg(m_path);
            return false;
        }
    }
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // Reads the file's header: a file that is no database says so here, and
    // the connection learns the journal mode the file is in.
    {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'runs'")))
            return failed(query);
        m_hasTable = query.next() && query.value(0).toInt() > 0;
        m_hasRunIds = query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'run_ids'"))
            && query.next() && query.value(0).toInt() > 0;
        m_hasSignerColumns = false;
        if (m_hasTable && query.exec(QStringLiteral("PRAGMA table_info(runs)")))
            while (query.next())
                m_hasSignerColumns = m_hasSignerColumns || query.value(1).toString() == QLatin1String("signature_fingerprint");
    } // no statement is left reading when the writes below start
    if (!write)
        return true;
    return useWriteAheadLog() && ((m_hasTable && m_hasSignerColumns && m_hasRunIds) || createSchema());
}

// WAL lets readers and one writer go on at once; the setting stays with the
// file, so this changes a new file only. The switch reads the file and then
// writes it, and SQLite refuses such a statement at once, without its busy
// wait, while another connection holds the file: the first runs of a batch,
// ending together on a history not yet made, all switch it at once. So a
// refused switch is tried again until the busy time-out.
bool HistoryStore::useWriteAheadLog()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_busyTimeoutMs);
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    for (int pauseMs = 1;; pauseMs = qMin(pauseMs * 2, 50)) {
        if (query.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
            return true;
        failed(query);
        if (m_errorCode != kSqliteBusy || Clock::now() >= deadline)
            return false;
        query.finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

// In a write transaction from its start: a connection that read the schema
// first and then wrote would be refused at once when another one wrote
// meanwhile, instead of waiting its turn.
bool HistoryStore::createSchema()
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(query);
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS runs ("
                                   "id INTEGER PRIMARY KEY AUTOINCREMENT, started TEXT NOT NULL, "
                                   "seconds REAL NOT NULL, family TEXT NOT NULL, target TEXT NOT NULL, "
                                   "package TEXT NOT NULL, sha256 TEXT, result TEXT NOT NULL, message TEXT, "
                                   "device TEXT, identity TEXT, version TEXT NOT NULL, signature TEXT, "
                                   "user TEXT NOT NULL, host TEXT NOT NULL, signature_scope TEXT, "
                                   "signature_fingerprint TEXT)"))
        || !query.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS runs_by_start ON runs (started)"))
        || !addSignerColumns(db, query)
        // A table of its own rather than a column: a history made before it gets it here too.
        || !query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS run_ids ("
                                      "run_id TEXT PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs (id))"))
        || !query.exec(QStringLiteral("COMMIT"))) {
        failed(query);
        rollback();
        return false;
    }
    m_hasTable = true;
    m_hasSignerColumns = true;
    m_hasRunIds = true;
    return true;
}

void HistoryStore::rollback()
{
    QSqlQuery(QSqlDatabase::database(m_connection, false)).exec(QStringLiteral("ROLLBACK"));
}

// Moves the damaged file aside under a name of its own, its bytes as they
// were, so that a new history can start and the old one can still be looked
// into. The file is moved only while it is the one found damaged: another
// process may have moved it already and started the new one.
bool HistoryStore::moveAside()
{
    const QString reason = m_error;
    closeConnection();
    const QByteArray name = QFile::encodeName(m_path);
    const FolderLock lock(folderName(m_path));
    struct stat status {};
    if (::stat(name.constData(), &status) != 0 || quint64(status.st_dev) != m_device
        || quint64(status.st_ino) != m_inode)
        return true;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside;
    for (int n = 1;; ++n) {
        aside = m_path + QStringLiteral(".damaged-") + stamp + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        if (renameNoReplace(name, QFile::encodeName(aside)))
            break;
        if (errno != EEXIST || n == 100) {
            m_error = QStringLiteral("%1, and it cannot be moved aside: %2").arg(reason, systemError(errno));
            return false;
        }
    }
    // The log and a journal hold writes of the damaged file: they go with it,
    // under the names SQLite looks for beside it. The log's index is rebuilt
    // from the log; left here, it would be taken for the new database's.
    for (const char *suffix : {"-wal", "-journal"})
        ::rename((name + suffix).constData(), (QFile::encodeName(aside) + suffix).constData());
    ::unlink((name + "-shm").constData());
    qCWarning(lcHistory).noquote().nospace() << "the history " << m_path << " is damaged (" << reason
                                             << "); it was moved to " << aside << " and a new one started";
    return true;
}

bool HistoryStore::add(const UpdateRecord &record)
{
    if (!m_open)
        return false;
    if (insert(record))
        return true;
    if (!damaged() || !moveAside())
        return false;
    m_open = open();
    return m_open && insert(record);
}

// Takes the write lock before the statement reads anything, so it waits for
// another writer instead of being refused.
bool HistoryStore::insert(const UpdateRecord &record)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(query);
    query.prepare(QStringLiteral("INSERT INTO runs (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .arg(QLatin1String(kColumns)));
    query.addBindValue(UpdateRecord::timeText(record.started));
    query.addBindValue(record.seconds);
    query.addBindValue(record.family);
    query.addBindValue(nameValue(record.target));
    query.addBindValue(nameValue(record.package));
    query.addBindValue(textOrNull(record.sha256));
    query.addBindValue(UpdateRecord::resultName(record.result));
    query.addBindValue(textOrNull(record.message));
    query.addBindValue(textOrNull(record.device));
    query.addBindValue(identityText(record.identity));
    query.addBindValue(record.version);
    query.addBindValue(textOrNull(record.signature));
    query.addBindValue(record.user);
    query.addBindValue(record.host);
    query.addBindValue(textOrNull(record.signatureScope));
    query.addBindValue(textOrNull(record.signatureFingerprint));
    // The record and its run id land together or not at all: a batch that
    // finds no id adds a record of its own.
    bool done = query.exec();
    if (done && !record.runId.isEmpty()) {
        const QVariant run = query.lastInsertId();
        query.prepare(QStringLiteral("INSERT INTO run_ids (run_id, run) VALUES (?, ?)"));
        query.addBindValue(record.runId);
        query.addBindValue(run);
        done = query.exec();
    }
    if (!done || !query.exec(QStringLiteral("COMMIT"))) {
        failed(query);
        rollback();
        return false;
    }
    return true;
}

bool HistoryStore::find(const QString &runId, UpdateRecord &record)
{
    if (!m_open || !m_hasTable || !m_hasRunIds || !m_hasSignerColumns)
        return false;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT %1 FROM runs JOIN run_ids ON run_ids.run = runs.id WHERE run_ids.run_id = ?")
                      .arg(QLatin1String(kColumns)));
    query.addBindValue(runId);
    if (!query.exec())
        return failed(query);
    if (!query.next())
        return false;
    record = recordAt(query);
    record.runId = runId;
    return true;
}

bool HistoryStore::list(int limit, const QString &target, QVector<UpdateRecord> &records)
{
    records.clear();
    if (!m_open)
        return false;
    if (!m_hasTable)
        return true; // a file just made, its table not yet
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // An older history has no signer columns yet: they read as null.
    QString columns = QLatin1String(kColumns);
    if (!m_hasSignerColumns)
        columns.replace(QLatin1String("signature_scope, signature_fingerprint"), QLatin1String("NULL, NULL"));
    query.prepare(QStringLiteral("SELECT %1 FROM runs %2 ORDER BY started DESC, id DESC LIMIT ?")
                      .arg(columns, target.isEmpty() ? QString() : QStringLiteral("WHERE target = ?")));
    if (!target.isEmpty())
        query.addBindValue(nameValue(target));
    query.addBindValue(limit);
    if (!query.exec())
        return failed(query);
    while (query.next())
        records.push_back(recordAt(query));
    return true;
}

bool recordInHistory(const UpdateRecord &record, QString *error)
{
    HistoryStore store;
    if (store.add(record))
        return true;
    warnNotAdded(store.errorText());
    if (error)
        *error = store.errorText();
    return false;
}

namespace {

// Writes the window's records on a thread of its own, in the order given. The
// thread runs only while records wait, and its store lives on it alone.
class LaterWriter
{
public:
    ~LaterWriter() { wait(); }

    void add(const UpdateRecord &record)
    {
        if (QCoreApplication::instance()) {
            // The application's end runs its post routines newest first, and
            // Qt SQL's own drops every connection, the writer's too: the wait
            // for the writer is added after it, once Qt SQL has added it.
            QSqlDatabase::drivers();
            QSqlDatabase::contains(QString());
            qRemovePostRoutine(waitAtExit);
            qAddPostRoutine(waitAtExit);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back({record, Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs)});
        if (m_running)
            return;
        // One that ended: it does nothing after it said so.
        if (m_thread.joinable())
            m_thread.join();
        m_running = true;
        m_thread = std::thread([this] { run(); });
    }

    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_running; });
        if (m_thread.joinable())
            m_thread.join();
        const bool written = m_allWritten;
        m_allWritten = true;
        return written;
    }

private:
    struct Pending
    {
        UpdateRecord record;
        Clock::time_point deadline; // the busy time-out from when it was given
    };

    static void waitAtExit();

    void run()
    {
        std::unique_ptr<HistoryStore> store;
        for (;;) {
            std::optional<Pending> next;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_pending.empty()) {
                    next = std::move(m_pending.front());
                    m_pending.pop_front();
                } else if (!store) {
                    m_running = false;
                    m_idle.notify_all();
                    return;
                }
            }
            if (!next) {
                // Nothing waits: the store is closed on this thread, then the queue looked at once more.
                store.reset();
                continue;
            }
            const qint64 leftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(next->deadline - Clock::now()).count();
            if (!store)
                store = std::make_unique<HistoryStore>();
            store->setBusyTimeout(int(qBound(qint64(0), leftMs, qint64(kBusyTimeoutMs))));
            if (!store->add(next->record)) {
                warnNotAdded(store->errorText());
                // The next record opens the history afresh: what failed may have passed.
                store.reset();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_allWritten = false;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::deque<Pending> m_pending;
    std::thread m_thread;
    bool m_running = false;
    bool m_allWritten = true;
};

LaterWriter &laterWriter()
{
    static LaterWriter writer;
    return writer;
}

void LaterWriter::waitAtExit()
{
    laterWriter().wait();
}

} // namespace

void recordInHistoryLater(const UpdateRecord &record)
{
    laterWriter().add(record);
}

bool waitForHistoryWrites()
{
    return laterWriter().wait();
}

bool findInHistory(const QString &runId, UpdateRecord &record)
{
    if (runId.isEmpty() || !QFileInfo::exists(HistoryStore::defaultPath()))
        return false;
    HistoryStore store(HistoryStore::defaultPath(), HistoryStore::Access::Read);
    return store.find(runId, record);
}

bool readHistory(int limit, const QString &target, QVector<UpdateRecord> &records, QString *error)
{
    records.clear();
    // Reading never makes a database.
    if (!QFileInfo::exists(HistoryStore::defaultPath()))
        return true;
    HistoryStore store(HistoryStore::defaultPath(), HistoryStore::Access::Read);
    if (store.list(limit, target, records))
        return true;
    if (error)
        *error = store.errorText();
    return false;
}
