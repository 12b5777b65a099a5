// fenlowe-devsim: stand-in devices for trying the updater and its command-line
// twin without hardware.
//
//   fenlowe-devsim DEVICE [options]
//
// One subcommand per device family, each in its own devsim_<device>.cpp; each
// runs until SIGINT or SIGTERM.

#include "sim/devsim_support.h"

#include <cstdio>

using namespace devsim;

namespace {

const DevsimCommand devices[] = {
    {"coupler", "Ethernet coupler: UDP boot loader and Modbus TCP identity registers", runCoupler},
    {"module", "IO modules behind a coupler: Modbus TCP with the ISP tunnel", runModule},
    {"ecat", "EtherCAT segment: the coupler and IO slaves on a network interface", runEthercat},
    {"cop", "CANopen coupler behind its USB serial adapter, on a pseudo-terminal", runCanopen},
};

QString overview()
{
    QString text = QStringLiteral("usage: fenlowe-devsim <device> [options]\n\ndevices:\n");
    for (const DevsimCommand &device : devices)
        text += QStringLiteral("  %1  %2\n").arg(QLatin1String(device.name), -8).arg(QLatin1String(device.summary));
    text += QStringLiteral("\nfenlowe-devsim <device> --help lists the options of one device.\n");
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fenlowe-devsim"));
    const QStringList arguments = QCoreApplication::arguments();
    const QString device = arguments.value(1);
    if (device == QLatin1String("--help") || device == QLatin1String("-h")) {
        std::fputs(overview().toLocal8Bit().constData(), stdout);
        return 0;
    }
    // The parser reads the device's options as if the device were the program.
    const QStringList rest = QStringList{arguments.value(0) + QLatin1Char(' ') + device} + arguments.mid(2);
    for (const DevsimCommand &entry : devices)
        if (device == QLatin1String(entry.name))
            return entry.run(app, rest);
    std::fputs(overview().toLocal8Bit().constData(), stderr);
    if (device.isEmpty())
        return kExitUsage;
    return usageError(QStringLiteral("unknown device %1").arg(device));
}
