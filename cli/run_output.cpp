/*
 * Closes an update run: stamps a run id on its record, stores it in the history, prints it as JSON
 * if asked and derives the exit status from the record's result alone.
 */
#include "cli/run_output.h"

#include "cli/batch_run.h"
#include "cli/cli_command.h"
#include "history/history_store.h"

#include <QJsonDocument>
#include <cstdio>

const QCommandLineOption jsonOutputOption(
    QStringLiteral("json"),
    QStringLiteral("When the run ends, prints its record as one JSON object on standard output; "
                   "every other line goes to standard error."));

int finishUpdateCommand(const UpdateRecord &finished, bool json)
{
    // A copy, because the run id has to be set before both uses: the history entry and the JSON
    // object then carry the same id.
    UpdateRecord record = finished;
    record.runId = batch_row::runId();
    QString error;
    if (!recordInHistory(record, &error)) {
        const QByteArray line = QStringLiteral("fenlowe-cli: the run was not added to the history %1: %2\n")
                                    .arg(HistoryStore::defaultPath(), error)
                                    .toLocal8Bit();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    }
    if (json) {
        const QByteArray text = QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact) + '\n';
        // After the history: a batch that reads this knows the record is there.
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        // Stdout is usually block-buffered on a pipe, so this hands the line over now instead of
        // at exit.
        std::fflush(stdout);
    }
    return record.result == UpdateRecord::Result::Updated ? cli_exit::kSuccess : cli_exit::kFailure;
}
