#include "cli/run_output.h"

#include "cli/cli_command.h"

#include <QJsonDocument>
#include <cstdio>

const QCommandLineOption jsonOutputOption(
    QStringLiteral("json"),
    QStringLiteral("When the run ends, prints its record as one JSON object on standard output; "
                   "every other line goes to standard error."));

int finishUpdateCommand(const UpdateRecord &record, bool json)
{
    if (json) {
        const QByteArray text = QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact) + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
    }
    return record.result == UpdateRecord::Result::Updated ? cli_exit::kSuccess : cli_exit::kFailure;
}
