#include "cli/batch_run.h"
#include "cli/cli.h"
#include "core/app_identity.h"
#include "core/path_bytes.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <csignal>

int main(int argc, char *argv[])
{
    // A closed stdout or stderr (piped to `head`, a terminal gone) must not end
    // an update half-way: writes to it fail and their text is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    batch_row::setUp();
    QCoreApplication app(argc, argv);
    applyApplicationIdentity();
    // Debug lines would mix with the output; QT_LOGGING_RULES still turns them on.
    // The signer's name has its own "Signed by" line here.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false\nfenlowe.signature.info=false"));
    // Paths are taken as the bytes given, valid UTF-8 or not.
    return runCli(path_bytes::arguments(argc, argv));
}
