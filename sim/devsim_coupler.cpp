// fenlowe-devsim coupler: the Ethernet coupler's UDP boot loader and Modbus TCP
// identity registers on a loopback address.

#include "sim/coupler_simulator.h"
#include "sim/devsim_support.h"

#include <QCommandLineParser>
#include <QFile>
#include <type_traits>

namespace devsim {

// Fills a CouplerSimulatorConfig from the options, runs the simulator until a signal ends the
// event loop, then prints a summary from its counters. A bad address is returned at once, while
// number errors gather in one string that is checked before the simulator is built. A failed start
// or dump gives kExitFailure.
int runCoupler(QCoreApplication &app, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates an Ethernet coupler on a loopback address until SIGINT or SIGTERM.\n"
        "Numbers are decimal or 0x-prefixed hexadecimal; command codes are those of the\n"
        "boot protocol (0x00 confirm, 0x01 read, 0x02 write, 0x04 run user mode,\n"
        "0x05 checksum step 2, 0x06 checksum step 1, 0xAA enter boot mode).\n") + QLatin1String(kPowerHelp));
    parser.addHelpOption();
    const OptionSpec options[] = {
        {"ip", "address", "Address to listen on, inside 127.0.0.0/8 (required)."},
        {"udp-port", "port", "UDP port of the boot loader (default 10275)."},
        {"modbus-port", "port", "Modbus TCP port (default 502)."},
        {"product-code", "value", "Holding register 3004 (default 0x702)."},
        {"firmware-version", "value", "Holding register 3006 (default 0x1000)."},
        {"no-modbus", nullptr, "Start no Modbus TCP server: connections are refused."},
        {"boot-mode", nullptr, "Start in boot mode instead of user mode."},
        {"mode-switch-ms", "ms", "Answer nothing for this long after a mode change."},
        {"silent", "code", "Never answer this command."},
        {"delay", "ms", "Hold every reply back this long."},
        {"delay-command", "code", "Delay only the replies to this command."},
        {"wrong-page-echo", nullptr, "WRITE DATA replies echo page + 1."},
        {"wrong-page-echo-read", nullptr, "READ DATA replies echo page + 1."},
        {"extra-byte", "code", "Replies to this command carry one byte too many."},
        {"missing-byte", "code", "Replies to this command lack their last byte."},
        {"flip-page", "page", "READ DATA of this page returns one corrupted byte."},
        {"flip-offset", "n", "Which byte of the page to corrupt (default 0)."},
        {"flip-mask", "mask", "XOR mask for the corrupted byte (default 0xFF)."},
        {"foreign-address", "address", "Second loopback address for the two options below."},
        {"reply-from-foreign", nullptr, "Send every reply from the foreign address instead."},
        {"decoy", nullptr, "Precede every reply with a copy from the foreign address."},
        {"confirm-byte", "value", "Byte 7 of every CONFIRM BOOT MODE reply."},
        {"wrong-step2-echo", nullptr, "WRITE CHECKSUM Step 2 echoes altered bytes."},
        {"gone-after-pages", "n", "Answer nothing once this many WRITE DATA pages were answered."},
        {"power-off-after-pages", "n", "Power off right after answering the n-th WRITE DATA page."},
        {"state", "folder", "Keep the flash, the commit and the mode in this folder across runs."},
        {"dump-flash", "file", "On exit, write the flash up to the highest written page."},
        {"verbose", nullptr, "Print one line per received datagram."},
    };
    if (const int status = parseDeviceOptions(parser, arguments, "coupler", options); status >= 0)
        return status;

    CouplerSimulatorConfig config;
    CouplerFaults &faults = config.faults;
    QString error;
    const auto number = [&](const char *name, qint64 minimum, qint64 maximum, auto &target) {
        readNumber(parser, name, minimum, maximum, target, error);
    };
    const auto flag = [&](const char *name) { return parser.isSet(QString::fromLatin1(name)); };

    if (!flag("ip"))
        return usageError(QStringLiteral("--ip is required (an address in 127.0.0.0/8)"));
    config.ip = parser.value(QStringLiteral("ip"));
    // checkLoopback() returns an empty text for an accepted address. An error has to leave here,
    // because the same string is reused for the foreign address and then for the numbers.
    error = checkLoopback(config.ip);
    if (!error.isEmpty())
        return usageError(error);
    if (flag("foreign-address")) {
        config.foreignAddress = parser.value(QStringLiteral("foreign-address"));
        error = checkLoopback(config.foreignAddress);
        if (!error.isEmpty())
            return usageError(error);
    }

    // Port 0 is refused: it would let the system pick a free port, while the ready line below
    // prints the configured number.
    number("udp-port", 1, 65535, config.udpPort);
    number("modbus-port", 1, 65535, config.modbusPort);
    number("product-code", 0, 0xFFFF, config.productCode);
    number("firmware-version", 0, 0xFFFF, config.firmwareVersion);
    number("mode-switch-ms", 0, 3600000, config.modeSwitchMs);
    // 0 is a real command code here (0x00 is confirm), so it is accepted and cannot serve as a
    // sign that no command is silenced.
    number("silent", 0, 255, faults.silentCommand);
    number("delay", 0, 3600000, faults.replyDelayMs);
    number("delay-command", 0, 255, faults.delayCommand);
    number("extra-byte", 0, 255, faults.lengthFaultCommand);
    number("flip-page", 0, 0xFFFF, faults.flipPage);
    number("flip-offset", 0, CouplerSimulator::kPageSize - 1, faults.flipOffset);
    number("flip-mask", 1, 255, faults.flipMask);
    number("confirm-byte", 0, 255, faults.confirmModeByte);
    // Zero answered pages is a meaningful limit here, while the power-off in the next line follows
    // an answered page and so starts at 1.
    number("gone-after-pages", 0, 0xFFFF, faults.goneAfterWritePages);
    number("power-off-after-pages", 1, 0xFFFF, faults.powerOffAfterWritePages);
    config.stateFolder = parser.value(QStringLiteral("state"));
    // --extra-byte and --missing-byte share lengthFaultCommand and differ only in
    // lengthFaultDelta, so with both given the second would overwrite the first. --missing-byte 2
    // stores command 2 and delta -1; --extra-byte 2 stores the same command and leaves the delta
    // at its default.
    if (flag("missing-byte")) {
        if (flag("extra-byte"))
            return usageError(QStringLiteral("--extra-byte and --missing-byte exclude each other"));
        number("missing-byte", 0, 255, faults.lengthFaultCommand);
        faults.lengthFaultDelta = -1;
    }
    if (!error.isEmpty())
        return usageError(error);
    config.modbusEnabled = !flag("no-modbus");
    config.startInBootMode = flag("boot-mode");
    faults.wrongPageEchoWrite = flag("wrong-page-echo");
    faults.wrongPageEchoRead = flag("wrong-page-echo-read");
    faults.replyFromForeign = flag("reply-from-foreign");
    faults.decoyFromForeign = flag("decoy");
    faults.wrongStep2Echo = flag("wrong-step2-echo");
    // Checked once both flags are in faults. The other way round is allowed: a foreign address
    // with neither option is accepted.
    if ((faults.replyFromForeign || faults.decoyFromForeign) && config.foreignAddress.isEmpty())
        return usageError(QStringLiteral("--reply-from-foreign and --decoy need --foreign-address"));

    // Done before the simulator starts, so that a failure here leaves nothing to shut down, and a
    // later SIGINT or SIGTERM reaches the dump and the summary instead of ending the process at
    // once.
    if (!quitOnSignals(app)) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: cannot watch for signals"));
        return kExitFailure;
    }

    CouplerSimulator simulator(config);
    // Set before start(), so that the first datagram is printed too.
    if (flag("verbose"))
        simulator.setCommandObserver([](const CouplerCommandRecord &record) {
            printLine(stdout, describeCouplerCommand(record));
        });
    if (!simulator.start()) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(simulator.errorString()));
        return kExitFailure;
    }
    // The line is built in steps because the foreign address is optional; the closing bracket is
    // added when it is printed. With the default ports it reads (udp 10275, modbus 502), with
    // --no-modbus (udp 10275, modbus off).
    QString ready = QStringLiteral("coupler simulator on %1 (udp %2, modbus %3")
                        .arg(config.ip).arg(config.udpPort)
                        .arg(config.modbusEnabled ? QString::number(config.modbusPort) : QStringLiteral("off"));
    if (!config.foreignAddress.isEmpty())
        ready += QStringLiteral(", foreign %1").arg(config.foreignAddress);
    printLine(stdout, ready + QLatin1Char(')'));
    onPowerSignals(
        [&simulator] {
            simulator.powerCycle();
            // The mode is read after the power cycle: coming back outside boot mode is what gets
            // reported as the good case.
            printLine(stdout, powerLine("coupler", !simulator.bootMode()));
        },
        [&simulator] {
            // Inverts the current state, so one signal serves for unplugging and plugging in; the
            // printed line reads the state back after the change.
            simulator.setLinkUp(!simulator.linkUp());
            printLine(stdout, linkLine("coupler", simulator.linkUp()));
        });

    app.exec();
    // The simulator is stopped before its counters and flash are read, so the report describes the
    // end of the run.
    simulator.stop();

    int status = 0;
    const int extent = simulator.writtenExtent();
    QString dumped;
    if (flag("dump-flash")) {
        const QString path = parser.value(QStringLiteral("dump-flash"));
        // Only the first extent bytes are written, so with an extent of 0 the dump is empty. A
        // failure is remembered in status and the summary still follows.
        if (writeDump(path, simulator.flash().left(extent)))
            dumped = QStringLiteral(", flash dumped to %1").arg(path);
        else
            status = kExitFailure;
    }
    // The dump text must stay the last argument: arg() fills the lowest placeholder left, and a
    // path with a percent sign and a digit in it could otherwise catch a later value.
    printLine(stdout, QStringLiteral("coupler simulator stopped: %1 datagrams, %2 WRITE DATA, %3 READ DATA, "
                                     "%4 bytes written, checksum %5, %6 mode, %7 Modbus connections%8")
                          .arg(simulator.commandCount())
                          .arg(simulator.count(coupler_code::kWriteData))
                          .arg(simulator.count(coupler_code::kReadData))
                          .arg(extent)
                          .arg(simulator.checksumCommitted() ? QStringLiteral("committed")
                                                             : QStringLiteral("not committed"))
                          .arg(simulator.bootMode() ? QStringLiteral("boot") : QStringLiteral("user"))
                          .arg(simulator.modbusConnections())
                          .arg(dumped));
    return status;
}

} // namespace devsim
