#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// A batch plan: a CSV file (RFC 4180, UTF-8) with a header row naming the
// columns, one update per row. Column `family` names the command; every other
// column is a long option of that command, aliases included, and an empty cell
// leaves the option out.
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
    // What two rows must not hold at once: "ip:...", "serial:...", "card:...",
    // and "udp:PORT" for a coupler row's own listen port.
    QStringList resources;
    QString package;       // the package's path as the row's command gets it
    bool hasListenPort = false;
};

// Reads and checks a whole plan: the header, every row's options by its
// family command's own checks, and every package loaded. A relative package
// or device is taken from `planFolder`. Rows in file order, or every error.
bool readPlan(const QByteArray &bytes, const QString &planFolder, QVector<PlanRow> &rows,
              QVector<PlanError> &errors);

// "PLAN:LINE: column COL: text", with the parts that apply.
QString errorText(const QString &planPath, const PlanError &error);

} // namespace batch_plan
