// fenlowe-devsim cop: the CANopen coupler behind its USB serial adapter, on a
// pseudo-terminal reached through a symlink.

#include "sim/canopen_simulator.h"
#include "sim/devsim_support.h"

#include <QCommandLineParser>
#include <QFile>
#include <type_traits>

namespace devsim {

namespace {

// The deployment's keys from the build's cache values, when the build has them.
#ifdef FENLOWE_DEVSIM_COP_COMMAND_KEY
const char *const defaultCommandKey = FENLOWE_DEVSIM_COP_COMMAND_KEY;
#else
// With neither a build value nor the option, key() ends up with an empty text and refuses the run,
// so such a build needs --command-key each time.
const char *const defaultCommandKey = nullptr;
#endif
#ifdef FENLOWE_DEVSIM_COP_PROGRAMMING_KEY
const char *const defaultProgrammingKey = FENLOWE_DEVSIM_COP_PROGRAMMING_KEY;
#else
const char *const defaultProgrammingKey = nullptr;
#endif

} // namespace

// Turns the command line into a config, runs the simulator in the event loop until a signal ends
// it, then reports from the simulator's final state. The order matters: the options are checked
// before anything is opened, and the dump and the counts are read after stop(). A bad option ends
// in usageError(); a failed start or dump gives kExitFailure.
int runCanopen(QCoreApplication &app, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates a CANopen coupler behind its USB serial adapter on a pseudo-terminal\n"
        "until SIGINT or SIGTERM. Numbers are decimal or 0x-prefixed hexadecimal. The keys\n"
        "default to the build's FENLOWE_COP_COMMAND_KEY and FENLOWE_COP_PROGRAMMING_KEY.\n") + QLatin1String(kPowerHelp));
    parser.addHelpOption();
    const OptionSpec options[] = {
        {"link", "path", "Symlink to make to the pseudo-terminal (required); a stale symlink is replaced."},
        {"node-id", "n", "CANopen node ID, 1 to 127 (default 1)."},
        {"command-key", "value", "Key expected on 0x5100:01 to :04."},
        {"programming-key", "value", "Key expected on 0x5100:08."},
        {"boot-mode", nullptr, "Start in the boot loader instead of the firmware."},
        {"restart-ms", "ms", "A restart takes this long; frames meanwhile are lost."},
        {"silent", nullptr, "Answer nothing at all."},
        {"silent-after", "n", "Answer nothing once this many SDO requests were answered."},
        {"boot-entry-fails", nullptr, "0x5100:01 restarts into the firmware again."},
        {"mode-tag", "value", "0x5101:00 answers this 32-bit value."},
        {"flip-address", "address", "Window uploads carry this flash byte corrupted."},
        {"flip-mask", "mask", "XOR mask for the corrupted byte (default 0xFF)."},
        {"no-boot-up", nullptr, "Send no boot-up frame after restarting into the firmware."},
        {"stay-in-boot", nullptr, "0x5100:03 restarts into the boot loader again."},
        {"split", nullptr, "Send every frame in two writes."},
        {"split-at", "n", "Bytes in the first write (default 5)."},
        {"split-pause", "ms", "Pause between the two writes (default 50)."},
        {"delay", "ms", "Hold every answer back this long."},
        {"port-held", nullptr, "Hold the port exclusively, as another program would."},
        {"abort", "index[:sub]", "Refuse every SDO to this object (all its sub-indices without :sub)."},
        {"abort-code", "code", "The abort code for --abort (default 0x08000020)."},
        {"heartbeat-nodes", "list", "Other nodes on the bus, e.g. 2,3,4: each sends its heartbeat."},
        {"heartbeat-ms", "ms", "Heartbeat interval of the other nodes (default 100)."},
        {"emergency-ms", "ms", "The first other node sends an emergency this often."},
        {"pdo-ms", "ms", "The first other node sends its TPDO1 this often."},
        {"other-sdo-node", "n", "Before each answer, node n answers about the same object too."},
        {"other-sdo-after-boot-up", nullptr, "Node n answers once after each boot-up frame instead."},
        {"power-off-after-blocks", "n", "Power off right after answering the n-th programmed block (0x5100:06)."},
        {"state", "folder", "Keep the flash, the commit and the mode in this folder across runs."},
        {"dump-flash", "file", "On exit, write the flash from 0x8000 up to the highest programmed block."},
        {"verbose", nullptr, "Print one line per received frame."},
    };
    // A status of 0 or more ends the run here and becomes the exit code; a negative one means that
    // work goes on.
    if (const int status = parseDeviceOptions(parser, arguments, "cop", options); status >= 0)
        return status;

    CanopenSimulatorConfig config;
    CanopenFaults &faults = config.faults;
    QString error;
    // Stores the number only when it lies in the range; a refused text leaves target as it was.
    // The cast to target's own type is unchecked, so the limits passed in must fit that type: 1 to
    // 127 fits a byte, 0xFFFFFFFF needs 32 unsigned bits.
    const auto numberText = [&](const QString &key, const QString &text, qint64 minimum, qint64 maximum,
                                auto &target) {
        // The first error is kept, so the message names the first bad option in the order of the
        // calls below, not in the order typed.
        if (!error.isEmpty())
            return;
        qint64 value = 0;
        if (!parseNumber(text, minimum, maximum, value))
            error = QStringLiteral("--%1: %2 is not a number from %3 to %4").arg(key, text).arg(minimum).arg(maximum);
        else
            target = static_cast<std::remove_reference_t<decltype(target)>>(value);
    };
    // An option that was not given leaves target alone, which is how the defaults in the config
    // struct survive.
    const auto number = [&](const char *name, qint64 minimum, qint64 maximum, auto &target) {
        const QString key = QString::fromLatin1(name);
        if (parser.isSet(key))
            numberText(key, parser.value(key), minimum, maximum, target);
    };
    const auto flag = [&](const char *name) { return parser.isSet(QString::fromLatin1(name)); };
    // Keys: the option, else the build's value; never echoed back, even when refused.
    const auto key = [&](const char *name, const char *fallback, quint32 &target) {
        const QString option = QString::fromLatin1(name);
        // The option beats the build's value even when it is empty: --command-key= yields an empty
        // text and is refused below instead of falling back.
        const QString text = parser.isSet(option) ? parser.value(option)
                             : fallback        ? QString::fromLatin1(fallback)
                                               : QString();
        if (!error.isEmpty())
            return;
        if (text.isEmpty()) {
            error = QStringLiteral("--%1 is required: this build has no default").arg(option);
            return;
        }
        qint64 value = 0;
        if (!parseNumber(text, 0, 0xFFFFFFFFLL, value))
            error = QStringLiteral("--%1: not a 32-bit number").arg(option);
        else
            target = quint32(value);
    };

    if (!flag("link"))
        return usageError(QStringLiteral("--link is required (the path the client opens)"));
    config.linkPath = parser.value(QStringLiteral("link"));
    number("node-id", 1, 127, config.nodeId);
    // Unlike number(), key() also acts when the option is missing, because it has to pick up the
    // build's value or report that there is none.
    key("command-key", defaultCommandKey, config.commandKey);
    key("programming-key", defaultProgrammingKey, config.programmingKey);
    number("restart-ms", 0, 3600000, config.restartMs);
    number("silent-after", 0, 0x7FFFFFFF, faults.silentAfterRequests);
    number("power-off-after-blocks", 1, 0x7FFFFFFF, faults.powerOffAfterProgrammedBlocks);
    config.stateFolder = parser.value(QStringLiteral("state"));
    number("mode-tag", 0, 0xFFFFFFFFLL, faults.modeTag);
    number("flip-address", CanopenSimulator::kFlashBase, CanopenSimulator::kFlashBase + CanopenSimulator::kFlashSize - 1,
           faults.flipAddress);
    // A mask of 0 is refused because XOR with 0 changes nothing; the default 0xFF turns 0x12 into
    // 0xED.
    number("flip-mask", 1, 255, faults.flipMask);
    number("split-at", 1, 10, faults.splitAt);
    number("split-pause", 0, 3600000, faults.splitPauseMs);
    number("delay", 0, 3600000, faults.answerDelayMs);
    number("abort-code", 0, 0xFFFFFFFFLL, faults.abortCode);
    number("heartbeat-ms", 1, 3600000, config.traffic.heartbeatMs);
    number("emergency-ms", 1, 3600000, config.traffic.emergencyMs);
    number("pdo-ms", 1, 3600000, config.traffic.pdoMs);
    number("other-sdo-node", 1, 127, config.traffic.otherSdoNode);
    // Splits at the colon: 0x5100:08 gives index 0x5100 and sub-index 8, while 0x5100 alone leaves
    // sub at -1, a value outside 0 to 0xFF that stands for all sub-indices. An earlier error skips
    // the block, so it is not overwritten.
    if (flag("abort") && error.isEmpty()) {
        const QStringList parts = parser.value(QStringLiteral("abort")).split(QLatin1Char(':'));
        qint64 index = 0;
        qint64 sub = -1;
        // split() yields at least one part even for an empty text, so parts[0] exists; parts[1] is
        // read only after the size test.
        if (parts.size() > 2 || !parseNumber(parts[0], 0, 0xFFFF, index)
            || (parts.size() == 2 && !parseNumber(parts[1], 0, 0xFF, sub)))
            error = QStringLiteral("--abort: %1 is not an object such as 0x5100:08").arg(parser.value(QStringLiteral("abort")));
        faults.abortIndex = int(index);
        faults.abortSubIndex = int(sub);
    }
    if (flag("heartbeat-nodes") && error.isEmpty()) {
        for (const QString &node : parser.value(QStringLiteral("heartbeat-nodes")).split(QLatin1Char(','))) {
            qint64 value = 0;
            if (!parseNumber(node, 1, 127, value)) {
                error = QStringLiteral("--heartbeat-nodes: %1 is not a node ID from 1 to 127").arg(node);
                break;
            }
            config.traffic.heartbeatNodes << quint8(value);
        }
    }
    if (!error.isEmpty())
        return usageError(error);
    config.startInBootMode = flag("boot-mode");
    faults.silent = flag("silent");
    faults.bootEntryFails = flag("boot-entry-fails");
    faults.noBootUp = flag("no-boot-up");
    faults.stayInBootAfterRestart = flag("stay-in-boot");
    // Either tuning option switches splitting on by itself, so --split-at 3 works without --split.
    faults.splitAnswers = flag("split") || flag("split-at") || flag("split-pause");
    faults.portHeld = flag("port-held");
    config.traffic.otherSdoAfterBootUp = flag("other-sdo-after-boot-up");

    // Signals are hooked up before the simulator exists. A signal then ends the event loop and the
    // code after exec() still runs, where the default action would kill the process without dump
    // or summary.
    if (!quitOnSignals(app)) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: cannot watch for signals"));
        return kExitFailure;
    }

    CanopenSimulator simulator(config);
    if (flag("verbose"))
        simulator.setFrameObserver([](const CanopenFrameRecord &record) {
            printLine(stdout, describeCanopenFrame(record));
        });
    if (!simulator.start()) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(simulator.errorString()));
        return kExitFailure;
    }
    // Both values go into one arg() call, so a percent sign in the path is not taken for a
    // placeholder.
    printLine(stdout, QStringLiteral("cop simulator on %1 (node %2)").arg(config.linkPath, QString::number(config.nodeId)));
    // Both callbacks hold a reference to the local simulator, so they must not run after this
    // function returns. The second one toggles: the same signal takes the link down and, the next
    // time, up again.
    onPowerSignals(
        [&simulator] {
            simulator.powerCycle();
            printLine(stdout, powerLine("cop", simulator.commitValid()));
        },
        [&simulator] {
            simulator.setLinkUp(!simulator.linkUp());
            printLine(stdout, linkLine("cop", simulator.linkUp()));
        });

    app.exec();
    simulator.stop();

    int status = 0;
    const int extent = simulator.writtenExtent();
    QString dumped;
    if (flag("dump-flash")) {
        const QString path = parser.value(QStringLiteral("dump-flash"));
        // The extent counts from the start of the flash, so left() cuts off the part beyond it. A
        // failed write changes the exit code, but the summary is still printed.
        if (writeDump(path, simulator.flash().left(extent)))
            dumped = QStringLiteral(", flash dumped to %1").arg(path);
        else
            status = kExitFailure;
    }
    int windowWrites = 0;
    int programmed = 0;
    int filled = 0;
    for (const CanopenFrameRecord &r : simulator.requests()) {
        // The top three bits of an SDO command byte are its specifier, and 1 from a client starts
        // a download, that is a write: 0x23 >> 5 is 1 and counts, 0x40 >> 5 is 2, an upload, and
        // is skipped. Requests with another outcome than Answered are left out as well.
        if (r.outcome != CanopenFrameRecord::Outcome::Answered || (r.command >> 5) != 1)
            continue;
        if (r.index == canopen_object::kWindow)
            ++windowWrites;
        else if (r.index == canopen_object::kCommand && r.subIndex == 6)
            ++programmed;
        else if (r.index == canopen_object::kCommand && r.subIndex == 7)
            ++filled;
    }
    // Each arg() fills the lowest placeholder left, so the order of the calls must match the
    // numbering. The dump text brings its own comma, so without a dump the line simply ends after
    // the boot-up frames.
    printLine(stdout, QStringLiteral("cop simulator stopped: %1 frames, %2 window writes, %3 blocks programmed, "
                                     "%4 blocks read, %5 bytes written, %6, %7 mode, %8 boot-up frames%9")
                          .arg(simulator.requestCount())
                          .arg(windowWrites)
                          .arg(programmed)
                          .arg(filled)
                          .arg(extent)
                          .arg(simulator.committed() ? QStringLiteral("committed") : QStringLiteral("not committed"))
                          .arg(simulator.mode() == CanopenMode::Boot ? QStringLiteral("boot") : QStringLiteral("user"))
                          .arg(simulator.bootUpFrames())
                          .arg(dumped));
    return status;
}

} // namespace devsim
