/*
 * Runs the "coupler" command, which updates an Ethernet coupler, and describes that command to
 * batch plans. readOptions() checks the command line and fills a CouplerUpdateRequest for both
 * checkCoupler() and runCoupler(), so a plan row and a direct call get the same usage errors. The
 * check goes on to load the package only; the run passes the request to CouplerUpdate and has a
 * RunRecorder around the terminal follow it. couplerTarget() gives a plan the address and the
 * local port that a row claims for itself.
 */
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/run_output.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"
#include "history/run_recorder.h"

#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <vector>

namespace {

const QCommandLineOption ipOption(QStringLiteral("ip"), QStringLiteral("The coupler's IPv4 address."),
                                  QStringLiteral("ADDRESS"));
const QCommandLineOption packageOption(QStringLiteral("package"), QStringLiteral("The firmware package."),
                                       QStringLiteral("FILE"));
const QCommandLineOption listenPortOption(QStringLiteral("listen-port"),
                                          QStringLiteral("Local UDP port the coupler answers to (default 23456)."),
                                          QStringLiteral("P"), QStringLiteral("23456"));
const QCommandLineOption modbusPortOption(QStringLiteral("modbus-port"),
                                          QStringLiteral("The coupler's Modbus TCP port (default 502)."),
                                          QStringLiteral("P"), QStringLiteral("502"));

// The options as the run takes them; false with the usage error.
bool readOptions(const QCommandLineParser &parser, CouplerUpdateRequest &request, int &modbusPortNumber,
                 OptionProblem &problem)
{
    const QString ip = parser.value(ipOption);
    const QString package = parser.value(packageOption);
    // value() is empty both for an option left out and for one given as an empty string, so one
    // test covers the two. With both missing, the problem names "ip".
    if (ip.isEmpty() || package.isEmpty()) {
        problem = {ip.isEmpty() ? QStringLiteral("ip") : QStringLiteral("package"),
                   QStringLiteral("--ip and --package are required")};
        return false;
    }
    // Has to come before the split below, which counts on four parts between the dots.
    if (!isIpv4Option(ip)) {
        problem = {QStringLiteral("ip"), ipv4OptionError(ip)};
        return false;
    }
    qint64 modbusPort = 0;
    // Without the option, value() gives its default of 502, so this parse also covers a row that
    // leaves the port out.
    if (!parseNumberOption(parser.value(modbusPortOption), 1, 65535, modbusPort)) {
        problem = {QStringLiteral("modbus-port"), QStringLiteral("--modbus-port takes a port from 1 to 65535")};
        return false;
    }
    modbusPortNumber = int(modbusPort);

    const QStringList octets = ip.split(QLatin1Char('.'));
    request.ip1 = octets.value(0);
    request.ip2 = octets.value(1);
    request.ip3 = octets.value(2);
    request.ip4 = octets.value(3);
    // Goes on as text and is not parsed here, unlike the Modbus port; without the option it is the
    // default "23456".
    request.listenPortText = parser.value(listenPortOption);
    request.packagePath = path_bytes::absoluteFilePath(package);
    return true;
}

bool checkCoupler(const QCommandLineParser &parser, OptionProblem &problem)
{
    CouplerUpdateRequest request;
    int modbusPort = 0;
    if (!readOptions(parser, request, modbusPort, problem))
        return false;
    QString message;
    // The request holds this path as text, so it is encoded to the bytes that packageLoads()
    // takes. Parameters and signature policy are those of the run.
    if (!packageLoads(LoadParameters::coupler(), path_bytes::encode(request.packagePath), signaturePolicy(parser),
                      message)) {
        problem = {QStringLiteral("package"), message};
        return false;
    }
    return true;
}

PlanTarget couplerTarget(const QCommandLineParser &parser)
{
    const QString ip = parser.value(ipOption);
    // Two couplers told to answer to one local port would meet on it.
    return {ip, {QStringLiteral("ip:") + ip},
            parser.isSet(listenPortOption) ? parser.value(listenPortOption).trimmed() : QString()};
}

int runCoupler(const QCommandLineParser &parser)
{
    CouplerUpdateRequest request;
    int modbusPort = 0;
    OptionProblem problem;
    // A refused command line returns before begin(), so it starts no record.
    if (!readOptions(parser, request, modbusPort, problem))
        return usageError("coupler", problem.text);

    FirmwareImage image(LoadParameters::coupler());
    image.signaturePolicy = signaturePolicy(parser);
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi terminal;
    // The update gets the recorder as its UI in place of the terminal, with begin() called before
    // the run and finish() after it.
    RunRecorder ui(terminal);
    ui.begin(QStringLiteral("coupler"), parser.value(ipOption), parser.value(packageOption));
    CouplerUpdate update(image, readBack, ui);
    // The Modbus port is not part of the request, so it has to be set on the update before run().
    update.setModbusPort(modbusPort);
    const CouplerUpdate::Outcome outcome = update.run(request);
    return finishUpdateCommand(ui.finish(recordResult(outcome)), parser.isSet(jsonOutputOption));
}

} // namespace

CliCommand couplerCommand()
{
    CliCommand command{"coupler",
                       "Updates an Ethernet coupler as the Coupler tab does: identity check over Modbus TCP "
                       "(skipped when the coupler does not answer it), then the UDP boot loader.",
                       "",
                       [] {
                           return QList<QCommandLineOption>{ipOption, packageOption, listenPortOption,
                                                            modbusPortOption, requireSignatureOption(),
                                                            jsonOutputOption};
                       },
                       runCoupler, checkCoupler, {}};
    command.plan.packageOption = packageOption.names().first();
    // Names --listen-port as the option the batch may fill in. couplerTarget() has to read the
    // same option, or the batch would not see the ports that rows set themselves.
    command.plan.freePortOption = listenPortOption.names().first();
    command.plan.target = couplerTarget;
    return command;
}
