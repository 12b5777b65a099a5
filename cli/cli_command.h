#pragma once

#include <QCommandLineParser>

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
    // Returns the exit status; a usage error is reported with usageError() (cli/cli_support.h).
    int (*run)(const QCommandLineParser &parser);
};
