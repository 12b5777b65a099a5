#include "cli/commands.h"
#include "cli/terminal_ui.h"
#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"

#include <QFileInfo>
#include <cstdio>
#include <vector>

namespace {
const char usage[] =
    "usage: fenlowe-cli coupler --ip ADDRESS --package FILE [--listen-port P] [--modbus-port P]\n"
    "  Updates an Ethernet coupler exactly as the Coupler tab does: identity check over\n"
    "  Modbus TCP (skipped when the coupler does not answer it), then the UDP boot loader.\n"
    "  --listen-port  local UDP port the coupler answers to (default 23456)\n"
    "  --modbus-port  the coupler's Modbus TCP port (default 502)\n";

int usageError(const char *what)
{
    std::fprintf(stderr, "fenlowe-cli coupler: %s\n%s", what, usage);
    return 2;
}
} // namespace

int runCoupler(const QStringList &args)
{
    QString ip, package, listenPort = QStringLiteral("23456");
    int modbusPort = 502;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == QLatin1String("--ip") && hasValue) {
            ip = args[++i];
        } else if (arg == QLatin1String("--package") && hasValue) {
            package = args[++i];
        } else if (arg == QLatin1String("--listen-port") && hasValue) {
            listenPort = args[++i];
        } else if (arg == QLatin1String("--modbus-port") && hasValue) {
            bool ok = false;
            modbusPort = args[++i].toInt(&ok);
            if (!ok || modbusPort < 1 || modbusPort > 65535)
                return usageError("--modbus-port takes a port from 1 to 65535");
        } else {
            return usageError(qPrintable(QStringLiteral("unexpected argument '%1'").arg(arg)));
        }
    }
    if (ip.isEmpty() || package.isEmpty())
        return usageError("--ip and --package are required");

    const QStringList octets = ip.split(QLatin1Char('.'));
    CouplerUpdateRequest request;
    request.ip1 = octets.value(0);
    request.ip2 = octets.value(1);
    request.ip3 = octets.value(2);
    // Anything beyond four fields stays in the last one, so the run refuses it.
    request.ip4 = octets.mid(3).join(QLatin1Char('.'));
    request.listenPortText = listenPort;
    request.packagePath = QFileInfo(package).absoluteFilePath();

    FirmwareImage image(LoadParameters::coupler());
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TerminalUi ui;
    CouplerUpdate update(image, readBack, ui);
    update.setModbusPort(modbusPort);
    return update.run(request) == CouplerUpdate::Outcome::Succeeded ? 0 : 1;
}
