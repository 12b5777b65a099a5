// fenlowe-devsim module: an Ethernet coupler's Modbus TCP server with the ISP
// tunnel to IO modules in slots 1 to 16, on a loopback address.

#include "sim/devsim_support.h"
#include "sim/module_simulator.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <functional>
#include <type_traits>

namespace devsim {

namespace {

// "3", "2-5", "1,3,9-12" -> the slots; empty on a bad list.
QVector<int> parseSlots(const QString &text)
{
    QVector<int> slotNumbers;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QStringList ends = part.split(QLatin1Char('-'));
        qint64 first = 0, last = 0;
        if (ends.size() > 2 || !parseNumber(ends.first(), 1, ModuleSimulatorConfig::kSlotCount, first)
            || !parseNumber(ends.last(), 1, ModuleSimulatorConfig::kSlotCount, last) || last < first)
            return {};
        for (int n = int(first); n <= int(last); ++n)
            if (!slotNumbers.contains(n))
                slotNumbers.push_back(n);
    }
    std::sort(slotNumbers.begin(), slotNumbers.end());
    return slotNumbers;
}

// The slots back as ranges, for the ready line.
QString slotText(const QVector<int> &slotNumbers)
{
    QStringList parts;
    for (int i = 0; i < slotNumbers.size();) {
        int j = i;
        while (j + 1 < slotNumbers.size() && slotNumbers[j + 1] == slotNumbers[j] + 1)
            ++j;
        parts << (i == j ? QString::number(slotNumbers[i]) : QStringLiteral("%1-%2").arg(slotNumbers[i]).arg(slotNumbers[j]));
        i = j + 1;
    }
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QLatin1Char(','));
}

} // namespace

int runModule(QCoreApplication &app, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates an Ethernet coupler with IO modules behind it, on a loopback address,\n"
        "until SIGINT or SIGTERM. Numbers are decimal or 0x-prefixed hexadecimal.\n"
        "Per-slot options take VALUE for every slot or SLOTS=VALUE, where SLOTS is a\n"
        "list such as 3, 2-5 or 1,4-6; they may be repeated.\n") + QLatin1String(kPowerHelp));
    parser.addHelpOption();
    const OptionSpec options[] = {
        {"ip", "address", "Address to listen on, inside 127.0.0.0/8 (required)."},
        {"modbus-port", "port", "Modbus TCP port (default 502; 0 lets the system choose)."},
        {"slots", "slots", "Slots holding a module (default 1-16); the others are empty."},
        {"no-modbus", nullptr, "Start no Modbus TCP server: connections are refused."},
        {"product-code", "[slots=]value", "Product code register (default 0x3101)."},
        {"firmware-version", "[slots=]value", "Firmware version register (default 0x1000)."},
        {"small-flash", "slots", "These modules have 16 sectors instead of 64."},
        {"part-id", "[slots=]value", "Answer to J (default: by flash layout)."},
        {"sector-size", "bytes", "Flash sector size, a multiple of 256 (default 4096)."},
        {"never-sync", "slots", "These modules never answer \"?\"."},
        {"sync-on-try", "[slots=]k", "Answer \"?\" only from the k-th try on."},
        {"erase-ms", "[slots=]ms", "How long an erase takes (default 20)."},
        {"flip", "slot=address", "Reading flash returns this byte corrupted."},
        {"flip-mask", "mask", "XOR mask for the corrupted byte (default 0xFF)."},
        {"silent-after", "[slots=]n", "Stop answering after n pass-through requests."},
        {"fail", "[slots=]letter:code", "ISP command LETTER always returns CODE."},
        {"split-replies", nullptr, "Send every response in two writes."},
        {"split-at", "n", "Bytes in the first write (default: half)."},
        {"split-pause", "ms", "Pause between the two writes (default 50)."},
        {"delay", "ms", "Hold module answers back this long."},
        {"delay-command", "letter", "Delay only answers to this ISP command ('?' for sync)."},
        {"close-after", "n", "Drop each connection after n requests."},
        {"foreign-transaction", "letter", "Answer this ISP command with another transaction identifier."},
        {"foreign-first", nullptr, "...in an extra response before the right one instead."},
        {"silent-control", nullptr, "Act on control and finish requests but never confirm them."},
        {"refuse-control", nullptr, "Refuse control and finish requests with exception 04."},
        {"power-off-after-copies", "n", "Power off right after answering the n-th successful C."},
        {"state", "folder", "Keep each module's flash in this folder across runs."},
        {"dump-flash", "dir", "On exit, write each module's flash to DIR/slot-NN.bin."},
        {"verbose", nullptr, "Print one line per received request."},
    };
    if (const int status = parseDeviceOptions(parser, arguments, "module", options); status >= 0)
        return status;

    const auto flag = [&](const char *name) { return parser.isSet(QString::fromLatin1(name)); };
    const auto value = [&](const char *name) { return parser.value(QString::fromLatin1(name)); };
    if (!flag("ip"))
        return usageError(QStringLiteral("--ip is required (an address in 127.0.0.0/8)"));

    ModuleSimulatorConfig config;
    ModuleCouplerFaults &faults = config.faults;
    config.ip = value("ip");
    QString error = checkLoopback(config.ip);
    if (!error.isEmpty())
        return usageError(error);

    const auto number = [&](const QString &key, const QString &text, qint64 minimum, qint64 maximum, qint64 &out) {
        if (!error.isEmpty())
            return false;
        if (parseNumber(text, minimum, maximum, out))
            return true;
        error = QStringLiteral("--%1: %2 is not a number from %3 to %4").arg(key, text).arg(minimum).arg(maximum);
        return false;
    };
    const auto single = [&](const char *name, qint64 minimum, qint64 maximum, auto &target) {
        qint64 v = 0;
        const QString key = QString::fromLatin1(name);
        if (parser.isSet(key) && number(key, parser.value(key), minimum, maximum, v))
            target = static_cast<std::remove_reference_t<decltype(target)>>(v);
    };
    const auto slotList = [&](const char *name, const QString &text) {
        const QVector<int> slotNumbers = parseSlots(text);
        if (slotNumbers.isEmpty() && error.isEmpty())
            error = QStringLiteral("--%1: %2 is not a list of slots from 1 to 16").arg(QLatin1String(name), text);
        return slotNumbers;
    };
    // SLOTS=VALUE or VALUE; `apply` gets each slot's config and the text after '='.
    const auto perSlot = [&](const char *name, const std::function<void(ModuleSlotConfig &, const QString &)> &apply) {
        for (const QString &entry : parser.values(QString::fromLatin1(name))) {
            const int eq = entry.indexOf(QLatin1Char('='));
            const QVector<int> slotNumbers = eq < 0 ? parseSlots(QStringLiteral("1-16")) : slotList(name, entry.left(eq));
            for (int n : slotNumbers)
                apply(config.slot(n), entry.mid(eq + 1));
        }
    };
    const auto perSlotNumber = [&](const char *name, qint64 minimum, qint64 maximum,
                                   const std::function<void(ModuleSlotConfig &, qint64)> &apply) {
        perSlot(name, [&](ModuleSlotConfig &slot, const QString &text) {
            qint64 v = 0;
            if (number(QString::fromLatin1(name), text, minimum, maximum, v))
                apply(slot, v);
        });
    };

    single("modbus-port", 0, 65535, config.modbusPort);
    single("sector-size", 256, 1 << 20, config.sectorSize);
    if (config.sectorSize % 256 != 0 && error.isEmpty())
        error = QStringLiteral("--sector-size: %1 is not a multiple of 256").arg(config.sectorSize);
    single("split-at", 1, 259, faults.splitAt);
    single("split-pause", 0, 3600000, faults.splitPauseMs);
    single("delay", 0, 3600000, faults.replyDelayMs);
    single("close-after", 1, 1 << 30, faults.closeAfterRequests);
    single("power-off-after-copies", 1, 1 << 30, faults.powerOffAfterCopies);
    config.stateFolder = value("state");
    qint64 flipMask = 0xFF;
    single("flip-mask", 1, 255, flipMask);
    if (flag("delay-command")) {
        const QString letter = value("delay-command");
        if (letter.size() != 1 || letter.at(0).unicode() > 0x7E)
            error = QStringLiteral("--delay-command: give one ISP command letter");
        else
            faults.delayCommand = char(letter.at(0).toLatin1());
    }
    if (flag("foreign-transaction")) {
        const QString letter = value("foreign-transaction");
        if (letter.size() != 1 || letter.at(0).unicode() > 0x7E)
            error = QStringLiteral("--foreign-transaction: give one ISP command letter");
        else
            faults.foreignCommand = char(letter.at(0).toLatin1());
    }
    faults.foreignBeforeAnswer = flag("foreign-first");
    faults.splitReplies = flag("split-replies");
    faults.silentControl = flag("silent-control");
    faults.refuseControl = flag("refuse-control");
    config.modbusEnabled = !flag("no-modbus");

    QVector<int> present = parseSlots(QStringLiteral("1-16"));
    if (flag("slots"))
        present = slotList("slots", value("slots"));
    for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n)
        config.slot(n).present = present.contains(n);
    for (const QString &text : parser.values(QStringLiteral("small-flash")))
        for (int n : slotList("small-flash", text))
            config.slot(n).layout = FlashLayout::Small;
    for (const QString &text : parser.values(QStringLiteral("never-sync")))
        for (int n : slotList("never-sync", text))
            config.slot(n).syncOnTry = 0;
    perSlotNumber("product-code", 0, 0xFFFF, [](ModuleSlotConfig &s, qint64 v) { s.productCode = quint16(v); });
    perSlotNumber("firmware-version", 0, 0xFFFF, [](ModuleSlotConfig &s, qint64 v) { s.firmwareVersion = quint16(v); });
    perSlotNumber("part-id", 1, 0xFFFFFFFFll, [](ModuleSlotConfig &s, qint64 v) { s.partId = quint32(v); });
    perSlotNumber("sync-on-try", 1, 1 << 20, [](ModuleSlotConfig &s, qint64 v) { s.syncOnTry = int(v); });
    perSlotNumber("erase-ms", 0, 3600000, [](ModuleSlotConfig &s, qint64 v) { s.eraseMs = int(v); });
    perSlotNumber("silent-after", 0, 1 << 30, [](ModuleSlotConfig &s, qint64 v) { s.silentAfterPassThrough = int(v); });
    for (const QString &entry : parser.values(QStringLiteral("flip"))) {
        const int eq = entry.indexOf(QLatin1Char('='));
        qint64 slot = 0, address = 0;
        if (eq < 0) {
            if (error.isEmpty())
                error = QStringLiteral("--flip: give SLOT=ADDRESS");
        } else if (number(QStringLiteral("flip"), entry.left(eq), 1, 16, slot)
                   && number(QStringLiteral("flip"), entry.mid(eq + 1), 0, (1 << 30) - 1, address)) {
            config.slot(int(slot)).flipAddress = int(address);
            config.slot(int(slot)).flipMask = quint8(flipMask);
        }
    }
    perSlot("fail", [&](ModuleSlotConfig &s, const QString &text) {
        const QStringList parts = text.split(QLatin1Char(':'));
        qint64 code = 0;
        if (parts.size() != 2 || parts[0].size() != 1 || parts[0].at(0).unicode() > 0x7E) {
            if (error.isEmpty())
                error = QStringLiteral("--fail: give LETTER:CODE, such as C:11");
        } else if (number(QStringLiteral("fail"), parts[1], 0, 255, code)) {
            s.failCommand = char(parts[0].at(0).toLatin1());
            s.failCode = int(code);
        }
    });
    if (!error.isEmpty())
        return usageError(error);

    if (!quitOnSignals(app)) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: cannot watch for signals"));
        return kExitFailure;
    }

    ModuleSimulator simulator(config);
    if (flag("verbose"))
        simulator.setRequestObserver(
            [](const ModuleRequestRecord &record) { printLine(stdout, describeModuleRequest(record)); });
    if (!simulator.start()) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(simulator.errorString()));
        return kExitFailure;
    }
    printLine(stdout, QStringLiteral("module simulator on %1 (modbus %2, slots %3)")
                          .arg(config.ip)
                          .arg(config.modbusEnabled ? QString::number(simulator.modbusPort()) : QStringLiteral("off"))
                          .arg(slotText(present)));
    onPowerSignals(
        [&simulator, present] {
            simulator.powerCycle();
            QStringList held;
            for (int n : present)
                if (!simulator.runningFirmware(n))
                    held << QString::number(n);
            printLine(stdout, held.isEmpty() ? powerLine("module", true)
                                             : powerLine("module", false) + QStringLiteral(": slots %1").arg(held.join(QLatin1Char(','))));
        },
        [&simulator] {
            simulator.setLinkUp(!simulator.linkUp());
            printLine(stdout, linkLine("module", simulator.linkUp()));
        });

    app.exec();
    simulator.stop();

    int status = 0;
    QVector<int> started;
    for (int n : present)
        if (simulator.firmwareStarted(n))
            started.push_back(n);
    QString dumped;
    if (flag("dump-flash")) {
        const QString dir = value("dump-flash");
        QDir().mkpath(dir);
        for (int n : present) {
            const QString path = QDir(dir).filePath(QStringLiteral("slot-%1.bin").arg(n, 2, 10, QLatin1Char('0')));
            if (!writeDump(path, simulator.flash(n)))
                status = kExitFailure;
        }
        if (status == 0)
            dumped = QStringLiteral(", flash dumped to %1").arg(dir);
    }
    printLine(stdout, QStringLiteral("module simulator stopped: %1 Modbus requests (%2 register reads, %3 tunnel), "
                                     "%4 connections, new firmware started in slots %5%6")
                          .arg(simulator.requests().size())
                          .arg(simulator.requestCount(0x03))
                          .arg(simulator.requestCount(0x6D))
                          .arg(simulator.modbusConnections())
                          .arg(slotText(started))
                          .arg(dumped));
    return status;
}

} // namespace devsim
