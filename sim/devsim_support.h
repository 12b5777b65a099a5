#pragma once

// What every fenlowe-devsim device shares: signals, output lines, numbers and
// the loopback rule.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <cstdio>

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
// One write per line: verbose lines may come from a simulator's thread.
void printLine(FILE *stream, const QString &line);
// Prints "fenlowe-devsim: TEXT" on stderr and returns kExitUsage.
int usageError(const QString &text);
// Decimal, or hexadecimal with a 0x prefix. A leading zero does not mean octal.
bool parseNumber(const QString &text, qint64 minimum, qint64 maximum, qint64 &value);
// Empty when `text` is an IPv4 address inside 127.0.0.0/8, else why it is refused.
QString checkLoopback(const QString &text);
// The parser's help with the device named in its usage line.
QString deviceHelp(const QString &help, const char *device);

// Each device's main, in devsim_<device>.cpp.
int runCoupler(QCoreApplication &app, const QStringList &arguments);
int runModule(QCoreApplication &app, const QStringList &arguments);
int runEcat(QCoreApplication &app, const QStringList &arguments);
int runCop(QCoreApplication &app, const QStringList &arguments);

} // namespace devsim
