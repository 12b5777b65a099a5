#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/run_output.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "ethercat/ec_link.h"
#include "ethercat/ethercat_update.h"
#include "history/run_recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <vector>

namespace {

const QCommandLineOption interfaceOption(QStringLiteral("interface"),
                                         QStringLiteral("The network card cabled to the coupler (as --list-interfaces names it)."),
                                         QStringLiteral("NAME"));
// --file is the option's older name, still taken.
const QCommandLineOption packageOption(QStringList{QStringLiteral("package"), QStringLiteral("file")},
                                       QStringLiteral("The raw firmware file (*.bin)."), QStringLiteral("FILE"));
const QCommandLineOption listOption(QStringLiteral("list-interfaces"),
                                    QStringLiteral("Lists the network cards and exits."));

int listInterfaces()
{
    QVector<ethercat::NetworkCard> cards;
    QString error;
    if (ethercat::listCardsToChoose(ethercat::listNetworkCards, &cards, &error) != ethercat::CardList::Listed)
        return cli_exit::kFailure;
    // The device name to pass to --interface, then the text the window lists
    // the card under when that is another one.
    for (const ethercat::NetworkCard &card : cards) {
        const QString label = ethercat::cardLabel(card);
        const bool same = label == QString::fromLocal8Bit(card.name);
        std::printf("%s%s%s\n", card.name.constData(), same ? "" : "  ", same ? "" : label.toUtf8().constData());
    }
    return cli_exit::kSuccess;
}

// The path as the bytes given, made absolute without decoding it: the slave
// receives it as the FoE file name, as from the window.
QByteArray absolutePath(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    return path_bytes::encode(path_bytes::currentPath()) + '/' + path;
}

// The options as the run takes them (--list-interfaces aside); false with the usage error.
bool readOptions(const QCommandLineParser &parser, ethercat::EthercatUpdateRequest &request, OptionProblem &problem)
{
    const QString ifname = parser.value(interfaceOption);
    const QString file = parser.value(packageOption);
    if (ifname.isEmpty() || file.isEmpty()) {
        problem = {ifname.isEmpty() ? QStringLiteral("interface") : QStringLiteral("package"),
                   QStringLiteral("--interface and --package are required (or --list-interfaces)")};
        return false;
    }
    request.card = ifname.toLocal8Bit();
    request.filePath = absolutePath(pathArgument(file));
    return true;
}

// The run sends the file's bytes as they are: it must be a file that reads,
// with a signature the policy takes, checked as the run checks it.
bool checkEthercat(const QCommandLineParser &parser, OptionProblem &problem)
{
    if (parser.isSet(listOption)) {
        problem = {QStringLiteral("list-interfaces"), QStringLiteral("--list-interfaces runs no update")};
        return false;
    }
    ethercat::EthercatUpdateRequest request;
    if (!readOptions(parser, request, problem))
        return false;
    const VettedPackage vetting = ethercat::vetFirmwareFile(request.filePath, signaturePolicy(parser));
    if (!vetting.complete) {
        problem = {QStringLiteral("package"),
                   QStringLiteral("cannot read %1").arg(path_bytes::decode(request.filePath))};
        return false;
    }
    if (!vetting.refusal.isEmpty()) {
        problem = {QStringLiteral("package"), vetting.refusal};
        return false;
    }
    return true;
}

PlanTarget ethercatTarget(const QCommandLineParser &parser)
{
    const QString card = parser.value(interfaceOption);
    return {card, {QStringLiteral("card:") + card}, QString()};
}

int runEthercat(const QCommandLineParser &parser)
{
    if (parser.isSet(listOption))
        return listInterfaces();
    ethercat::EthercatUpdateRequest request;
    OptionProblem problem;
    if (!readOptions(parser, request, problem))
        return usageError("ecat", problem.text);

    request.signaturePolicy = signaturePolicy(parser);
    const bool json = parser.isSet(jsonOutputOption);
    // Standard output then holds the record alone.
    if (json)
        request.console = [](const QByteArray &text) {
            std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
            std::fflush(stderr);
        };
    // Ctrl-C (SIGTERM, SIGHUP) is the stop flag: the FoE write ends at once, the
    // run still asks the coupler back to PRE-OP and closes the card. A second
    // one only says the run is cancelling.
    TerminalUi terminal;
    RunRecorder ui(terminal);
    ui.begin(QStringLiteral("ecat"), parser.value(interfaceOption), parser.value(packageOption));
    const ethercat::EthercatRunReport report = ethercat::ecatUpdateFirmware(request, ui);
    const ethercat::EthercatOutcome outcome = ethercat::ethercatOutcome(report);
    ui.deviceSaid(outcome.deviceSaid);
    showMessage(ui, outcome.succeeded ? UpdateUi::Icon::Information : UpdateUi::Icon::Critical, outcome.text);
    // The advice spans lines; each is shown as one, so commands in it can be copied.
    for (const QString &line : outcome.detail.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        ui.showMessage(UpdateUi::Icon::Critical, QString(), line);
    // The outcome's text is the final message (the advice after it is no box
    // of its own), as the tab shows it.
    return finishUpdateCommand(ui.finish(recordResult(outcome.result), outcome.text, outcome.deviceSaid,
                                         report.identity, report.sha256),
                               json);
}

} // namespace

CliCommand ethercatCommand()
{
    CliCommand command{"ecat",
                       "Downloads a raw firmware file into the EtherCAT coupler (the first slave on a network card) "
                       "as the ECAT tab does: BOOT state, then FoE.",
                       "",
                       [] {
                           return QList<QCommandLineOption>{interfaceOption, packageOption, listOption,
                                                            requireSignatureOption(), jsonOutputOption};
                       },
                       runEthercat, checkEthercat, {}};
    command.plan.packageOption = packageOption.names().first();
    command.plan.noUpdateOptions = listOption.names();
    command.plan.target = ethercatTarget;
    return command;
}
