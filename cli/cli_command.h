#pragma once

#include <QCommandLineParser>
#include <QString>
#include <vector>

// Exit statuses of every fenlowe-cli command.
namespace cli_exit {
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
} // namespace cli_exit

// One fenlowe-cli subcommand. The shared front end builds a QCommandLineParser
// for it (with --help), calls addOptions, parses, and hands the parser to run.
// --option=value and --option value both work because QCommandLineParser takes both.
struct CliCommand
{
    const char *name;
    const char *summary;   // one line for `fenlowe-cli --help`
    const char *arguments; // positional arguments for the usage line, e.g. "PACKAGE"; may be ""
    void (*addOptions)(QCommandLineParser &parser);
    // Returns the exit status; a usage error is reported with usageError().
    int (*run)(const QCommandLineParser &parser);
};

// The subcommands in the order `--help` lists them.
const std::vector<CliCommand> &cliCommands();

// The whole program behind main(): `arguments` as QCoreApplication::arguments().
int runCli(const QStringList &arguments);

// Prints "fenlowe-cli COMMAND: TEXT" and one line pointing at --help on stderr;
// returns cli_exit::kUsage.
int usageError(const char *command, const QString &text);

// A command-line path as the bytes given: local 8-bit decoding round-trips on
// Linux, so any file that exists can be named.
QByteArray pathArgument(const QString &argument);

// Parses a decimal number (or 0x hexadecimal) within [minimum, maximum].
bool parseNumberOption(const QString &text, qint64 minimum, qint64 maximum, qint64 &value);

// One entry each for the family commands; defined in <family>_command.cpp.
CliCommand infoCommand();
CliCommand couplerCommand();
CliCommand moduleCommand();
CliCommand ecatCommand();
CliCommand copCommand();
