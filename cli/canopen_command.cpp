/*
 * Runs the "cop" command, which updates a CANopen coupler over a serial adapter, and describes
 * that command to batch plans. readOptions() turns the parsed command line into a
 * CanopenUpdateRequest for both the plan check and the real run, so the two refuse a bad option
 * with the same text. The check then only loads the package, while the run goes through a
 * RunRecorder wrapped around the terminal. canopenTarget() names the port a plan row occupies and
 * relies on the check having accepted that row. Listing the ports is a separate path that ends
 * before readOptions() is reached.
 */
#include "canopen/canopen_update.h"
#include "canopen/com_ports.h"
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/run_output.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "firmware/firmware_image.h"
#include "history/run_recorder.h"

#include <QFileInfo>

#include <cstdio>
#include <vector>

namespace {

// --port is the name this option had first.
const QCommandLineOption comOption(QStringList{QStringLiteral("com"), QStringLiteral("port")},
                                   QStringLiteral("The adapter's COM port number, as --list-ports shows it."),
                                   QStringLiteral("N"));
const QCommandLineOption deviceOption(QStringLiteral("device"),
                                      QStringLiteral("The adapter's serial device, e.g. /dev/ttyUSB0 or a pty link."),
                                      QStringLiteral("PATH"));
const QCommandLineOption nodeIdOption(QStringLiteral("node-id"), QStringLiteral("The coupler's node ID, 1 to 127."),
                                      QStringLiteral("N"));
const QCommandLineOption packageOption(QStringLiteral("package"), QStringLiteral("The firmware package."),
                                       QStringLiteral("FILE"));
const QCommandLineOption listOption(QStringLiteral("list-ports"),
                                    QStringLiteral("Lists the COM ports and the devices behind them, then ends."));

int listPorts()
{
    // Number and device are parted by a tab, one port to a line. With no ports nothing is printed,
    // and the status is still success.
    for (const com_ports::Port &port : com_ports::list())
        std::printf("COM %d\t%s\n", port.number, port.device.toLocal8Bit().constData());
    std::fflush(stdout);
    return cli_exit::kSuccess;
}

// The package path, absolute, as the bytes given.
QByteArray packageBytes(const QString &value)
{
    return path_bytes::encode(path_bytes::absoluteFilePath(value));
}

// The options as the run takes them (--list-ports aside); false with the usage error.
bool readOptions(const QCommandLineParser &parser, CanopenUpdateRequest &request, OptionProblem &problem)
{
    // The two are equal when both options are given or neither is; exactly one has to be there.
    // With both, the problem names "device", with neither it names "com".
    if (parser.isSet(comOption) == parser.isSet(deviceOption)) {
        problem = {parser.isSet(comOption) ? QStringLiteral("device") : QStringLiteral("com"),
                   QStringLiteral("give either --com or --device")};
        return false;
    }
    // An empty --package value counts as missing. With both options missing the problem names
    // "node-id"; it names "package" only when the node ID was given.
    if (!parser.isSet(nodeIdOption) || !parser.isSet(packageOption) || parser.value(packageOption).isEmpty()) {
        problem = {parser.isSet(nodeIdOption) ? QStringLiteral("package") : QStringLiteral("node-id"),
                   QStringLiteral("--node-id and --package are required")};
        return false;
    }
    qint64 nodeId = 0;
    // Both bounds are inclusive and hexadecimal passes too: "0x7F" gives 127 and is accepted,
    // "128" is refused. The range also keeps the later cast to int exact.
    if (!parseNumberOption(parser.value(nodeIdOption), 1, 127, nodeId)) {
        problem = {QStringLiteral("node-id"), QStringLiteral("--node-id takes a node ID from 1 to 127")};
        return false;
    }

    // Just one of portNumber and devicePath is set here. The other keeps its initial value, and
    // runCanopen() looks at portNumber to tell which option was given.
    if (parser.isSet(comOption)) {
        qint64 port = 0;
        // The upper bound is the largest 32-bit int, so the cast below cannot change the number.
        if (!parseNumberOption(parser.value(comOption), 1, 0x7FFFFFFF, port)) {
            problem = {QStringLiteral("com"), QStringLiteral("--com takes a COM port number")};
            return false;
        }
        request.portNumber = int(port);
    } else {
        // The device path goes on as given, relative or not, while the package path below is made
        // absolute.
        request.devicePath = pathArgument(parser.value(deviceOption));
        if (request.devicePath.isEmpty()) {
            problem = {QStringLiteral("device"), QStringLiteral("--device takes a path")};
            return false;
        }
    }
    request.nodeId = int(nodeId);
    request.packagePath = packageBytes(parser.value(packageOption));
    return true;
}

// Makes the run's option checks without opening the port. --list-ports is turned away first,
// because readOptions() does not look at it.
bool checkCanopen(const QCommandLineParser &parser, OptionProblem &problem)
{
    if (parser.isSet(listOption)) {
        problem = {QStringLiteral("list-ports"), QStringLiteral("--list-ports runs no update")};
        return false;
    }
    CanopenUpdateRequest request;
    if (!readOptions(parser, request, problem))
        return false;
    QString message;
    // The load takes the same parameters and signature policy that runCanopen() sets on its own
    // image, so a plan is judged by the rules of the run.
    if (!packageLoads(LoadParameters::canopen(), request.packagePath, signaturePolicy(parser), message)) {
        problem = {QStringLiteral("package"), message};
        return false;
    }
    return true;
}

// Gives the port's name for the report and the key that keeps two rows off one port. It has no way
// to report an error, so the row must have passed checkCanopen() first.
PlanTarget canopenTarget(const QCommandLineParser &parser)
{
    PlanTarget target;
    QString device;
    if (parser.isSet(comOption)) {
        qint64 number = 0;
        // The result is not looked at, as the check has already accepted this value. Going through
        // the number evens out the spelling: "0x3" and "3" both become COM3.
        parseNumberOption(parser.value(comOption), 1, 0x7FFFFFFF, number);
        target.target = QStringLiteral("COM%1").arg(number);
        device = com_ports::devicePath(int(number));
    } else {
        target.target = parser.value(deviceOption);
        device = target.target;
    }
    // A pty link and its target, or COM n and its device, are one port.
    const QString canonical = device.isEmpty() ? QString() : QFileInfo(device).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, which leaves three cases. An
    // existing device gives its resolved path, so a link to /dev/pts/4 and /dev/pts/4 itself both
    // yield "serial:/dev/pts/4". A path that does not exist is used as it stands. A COM number
    // with no device behind it gives, for instance, "com:COM7".
    target.resources << (canonical.isEmpty() ? (device.isEmpty() ? QStringLiteral("com:") + target.target
                                                                 : QStringLiteral("serial:") + device)
                                             : QStringLiteral("serial:") + canonical);
    return target;
}

int runCanopen(const QCommandLineParser &parser)
{
    if (parser.isSet(listOption)) {
        // Update options next to --list-ports are refused rather than ignored, so nobody takes the
        // listing for a finished update.
        if (parser.isSet(comOption) || parser.isSet(deviceOption) || parser.isSet(nodeIdOption)
            || parser.isSet(packageOption))
            return usageError("cop", QStringLiteral("--list-ports takes no other option"));
        return listPorts();
    }
    CanopenUpdateRequest request;
    OptionProblem problem;
    if (!readOptions(parser, request, problem))
        return usageError("cop", problem.text);

    FirmwareImage image(LoadParameters::canopen());
    image.signaturePolicy = signaturePolicy(parser);
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi terminal;
    RunRecorder ui(terminal);
    // With --com the name is rebuilt from the number, in the same "COM3" form that canopenTarget()
    // gives a plan.
    const QString target = request.portNumber >= 0 ? QStringLiteral("COM%1").arg(request.portNumber)
                                                   : parser.value(deviceOption);
    // begin() has to come before run() and finish() after it. A command line that readOptions()
    // refused has returned by now and begins no record.
    ui.begin(QStringLiteral("cop"), target, parser.value(packageOption));
    CanopenUpdate update(image, readBack, ui);
    const CanopenUpdate::Outcome outcome = update.run(request);
    return finishUpdateCommand(ui.finish(recordResult(outcome)), parser.isSet(jsonOutputOption));
}

} // namespace

CliCommand canopenCommand()
{
    CliCommand command{"cop",
                       "Updates a CANopen coupler through its USB serial pass-through adapter as the COP tab "
                       "does; --list-ports shows the COM numbers.",
                       "",
                       [] {
                           // The lambda captures nothing, as it must to convert to the plain
                           // function pointer in CliCommand. It can still name the options because
                           // they have static storage.
                           return QList<QCommandLineOption>{comOption, deviceOption, nodeIdOption, packageOption,
                                                            listOption, requireSignatureOption(), jsonOutputOption};
                       },
                       runCanopen, checkCanopen, {}};
    command.plan.packageOption = packageOption.names().first();
    // freePortOption is left empty, since this command has no option for a local UDP port.
    command.plan.pathOptions = deviceOption.names();
    command.plan.noUpdateOptions = listOption.names();
    command.plan.target = canopenTarget;
    return command;
}
