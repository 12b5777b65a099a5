#include "sim/devsim_support.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace devsim {

namespace {
int signalPipe[2] = {-1, -1};
std::function<void()> powerCycleAction;
std::function<void()> toggleLinkAction;

// The signal's number travels through the pipe; all work happens in the event loop.
void onSignal(int number)
{
    const char byte = char(number);
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

void dispatchSignals(QCoreApplication &app)
{
    char bytes[64];
    const ssize_t n = ::recv(signalPipe[0], bytes, sizeof bytes, MSG_DONTWAIT);
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == SIGUSR1 && powerCycleAction)
            powerCycleAction();
        else if (bytes[i] == SIGUSR2 && toggleLinkAction)
            toggleLinkAction();
        else if (bytes[i] == SIGINT || bytes[i] == SIGTERM)
            app.quit();
    }
}

} // namespace

bool quitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] { dispatchSignals(app); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Until a device sets its actions, these two are taken and ignored.
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void onPowerSignals(std::function<void()> powerCycle, std::function<void()> toggleLink)
{
    powerCycleAction = std::move(powerCycle);
    toggleLinkAction = std::move(toggleLink);
}

QString powerLine(const char *device, bool firmware)
{
    return QStringLiteral("%1 simulator: power cycled, %2").arg(QLatin1String(device),
        firmware ? QStringLiteral("running its firmware") : QStringLiteral("held in its boot loader"));
}

QString linkLine(const char *device, bool up)
{
    return QStringLiteral("%1 simulator: link %2").arg(QLatin1String(device),
        up ? QStringLiteral("up") : QStringLiteral("down (silent)"));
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
    return kExitUsage;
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

QString deviceHelp(const QString &help, const char *device)
{
    QString text = help;
    text.replace(QRegularExpression(QStringLiteral("^(Usage: \\S+)")), QStringLiteral("\\1 ") + QLatin1String(device));
    return text;
}

bool writeDump(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush()) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

int parseDeviceOptions(QCommandLineParser &parser, const QStringList &arguments, const char *device,
                       const OptionSpec *options, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        QCommandLineOption option(QString::fromLatin1(options[i].name), QString::fromLatin1(options[i].help));
        if (options[i].value)
            option.setValueName(QString::fromLatin1(options[i].value));
        parser.addOption(option);
    }
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        // The parser names only the program; the device belongs in the usage line.
        printLine(stdout, deviceHelp(parser.helpText(), device));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    return -1;
}

} // namespace devsim
