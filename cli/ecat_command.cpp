#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "ethercat/ec_link.h"
#include "ethercat/ecat_update.h"

#include <cstdio>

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
    if (!ethercat::listNetworkCards(&cards, &error)) {
        std::fprintf(stderr, "Error in pcap_findalldevs_ex: %s\n", error.toLocal8Bit().constData());
        return cli_exit::kFailure;
    }
    if (cards.isEmpty()) {
        std::printf("\nNo interfaces found! Make sure WinPcap is installed.\n");
        return cli_exit::kFailure;
    }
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

int runEcat(const QCommandLineParser &parser)
{
    if (parser.isSet(listOption))
        return listInterfaces();
    const QString ifname = parser.value(interfaceOption);
    const QString file = parser.value(packageOption);
    if (ifname.isEmpty() || file.isEmpty())
        return usageError("ecat", QStringLiteral("--interface and --package are required (or --list-interfaces)"));

    ethercat::EcatUpdateRequest request;
    request.card = ifname.toLocal8Bit();
    request.filePath = absolutePath(pathArgument(file));
    // Ctrl-C is the stop flag: the FoE write ends at once, the run still asks
    // the coupler back to PRE-OP and closes the card. A second Ctrl-C ends the
    // process as usual.
    TerminalUi ui;
    const ethercat::EcatOutcome outcome = ethercat::ecatOutcome(ethercat::ecatUpdateFirmware(request, ui));
    ui.deviceSaid(outcome.deviceSaid);
    showMessage(ui, outcome.succeeded ? UpdateUi::Icon::Information : UpdateUi::Icon::Critical, outcome.text);
    if (!outcome.detail.isEmpty())
        ui.showMessage(UpdateUi::Icon::Critical, QString(), outcome.detail);
    return outcome.succeeded ? cli_exit::kSuccess : cli_exit::kFailure;
}

} // namespace

CliCommand ecatCommand()
{
    return CliCommand{"ecat",
                      "Downloads a raw firmware file into the EtherCAT coupler (the first slave on a network card) "
                      "as the ECAT tab does: BOOT state, then FoE.",
                      "",
                      [](QCommandLineParser &parser) { parser.addOptions({interfaceOption, packageOption, listOption}); },
                      runEcat};
}
