#pragma once

#include "history/run_recorder.h"
#include "history/update_record.h"

#include <QString>
#include <QVector>

// The history of update runs: one SQLite database per user, which the window,
// commands and a batch's concurrent rows all add to. Write-ahead logging and a
// busy time-out let several processes write at once without losing a record.
// One store is one connection, for the thread that made it.
class HistoryStore
{
public:
    // Opens the database at `path`, creating it and its folder when needed.
    explicit HistoryStore(const QString &path = defaultPath());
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

    // $XDG_DATA_HOME/Orvanta/Fenlowe/history.sqlite
    static QString defaultPath();

private:
    bool open(const QString &path);

    QString m_connection;
    bool m_open = false;
    QString m_error;
};

// Adds the record to the user's history. When it cannot (a read-only home, a
// full disk) it writes one warning line on fenlowe.history and returns false
// with the reason; the run it records is not affected either way.
bool recordInHistory(const UpdateRecord &record, QString *error = nullptr);

// The record a batch row's command added with `runId`, if it did.
bool findInHistory(const QString &runId, UpdateRecord &record);

// The user's history, newest first. A history never written is empty.
bool readHistory(int limit, const QString &target, QVector<UpdateRecord> &records, QString *error = nullptr);

// A tab's press of "Update": `run` (which returns the run's outcome) as one
// recorded run, its record added to the history. A press that arrives while a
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
    recordInHistory(recorder.finish(recordResult(run())));
}
