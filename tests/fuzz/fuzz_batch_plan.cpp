// The batch plan reader. The CSV records it accepts, written again with every
// cell quoted, read back to the same cells; a refused file or plan names a
// line within it; an accepted plan gives each row a line of its own, in file
// order, a target and what it holds, and arguments its command takes again.
// The input is the plan. Its folder holds a good package per family
// (coupler.hex, module.hex, cop.hex, ecat.bin), one that does not load
// (garbage.hex) and a file where a serial device would be (sub/tty), as the
// plan tests' folder does.

#include "cli/batch_plan.h"
#include "cli/cli_command.h"
#include "fuzz_support.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

QTemporaryDir *planFolder = nullptr;

// Intel HEX data records of `size` bytes from address 0, then the end record.
QByteArray records(int size)
{
    QByteArray text;
    for (int at = 0; at < size; at += 16) {
        QByteArray record;
        record += char(16);
        record += char(at >> 8);
        record += char(at & 0xFF);
        record += char(0);
        for (int i = 0; i < 16; ++i)
            record += char((at + i) * 7 + 1);
        quint8 sum = 0;
        for (const char byte : record)
            sum = quint8(sum + quint8(byte));
        record += char(quint8(-sum));
        text += ':' + record.toHex().toUpper() + "\r\n";
    }
    return text + ":00000001FF\r\n";
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::abort();
}

int lineCount(const QByteArray &bytes)
{
    return int(bytes.count('\n')) + 1;
}

void checkCsv(const QByteArray &bytes)
{
    QVector<batch_plan::CsvRecord> read;
    batch_plan::PlanError error;
    if (!batch_plan::readCsv(bytes, read, error)) {
        if (error.line < 1 || error.line > lineCount(bytes) || error.text.isEmpty())
            std::abort();
        return;
    }
    int previous = 0;
    QByteArray again;
    for (const batch_plan::CsvRecord &record : read) {
        if (record.line <= previous || record.line > lineCount(bytes) || record.cells.isEmpty())
            std::abort();
        previous = record.line;
        QStringList quoted;
        for (QString cell : record.cells)
            quoted << QLatin1Char('"') + cell.replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
        again += quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    QVector<batch_plan::CsvRecord> reread;
    if (!batch_plan::readCsv(again, reread, error) || reread.size() != read.size())
        std::abort();
    for (int i = 0; i < read.size(); ++i)
        if (reread[i].cells != read[i].cells)
            std::abort();
}

const CliCommand *command(const QString &name)
{
    for (const CliCommand &command : cliCommands())
        if (name == QLatin1String(command.name))
            return &command;
    return nullptr;
}

void checkPlan(const QByteArray &bytes)
{
    QVector<batch_plan::PlanRow> rows;
    QVector<batch_plan::PlanError> errors;
    const bool accepted = batch_plan::readPlan(bytes, planFolder->path(), rows, errors, bytes.size() % 2);
    if (accepted != errors.isEmpty())
        std::abort();
    for (const batch_plan::PlanError &error : errors) {
        // Line 0 is the file as a whole, which only a plan without a header earns.
        if (error.line < 0 || error.line > lineCount(bytes) || error.text.isEmpty()
            || (error.line == 0 && errors.size() != 1))
            std::abort();
    }
    int previous = 0;
    for (const batch_plan::PlanRow &row : rows) {
        if (row.line <= previous || row.line > lineCount(bytes) || row.target.isEmpty() || row.resources.isEmpty())
            std::abort();
        previous = row.line;
        const CliCommand *family = command(row.family);
        if (!family || !family->check)
            std::abort();
        QCommandLineParser parser;
        setUpParser(*family, parser);
        if (!parser.parse(QStringList{QStringLiteral("fenlowe-cli")} + row.arguments))
            std::abort();
        if (!row.freePortOption.isEmpty() && parser.isSet(row.freePortOption))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    planFolder = new QTemporaryDir;
    if (!planFolder->isValid())
        std::abort();
    const QDir folder(planFolder->path());
    // No trusted key nor setting of this user's: only a plan asks for signatures.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.filePath(QStringLiteral("config"))));
    writeFile(folder.filePath(QStringLiteral("coupler.hex")),
              fuzz::encryptPackage("702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + records(96)));
    writeFile(folder.filePath(QStringLiteral("cop.hex")),
              fuzz::encryptPackage("702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + records(96)));
    writeFile(folder.filePath(QStringLiteral("module.hex")),
              fuzz::encryptPackage("3101, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + records(96)));
    writeFile(folder.filePath(QStringLiteral("ecat.bin")), records(96));
    writeFile(folder.filePath(QStringLiteral("garbage.hex")), fuzz::encryptPackage("no records here\r\n"));
    if (!folder.mkdir(QStringLiteral("sub")))
        std::abort();
    writeFile(folder.filePath(QStringLiteral("sub/tty")), QByteArray());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 14))
        return -1;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    checkCsv(bytes);
    checkPlan(bytes);
    return 0;
}
