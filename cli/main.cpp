#include "cli/commands.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

namespace {

const char usage[] =
    "usage: fenlowe-cli COMMAND [ARGS]\n"
    "  info PACKAGE [--family coupler|module|cop] [--json]\n"
    "  coupler ...\n";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("Fenlowe"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.7.4.0"));

    // Debug lines would mix with the output; QT_LOGGING_RULES still turns them on.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));

    const QStringList args = QCoreApplication::arguments();
    const QString command = args.value(1);
    const QStringList rest = args.mid(2);
    if (command == QLatin1String("info"))
        return runInfo(rest);
    if (command == QLatin1String("coupler"))
        return runCoupler(rest);
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    std::fputs(usage, stderr);
    return 2;
}
