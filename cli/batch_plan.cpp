/*
 * Turns the bytes of a CSV plan into checked rows ready to run, or into errors tied to a line and,
 * where one can be named, a column. readPlan has readCsv split the text into records, takes the
 * first as the header and checks its column names against the options of the commands a plan may
 * name. readRow then rebuilds each further record as its family's command line and puts it through
 * that command's own parser and check. Reading stops at the first syntax error, while header
 * errors are gathered and reported before any row is looked at, and row errors are gathered over
 * the whole plan.
 */
#include "cli/batch_plan.h"

#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/run_output.h"

#include <QCommandLineParser>
#include <QDir>

#include <optional>

namespace batch_plan {

namespace {

// The commands a plan may name: those with a check, in the order messages list them.
QVector<const CliCommand *> families()
{
    // The result holds addresses of elements, so it relies on cliCommands() handing out a list
    // that outlives this call.
    QVector<const CliCommand *> commands;
    for (const CliCommand &command : cliCommands())
        if (command.check && command.plan.target)
            commands << &command;
    return commands;
}

const CliCommand *family(const QString &name)
{
    for (const CliCommand *command : families())
        if (name == QLatin1String(command->name))
            return command;
    return nullptr;
}

// The option of `command` that column `name` sets, if a plan may set it: not
// one that ends the command without an update, nor --json, which the batch sets.
std::optional<QCommandLineOption> planOption(const CliCommand &command, const QString &name)
{
    if (name.isEmpty() || jsonOutputOption.names().contains(name))
        return std::nullopt;
    for (const QCommandLineOption &option : command.options())
        if (option.names().contains(name)) {
            // The exclusion list is compared with the option's first name, so a column that uses
            // another of its names is refused too. Callers get the same empty result for a
            // forbidden option as for an unknown one.
            if (command.plan.noUpdateOptions.contains(option.names().first()))
                return std::nullopt;
            return option;
        }
    return std::nullopt;
}

bool takesValue(const QCommandLineOption &option)
{
    // Qt treats an option without a value name as a flag, so the value name decides between "yes
    // or no" cells and cells passed on as they are.
    return !option.valueName().isEmpty();
}

// The arguments that set option `name` to a value, or a flag.
QStringList optionArguments(const QCommandLineOption &option, const QString &name, const QString &value)
{
    // The name is the column's spelling, which may be any of the option's names. A flag gives one
    // argument without a value; the caller has already dropped flags set to "no".
    if (!takesValue(option))
        return {QStringLiteral("--") + name};
    return {QStringLiteral("--%1=%2").arg(name, value)};
}

bool isPathOption(const CliCommand &command, const QCommandLineOption &option)
{
    const QString name = option.names().first();
    return name == command.plan.packageOption || command.plan.pathOptions.contains(name);
}

// The plan's spelling of the option a command's check complained of; the
// option's own name when the row leaves it out.
QString columnFor(const CliCommand &command, const QString &option, const QStringList &header,
                  const QStringList &cells)
{
    // Empty cells are skipped because they added no argument, so the complaint cannot be about
    // them. Matching goes through all names of the option: a check that reports the first name
    // still leads to a column headed with another one.
    for (int i = 0; i < header.size(); ++i) {
        if (cells.value(i).isEmpty())
            continue;
        const std::optional<QCommandLineOption> named = planOption(command, header[i]);
        if (named && named->names().contains(option))
            return header[i];
    }
    return option;
}

QString familyList()
{
    QStringList names;
    for (const CliCommand *command : families())
        names << QLatin1String(command->name);
    return names.join(QStringLiteral(", "));
}

// Reads one row; false with its errors.
bool readRow(const CsvRecord &record, const QStringList &header, const QString &planFolder, bool requireSignature,
             PlanRow &row, QVector<PlanError> &errors)
{
    // Relies on readPlan having checked the header: "family" is present, so indexOf cannot give
    // -1, and no name occurs twice. With the cell count equal to the header's, each index of the
    // header is also valid in the record.
    const int line = record.line;
    if (record.cells.size() != header.size()) {
        errors.push_back({line, QString(), QStringLiteral("%1 cells where the header has %2")
                                               .arg(record.cells.size()).arg(header.size())});
        return false;
    }
    const int familyColumn = header.indexOf(QStringLiteral("family"));
    const QString familyName = record.cells[familyColumn];
    const CliCommand *command = family(familyName);
    if (!command) {
        errors.push_back({line, QStringLiteral("family"),
                          QStringLiteral("unknown family '%1' (%2)").arg(familyName, familyList())});
        return false;
    }
    row.line = line;
    row.family = familyName;

    // Bad cells do not end the loop, so all of a row's column errors are reported at once. The
    // parser and the command's check run only when every cell was good, which spares follow-on
    // errors from a half-built command line.
    bool good = true;
    for (int i = 0; i < header.size(); ++i) {
        const QString &column = header[i];
        QString value = record.cells[i];
        // An empty cell means the option is not given. This lets families share one table: a
        // column that belongs to another family's command is simply left blank in this row.
        if (i == familyColumn || value.isEmpty())
            continue;
        const std::optional<QCommandLineOption> option = planOption(*command, column);
        if (!option) {
            errors.push_back({line, column, QStringLiteral("not an option of the %1 command").arg(familyName)});
            good = false;
            continue;
        }
        if (!takesValue(*option)) {
            if (value == QLatin1String("no"))
                continue;
            if (value != QLatin1String("yes")) {
                errors.push_back({line, column, QStringLiteral("takes yes or no, not '%1'").arg(value)});
                good = false;
                continue;
            }
        }
        // With the plan in /plans, "fw/a.bin" becomes "/plans/fw/a.bin", while an absolute path
        // stays as written. This comes before the package is stored, so row.package and the
        // argument carry the same path.
        if (isPathOption(*command, *option))
            value = QDir(planFolder).absoluteFilePath(value);
        if (option->names().first() == command->plan.packageOption)
            row.package = value;
        row.arguments << optionArguments(*option, column, value);
    }
    if (!good)
        return false;

    QCommandLineParser parser;
    setUpParser(*command, parser);
    // The batch's --require-signature holds for every row whose command takes it.
    const QString require = requireSignatureOption().names().first();
    // A cell with "no" adds no argument, so the batch's option still applies to that row; a row
    // can ask for the signature itself but cannot opt out. Commands that lack the option are left
    // alone, as their parser would reject it.
    if (requireSignature && planOption(*command, require) && !row.arguments.contains(QStringLiteral("--") + require))
        row.arguments << QStringLiteral("--") + require;
    // The parser takes the first entry as the program name and skips it, so a name must stand in
    // front of the row's arguments.
    if (!parser.parse(QStringList{QStringLiteral("fenlowe-cli ") + familyName} + row.arguments)) {
        errors.push_back({line, QString(), parser.errorText()});
        return false;
    }
    OptionProblem problem;
    if (!command->check(parser, problem)) {
        errors.push_back({line, problem.option.isEmpty() ? QString()
                                                         : columnFor(*command, problem.option, header, record.cells),
                          problem.text});
        return false;
    }

    // Asked for only after the check has passed, so the target is worked out from accepted values.
    // A row that sets its listen port claims it as a resource, for example "udp:5000"; any other
    // row records the option through which a port can be given.
    const PlanTarget target = command->plan.target(parser);
    row.target = target.target;
    row.resources = target.resources;
    if (!target.listenPort.isEmpty())
        row.resources << QStringLiteral("udp:") + target.listenPort;
    else
        row.freePortOption = command->plan.freePortOption;
    return true;
}

} // namespace

// Splits the text into records whose line is the one they start on, which differs from the
// record's position once comments, empty lines or multi-line cells occur. On failure `records` may
// hold what was read so far and must not be used.
bool readCsv(const QByteArray &bytes, QVector<CsvRecord> &records, PlanError &error)
{
    records.clear();
    const QString text = QString::fromUtf8(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    // Each line is checked on its own so the error names where the bad byte is.
    {
        int line = 1;
        int from = 0;
        while (from <= bytes.size()) {
            int end = bytes.indexOf('\n', from);
            if (end < 0)
                end = bytes.size();
            const QByteArray physical = bytes.mid(from, end - from);
            // Decoding replaces a malformed sequence with U+FFFD, so encoding it again gives other
            // bytes: a lone 0xFF comes back as EF BF BD. Cutting at '\n' cannot split a character,
            // as that byte does not occur inside a multi-byte sequence.
            if (QString::fromUtf8(physical).toUtf8() != physical) {
                error = {line, QString(), QStringLiteral("not UTF-8 text")};
                return false;
            }
            from = end + 1;
            ++line;
        }
    }

    int line = 1;
    int i = 0;
    const int n = text.size();
    // The end of the text counts as a line end, so the last record needs no newline. A '\r' counts
    // only right before '\n'; on its own it is ordinary cell text.
    auto atLineEnd = [&](int at) {
        return at >= n || text[at] == QLatin1Char('\n')
            || (text[at] == QLatin1Char('\r') && at + 1 < n && text[at + 1] == QLatin1Char('\n'));
    };
    auto skipLineEnd = [&](int at) { // past the line end at `at`
        if (at < n && text[at] == QLatin1Char('\r'))
            ++at;
        if (at < n && text[at] == QLatin1Char('\n')) {
            ++at;
            ++line;
        }
        return at;
    };
    // Each pass consumes a comment, an empty line or one whole record. A '#' further along a line
    // is cell text, and a line of blanks is not empty: it becomes a record with one cell.
    while (i < n) {
        // A comment or an empty line only where a record would start.
        if (text[i] == QLatin1Char('#') || atLineEnd(i)) {
            while (!atLineEnd(i))
                ++i;
            i = skipLineEnd(i);
            continue;
        }
        CsvRecord record;
        record.line = line;
        for (;;) {
            QString cell;
            if (i < n && text[i] == QLatin1Char('"')) {
                // An unclosed quote is noticed only at the end of the text, when `line` has moved
                // far on, so the error uses the line where the cell opened.
                const int cellLine = line;
                ++i;
                for (;;) {
                    if (i >= n) {
                        error = {cellLine, QString::number(record.cells.size() + 1),
                                 QStringLiteral("a quoted cell that never ends")};
                        return false;
                    }
                    if (text[i] == QLatin1Char('"')) {
                        // A doubled quote stands for one: "a""b" gives a"b. Commas and line breaks
                        // inside the quotes are kept as text, and a break still advances `line` so
                        // that later records report the right one.
                        if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                            cell += QLatin1Char('"');
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == QLatin1Char('\n'))
                        ++line;
                    cell += text[i++];
                }
                if (!atLineEnd(i) && text[i] != QLatin1Char(',')) {
                    error = {line, QString::number(record.cells.size() + 1),
                             QStringLiteral("text after a quoted cell's closing quote")};
                    return false;
                }
            } else {
                while (!atLineEnd(i) && text[i] != QLatin1Char(',')) {
                    if (text[i] == QLatin1Char('"')) {
                        error = {line, QString::number(record.cells.size() + 1),
                                 QStringLiteral("a quote inside a cell that does not start with one")};
                        return false;
                    }
                    cell += text[i++];
                }
            }
            record.cells << cell;
            // After a comma another cell is always read, even at the line end, so "a," gives two
            // cells, the second empty. A trailing comma therefore counts towards the cell count
            // that readRow compares with the header.
            if (i < n && text[i] == QLatin1Char(',')) {
                ++i;
                continue;
            }
            i = skipLineEnd(i);
            break;
        }
        records.push_back(record);
    }
    return true;
}

// The return value decides whether `rows` may be used: on false it can still hold the good rows of
// a plan that has errors elsewhere.
bool readPlan(const QByteArray &bytes, const QString &planFolder, QVector<PlanRow> &rows,
              QVector<PlanError> &errors, bool requireSignature)
{
    rows.clear();
    errors.clear();
    QVector<CsvRecord> records;
    PlanError syntax;
    if (!readCsv(bytes, records, syntax)) {
        errors.push_back(syntax);
        return false;
    }
    if (records.isEmpty()) {
        errors.push_back({0, QString(), QStringLiteral("no header row")});
        return false;
    }
    // The header is the first record, not the first line, so comments and empty lines may come
    // before it.
    const CsvRecord header = records.takeFirst();
    // A syntax error names a column by number until the header is known.
    for (int i = 0; i < header.cells.size(); ++i) {
        const QString &column = header.cells[i];
        if (column.isEmpty()) {
            errors.push_back({header.line, QString::number(i + 1), QStringLiteral("a column without a name")});
            continue;
        }
        // indexOf finds the first occurrence, so only the repeats are reported: in "family,x,x"
        // the third column finds index 1 instead of 2. Without this, one row could set the same
        // option twice.
        if (header.cells.indexOf(column) != i) {
            errors.push_back({header.line, column, QStringLiteral("named twice in the header")});
            continue;
        }
        if (column == QLatin1String("family"))
            continue;
        // One family that accepts the column is enough here. Whether it suits the family of a
        // given row is settled in readRow, which objects only if the cell is filled.
        bool known = false;
        for (const CliCommand *command : families())
            known = known || planOption(*command, column);
        if (!known)
            errors.push_back({header.line, column, QStringLiteral("unknown column")});
    }
    if (!header.cells.contains(QStringLiteral("family")))
        errors.push_back({header.line, QStringLiteral("family"), QStringLiteral("the header has no column family")});
    // Rows are not read under a faulty header, since one wrong column name would be repeated as an
    // error for each row that fills it.
    if (!errors.isEmpty())
        return false;

    for (const CsvRecord &record : records) {
        PlanRow row;
        if (readRow(record, header.cells, planFolder, requireSignature, row, errors))
            rows.push_back(row);
    }
    // Rows with errors do not stop the loop, so this covers the whole plan. A plan with only a
    // header is valid and gives no rows.
    return errors.isEmpty();
}

// Builds "plan.csv:3: column 2: " followed by the error's text, leaving out the line when it is 0
// and the column when the error concerns the whole row.
QString errorText(const QString &planPath, const PlanError &error)
{
    QString text = planPath;
    if (error.line > 0)
        text += QStringLiteral(":%1").arg(error.line);
    text += QStringLiteral(": ");
    if (!error.column.isEmpty())
        text += QStringLiteral("column %1: ").arg(error.column);
    return text + error.text;
}

} // namespace batch_plan
