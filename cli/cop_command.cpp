/*
 * Updates a CANopen coupler over a serial adapter, with the option checks and the update in one
 * function. runCop() tests the options in a fixed order and returns a usage error at the first one
 * it refuses. What passes goes into a CanopenUpdateRequest, which CanopenUpdate runs with a
 * firmware image, a read-back buffer and the terminal as its UI. The outcome is reduced to success
 * or failure for the exit status.
 */
#include "canopen/canopen_update.h"
#include "canopen/enum_serial_com.h"
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "firmware/firmware_image.h"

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
    // Each line holds the number, a tab and the device. An empty list prints nothing and still
    // ends with success.
    for (const OrvantaCOMLib::EnumSerialCOM::DATA &port : OrvantaCOMLib::EnumSerialCOM::list())
        std::printf("COM %d\t%s\n", port.port, port.device.toLocal8Bit().constData());
    std::fflush(stdout);
    return cli_exit::kSuccess;
}

// The package path, absolute, as the bytes given.
QByteArray packageBytes(const QString &value)
{
    return path_bytes::encode(path_bytes::absoluteFilePath(value));
}

int runCop(const QCommandLineParser &parser)
{
    // Has to come before the checks below, which would refuse a plain --list-ports for lacking a
    // port, a node ID and a package.
    if (parser.isSet(listOption)) {
        if (parser.isSet(comOption) || parser.isSet(deviceOption) || parser.isSet(nodeIdOption)
            || parser.isSet(packageOption))
            return usageError("cop", QStringLiteral("--list-ports takes no other option"));
        return listPorts();
    }
    // Equal values mean that both options were given or neither was, and exactly one is needed to
    // pick the adapter.
    if (parser.isSet(comOption) == parser.isSet(deviceOption))
        return usageError("cop", QStringLiteral("give either --com or --device"));
    // An empty --package value is refused here; an empty --node-id gets past this test and fails
    // as a number in the next one.
    if (!parser.isSet(nodeIdOption) || !parser.isSet(packageOption) || parser.value(packageOption).isEmpty())
        return usageError("cop", QStringLiteral("--node-id and --package are required"));
    qint64 nodeId = 0;
    // The range includes both ends: 1 and 127 pass, 0 and 128 do not.
    if (!parseNumberOption(parser.value(nodeIdOption), 1, 127, nodeId))
        return usageError("cop", QStringLiteral("--node-id takes a node ID from 1 to 127"));

    CanopenUpdateRequest request;
    if (parser.isSet(comOption)) {
        qint64 port = 0;
        // The limit is the largest 32-bit int, so the number survives the cast below unchanged.
        if (!parseNumberOption(parser.value(comOption), 1, 0x7FFFFFFF, port))
            return usageError("cop", QStringLiteral("--com takes a COM port number"));
        request.portNumber = int(port);
    } else {
        // Taken as given, without being made absolute as the package path is. Only the empty path
        // is refused here; whether the device exists is not tested at this point.
        request.devicePath = pathArgument(parser.value(deviceOption));
        if (request.devicePath.isEmpty())
            return usageError("cop", QStringLiteral("--device takes a path"));
    }
    request.nodeId = int(nodeId);
    request.packagePath = packageBytes(parser.value(packageOption));

    FirmwareImage image(LoadParameters::canopen());
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi ui;
    CanopenUpdate update(image, readBack, ui);
    // Anything but Succeeded gives status 1, so a script cannot tell from the status which other
    // outcome it was.
    return update.run(request) == CanopenUpdate::Outcome::Succeeded ? cli_exit::kSuccess : cli_exit::kFailure;
}

} // namespace

CliCommand copCommand()
{
    return CliCommand{"cop",
                      "Updates a CANopen coupler through its USB serial pass-through adapter as the COP tab "
                      "does; --list-ports shows the COM numbers.",
                      "",
                      [](QCommandLineParser &parser) {
                          parser.addOptions({comOption, deviceOption, nodeIdOption, packageOption, listOption});
                      },
                      runCop};
}
