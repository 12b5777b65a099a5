#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "ethercat/ec_link.h"
#include "ethercat/ec_master.h"
#include "ethercat/ecat_update.h"

#include <QFileInfo>
#include <csignal>
#include <cstdio>

namespace {

const QCommandLineOption interfaceOption(QStringLiteral("interface"),
                                         QStringLiteral("The network card cabled to the coupler (as --list-interfaces names it)."),
                                         QStringLiteral("NAME"));
const QCommandLineOption fileOption(QStringLiteral("file"), QStringLiteral("The raw firmware file (*.bin)."),
                                    QStringLiteral("FILE"));
const QCommandLineOption listOption(QStringLiteral("list-interfaces"),
                                    QStringLiteral("Lists the network cards and exits."));

// Ctrl-C ends the FoE write after the segment in flight; the run still asks
// the coupler back to PRE-OP and closes the card. A second Ctrl-C ends the
// process as usual.
extern "C" void onInterrupt(int)
{
    ethercat::stopTransfer = true;
}

void installInterrupt()
{
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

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
    for (const ethercat::NetworkCard &card : cards) {
        const QString text = ethercat::shortenCardDescription(QString::fromUtf8(card.description));
        std::printf("%s%s%s\n", card.name.constData(), text.isEmpty() ? "" : "  ", text.toUtf8().constData());
    }
    return cli_exit::kSuccess;
}

int runEcat(const QCommandLineParser &parser)
{
    if (parser.isSet(listOption))
        return listInterfaces();
    const QString ifname = parser.value(interfaceOption);
    const QString file = parser.value(fileOption);
    if (ifname.isEmpty() || file.isEmpty())
        return usageError("ecat", QStringLiteral("--interface and --file are required (or --list-interfaces)"));

    const QByteArray name = ifname.toLocal8Bit();
    const QByteArray path = QFile::encodeName(QFileInfo(QString::fromLocal8Bit(pathArgument(file))).absoluteFilePath());
    ethercat::stopTransfer = false;
    installInterrupt();
    ethercat::EcatRunReport report;
    const int result = ethercat::ecatUpdateFirmware(name.constData(), 1, path.constData(), EcatTiming(), &report);
    signal(SIGINT, SIG_DFL);

    // A run that Ctrl-C cut short reports the working counter of its last
    // segment; that is no finished download.
    const bool succeeded = result > 0 && report.downloaded;
    if (succeeded) {
        std::fprintf(stderr, "Update firmware successfully.\n");
        return cli_exit::kSuccess;
    }
    std::fprintf(stderr, "Update Firmware failed.\n");
    if (!report.cardOpened)
        std::fprintf(stderr, "%s\n", ethercat::cardOpenAdvice(report.cardError).toLocal8Bit().constData());
    else if (report.stopped)
        std::fprintf(stderr, "Stopped by Ctrl-C.\n");
    return cli_exit::kFailure;
}

} // namespace

CliCommand ecatCommand()
{
    return CliCommand{"ecat",
                      "Downloads a raw firmware file into the EtherCAT coupler (the first slave on a network card) "
                      "as the ECAT tab does: BOOT state, then FoE.",
                      "",
                      [](QCommandLineParser &parser) { parser.addOptions({interfaceOption, fileOption, listOption}); },
                      runEcat};
}
