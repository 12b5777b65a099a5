#include "cli/cli_command.h"

// Placeholder until the module family lands.
CliCommand moduleCommand()
{
    return CliCommand{"module", "(not available yet)", "",
                      [](QCommandLineParser &) {},
                      [](const QCommandLineParser &) { return usageError("module", QStringLiteral("not available in this build")); }};
}
