#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// A batch plan: a CSV file (RFC 4180, UTF-8) with a header row naming the
// columns, one update per row. Column `family` names the command; every other
// column is a long option of that command, aliases included, and an empty cell
// leaves the option out. What each command takes, reaches and holds is the
// command's own (CliCommand, cli/cli_command.h); the plan knows no family.
namespace batch_plan {

// One record of the file: the physical line it starts on (1-based, every line
// of the file counted) and its cells.
struct CsvRecord
{
    int line = 0;
    QStringList cells;
};

// What is wrong, and where: line 0 for the file as a whole, an empty column
// for a line as a whole.
struct PlanError
{
    int line = 0;
    QString column;
    QString text;
};

// The records of `bytes`, lines starting with '#' and empty lines skipped.
// Lines end in CRLF or LF; a quoted cell may hold commas, line ends and ""
// for a quote. False with the first syntax error.
bool readCsv(const QByteArray &bytes, QVector<CsvRecord> &records, PlanError &error);

// One row as its family command takes it.
struct PlanRow
{
    int line = 0;
    QString family;
    QStringList arguments; // the command's options, e.g. {"--ip", "127.0.0.1", "--package", "/p/a.hex"}
    QString target;        // the address, COM port, device or card, as the report names it
    // What two rows must not hold at once, as the command names them, and
    // "udp:PORT" for a local port the row's command answers on.
    QStringList resources;
    QString package;       // the package's path as the row's command gets it
    // The option the batch sets to a free local UDP port for this row; empty: none.
    QString freePortOption;
};

// Reads and checks a whole plan: the header, every row's options by its
// family command's own checks, and every package loaded and its signature
// checked as the run checks it. With `requireSignature` every row refuses a
// package without a valid signature, and its arguments say so. A relative
// package or device is taken from `planFolder`. Rows in file order, or every error.
bool readPlan(const QByteArray &bytes, const QString &planFolder, QVector<PlanRow> &rows,
              QVector<PlanError> &errors, bool requireSignature = false);

// "PLAN:LINE: column COL: text", with the parts that apply.
QString errorText(const QString &planPath, const PlanError &error);

} // namespace batch_plan
