#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "core/path_bytes.h"
#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"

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

int runCoupler(const QCommandLineParser &parser)
{
    const QString ip = parser.value(ipOption);
    const QString package = parser.value(packageOption);
    if (ip.isEmpty() || package.isEmpty())
        return usageError("coupler", QStringLiteral("--ip and --package are required"));
    if (!isIpv4Option(ip))
        return ipv4UsageError("coupler", ip);
    qint64 modbusPort = 0;
    if (!parseNumberOption(parser.value(modbusPortOption), 1, 65535, modbusPort))
        return usageError("coupler", QStringLiteral("--modbus-port takes a port from 1 to 65535"));
    const QString listenPort = parser.value(listenPortOption);

    const QStringList octets = ip.split(QLatin1Char('.'));
    CouplerUpdateRequest request;
    request.ip1 = octets.value(0);
    request.ip2 = octets.value(1);
    request.ip3 = octets.value(2);
    request.ip4 = octets.value(3);
    request.listenPortText = listenPort;
    request.packagePath = path_bytes::absoluteFilePath(package);

    FirmwareImage image(LoadParameters::coupler());
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi ui;
    CouplerUpdate update(image, readBack, ui);
    update.setModbusPort(int(modbusPort));
    return update.run(request) == CouplerUpdate::Outcome::Succeeded ? cli_exit::kSuccess : cli_exit::kFailure;
}

} // namespace

CliCommand couplerCommand()
{
    return CliCommand{"coupler",
                      "Updates an Ethernet coupler as the Coupler tab does: identity check over Modbus TCP "
                      "(skipped when the coupler does not answer it), then the UDP boot loader.",
                      "",
                      [](QCommandLineParser &parser) {
                          parser.addOptions({ipOption, packageOption, listenPortOption, modbusPortOption});
                      },
                      runCoupler};
}
