#include "history/history_store.h"

#include "core/app_identity.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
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

Q_LOGGING_CATEGORY(lcHistory, "fenlowe.history")

namespace {

// A busy database is waited for this long: eight rows of a batch ending at
// once write one short row each, far within it.
constexpr int kBusyTimeoutMs = 30000;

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

QString queryError(const QSqlQuery &query)
{
    return query.lastError().text();
}

// One row of a query over kColumns.
UpdateRecord recordAt(const QSqlQuery &query)
{
    UpdateRecord record;
    record.started = QDateTime::fromString(query.value(0).toString(), Qt::ISODate).toUTC();
    record.seconds = query.value(1).toDouble();
    record.family = query.value(2).toString();
    record.target = query.value(3).toString();
    record.package = query.value(4).toString();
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
// gets them added. Another process may add them at the same moment; then they
// are there all the same.
bool addSignerColumns(const QSqlDatabase &db, QSqlQuery &query)
{
    const auto missing = [&db] {
        QStringList columns{QStringLiteral("signature_scope"), QStringLiteral("signature_fingerprint")};
        QSqlQuery info(db);
        if (info.exec(QStringLiteral("PRAGMA table_info(runs)")))
            while (info.next())
                columns.removeAll(info.value(1).toString());
        return columns;
    };
    for (const QString &column : missing())
        if (!query.exec(QStringLiteral("ALTER TABLE runs ADD COLUMN %1 TEXT").arg(column))
            && missing().contains(column))
            return false;
    return true;
}

} // namespace

QString HistoryStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
           + QLatin1String(app_identity::organizationName) + QLatin1Char('/')
           + QLatin1String(app_identity::applicationName) + QStringLiteral("/history.sqlite");
}

HistoryStore::HistoryStore(const QString &path)
    // Connection names are per process; the thread and a counter keep two
    // stores of one process apart.
    : m_connection(QStringLiteral("fenlowe-history-%1-%2")
                       .arg(quintptr(QThread::currentThreadId()))
                       .arg(connections.fetchAndAddRelaxed(1)))
{
    m_open = open(path);
}

HistoryStore::~HistoryStore()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

bool HistoryStore::open(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    if (!db.isValid()) {
        m_error = QStringLiteral("the SQLite driver of Qt (QSQLITE) is not installed");
        return false;
    }
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open()) {
        m_error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    // WAL lets readers and one writer go on at once; the setting stays with the file.
    if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        || !query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS runs ("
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
                                      "run_id TEXT PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs (id))"))) {
        m_error = queryError(query);
        return false;
    }
    return true;
}

bool HistoryStore::add(const UpdateRecord &record)
{
    if (!m_open)
        return false;
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // The record and its run id land together or not at all: a batch that
    // finds no id adds a record of its own.
    if (!record.runId.isEmpty() && !db.transaction()) {
        m_error = db.lastError().text();
        return false;
    }
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO runs (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .arg(QLatin1String(kColumns)));
    query.addBindValue(UpdateRecord::timeText(record.started));
    query.addBindValue(record.seconds);
    query.addBindValue(record.family);
    query.addBindValue(record.target);
    query.addBindValue(record.package);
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
    if (!query.exec()) {
        m_error = queryError(query);
        if (!record.runId.isEmpty())
            db.rollback();
        return false;
    }
    if (record.runId.isEmpty())
        return true;
    const QVariant run = query.lastInsertId();
    query.prepare(QStringLiteral("INSERT INTO run_ids (run_id, run) VALUES (?, ?)"));
    query.addBindValue(record.runId);
    query.addBindValue(run);
    if (!query.exec() || !db.commit()) {
        m_error = query.lastError().isValid() ? queryError(query) : db.lastError().text();
        db.rollback();
        return false;
    }
    return true;
}

bool HistoryStore::find(const QString &runId, UpdateRecord &record)
{
    if (!m_open)
        return false;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT %1 FROM runs JOIN run_ids ON run_ids.run = runs.id WHERE run_ids.run_id = ?")
                      .arg(QLatin1String(kColumns)));
    query.addBindValue(runId);
    if (!query.exec()) {
        m_error = queryError(query);
        return false;
    }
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
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT %1 FROM runs %2 ORDER BY started DESC, id DESC LIMIT ?")
                      .arg(QLatin1String(kColumns), target.isEmpty() ? QString() : QStringLiteral("WHERE target = ?")));
    if (!target.isEmpty())
        query.addBindValue(target);
    query.addBindValue(limit);
    if (!query.exec()) {
        m_error = queryError(query);
        return false;
    }
    while (query.next())
        records.push_back(recordAt(query));
    return true;
}

bool recordInHistory(const UpdateRecord &record, QString *error)
{
    HistoryStore store;
    if (store.add(record))
        return true;
    qCWarning(lcHistory).noquote().nospace() << "the run was not added to the history " << HistoryStore::defaultPath()
                                             << ": " << store.errorText();
    if (error)
        *error = store.errorText();
    return false;
}

bool findInHistory(const QString &runId, UpdateRecord &record)
{
    if (runId.isEmpty() || !QFileInfo::exists(HistoryStore::defaultPath()))
        return false;
    HistoryStore store;
    return store.find(runId, record);
}

bool readHistory(int limit, const QString &target, QVector<UpdateRecord> &records, QString *error)
{
    records.clear();
    // Reading never makes a database.
    if (!QFileInfo::exists(HistoryStore::defaultPath()))
        return true;
    HistoryStore store;
    if (store.list(limit, target, records))
        return true;
    if (error)
        *error = store.errorText();
    return false;
}
