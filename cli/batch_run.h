#pragma once

#include "cli/batch_plan.h"

#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVector>

#include <cstdio>
#include <memory>

class QProcess;
class QSocketNotifier;
class QTimer;

// Runs a checked plan: each row as its own child `fenlowe-cli FAMILY ... --json`,
// up to `jobs` at once, rows reaching the same thing one after the other in plan
// order. A child runs in a process group of its own, so a terminal's Ctrl-C
// reaches the batch alone and the batch passes it on to each running row once.
// The command line runs it with exec(); the window with start() and abort() in
// its own event loop, following the signals.
class BatchRun : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString program;         // the fenlowe-cli to start for each row
        int jobs = 4;
        qint64 rowTimeoutMs = 30 * 60 * 1000;
        qint64 graceMs = 20000;  // after a row's SIGINT, before its SIGKILL
        bool liveTable = false;  // a redrawn table, else one line per event
        std::FILE *out = stdout; // null: no lines at all
        // Records the batch makes itself go to the history off this thread
        // (the window's), instead of being written before the row ends.
        bool recordLater = false;
    };

    BatchRun(const QVector<batch_plan::PlanRow> &rows, const Settings &settings);
    ~BatchRun() override;

    // Runs every row (or until Ctrl-C) and returns when the last child has ended.
    void exec();

    // Starts the rows and returns; finished() comes once the last has ended.
    // No signal handling: the caller's own abort() stands for Ctrl-C.
    void start();
    // As a first Ctrl-C: starts no new row and cancels each running row once.
    // Later calls change nothing.
    void abort();
    bool isFinished() const { return m_finished; }

    // One object per row in plan order: the child's report plus "line", or
    // what the batch knows of a row that ended without one or never started.
    QJsonArray records() const;
    int count(const QString &result) const;

signals:
    // `index` is the row's place in the plan given.
    void rowStarted(int index);
    void rowProgress(int index, int percent);
    // The row's record as records() holds it; also for rows never started.
    void rowFinished(int index, const QJsonObject &record);
    void finished();

private:
    struct Row;

    void startRows();
    void start(Row &row);
    void complete();
    int indexOf(const Row &row) const;
    void finish(Row &row);
    void interrupt(Row &row);
    void onInterruptSignal();
    void readProgress(Row &row);
    quint16 reserveListenPort();
    void event(const Row &row, const QString &text);
    void drawTable();

    Settings m_settings;
    std::vector<std::unique_ptr<Row>> m_rows;
    QSet<quint16> m_listenPorts; // handed to coupler rows that are running
    QSet<quint16> m_planPorts;   // listen ports the plan itself names
    int m_running = 0;
    int m_interrupts = 0;
    bool m_finished = false;
    int m_startDepth = 0; // startRows() calls under way: a row may fail within one
    int m_drawnLines = 0;
    QString m_drawnText;
    QTimer *m_drawTimer = nullptr;
    QSocketNotifier *m_signalNotifier = nullptr;
};

// The row's side. A batch starts each row with its own pid and a run id in the
// environment; a row's history record carries that id, so the batch can tell
// whether a child that died had recorded its run.
namespace batch_row {

// Called first in main: when started by a batch, the process gets SIGINT (its
// Ctrl-C) when the batch's thread that started it ends, however it ends, and
// acts as if it came when the batch is already gone. Nothing otherwise.
void setUp();
// The run id the batch gave this row; empty outside a batch.
QString runId();

} // namespace batch_row

// "90" (seconds), "90s", "15m" or "2h"; false for anything else or zero.
bool parseDuration(const QString &text, qint64 &milliseconds);
