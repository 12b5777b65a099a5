#pragma once

#include <QCommandLineParser>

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

// One fenlowe-cli subcommand. The shared front end builds a QCommandLineParser
// for it (with --help), calls addOptions, parses, and hands the parser to run.
// --option=value and --option value both work because QCommandLineParser takes both.
struct CliCommand
{
    const char *name;
    const char *summary;   // one line for `fenlowe-cli --help`
    const char *arguments; // positional arguments for the usage line, e.g. "PACKAGE"; may be ""
    void (*addOptions)(QCommandLineParser &parser);
    // Returns the exit status; a usage error is reported with usageError() (cli/cli_support.h).
    int (*run)(const QCommandLineParser &parser);
    // The checks run() makes before it reaches a device, the package load
    // included, without reaching one; nullptr for a command no plan may name.
    bool (*check)(const QCommandLineParser &parser, OptionProblem &problem);
};
