#pragma once

#include "history/run_recorder.h"
#include "history/update_record.h"

#include <QString>
#include <QVector>

class QSqlQuery;

// The history of update runs: one SQLite database per user, which the window,
// commands and a batch's concurrent rows all add to. Write-ahead logging and a
// busy time-out let several processes write at once without losing a record:
// every write, the store's first creation included, takes the write lock
// before it reads, so it waits its turn instead of being refused. The files
// are the user's alone (mode 0600). One store is one connection, for the
// thread that made it.
class HistoryStore
{
public:
    // A store opened to read never makes a database, nor changes one.
    enum class Access { Write, Read };

    // Opens the database at `path`, creating it and its folder when needed.
    // A file SQLite finds damaged or not a database is moved aside (one
    // warning names where) and a new one started, when opened to write.
    explicit HistoryStore(const QString &path = defaultPath(), Access access = Access::Write);
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    bool isOpen() const { return m_open; }
    // Why the last step failed.
    const QString &errorText() const { return m_error; }

    // Adds the record, and its run id when it has one, as one transaction.
    bool add(const UpdateRecord &record);
    // The record added with `runId`; false when there is none or the query failed.
    bool find(const QString &runId, UpdateRecord &record);
    // Newest first, at most `limit`; only the runs on `target` unless it is empty.
    bool list(int limit, const QString &target, QVector<UpdateRecord> &records);

    // How long a write waits for another writer from now on; 30 s unless set.
    void setBusyTimeout(int ms);

    // $XDG_DATA_HOME/Orvanta/Fenlowe/history.sqlite
    static QString defaultPath();

private:
    bool open();
    bool useWriteAheadLog();
    bool createSchema();
    bool insert(const UpdateRecord &record);
    void rollback();
    // Keeps the query's error; false.
    bool failed(const QSqlQuery &query);
    // Opened to write, and SQLite found the file damaged or not a database.
    bool damaged() const;
    bool moveAside();
    void closeConnection();

    QString m_path;
    Access m_access;
    QString m_connection;
    bool m_open = false;
    QString m_error;
    int m_errorCode = 0; // SQLite's primary result code of the last failure
    bool m_hasTable = false;
    // A history made by an older Fenlowe lacks these until it is next written.
    bool m_hasSignerColumns = false;
    bool m_hasRunIds = false;
    int m_busyTimeoutMs;
    quint64 m_device = 0, m_inode = 0; // the file opened, not a newer one of the same name
};

// Adds the record to the user's history and returns when it is written. When
// it cannot (a read-only home, a full disk) it writes one warning line on
// fenlowe.history and returns false with the reason; the run it records is not
// affected either way. For the command line; the window uses the next one.
bool recordInHistory(const UpdateRecord &record, QString *error = nullptr);

// The record a batch row's command added with `runId`, if it did.
bool findInHistory(const QString &runId, UpdateRecord &record);

// The same, written on a thread of its own in the order given: the window's
// GUI thread never waits for a database another process holds. A record
// waits up to the busy time-out (30 s) for it; one that cannot be written is
// a warning, as above.
void recordInHistoryLater(const UpdateRecord &record);

// Returns once every record given to recordInHistoryLater() is written or has
// given up, within the busy time-out after the last one, and the writing
// thread has ended. The application calls it before main() returns; a
// QCoreApplication's destruction does too. True when every record was written.
bool waitForHistoryWrites();

// The user's history, newest first. A history never written is empty.
bool readHistory(int limit, const QString &target, QVector<UpdateRecord> &records, QString *error = nullptr);

// A tab's press of "Update": `run` (which returns the run's outcome) as one
// recorded run, its record added to the history off the GUI thread. A press that arrives while a
// run is recorded (from a message box's event loop) goes to `run` unrecorded.
template <typename Run>
void runRecorded(RunRecorder &recorder, const QString &family, const QString &target, const QString &package,
                 Run &&run)
{
    if (recorder.isRecording()) {
        run();
        return;
    }
    recorder.begin(family, target, package);
    recordInHistoryLater(recorder.finish(recordResult(run())));
}
