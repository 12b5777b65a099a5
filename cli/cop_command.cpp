#include "cli/cli_command.h"

// Placeholder until the cop family lands.
CliCommand copCommand()
{
    return CliCommand{"cop", "(not available yet)", "",
                      [](QCommandLineParser &) {},
                      [](const QCommandLineParser &) { return usageError("cop", QStringLiteral("not available in this build")); }};
}
