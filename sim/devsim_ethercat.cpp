// fenlowe-devsim ecat: a segment of EtherCAT slaves (the coupler first, then
// plain IO slaves) answering raw frames on one network interface.

#include "sim/devsim_support.h"
#include "sim/ethercat_simulator.h"

#include <QCommandLineParser>
#include <QFile>
#include <type_traits>

namespace devsim {

namespace {

// Gives the short name of a state for the summary. A value that matches none of the five cases,
// such as a state with a flag bit added, is shown in hexadecimal so that nothing is hidden: 0x13
// stays readable as 0x13.
QString stateText(quint8 state)
{
    switch (state) {
    case ethercat_state::kInit: return QStringLiteral("INIT");
    case ethercat_state::kPreOp: return QStringLiteral("PRE-OP");
    case ethercat_state::kBoot: return QStringLiteral("BOOT");
    case ethercat_state::kSafeOp: return QStringLiteral("SAFE-OP");
    case ethercat_state::kOp: return QStringLiteral("OP");
    default: return QStringLiteral("0x%1").arg(state, 0, 16);
    }
}

} // namespace

// Reads the options into an EthercatSegmentConfig, checks the pairs that depend on each other,
// then serves frames on the interface until a signal ends the event loop. Afterwards it prints the
// summary, the touches of IO slaves and, on request, the traces, which it reads from the segment
// after stop(). A failed start, a failed dump or an error text left in the simulator gives
// kExitFailure; a bad option ends in usageError().
int runEthercat(QCoreApplication &app, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates an EtherCAT segment on a network interface until SIGINT or SIGTERM:\n"
        "slave 1 is the coupler (application firmware that hands over to its boot\n"
        "loader after the unlock value and a BOOT request; the boot loader takes a\n"
        "file by FoE), slaves 2 and up are IO slaves that must not be touched.\n"
        "Needs root or CAP_NET_RAW. Use a veth end, best inside a network namespace\n"
        "of its own, never a card on a plant network. Numbers are decimal or\n"
        "0x-prefixed hexadecimal; FoE segments count from 1 (the first DATA).\n") + QLatin1String(kPowerHelp));
    parser.addHelpOption();
    const OptionSpec options[] = {
        {"interface", "name", "Network interface to answer on (required)."},
        {"slaves", "n", "Slaves on the segment, the coupler included (default 2; 0: no slaves, frames are lost)."},
        {"loop-without-slaves", nullptr, "With --slaves 0, send every frame back unchanged, like a loopback plug."},
        {"vendor-id", "value", "Coupler's SII vendor id."},
        {"product-code", "value", "Coupler's SII product code."},
        {"revision", "value", "Coupler's SII revision."},
        {"serial", "value", "Coupler's SII serial number."},
        {"mailbox-out-offset", "address", "Standard receive mailbox (SM0) start in the SII (default 0x1000)."},
        {"mailbox-out-size", "bytes", "Standard receive mailbox size (default 128)."},
        {"mailbox-in-offset", "address", "Standard send mailbox (SM1) start (default 0x1080)."},
        {"mailbox-in-size", "bytes", "Standard send mailbox size (default 128)."},
        {"boot-mailbox-out-offset", "address", "Bootstrap receive mailbox start (default 0x1000)."},
        {"boot-mailbox-out-size", "bytes", "Bootstrap receive mailbox size (default 512)."},
        {"boot-mailbox-in-offset", "address", "Bootstrap send mailbox start (default 0x1200)."},
        {"boot-mailbox-in-size", "bytes", "Bootstrap send mailbox size (default 512)."},
        {"unlock-value", "value", "Value 0x5000:03 must receive (default: the build's)."},
        {"foe-password", "value", "FoE write password (default: the build's)."},
        {"expect-file-name", "name", "FoE write must name this file (or its start, cut to the mailbox)."},
        {"max-file-size", "bytes", "Larger files end in FoE ERR \"disk full\" (default 16 MiB)."},
        {"eeprom-read-8", nullptr, "The ESC reads 8 SII bytes per command instead of 4."},
        {"start-in-boot", nullptr, "The coupler starts in its boot loader and stays in BOOT until it got a file."},
        {"unlock-ignored", nullptr, "The unlock value is acknowledged but BOOT is always refused."},
        {"unlock-abort-code", "code", "Abort every SDO download to 0x5000:03 with this abort code."},
        {"boot-refused-code", "code", "Refuse every BOOT request with this AL status code."},
        {"slow-boot-ms", "ms", "A granted BOOT shows in AL status only this much later."},
        {"foe-error-segment", "k", "Answer FoE DATA k with FoE ERR."},
        {"foe-error-code", "code", "The code of that FoE ERR (default 0x8000)."},
        {"foe-error-write-request", "code", "Answer every FoE WRQ with FoE ERR of this code."},
        {"foe-error-text", "text", "The error text every FoE ERR of the coupler carries (default none)."},
        {"foe-busy-segment", "k", "Answer FoE DATA k once with BUSY."},
        {"foe-busy-forever-segment", "k", "Answer FoE DATA k with BUSY every time."},
        {"foe-busy-write-request", nullptr, "Answer every FoE WRQ with BUSY."},
        {"foe-silent-segment", "k", "Leave FoE DATA k unanswered once."},
        {"foe-wrong-ack-segment", "k", "Acknowledge FoE DATA k with packet number k + 1."},
        {"foe-unexpected-segment", "k", "Answer FoE DATA k once with a CoE emergency."},
        {"drop-every", "n", "Lose every n-th frame before it reaches a slave."},
        {"drop-on-return", nullptr, "With --drop-every, lose the frame after the slaves processed it."},
        {"dump-file", "path", "On exit, write the received FoE file here."},
        {"power-off-after-segment", "k", "Power off once the frame carrying FoE DATA k has returned."},
        {"state", "folder", "Keep the coupler's flash and boot state in this folder across runs."},
        {"trace", nullptr, "On exit, print what reached each slave, in order (AL requests, SII reads, ...)."},
        {"verbose", nullptr, "Print state changes, SDO and FoE steps and touches of IO slaves."},
    };
    if (const int status = parseDeviceOptions(parser, arguments, "ecat", options); status >= 0)
        return status;

    EthercatSegmentConfig config;
    EthercatFaults &faults = config.faults;
    QString error;
    const auto number = [&](const char *name, qint64 minimum, qint64 maximum, auto &target) {
        readNumber(parser, name, minimum, maximum, target, error);
    };
    const auto flag = [&](const char *name) { return parser.isSet(QString::fromLatin1(name)); };

    // An empty value is refused like a missing option: --interface= counts as set but names
    // nothing to open.
    if (!flag("interface") || parser.value(QStringLiteral("interface")).isEmpty())
        return usageError(QStringLiteral("--interface is required"));
    const QString interfaceName = parser.value(QStringLiteral("interface"));

    constexpr qint64 u32 = 0xFFFFFFFFLL;
    // 0 is a valid count and means an empty segment; the slave positions used further down start
    // at 1, which is the coupler.
    number("slaves", 0, 256, config.slaveCount);
    number("vendor-id", 0, u32, config.vendorId);
    number("product-code", 0, u32, config.productCode);
    number("revision", 0, u32, config.revision);
    number("serial", 0, u32, config.serial);
    // An EtherCAT slave controller has its registers below 0x1000 and its RAM from there on, so a
    // mailbox cannot start lower.
    number("mailbox-out-offset", 0x1000, 0xFF00, config.mailboxOutOffset);
    // Offset and size are set separately, so changing one can call for the other: with the
    // defaults the receive mailbox ends at 0x1000 + 128 = 0x1080, just where the send mailbox
    // starts, and a size of 256 would reach to 0x1100.
    number("mailbox-out-size", 16, 1486, config.mailboxOutSize);
    number("mailbox-in-offset", 0x1000, 0xFF00, config.mailboxInOffset);
    number("mailbox-in-size", 16, 1486, config.mailboxInSize);
    number("boot-mailbox-out-offset", 0x1000, 0xFF00, config.bootMailboxOutOffset);
    number("boot-mailbox-out-size", 16, 1486, config.bootMailboxOutSize);
    number("boot-mailbox-in-offset", 0x1000, 0xFF00, config.bootMailboxInOffset);
    number("boot-mailbox-in-size", 16, 1486, config.bootMailboxInSize);
    number("unlock-value", 0, u32, config.unlockValue);
    number("foe-password", 0, u32, config.foePassword);
    number("max-file-size", 0, 0x7FFFFFFF, config.maxFileSize);
    number("slow-boot-ms", 0, 3600000, faults.slowBootMs);
    // FoE numbers its DATA packets from 1, so segment 0 cannot be asked for.
    number("foe-error-segment", 1, u32 - 1, faults.foeErrorSegment);
    number("foe-error-code", 0, u32, faults.foeErrorCode);
    number("foe-error-write-request", 1, u32, faults.foeWriteRequestError);
    number("unlock-abort-code", 1, u32, faults.unlockAbortCode);
    // AL status code 0 means no error, so it cannot serve as the reason for a refusal.
    number("boot-refused-code", 1, 0xFFFF, faults.bootRefusedCode);
    number("foe-busy-segment", 1, u32 - 1, faults.foeBusySegment);
    number("foe-busy-forever-segment", 1, u32 - 1, faults.foeBusyForeverSegment);
    number("foe-silent-segment", 1, u32 - 1, faults.foeSilentSegment);
    // The upper limit of u32 - 1 leaves room for the faulty answer: k + 1 is then at most
    // 0xFFFFFFFF and does not wrap to 0.
    number("foe-wrong-ack-segment", 1, u32 - 1, faults.foeWrongAckSegment);
    number("foe-unexpected-segment", 1, u32 - 1, faults.foeUnexpectedSegment);
    // 1 loses every frame. 0 is not accepted, because the check further down reads it as not set.
    number("drop-every", 1, 1000000, faults.dropEveryNthFrame);
    number("power-off-after-segment", 1, u32 - 1, faults.powerOffAfterFoeSegment);
    config.stateFolder = parser.value(QStringLiteral("state"));
    if (!error.isEmpty())
        return usageError(error);
    // Assigned only when the option is given, since an unconditional assignment would replace the
    // config's own value with an empty name. The name is kept as UTF-8 bytes, the encoding in
    // which the summary reads the received one.
    if (flag("expect-file-name"))
        config.expectedFileName = parser.value(QStringLiteral("expect-file-name")).toUtf8();
    if (flag("foe-error-text"))
        faults.foeErrorText = parser.value(QStringLiteral("foe-error-text")).toUtf8();
    config.loopWithoutSlaves = flag("loop-without-slaves");
    config.eepromReads8Bytes = flag("eeprom-read-8");
    config.startInBoot = flag("start-in-boot");
    faults.unlockIgnored = flag("unlock-ignored");
    faults.foeBusyWriteRequest = flag("foe-busy-write-request");
    faults.dropOnReturn = flag("drop-on-return");
    // The slave count defaults to 2, so the flag alone is refused; --slaves 0 has to be typed as
    // well.
    if (config.loopWithoutSlaves && config.slaveCount != 0)
        return usageError(QStringLiteral("--loop-without-slaves needs --slaves 0"));
    // Relies on dropEveryNthFrame being 0 when --drop-every was not given, so the default of that
    // field must stay 0.
    if (faults.dropOnReturn && faults.dropEveryNthFrame == 0)
        return usageError(QStringLiteral("--drop-on-return needs --drop-every"));

    // Comes before the interface is opened, so that from the first frame on a signal leads to the
    // summary and not to a sudden end.
    if (!quitOnSignals(app)) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: cannot watch for signals"));
        return kExitFailure;
    }

    EthercatSimulator simulator(config);
    // The observer is set on the segment and gets finished text lines; it goes in before start()
    // so that the first events are printed.
    if (flag("verbose"))
        simulator.segment().setEventObserver([](const QString &line) { printLine(stdout, line); });
    if (!simulator.start(interfaceName)) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(simulator.errorString()));
        return kExitFailure;
    }
    printLine(stdout, QStringLiteral("ecat simulator on %1 (%2 slaves)").arg(interfaceName).arg(config.slaveCount));
    // The callbacks use the local simulator by reference, so they must not outlive it. Each acts
    // first and prints afterwards, so the line shows the resulting state.
    onPowerSignals(
        [&simulator] {
            simulator.powerCycle();
            printLine(stdout, powerLine("ecat", simulator.segment().applicationValid()));
        },
        [&simulator] {
            simulator.setLinkUp(!simulator.linkUp());
            printLine(stdout, linkLine("ecat", simulator.linkUp()));
        });

    app.exec();
    simulator.stop();

    const EthercatSegment &segment = simulator.segment();
    const EthercatFoeRecord foe = segment.foe();
    int status = 0;
    QString dumped;
    if (flag("dump-file")) {
        const QString path = parser.value(QStringLiteral("dump-file"));
        // The file is written as far as it was received, complete or not; the summary line tells
        // which. A failed write sets the exit code but does not stop the report.
        if (writeDump(path, foe.file))
            dumped = QStringLiteral(", file dumped to %1").arg(path);
        else
            status = kExitFailure;
    }
    QStringList requests;
    // Collects the names of the states requested from the coupler in the order the segment returns
    // them, so INIT followed by BOOT reads INIT BOOT in the summary.
    for (quint8 state : segment.stateRequests(1))
        requests << stateText(state);
    // Taken before the report and printed after it, so that an error during the run does not
    // swallow the counts.
    const QString simError = simulator.errorString();
    // With no slaves there is no slave 1 to ask, so its state is shown as a dash and alState() is
    // not called.
    printLine(stdout, QStringLiteral("ecat simulator stopped: %1 frames, %2 lost, slave 1 in %3, requests to slave 1: %4; "
                                     "FoE: %5 write requests, file \"%6\" %7 bytes in %8 segments, %9; IO slaves %10%11")
                          .arg(segment.framesSeen())
                          .arg(segment.framesLost())
                          .arg(config.slaveCount > 0 ? stateText(segment.alState(1)) : QStringLiteral("-"))
                          .arg(requests.isEmpty() ? QStringLiteral("none") : requests.join(QLatin1Char(' ')))
                          .arg(foe.writeRequests)
                          .arg(QString::fromUtf8(foe.fileName))
                          .arg(foe.file.size())
                          .arg(foe.segments)
                          .arg(foe.complete ? QStringLiteral("complete") : QStringLiteral("not complete"))
                          .arg(segment.ioSlaveTouched() ? QStringLiteral("TOUCHED") : QStringLiteral("untouched"))
                          .arg(dumped));
    for (const QString &line : segment.ioSlaveTouches())
        printLine(stdout, QStringLiteral("  touched: ") + line);
    if (flag("trace")) {
        // Positions run from 1 up to and including slaveCount, so --slaves 0 prints nothing here;
        // slaves with an empty trace are skipped.
        for (int position = 1; position <= config.slaveCount; ++position) {
            const QStringList trace = segment.trace(position);
            if (!trace.isEmpty())
                printLine(stdout, QStringLiteral("  slave %1: %2").arg(position).arg(trace.join(QStringLiteral(", "))));
        }
    }
    // A failed start has already returned, so a text here comes from the time after it. It makes
    // the exit code a failure even when the dump worked, so that a calling script notices.
    if (!simError.isEmpty()) {
        printLine(stderr, QStringLiteral("fenlowe-devsim: %1").arg(simError));
        status = kExitFailure;
    }
    return status;
}

} // namespace devsim
