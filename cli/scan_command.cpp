/*
 * Turns the scan options into one plant_scan::Request, runs it and reports what answered. All
 * options are checked before the first device is asked, so a usage error ends the command with no
 * traffic sent. Results go to stdout as a table or JSON, while errors and devices left out of the
 * plan go to stderr, which keeps stdout parseable. The optional plan file is written last, from
 * the same device list that was printed.
 */
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/plant_scan.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>

namespace {

const QCommandLineOption ipOption(QStringLiteral("ip"),
                                  QStringLiteral("Addresses to ask over Modbus TCP: A, A-B or A/N (N 16 to 32); "
                                                 "repeatable."),
                                  QStringLiteral("RANGE"));
// The default is text that goes through the same range check as a typed value, so runScan needs no
// separate case for a missing option. The slots, node and timeout options work the same way.
const QCommandLineOption modbusPortOption(QStringLiteral("modbus-port"),
                                          QStringLiteral("The couplers' Modbus TCP port (default 502)."),
                                          QStringLiteral("P"), QStringLiteral("502"));
const QCommandLineOption slotsOption(QStringLiteral("slots"),
                                     QStringLiteral("The module slots read on each coupler, A-B within 1-16 "
                                                    "(default 1-16)."),
                                     QStringLiteral("A-B"), QStringLiteral("1-16"));
const QCommandLineOption interfaceOption(QStringLiteral("interface"),
                                         QStringLiteral("A network card with an EtherCAT segment to read; "
                                                        "repeatable."),
                                         QStringLiteral("CARD"));
const QCommandLineOption comOption(QStringLiteral("com"),
                                   QStringLiteral("A COM port with a CANopen coupler to ask; repeatable."),
                                   QStringLiteral("N"));
// Takes one value that applies to every --com port of the command, so couplers with different node
// IDs need separate scans.
const QCommandLineOption nodeOption(QStringLiteral("node"),
                                    QStringLiteral("The CANopen couplers' node ID, 1 to 127 (default 1)."),
                                    QStringLiteral("ID"), QStringLiteral("1"));
const QCommandLineOption timeoutOption(QStringLiteral("timeout-ms"),
                                       QStringLiteral("How long each answer may take (default 300)."),
                                       QStringLiteral("MS"), QStringLiteral("300"));
const QCommandLineOption packagesOption(QStringLiteral("packages"),
                                        QStringLiteral("The folder of .hex packages to fit couplers and modules "
                                                       "(default: the Coupler and Module firmware folders)."),
                                        QStringLiteral("DIR"));
const QCommandLineOption planOption(QStringLiteral("plan"),
                                    QStringLiteral("Writes a batch plan for the devices with one checked fit."),
                                    QStringLiteral("FILE"));
const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Prints one JSON array."));

// Writes by length, so the bytes go out as they are, with no format characters interpreted.
void print(std::FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

int runScan(const QCommandLineParser &parser)
{
    plant_scan::Request request;
    QString error;
    for (const QString &range : parser.values(ipOption))
        if (!plant_scan::parseRange(range, request.addresses, error))
            return usageError("scan", error);
    // A reference, so the slots, port and timeout set below land in the request itself.
    plant_scan::EthernetScan &scan = request.ethernet;
    if (!plant_scan::parseSlots(parser.value(slotsOption), scan.firstSlot, scan.lastSlot, error))
        return usageError("scan", error);
    // Shared by the numeric options below. Each is range-checked first, and no upper limit exceeds
    // 0x7FFFFFFF, so the casts to int lose nothing.
    qint64 number = 0;
    if (!parseNumberOption(parser.value(modbusPortOption), 1, 65535, number))
        return usageError("scan", QStringLiteral("--modbus-port takes a port from 1 to 65535"));
    scan.modbusPort = int(number);
    if (!parseNumberOption(parser.value(timeoutOption), 1, 600000, number))
        return usageError("scan", QStringLiteral("--timeout-ms takes 1 to 600000"));
    scan.timeoutMs = int(number);
    if (!parseNumberOption(parser.value(nodeOption), 1, 127, number))
        return usageError("scan", QStringLiteral("--node takes a node ID from 1 to 127"));
    // Read before the ports because each entry stores it: --com 3 --com 5 --node 7 gives {3, 7}
    // and {5, 7}.
    const int node = int(number);
    for (const QString &com : parser.values(comOption)) {
        if (!parseNumberOption(com, 1, 0x7FFFFFFF, number))
            return usageError("scan", QStringLiteral("--com takes a COM port number"));
        request.comPorts.push_back({int(number), node});
    }
    request.cards = parser.values(interfaceOption);
    // Without the option the folder stays empty, which selects the default firmware folders.
    if (parser.isSet(packagesOption))
        request.packagesFolder = parser.value(packagesOption);

    QStringList errors;
    const QVector<plant_scan::Device> devices = plant_scan::scan(request, errors);
    for (const QString &text : errors)
        print(stderr, QStringLiteral("fenlowe-cli scan: %1\n").arg(text).toLocal8Bit());
    // A card or port that could not be opened fails the command, but the devices found elsewhere
    // are still printed and planned. Finding no device at all is not a failure.
    const int status = errors.isEmpty() ? cli_exit::kSuccess : cli_exit::kFailure;

    if (parser.isSet(jsonOption))
        print(stdout, QJsonDocument(plant_scan::toJson(devices)).toJson(QJsonDocument::Indented));
    else
        print(stdout, plant_scan::table(devices).toLocal8Bit());

    if (parser.isSet(planOption)) {
        QStringList leftOut;
        const QByteArray csv = plant_scan::plan(devices, leftOut);
        // These lines are information only and leave the exit status as it is.
        for (const QString &line : leftOut)
            print(stderr, QStringLiteral("fenlowe-cli scan: left out of the plan: %1\n").arg(line).toLocal8Bit());
        QFile file(QString::fromLocal8Bit(pathArgument(parser.value(planOption))));
        // The write is tried only after a successful open, and a short write counts as a failure
        // too. Truncate keeps the tail of a longer, older plan from staying behind the new rows.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(csv) != csv.size()) {
            print(stderr, QStringLiteral("fenlowe-cli scan: cannot write %1: %2\n")
                              .arg(parser.value(planOption), file.errorString())
                              .toLocal8Bit());
            // Fails even when the scan had no errors; the device list is already on stdout by
            // then.
            return cli_exit::kFailure;
        }
    }
    return status;
}

} // namespace

CliCommand scanCommand()
{
    return CliCommand{"scan",
                      "Finds the devices and what fits them, changing nothing on them; --plan writes a batch "
                      "plan.",
                      "",
                      [] {
                          // The list is built when the lambda is called, not when the command
                          // entry is created. An option missing here is unknown to a parser set up
                          // from this list, even if runScan reads it.
                          return QList<QCommandLineOption>{ipOption, modbusPortOption, slotsOption, interfaceOption,
                                                           comOption, nodeOption, timeoutOption, packagesOption,
                                                           planOption, jsonOption};
                      },
                      runScan, nullptr, {}};
}
