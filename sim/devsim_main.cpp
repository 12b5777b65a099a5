// fenlowe-devsim: stand-in devices on loopback addresses, for trying the
// updater and its command-line twin without hardware.
//
//   fenlowe-devsim coupler --ip 127.0.0.2 [options]
//
// One subcommand per device family; each runs until SIGINT or SIGTERM.

#include "sim/coupler_simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <csignal>
#include <type_traits>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int ExitUsage = 2;
constexpr int ExitFailure = 1;

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// Ends the event loop on SIGINT or SIGTERM, outside the signal handler.
bool quitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// One write per line: the verbose lines come from the simulator's thread.
void printLine(FILE *stream, const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

int usageError(const QString &text)
{
    printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(text));
    return ExitUsage;
}

// Decimal, or hexadecimal with a 0x prefix. A leading zero does not mean octal.
bool parseNumber(const QString &text, qint64 minimum, qint64 maximum, qint64 &value)
{
    bool ok = false;
    const QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toLongLong(&ok, 16);
    else
        value = t.toLongLong(&ok, 10);
    return ok && value >= minimum && value <= maximum;
}

// Empty on success, else why the address is refused.
QString checkLoopback(const QString &text)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &addr) != 1)
        return QStringLiteral("%1 is not an IPv4 address").arg(text);
    if ((ntohl(addr.s_addr) >> 24) != 127)
        return QStringLiteral("refusing to listen on %1: a simulator only listens on loopback "
                              "addresses (127.0.0.0/8)").arg(text);
    return QString();
}

const char *const TopUsage =
    "usage: fenlowe-devsim <device> [options]\n"
    "\n"
    "devices:\n"
    "  coupler   Ethernet coupler: UDP boot loader and Modbus TCP identity registers\n"
    "\n"
    "fenlowe-devsim <device> --help lists the options of one device.\n";

int runCoupler(QCoreApplication &app, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates an Ethernet coupler on a loopback address until SIGINT or SIGTERM.\n"
        "Numbers are decimal or 0x-prefixed hexadecimal; command codes are those of the\n"
        "boot protocol (0x00 confirm, 0x01 read, 0x02 write, 0x04 run user mode,\n"
        "0x05 checksum step 2, 0x06 checksum step 1, 0xAA enter boot mode)."));
    parser.addHelpOption();
    struct Opt { const char *name; const char *value; const char *help; };
    const Opt options[] = {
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
        {"dump-flash", "file", "On exit, write the flash up to the highest written page."},
        {"verbose", nullptr, "Print one line per received datagram."},
    };
    for (const Opt &o : options) {
        QCommandLineOption option(QString::fromLatin1(o.name), QString::fromLatin1(o.help));
        if (o.value)
            option.setValueName(QString::fromLatin1(o.value));
        parser.addOption(option);
    }
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        // The parser names only the program; the device belongs in the usage line.
        QString help = parser.helpText();
        help.replace(QRegularExpression(QStringLiteral("^(Usage: \\S+)")), QStringLiteral("\\1 coupler"));
        printLine(stdout, help);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    CouplerSimulatorConfig config;
    CouplerFaults &faults = config.faults;
    QString error;
    const auto number = [&](const char *name, qint64 minimum, qint64 maximum, auto &target) {
        const QString key = QString::fromLatin1(name);
        if (!parser.isSet(key) || !error.isEmpty())
            return;
        qint64 value = 0;
        if (!parseNumber(parser.value(key), minimum, maximum, value))
            error = QStringLiteral("--%1: %2 is not a number from %3 to %4")
                        .arg(key, parser.value(key)).arg(minimum).arg(maximum);
        else
            target = static_cast<std::remove_reference_t<decltype(target)>>(value);
    };
    const auto flag = [&](const char *name) { return parser.isSet(QString::fromLatin1(name)); };

    if (!flag("ip"))
        return usageError(QStringLiteral("--ip is required (an address in 127.0.0.0/8)"));
    config.ip = parser.value(QStringLiteral("ip"));
    error = checkLoopback(config.ip);
    if (!error.isEmpty())
        return usageError(error);
    if (flag("foreign-address")) {
        config.foreignAddress = parser.value(QStringLiteral("foreign-address"));
        error = checkLoopback(config.foreignAddress);
        if (!error.isEmpty())
            return usageError(error);
    }

    number("udp-port", 1, 65535, config.udpPort);
    number("modbus-port", 1, 65535, config.modbusPort);
    number("product-code", 0, 0xFFFF, config.productCode);
    number("firmware-version", 0, 0xFFFF, config.firmwareVersion);
    number("mode-switch-ms", 0, 3600000, config.modeSwitchMs);
    number("silent", 0, 255, faults.silentCommand);
    number("delay", 0, 3600000, faults.replyDelayMs);
    number("delay-command", 0, 255, faults.delayCommand);
    number("extra-byte", 0, 255, faults.lengthFaultCommand);
    number("flip-page", 0, 0xFFFF, faults.flipPage);
    number("flip-offset", 0, CouplerSimulator::PageSize - 1, faults.flipOffset);
    number("flip-mask", 1, 255, faults.flipMask);
    number("confirm-byte", 0, 255, faults.confirmModeByte);
    number("gone-after-pages", 0, 0xFFFF, faults.goneAfterWritePages);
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
    if ((faults.replyFromForeign || faults.decoyFromForeign) && config.foreignAddress.isEmpty())
        return usageError(QStringLiteral("--reply-from-foreign and --decoy need --foreign-address"));

    if (!quitOnSignals(app)) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: cannot watch for signals"));
        return ExitFailure;
    }

    CouplerSimulator simulator(config);
    if (flag("verbose"))
        simulator.setCommandObserver([](const CouplerCommandRecord &record) {
            printLine(stdout, describeCouplerCommand(record));
        });
    if (!simulator.start()) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(simulator.errorString()));
        return ExitFailure;
    }
    QString ready = QStringLiteral("coupler simulator on %1 (udp %2, modbus %3")
                        .arg(config.ip).arg(config.udpPort)
                        .arg(config.modbusEnabled ? QString::number(config.modbusPort) : QStringLiteral("off"));
    if (!config.foreignAddress.isEmpty())
        ready += QStringLiteral(", foreign %1").arg(config.foreignAddress);
    printLine(stdout, ready + QLatin1Char(')'));

    app.exec();
    simulator.stop();

    int status = 0;
    const int extent = simulator.writtenExtent();
    QString dumped;
    if (flag("dump-flash")) {
        const QString path = parser.value(QStringLiteral("dump-flash"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(simulator.flash().left(extent)) != extent || !file.flush()) {
            printLine(stderr, QStringLiteral("fenlowe-devsim: cannot write %1: %2").arg(path, file.errorString()));
            status = ExitFailure;
        } else {
            dumped = QStringLiteral(", flash dumped to %1").arg(path);
        }
    }
    printLine(stdout, QStringLiteral("coupler simulator stopped: %1 datagrams, %2 WRITE DATA, %3 READ DATA, "
                                     "%4 bytes written, checksum %5, %6 mode, %7 Modbus connections%8")
                          .arg(simulator.commandCount())
                          .arg(simulator.count(CouplerCode::WriteData))
                          .arg(simulator.count(CouplerCode::ReadData))
                          .arg(extent)
                          .arg(simulator.checksumCommitted() ? QStringLiteral("committed")
                                                             : QStringLiteral("not committed"))
                          .arg(simulator.bootMode() ? QStringLiteral("boot") : QStringLiteral("user"))
                          .arg(simulator.modbusConnections())
                          .arg(dumped));
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fenlowe-devsim"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fputs(TopUsage, stderr);
        return ExitUsage;
    }
    const QString device = arguments.at(1);
    if (device == QLatin1String("--help") || device == QLatin1String("-h")) {
        std::fputs(TopUsage, stdout);
        return 0;
    }
    // The parser reads the device's options as if the device were the program.
    const QStringList rest = QStringList{arguments.at(0) + QLatin1Char(' ') + device} + arguments.mid(2);
    if (device == QLatin1String("coupler"))
        return runCoupler(app, rest);
    std::fputs(TopUsage, stderr);
    return usageError(QStringLiteral("unknown device %1").arg(device));
}
