#include "cli/cli.h"
#include "cli/terminal_ui.h"
#include "core/app_identity.h"
#include "core/path_bytes.h"

#include <QCoreApplication>
#include <QLoggingCategory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    applyApplicationIdentity();
    // Debug lines would mix with the output; QT_LOGGING_RULES still turns them on.
    // The signer's name has its own "Signed by" line here.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false\nfenlowe.signature.info=false"));
    // Paths are taken as the bytes given, valid UTF-8 or not.
    return runCli(path_bytes::arguments(argc, argv));
}
