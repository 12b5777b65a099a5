#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "firmware/firmware_image.h"
#include "module/module_update.h"

#include <vector>

namespace {

const QCommandLineOption ipOption(QStringLiteral("ip"), QStringLiteral("The coupler's IPv4 address."),
                                  QStringLiteral("ADDRESS"));
const QCommandLineOption packageOption(QStringLiteral("package"), QStringLiteral("The firmware package."),
                                       QStringLiteral("FILE"));
const QCommandLineOption startOption(QStringLiteral("start"), QStringLiteral("First module number (1 to 16)."),
                                     QStringLiteral("N"));
const QCommandLineOption endOption(QStringLiteral("end"),
                                   QStringLiteral("Last module number (start to 16; default: the start)."),
                                   QStringLiteral("M"));
const QCommandLineOption advanceOption(QStringLiteral("advance"),
                                       QStringLiteral("Advance Mode: skip the product code and version checks."));
// --port is the name this option had first.
const QCommandLineOption modbusPortOption(QStringList{QStringLiteral("modbus-port"), QStringLiteral("port")},
                                          QStringLiteral("The coupler's Modbus TCP port (default 502)."),
                                          QStringLiteral("P"), QStringLiteral("502"));

int runModule(const QCommandLineParser &parser)
{
    const QString ip = parser.value(ipOption);
    const QString package = parser.value(packageOption);
    if (ip.isEmpty() || package.isEmpty() || !parser.isSet(startOption))
        return usageError("module", QStringLiteral("--ip, --package and --start are required"));
    if (!isIpv4Option(ip))
        return ipv4UsageError("module", ip);
    qint64 start = 0;
    if (!parseNumberOption(parser.value(startOption), 1, 16, start))
        return usageError("module", QStringLiteral("--start takes a module number from 1 to 16"));
    qint64 end = start;
    if (parser.isSet(endOption) && !parseNumberOption(parser.value(endOption), start, 16, end))
        return usageError("module", QStringLiteral("--end takes a module number from the start to 16"));
    qint64 port = 0;
    if (!parseNumberOption(parser.value(modbusPortOption), 1, 65535, port))
        return usageError("module", QStringLiteral("--modbus-port takes a port from 1 to 65535"));

    ModuleUpdateRequest request;
    request.address = ip;
    request.port = int(port);
    request.packagePath = path_bytes::absoluteFilePath(package);
    request.start = int(start);
    request.end = int(end);
    request.advanceMode = parser.isSet(advanceOption);

    FirmwareImage image(LoadParameters::module());
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi ui;
    ModuleUpdate update(image, readBack, ui);
    return update.run(request) == ModuleUpdate::Outcome::Succeeded ? cli_exit::kSuccess : cli_exit::kFailure;
}

} // namespace

CliCommand moduleCommand()
{
    return CliCommand{"module",
                      "Updates the IO modules in slots --start to --end behind an Ethernet coupler as the "
                      "Module tab does: identity checks over Modbus TCP unless --advance, then the ISP "
                      "dialogue through the coupler.",
                      "",
                      [](QCommandLineParser &parser) {
                          parser.addOptions({ipOption, packageOption, startOption, endOption, advanceOption,
                                             modbusPortOption});
                      },
                      runModule};
}
