/*
 * Updates a run of IO modules behind an Ethernet coupler and records the run. readOptions turns
 * the command line into a ModuleUpdateRequest and is shared by checkModule, which only judges
 * options and package, and runModule, which carries out the update. Sharing it keeps both to the
 * same ranges and error texts. moduleTarget gives the plan the address that a run would work on,
 * and moduleCommand ties these functions to the command's name and options.
 */
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/run_output.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "firmware/firmware_image.h"
#include "history/run_recorder.h"
#include "module/module_update.h"

#include <QFile>
#include <QFileInfo>
#include <vector>

namespace {

const QCommandLineOption ipOption(QStringLiteral("ip"), QStringLiteral("The coupler's IPv4 address."),
                                  QStringLiteral("ADDRESS"));
const QCommandLineOption packageOption(QStringLiteral("package"), QStringLiteral("The firmware package."),
                                       QStringLiteral("FILE"));
const QCommandLineOption startOption(QStringLiteral("start"), QStringLiteral("First module number (1 to 16)."),
                                     QStringLiteral("N"));
// No default value is set on the option itself, since the default depends on --start; readOptions
// fills it in.
const QCommandLineOption endOption(QStringLiteral("end"),
                                   QStringLiteral("Last module number (start to 16; default: the start)."),
                                   QStringLiteral("M"));
const QCommandLineOption advanceOption(QStringLiteral("advance"),
                                       QStringLiteral("Advance Mode: skip the product code and version checks."));
// --port is the name this option had first.
const QCommandLineOption modbusPortOption(QStringList{QStringLiteral("modbus-port"), QStringLiteral("port")},
                                          QStringLiteral("The coupler's Modbus TCP port (default 502)."),
                                          QStringLiteral("P"), QStringLiteral("502"));

// The options as the run takes them; false with the usage error.
bool readOptions(const QCommandLineParser &parser, ModuleUpdateRequest &request, OptionProblem &problem)
{
    const QString ip = parser.value(ipOption);
    const QString package = parser.value(packageOption);
    // The problem names the first missing option in the order ip, package, start, while its text
    // lists all three. --start is tested with isSet, so an empty value given to it falls through
    // to the number check instead.
    if (ip.isEmpty() || package.isEmpty() || !parser.isSet(startOption)) {
        problem = {ip.isEmpty() ? QStringLiteral("ip")
                                : package.isEmpty() ? QStringLiteral("package") : QStringLiteral("start"),
                   QStringLiteral("--ip, --package and --start are required")};
        return false;
    }
    if (!isIpv4Option(ip)) {
        problem = {QStringLiteral("ip"), ipv4OptionError(ip)};
        return false;
    }
    qint64 start = 0;
    if (!parseNumberOption(parser.value(startOption), 1, 16, start)) {
        problem = {QStringLiteral("start"), QStringLiteral("--start takes a module number from 1 to 16")};
        return false;
    }
    // Starting from start makes a missing --end mean a single module. A given one has start as its
    // lower bound, so end never lies below it: --start 3 alone gives 3 to 3, --start 3 --end 5
    // gives 3 to 5, and --start 3 --end 2 is refused.
    qint64 end = start;
    if (parser.isSet(endOption) && !parseNumberOption(parser.value(endOption), start, 16, end)) {
        problem = {QStringLiteral("end"), QStringLiteral("--end takes a module number from the start to 16")};
        return false;
    }
    qint64 port = 0;
    // Holds the default 502 when the option is absent. The older --port is read through the same
    // option object, but a problem is reported under modbus-port.
    if (!parseNumberOption(parser.value(modbusPortOption), 1, 65535, port)) {
        problem = {QStringLiteral("modbus-port"), QStringLiteral("--modbus-port takes a port from 1 to 65535")};
        return false;
    }

    // The request is filled only after every check has passed, so a false return leaves it as the
    // caller gave it.
    request.address = ip;
    request.port = int(port);
    request.packagePath = path_bytes::absoluteFilePath(package);
    request.start = int(start);
    request.end = int(end);
    request.advanceMode = parser.isSet(advanceOption);
    return true;
}

// Loads the package with the module parameters and the signature policy that runModule uses, so a
// package is judged here by the rules of the run.
bool checkModule(const QCommandLineParser &parser, OptionProblem &problem)
{
    ModuleUpdateRequest request;
    if (!readOptions(parser, request, problem))
        return false;
    QString message;
    if (!packageLoads(LoadParameters::module(), path_bytes::encode(request.packagePath), signaturePolicy(parser),
                      message)) {
        problem = {QStringLiteral("package"), message};
        return false;
    }
    return true;
}

// The slots play no part in the key: two rows for one coupler give the same "ip:" key even when
// their slot ranges differ.
PlanTarget moduleTarget(const QCommandLineParser &parser)
{
    // The modules are reached through their coupler's address.
    const QString ip = parser.value(ipOption);
    return {ip, {QStringLiteral("ip:") + ip}, QString()};
}

int runModule(const QCommandLineParser &parser)
{
    ModuleUpdateRequest request;
    OptionProblem problem;
    if (!readOptions(parser, request, problem))
        return usageError("module", problem.text);

    FirmwareImage image(LoadParameters::module());
    image.signaturePolicy = signaturePolicy(parser);
    // Sized by the image's capacity rather than by its length, because no package has been loaded
    // at this point. The image, this buffer and the recorder are declared before the update that
    // works with them, so they are destroyed after it.
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi terminal;
    // The recorder wraps the terminal, and the update is given the recorder, not the terminal.
    // begin comes before the run and finish after it, as finish takes the run's result.
    RunRecorder ui(terminal);
    ui.begin(QStringLiteral("module"), parser.value(ipOption), parser.value(packageOption));
    ModuleUpdate update(image, readBack, ui);
    const ModuleUpdate::Outcome outcome = update.run(request);
    return finishUpdateCommand(ui.finish(recordResult(outcome)), parser.isSet(jsonOutputOption));
}

} // namespace

CliCommand moduleCommand()
{
    CliCommand command{"module",
                       "Updates the IO modules in slots --start to --end behind an Ethernet coupler as the "
                       "Module tab does: identity checks over Modbus TCP unless --advance, then the ISP "
                       "dialogue through the coupler.",
                       "",
                       [] {
                           return QList<QCommandLineOption>{ipOption, packageOption, startOption, endOption,
                                                            advanceOption, modbusPortOption,
                                                            requireSignatureOption(), jsonOutputOption};
                       },
                       runModule, checkModule, {}};
    // Taken from the option itself, so the plan's name follows if the option's first name changes.
    command.plan.packageOption = packageOption.names().first();
    command.plan.target = moduleTarget;
    return command;
}
