#include "cli/cli_command.h"

// Placeholder until the ecat family lands.
CliCommand ecatCommand()
{
    return CliCommand{"ecat", "(not available yet)", "",
                      [](QCommandLineParser &) {},
                      [](const QCommandLineParser &) { return usageError("ecat", QStringLiteral("not available in this build")); }};
}
