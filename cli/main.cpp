#include "cli/cli_command.h"
#include "core/app_identity.h"

#include <QCoreApplication>
#include <QLoggingCategory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    applyApplicationIdentity();
    // Debug lines would mix with the output; QT_LOGGING_RULES still turns them on.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    return runCli(QCoreApplication::arguments());
}
