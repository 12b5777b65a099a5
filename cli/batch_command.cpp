/*
 * Implements the batch command: it checks a CSV plan as a whole, then hands its rows to BatchRun
 * and sums up how they ended. runBatch goes through its steps in order: option values, plan file,
 * readPlan, dry run, the run itself, the report. Everything that can be refused on the command
 * line or in the plan is refused before BatchRun is created, so one bad row keeps all the others
 * from starting. The exit status tells the two stages apart: kUsage comes from the checks,
 * kFailure from a run or report that fell short.
 */
#include "cli/batch_plan.h"
#include "cli/batch_run.h"
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "core/app_identity.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>
#include <unistd.h>

namespace {

const QCommandLineOption jobsOption(QStringLiteral("jobs"), QStringLiteral("Rows run at once (default 4)."),
                                    QStringLiteral("N"), QStringLiteral("4"));
const QCommandLineOption reportOption(QStringLiteral("report"),
                                      QStringLiteral("Writes the outcome of every row to FILE as one JSON document."),
                                      QStringLiteral("FILE"));
const QCommandLineOption dryRunOption(QStringLiteral("dry-run"),
                                      QStringLiteral("Checks the plan and prints it as a table; sends nothing."));
const QCommandLineOption rowTimeoutOption(
    QStringLiteral("row-timeout"),
    QStringLiteral("A row still running after this long is stopped and failed: seconds, or a number "
                   "with s, m or h (default 30m)."),
    QStringLiteral("TIME"), QStringLiteral("30m"));

// Writes UTF-8 whatever the locale, counting bytes rather than characters. The flush after each
// call keeps lines on stdout and stderr in order when both go to the same place.
void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// Negative widths align to the left. Widths are minimums: a target longer than 20 characters is
// printed whole and pushes its options to the right.
void printPlan(const QVector<batch_plan::PlanRow> &rows)
{
    print(stdout, QStringLiteral("%1  %2  %3  %4\n").arg(QStringLiteral("LINE"), 5).arg(QStringLiteral("FAMILY"), -7)
                      .arg(QStringLiteral("TARGET"), -20).arg(QStringLiteral("OPTIONS")));
    for (const batch_plan::PlanRow &row : rows)
        print(stdout, QStringLiteral("%1  %2  %3  %4\n").arg(row.line, 5).arg(row.family, -7).arg(row.target, -20)
                          .arg(row.arguments.join(QLatin1Char(' '))));
    print(stdout, QStringLiteral("%1 rows, plan checked; nothing sent.\n").arg(rows.size()));
}

int runBatch(const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError("batch", QStringLiteral("give one PLAN file"));
    // An option left out yields its declared default, so "4" and "30m" pass through the same
    // parsing as typed values. The upper bound of 256 also lets jobs be narrowed to int below.
    qint64 jobs = 0;
    if (!parseNumberOption(parser.value(jobsOption), 1, 256, jobs))
        return usageError("batch", QStringLiteral("--jobs takes a number from 1 to 256"));
    qint64 rowTimeoutMs = 0;
    if (!parseDuration(parser.value(rowTimeoutOption), rowTimeoutMs))
        return usageError("batch", QStringLiteral("--row-timeout takes seconds, or a number with s, m or h"));
    // Catches "--report=" here, before any device is touched, rather than when the report is
    // written after the run.
    if (parser.isSet(reportOption) && parser.value(reportOption).isEmpty())
        return usageError("batch", QStringLiteral("--report takes a file"));

    const QString planPath = positional.first();
    QFile planFile(planPath);
    if (!QFileInfo(planFile).isFile() || !planFile.open(QIODevice::ReadOnly)) {
        print(stderr, QStringLiteral("%1: cannot read the plan\n").arg(planPath));
        return cli_exit::kUsage;
    }
    // Plans are small; a file far larger than any plant's is refused unread.
    if (planFile.size() > 16 * 1024 * 1024) {
        print(stderr, QStringLiteral("%1: too large for a plan\n").arg(planPath));
        return cli_exit::kUsage;
    }
    const QByteArray bytes = planFile.readAll();
    QVector<batch_plan::PlanRow> rows;
    QVector<batch_plan::PlanError> errors;
    // The plan's absolute folder is passed so that relative paths in the plan resolve beside the
    // plan, not in the directory the command was started from. All errors found come back
    // together, so one pass can correct the whole plan.
    if (!batch_plan::readPlan(bytes, QFileInfo(planPath).absolutePath(), rows, errors,
                              parser.isSet(requireSignatureOption()))) {
        for (const batch_plan::PlanError &error : errors)
            print(stderr, batch_plan::errorText(planPath, error) + QLatin1Char('\n'));
        print(stderr, QStringLiteral("fenlowe-cli batch: the plan has errors; nothing was sent\n"));
        return cli_exit::kUsage;
    }
    // Placed after readPlan, so a dry run fails on the same plan errors as a real run and with the
    // same exit status.
    if (parser.isSet(dryRunOption)) {
        printPlan(rows);
        return cli_exit::kSuccess;
    }

    BatchRun::Settings settings;
    settings.program = QCoreApplication::applicationFilePath();
    settings.jobs = int(jobs);
    settings.rowTimeoutMs = rowTimeoutMs;
    // The live table is asked for only when stdout is a terminal; output sent to a pipe or a file
    // goes without it.
    settings.liveTable = ::isatty(STDOUT_FILENO) == 1;
    const QString started = utcNow();
    BatchRun run(rows, settings);
    run.exec();
    const QString finished = utcNow();

    const int updated = run.count(QStringLiteral("updated"));
    const int failed = run.count(QStringLiteral("failed"));
    const int cancelled = run.count(QStringLiteral("cancelled"));
    const int notRun = run.count(QStringLiteral("not-run"));
    print(stdout, QStringLiteral("%1 updated, %2 failed, %3 cancelled, %4 not run\n")
                      .arg(updated).arg(failed).arg(cancelled).arg(notRun));

    // Success needs every row updated: with 10 rows, 9 updated and 1 cancelled give kFailure, just
    // as a failed or not-run row does.
    int status = updated == rows.size() ? cli_exit::kSuccess : cli_exit::kFailure;
    if (parser.isSet(reportOption)) {
        const QJsonObject report{
            {"version", QLatin1String(app_identity::version)},
            {"plan", QFileInfo(planPath).absoluteFilePath()},
            {"started", started},
            {"finished", finished},
            {"rows", run.records()},
            {"summary", QJsonObject{{"updated", updated}, {"failed", failed}, {"cancelled", cancelled},
                                    {"notRun", notRun}}},
        };
        // QSaveFile writes to a temporary file and replaces the target on commit, so a failed
        // write leaves an earlier report as it was. A report that cannot be written turns even a
        // fully updated batch into kFailure, since a caller that asked for it would otherwise miss
        // its absence.
        QSaveFile file(parser.value(reportOption));
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(report).toJson()) < 0 || !file.commit()) {
            print(stderr, QStringLiteral("fenlowe-cli batch: cannot write the report %1: %2\n")
                              .arg(file.fileName(), file.errorString()));
            status = cli_exit::kFailure;
        }
    }
    return status;
}

} // namespace

// The last two members stay empty: without a check and a plan target, batch is not among the
// families a plan may name, so a plan cannot start another batch.
CliCommand batchCommand()
{
    return CliCommand{"batch",
                      "Updates the devices a CSV plan lists, several at once: each row runs as its family's "
                      "command would; --report writes the outcome as JSON.",
                      "PLAN",
                      [] {
                          return QList<QCommandLineOption>{jobsOption, reportOption, dryRunOption, rowTimeoutOption,
                                                           requireSignatureOption()};
                      },
                      runBatch, nullptr, {}};
}
