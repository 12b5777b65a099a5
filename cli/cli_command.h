#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QStringList>

// Exit statuses of every fenlowe-cli command.
namespace cli_exit {
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
} // namespace cli_exit

// An option a command refuses, told to a caller that checks options without
// running the command (a batch plan's row).
struct OptionProblem
{
    QString option; // the option's first name ("start"); empty when no one option is at fault
    QString text;   // the usage error's text
};

// What one update of a command reaches, as a batch plan row needs to know it.
struct PlanTarget
{
    QString target; // the address, COM port, device or card, as the report names it
    // What two rows must not hold at once: "ip:ADDRESS", "serial:DEVICE", "card:NAME".
    QStringList resources;
    QString listenPort; // the local UDP port the command answers on, as given; empty when the row gives none
};

// What a batch plan needs of a command it may name, beyond its options and
// its check. The batch keeps no knowledge of a family of its own.
struct PlanUse
{
    QString packageOption;   // the option naming the package (first name), a path in the plan
    QStringList pathOptions; // further options naming a file or device, relative to the plan's folder
    QStringList noUpdateOptions; // options with which the command lists something and updates nothing
    // An option the batch sets to a free local UDP port of its choice when a
    // row leaves it out, so that rows running at once never share one; empty: none.
    QString freePortOption;
    // The row's target and resources, from options its check accepted.
    PlanTarget (*target)(const QCommandLineParser &parser) = nullptr;
};

// One fenlowe-cli subcommand. The shared front end builds a QCommandLineParser
// for it (with --help) from its options, parses, and hands the parser to run.
// --option=value and --option value both work because QCommandLineParser takes both.
struct CliCommand
{
    const char *name;
    const char *summary;   // one line for `fenlowe-cli --help`
    const char *arguments; // positional arguments for the usage line, e.g. "PACKAGE"; may be ""
    QList<QCommandLineOption> (*options)();
    // Returns the exit status; a usage error is reported with usageError() (cli/cli_support.h).
    int (*run)(const QCommandLineParser &parser);
    // The checks run() makes before it reaches a device, the package load and
    // its signature check included, without reaching one; nullptr for a
    // command no plan may name.
    bool (*check)(const QCommandLineParser &parser, OptionProblem &problem) = nullptr;
    PlanUse plan; // for a command with a check
};

// The parser the front end sets up for `command`: --help, the command's
// options, its positional arguments.
void setUpParser(const CliCommand &command, QCommandLineParser &parser);

// Every subcommand, in the order `fenlowe-cli --help` lists them.
const QList<CliCommand> &cliCommands();
