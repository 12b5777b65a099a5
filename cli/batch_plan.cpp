#include "cli/batch_plan.h"

#include "canopen/com_ports.h"
#include "cli/cli_command.h"
#include "cli/cli_support.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <functional>
#include <memory>

CliCommand couplerCommand();
CliCommand moduleCommand();
CliCommand ethercatCommand();
CliCommand canopenCommand();

namespace batch_plan {

namespace {

// The families a plan may name, in the order messages list them.
const QVector<CliCommand> &families()
{
    static const QVector<CliCommand> commands{couplerCommand(), moduleCommand(), canopenCommand(), ethercatCommand()};
    return commands;
}

const CliCommand *family(const QString &name)
{
    for (const CliCommand &command : families())
        if (name == QLatin1String(command.name))
            return &command;
    return nullptr;
}

// Options that end a command without an update, or that the batch sets itself.
bool reservedOption(const QString &name)
{
    static const QStringList names{"h", "help", "json", "list-ports", "list-interfaces"};
    return names.contains(name);
}

// A parser set up as the front end sets it up for the command.
std::unique_ptr<QCommandLineParser> commandParser(const CliCommand &command)
{
    auto parser = std::make_unique<QCommandLineParser>();
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser->addOption(QCommandLineOption(QStringList{QStringLiteral("h"), QStringLiteral("help")}));
    command.addOptions(*parser);
    return parser;
}

enum class OptionKind { None, Flag, Value };

OptionKind optionKind(const CliCommand &command, const QString &name)
{
    if (name.isEmpty() || reservedOption(name))
        return OptionKind::None;
    auto parser = commandParser(command);
    const QString program = QStringLiteral("fenlowe-cli");
    const bool parsed = parser->parse({program, QStringLiteral("--") + name});
    if (parser->unknownOptionNames().contains(name))
        return OptionKind::None;
    return parsed ? OptionKind::Flag : OptionKind::Value; // a value option misses its value
}

// The arguments that set option `name` to a value, or a flag.
QStringList optionArguments(OptionKind kind, const QString &name, const QString &value)
{
    if (kind == OptionKind::Flag)
        return {QStringLiteral("--") + name};
    return {QStringLiteral("--%1=%2").arg(name, value)};
}

// Whether `a` and `b` name the same option of the command (one is an alias of the other).
bool sameOption(const CliCommand &command, const QString &a, const QString &b)
{
    if (a == b)
        return true;
    const OptionKind kind = optionKind(command, a);
    if (kind == OptionKind::None || optionKind(command, b) == OptionKind::None)
        return false;
    auto parser = commandParser(command);
    return parser->parse(QStringList{QStringLiteral("fenlowe-cli")} + optionArguments(kind, a, QStringLiteral("1")))
        && parser->isSet(b);
}

bool isPathColumn(const QString &name)
{
    return name == QLatin1String("package") || name == QLatin1String("file") || name == QLatin1String("device");
}

// The plan's spelling of the option a command's check complained of; the
// option's own name when the row leaves it out.
QString columnFor(const CliCommand &command, const QString &option, const QStringList &header,
                  const QStringList &cells)
{
    for (int i = 0; i < header.size(); ++i)
        if (!cells.value(i).isEmpty() && sameOption(command, header[i], option))
            return header[i];
    return option;
}

QString familyList()
{
    QStringList names;
    for (const CliCommand &command : families())
        names << QLatin1String(command.name);
    return names.join(QStringLiteral(", "));
}

// Reads one row; false with its errors.
bool readRow(const CsvRecord &record, const QStringList &header, const QString &planFolder, PlanRow &row,
             QVector<PlanError> &errors)
{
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

    bool good = true;
    for (int i = 0; i < header.size(); ++i) {
        const QString &column = header[i];
        QString value = record.cells[i];
        if (i == familyColumn || value.isEmpty())
            continue;
        const OptionKind kind = optionKind(*command, column);
        if (kind == OptionKind::None) {
            errors.push_back({line, column, QStringLiteral("not an option of the %1 command").arg(familyName)});
            good = false;
            continue;
        }
        if (kind == OptionKind::Flag) {
            if (value == QLatin1String("no"))
                continue;
            if (value != QLatin1String("yes")) {
                errors.push_back({line, column, QStringLiteral("takes yes or no, not '%1'").arg(value)});
                good = false;
                continue;
            }
        }
        if (isPathColumn(column))
            value = QDir(planFolder).absoluteFilePath(value);
        if (column == QLatin1String("package") || column == QLatin1String("file"))
            row.package = value;
        row.arguments << optionArguments(kind, column, value);
    }
    if (!good)
        return false;

    auto parser = commandParser(*command);
    if (!parser->parse(QStringList{QStringLiteral("fenlowe-cli ") + familyName} + row.arguments)) {
        errors.push_back({line, QString(), parser->errorText()});
        return false;
    }
    OptionProblem problem;
    if (!command->check(*parser, problem)) {
        errors.push_back({line, problem.option.isEmpty() ? QString()
                                                         : columnFor(*command, problem.option, header, record.cells),
                          problem.text});
        return false;
    }

    if (row.family == QLatin1String("coupler") || row.family == QLatin1String("module")) {
        row.target = parser->value(QStringLiteral("ip"));
        row.resources << QStringLiteral("ip:") + row.target;
        row.hasListenPort = row.family == QLatin1String("coupler") && parser->isSet(QStringLiteral("listen-port"));
        // Two couplers told to answer to one local port would meet on it.
        if (row.hasListenPort)
            row.resources << QStringLiteral("udp:") + parser->value(QStringLiteral("listen-port")).trimmed();
    } else if (row.family == QLatin1String("cop")) {
        QString device;
        if (parser->isSet(QStringLiteral("com"))) {
            qint64 number = 0;
            parseNumberOption(parser->value(QStringLiteral("com")), 1, 0x7FFFFFFF, number);
            row.target = QStringLiteral("COM%1").arg(number);
            device = com_ports::devicePath(int(number));
        } else {
            row.target = parser->value(QStringLiteral("device"));
            device = row.target;
        }
        // A pty link and its target, or COM n and its device, are one port.
        const QString canonical = device.isEmpty() ? QString() : QFileInfo(device).canonicalFilePath();
        row.resources << (canonical.isEmpty() ? (device.isEmpty() ? QStringLiteral("com:") + row.target
                                                               : QStringLiteral("serial:") + device)
                                           : QStringLiteral("serial:") + canonical);
    } else {
        row.target = parser->value(QStringLiteral("interface"));
        row.resources << QStringLiteral("card:") + row.target;
    }
    return true;
}

} // namespace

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
                const int cellLine = line;
                ++i;
                for (;;) {
                    if (i >= n) {
                        error = {cellLine, QString::number(record.cells.size() + 1),
                                 QStringLiteral("a quoted cell that never ends")};
                        return false;
                    }
                    if (text[i] == QLatin1Char('"')) {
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

bool readPlan(const QByteArray &bytes, const QString &planFolder, QVector<PlanRow> &rows,
              QVector<PlanError> &errors)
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
    const CsvRecord header = records.takeFirst();
    // A syntax error names a column by number until the header is known.
    for (int i = 0; i < header.cells.size(); ++i) {
        const QString &column = header.cells[i];
        if (column.isEmpty()) {
            errors.push_back({header.line, QString::number(i + 1), QStringLiteral("a column without a name")});
            continue;
        }
        if (header.cells.indexOf(column) != i) {
            errors.push_back({header.line, column, QStringLiteral("named twice in the header")});
            continue;
        }
        if (column == QLatin1String("family"))
            continue;
        bool known = false;
        for (const CliCommand &command : families())
            known = known || optionKind(command, column) != OptionKind::None;
        if (!known)
            errors.push_back({header.line, column, QStringLiteral("unknown column")});
    }
    if (!header.cells.contains(QStringLiteral("family")))
        errors.push_back({header.line, QStringLiteral("family"), QStringLiteral("the header has no column family")});
    if (!errors.isEmpty())
        return false;

    for (const CsvRecord &record : records) {
        PlanRow row;
        if (readRow(record, header.cells, planFolder, row, errors))
            rows.push_back(row);
    }
    return errors.isEmpty();
}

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
