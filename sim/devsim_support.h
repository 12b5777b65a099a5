#pragma once

// What every fenlowe-devsim device shares: signals, output lines, numbers and
// the loopback rule.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>

namespace devsim {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// One device subcommand: its name, a line for the overview, and its main. `arguments`
// start with "fenlowe-devsim DEVICE" as the program name, for QCommandLineParser.
struct DevsimCommand
{
    const char *name;
    const char *summary;
    int (*run)(QCoreApplication &app, const QStringList &arguments);
};

// Ends the event loop on SIGINT or SIGTERM, outside the signal handler.
bool quitOnSignals(QCoreApplication &app);
// After quitOnSignals(): SIGUSR1 runs `powerCycle`, SIGUSR2 `toggleLink`, in
// the event loop.
void onPowerSignals(std::function<void()> powerCycle, std::function<void()> toggleLink);
// The lines a device prints for them.
QString powerLine(const char *device, bool firmware);
QString linkLine(const char *device, bool up);
// The help's paragraph on them and on --state.
constexpr const char *kPowerHelp =
    "SIGUSR1 power-cycles the device: it keeps its flash and starts its firmware\n"
    "only when its boot loader would. SIGUSR2 pulls its cable (nothing gets\n"
    "through, no reset) or puts it back. With --state, flash and mode outlive\n"
    "the process.";
// One write per line: verbose lines may come from a simulator's thread.
void printLine(FILE *stream, const QString &line);
// Prints "fenlowe-devsim: TEXT" on stderr and returns kExitUsage.
int usageError(const QString &text);
// Decimal, or hexadecimal with a 0x prefix. A leading zero does not mean octal.
bool parseNumber(const QString &text, qint64 minimum, qint64 maximum, qint64 &value);
// Reads option `name`, when given, as a number from `minimum` to `maximum` into
// `target`. The first bad value sets `error`; after that nothing more is read.
template <typename T>
void readNumber(const QCommandLineParser &parser, const char *name, qint64 minimum, qint64 maximum, T &target,
                QString &error)
{
    const QString key = QString::fromLatin1(name);
    if (!parser.isSet(key) || !error.isEmpty())
        return;
    qint64 value = 0;
    if (!parseNumber(parser.value(key), minimum, maximum, value))
        error = QStringLiteral("--%1: %2 is not a number from %3 to %4").arg(key, parser.value(key)).arg(minimum).arg(maximum);
    else
        target = static_cast<T>(value);
}
// Empty when `text` is an IPv4 address inside 127.0.0.0/8, else why it is refused.
QString checkLoopback(const QString &text);
// The parser's help with the device named in its usage line.
QString deviceHelp(const QString &help, const char *device);

// Writes what a simulator received to `path`; false, with the reason on
// stderr, when it cannot.
bool writeDump(const QString &path, const QByteArray &bytes);

// One option of a device: its name, the value's name (null for a switch) and its help.
struct OptionSpec
{
    const char *name;
    const char *value;
    const char *help;
};

// Adds `options` to `parser` (which already has --help) and parses `arguments`.
// -1 to go on; otherwise the exit status: 0 once the help is printed, kExitUsage
// for an unknown option, a missing value or a stray argument.
template <size_t N>
int parseDeviceOptions(QCommandLineParser &parser, const QStringList &arguments, const char *device,
                       const OptionSpec (&options)[N])
{
    return parseDeviceOptions(parser, arguments, device, options, N);
}
int parseDeviceOptions(QCommandLineParser &parser, const QStringList &arguments, const char *device,
                       const OptionSpec *options, size_t count);

// Each device's main, in devsim_<device>.cpp.
int runCoupler(QCoreApplication &app, const QStringList &arguments);
int runModule(QCoreApplication &app, const QStringList &arguments);
int runEthercat(QCoreApplication &app, const QStringList &arguments);
int runCanopen(QCoreApplication &app, const QStringList &arguments);

} // namespace devsim
