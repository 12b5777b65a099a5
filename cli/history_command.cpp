/*
 * Prints the recorded update runs as a padded text table or, with --json, as one array. runHistory
 * settles the options first, then has readHistory fill the records, and only then picks the output
 * form. Records go to standard output and a read failure to standard error, so a pipe never
 * receives an error text as data.
 */
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "history/history_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QVector>

#include <cstdio>

namespace {

const QCommandLineOption jsonOption(QStringLiteral("json"),
                                    QStringLiteral("Prints one JSON array of the records."));
const QCommandLineOption limitOption(QStringLiteral("limit"),
                                     QStringLiteral("At most N records, the newest (default 50)."),
                                     QStringLiteral("N"), QStringLiteral("50"));
const QCommandLineOption targetOption(QStringLiteral("target"),
                                      QStringLiteral("Only the runs on this address, COM port, device or card."),
                                      QStringLiteral("T"));

void print(std::FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Columns as wide as their widest cell; the message, last, is not padded.
QString table(const QVector<UpdateRecord> &records)
{
    QVector<QStringList> rows;
    rows.push_back({QStringLiteral("STARTED"), QStringLiteral("FAMILY"), QStringLiteral("TARGET"),
                    QStringLiteral("RESULT"), QStringLiteral("SECONDS"), QStringLiteral("USER"),
                    QStringLiteral("PACKAGE"), QStringLiteral("MESSAGE")});
    // Cells are escaped before the widths are measured, so the columns fit what is really printed.
    // A null message shows as "-", while an empty one leaves its cell blank.
    for (const UpdateRecord &record : records)
        rows.push_back({UpdateRecord::timeText(record.started), record.family, escapedForTerminal(record.target),
                        UpdateRecord::resultName(record.result), QString::number(record.seconds, 'f', 1),
                        escapedForTerminal(record.user), escapedForTerminal(record.package),
                        record.message.isNull() ? QStringLiteral("-") : escapedForTerminal(record.message)});
    // The heading row is there even with no records, so first() is valid; each row has the same
    // eight cells as the headings, which keeps widths[c] in range.
    QVector<int> widths(rows.first().size(), 0);
    for (const QStringList &row : rows)
        for (int c = 0; c < row.size(); ++c)
            widths[c] = qMax(widths[c], int(row[c].size()));
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        // Two spaces part the columns: if FAMILY (6) is the widest cell, "cop" is padded to 8.
        for (int c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        text += line + QLatin1Char('\n');
    }
    return text;
}

int runHistory(const QCommandLineParser &parser)
{
    qint64 limit = 0;
    // The default of 50 passes through the same check, and the upper bound lets the int cast below
    // lose nothing.
    if (!parseNumberOption(parser.value(limitOption), 1, 1000000, limit))
        return usageError("history", QStringLiteral("--limit takes a number from 1 to 1000000"));
    // An absent --target also reads as an empty string, so an empty one given explicitly is
    // refused here; further down the two would look alike.
    if (parser.isSet(targetOption) && parser.value(targetOption).isEmpty())
        return usageError("history", QStringLiteral("--target takes an address, COM port, device or card"));

    QVector<UpdateRecord> records;
    QString error;
    if (!readHistory(int(limit), parser.value(targetOption), records, &error)) {
        print(stderr, QStringLiteral("fenlowe-cli history: the history %1 cannot be read: %2\n")
                          .arg(HistoryStore::defaultPath(), error)
                          .toLocal8Bit());
        return cli_exit::kFailure;
    }
    // With no records this prints an empty array, and the table prints its headings alone; both
    // count as success.
    if (parser.isSet(jsonOption)) {
        QJsonArray array;
        for (const UpdateRecord &record : records)
            array.append(record.toHistoryJson());
        print(stdout, QJsonDocument(array).toJson(QJsonDocument::Indented));
    } else {
        print(stdout, table(records).toLocal8Bit());
    }
    return cli_exit::kSuccess;
}

} // namespace

CliCommand historyCommand()
{
    return CliCommand{"history", "Lists the update runs of this user, newest first.", "",
                      [] { return QList<QCommandLineOption>{jsonOption, limitOption, targetOption}; },
                      runHistory, nullptr, {}};
}
