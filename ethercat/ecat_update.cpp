/*
 * Runs one blocking firmware update on one slave: it claims the process-wide run flag, opens the
 * card, brings the slave into BOOT, sends the file by FoE, asks for PRE-OP and closes the card.
 * The helpers share the slave table ec_slave: a state or mailbox address goes into the table first
 * and from there to the slave. stopTransfer is checked between steps and inside the state waits,
 * so a stopped run still reaches the PRE-OP request and the close. Progress goes out through
 * console(), the outcome through the return value and the report.
 */
#include "ethercat/ecat_update.h"
#include "ethercat/ec_master.h"

#include "build_values.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QtEndian>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcEthercat)

namespace ethercat {

namespace {

ConsoleSink &consoleSink()
{
    static ConsoleSink sink;
    return sink;
}

void console(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);
void console(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters plus the terminator, so a long path cannot overrun the
    // line.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (consoleSink()) {
        consoleSink()(QByteArray(line));
    } else {
        std::fputs(line, stdout);
        // Flushed because "FoE write...." has no newline and would otherwise stay buffered during
        // the transfer.
        std::fflush(stdout);
    }
}

std::atomic<bool> runActive{false};

// A state wait cut into short polls so that a stopped run does not sit out
// the whole wait.
quint16 waitForState(quint16 slave, quint16 state, int timeoutUs)
{
    constexpr int kSliceUs = 100000;
    QElapsedTimer clock;
    clock.start();
    quint16 now = 0;
    for (;;) {
        // In microseconds; once the time is used up this goes to zero or below, and qBound lifts
        // it to 1, so even a zero time-out makes one check.
        const qint64 left = timeoutUs - clock.nsecsElapsed() / 1000;
        now = ec_statecheck(slave, state, int(qBound<qint64>(1, left, kSliceUs)));
        // The mask drops the error flag 0x10, so 0x13 counts as BOOT. The status is returned
        // unmasked, which is why callers mask it again.
        if ((now & 0x0F) == state || stopTransfer.load() || clock.nsecsElapsed() / 1000 >= timeoutUs)
            return now;
    }
}

void requestState(quint16 slave, quint16 state)
{
    ec_slave[slave].state = state;
    ec_writestate(slave);
}

// The SII's bootstrap mailbox words: offset in the low, length in the high 16 bits.
struct BootMailbox
{
    quint32 receive = 0;
    quint32 send = 0;
    // Each length must exceed the 6-byte mailbox header. For example 0x00801000 is offset 0x1000
    // with length 128 and passes, while a word of 0 does not.
    bool known() const { return (receive >> 16) > 6 && (send >> 16) > 6; }
};

// Writes the slave's stored SM0 and SM1. Each is switched off first: an ESC
// takes a new configuration only for a sync manager that is not active.
void writeMailboxSyncManagers(quint16 slave, int timeoutUs)
{
    const ec_slavet &s = ec_slave[slave];
    for (int n = 0; n < 2; ++n) {
        const quint8 off = 0;
        // The activate byte is the seventh of a sync manager's eight: 0x0806 for SM0, 0x080E for
        // SM1.
        ec_FPWR(s.configadr, quint16(0x0806 + 8 * n), 1, &off, timeoutUs);
    }
    for (int n = 0; n < 2; ++n) {
        uchar bytes[8];
        qToLittleEndian<quint16>(s.SM[n].StartAddr, bytes);
        qToLittleEndian<quint16>(s.SM[n].SMlength, bytes + 2);
        // The third byte of the flags lands on the activate register, so this same write switches
        // the sync manager on again when bit 16 is set.
        qToLittleEndian<quint32>(s.SM[n].SMflags, bytes + 4);
        ec_FPWR(s.configadr, quint16(0x0800 + 8 * n), 8, bytes, timeoutUs);
    }
}

// The boot loader talks through the bootstrap mailbox its SII announces;
// point SM0/SM1 there unless they are already.
void useBootMailbox(quint16 slave, const BootMailbox &boot, int timeoutUs)
{
    if (!boot.known())
        return;
    ec_slavet &s = ec_slave[slave];
    const quint16 rxStart = quint16(boot.receive & 0xFFFF), rxLength = quint16(boot.receive >> 16);
    const quint16 txStart = quint16(boot.send & 0xFFFF), txLength = quint16(boot.send >> 16);
    uchar current[16] = {};
    // One read covers both sync managers, SM0 in bytes 0 to 7 and SM1 in bytes 8 to 15. Without a
    // working counter of 1 the bytes are not used and the registers are written anew.
    const bool read = ec_FPRD(s.configadr, 0x0800, 16, current, timeoutUs) == 1;
    if (read && qFromLittleEndian<quint16>(current) == rxStart && qFromLittleEndian<quint16>(current + 2) == rxLength
        && qFromLittleEndian<quint16>(current + 8) == txStart && qFromLittleEndian<quint16>(current + 10) == txLength
        && (current[6] & 1) && (current[14] & 1)) {
        // Only the table is brought into line; the registers already match and both managers are
        // active, so they are not switched off and on.
        s.SM[0].StartAddr = rxStart;
        s.SM[0].SMlength = rxLength;
        s.SM[1].StartAddr = txStart;
        s.SM[1].SMlength = txLength;
        return;
    }
    // The table must be filled before the write below, which takes its values from there. SMflags
    // stays as it was, so the new addresses go out with the existing control and activate bits.
    s.SM[0].StartAddr = rxStart;
    s.SM[0].SMlength = rxLength;
    s.SM[1].StartAddr = txStart;
    s.SM[1].SMlength = txLength;
    qCDebug(lcEthercat, "slave %d: bootstrap mailbox SM0 %04x/%d SM1 %04x/%d", slave, rxStart, rxLength, txStart,
            txLength);
    writeMailboxSyncManagers(slave, timeoutUs);
}

} // namespace

quint8 *firmwareBuffer()
{
    // The vector is never resized, so the pointer stays valid for the life of the process. Each
    // file read overwrites the same bytes.
    static std::vector<quint8> buffer(size_t(kFirmwareBufferSize), 0xFF);
    return buffer.data();
}

bool readFirmwareFile(const char *path, int &size)
{
    std::FILE *file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    quint8 *buffer = firmwareBuffer();
    size_t count = 0;
    while (count < size_t(kFirmwareBufferSize)) {
        // fread may deliver less than asked for, so reading goes on until it returns 0; ferror
        // below then tells a read error from the end of the file.
        const size_t got = std::fread(buffer + count, 1, size_t(kFirmwareBufferSize) - count, file);
        if (got == 0)
            break;
        count += got;
    }
    const bool readError = std::ferror(file);
    std::fclose(file);
    if (readError)
        return false; // a file that cannot be read whole is not sent in part
    // Rounds up to whole 256-byte blocks: 1000 becomes 1024, 1024 stays 1024. The buffer size is
    // itself a multiple of 256, so the padding never runs past its end.
    const size_t padded = (count + 255) / 256 * 256;
    std::memset(buffer + count, 0xFF, padded - count);
    size = int(padded);
    return true;
}

void setConsoleSink(ConsoleSink sink)
{
    // An empty sink brings back standard output.
    consoleSink() = std::move(sink);
}

QString cardOpenAdvice(const QString &reason)
{
    const QString program = QCoreApplication::applicationFilePath();
    // Both values go into one arg() call, so a "%2" inside the reason is not taken for a
    // placeholder.
    return QCoreApplication::translate("FenloweECAT",
                                       "The network card could not be opened for raw EtherCAT frames: %1\n\n"
                                       "Run the program as root, or give it the capabilities once:\n"
                                       "sudo setcap cap_net_raw,cap_net_admin+ep %2")
        .arg(reason.isEmpty() ? QStringLiteral("unknown reason") : reason,
             program.isEmpty() ? QStringLiteral("fenlowe") : program);
}

int ecatUpdateFirmware(const char *ifname, quint16 slave, const char *filePath)
{
    return ecatUpdateFirmware(ifname, slave, filePath, EcatTiming());
}

int ecatUpdateFirmware(const char *ifname, quint16 slave, const char *filePath, const EcatTiming &timing,
                       EcatRunReport *report)
{
    EcatRunReport local;
    EcatRunReport &r = report ? *report : local;
    r = EcatRunReport();
    int result = 0;

    // One master context per process: a second run at the same time would
    // share the card and the slave table.
    bool expected = false;
    // A refused call returns before Release exists and so cannot clear the flag of the run that
    // holds it.
    if (!runActive.compare_exchange_strong(expected, true)) {
        qCWarning(lcEthercat) << "an EtherCAT run is already active";
        r.cardError = QStringLiteral("another EtherCAT update is still using the master");
        return 0;
    }
    struct Release
    {
        // Runs on every later return, after ec_close() on the full path, so the next run cannot
        // start while the card is still in use.
        ~Release() { runActive = false; }
    } release;

    ec_setFrameTiming(timing.frameReturnUs, timing.statePollUs);
    const char *name = ifname ? ifname : "";

    console("Starting firmware update example\n");
    if (!ec_init(name)) {
        r.cardError = ec_lastError();
        console("No socket connection on %s\nExcecute as root\n", name);
        return result;
    }
    r.cardOpened = true;
    console("ec_init on %s succeeded.\n", name);

    const int found = ec_config_init(false);
    r.slavesFound = qMax(found, 0);
    // A slave number outside the table also ends here, before it could index ec_slave.
    if (found <= 0 || slave < 1 || slave > ec_slavecount) {
        console("No slaves found!\n");
    } else {
        console("%d slaves found and configured.\n", ec_slavecount);
        ec_slavet &s = ec_slave[slave];
        BootMailbox boot;
        bool bootRead = false;

        // Nothing has been requested yet: a slave already in BOOT skips INIT and the unlock.
        if ((waitForState(slave, EC_STATE_BOOT, timing.quickBootCheckUs) & 0x0F) != EC_STATE_BOOT
            && !stopTransfer.load()) {
            console("Request init state for slave %d\n", slave);
            requestState(slave, EC_STATE_INIT);
            waitForState(slave, EC_STATE_INIT, timing.initWaitUs);
            console("Slave %d state to INIT.\n", slave);

            // Read before the unlock because useBootMailbox() needs both words before BOOT is
            // requested.
            boot.receive = ec_readeeprom(slave, 0x0014, timing.eepromReadUs);
            boot.send = ec_readeeprom(slave, 0x0016, timing.eepromReadUs);
            bootRead = true;

            console(" SM0 A:%4.4x L:%4d F:%8.8x\n", s.SM[0].StartAddr, s.SM[0].SMlength, s.SM[0].SMflags);
            console(" SM1 A:%4.4x L:%4d F:%8.8x\n", s.SM[1].StartAddr, s.SM[1].SMlength, s.SM[1].SMflags);
            // The mailbox sync managers have to be set up in INIT, before the slave is asked for
            // PRE-OP.
            writeMailboxSyncManagers(slave, timing.syncManagerWriteUs);

            if ((waitForState(slave, EC_STATE_BOOT, timing.quickBootCheckUs) & 0x0F) != EC_STATE_BOOT
                && !stopTransfer.load()) {
                requestState(slave, EC_STATE_PRE_OP);
                // The mailbox only works from PRE-OP on; give the slave the SDO's
                // time to get there before the unlock is sent.
                waitForState(slave, EC_STATE_PRE_OP, timing.sdoDownloadUs);
                uchar unlock[4];
                qToLittleEndian<quint32>(build_values::ecatUnlockValue, unlock);
                // The unlock travels through the standard mailbox, so it must come before the
                // switch to the bootstrap one. Its result is only logged; the final wait for BOOT
                // decides whether the run goes on.
                const int sdo = ec_SDOwrite(slave, kUnlockIndex, kUnlockSubIndex, false, 4, unlock,
                                            timing.sdoDownloadUs);
                qCDebug(lcEthercat) << "unlock SDO answered" << sdo;
                useBootMailbox(slave, boot, timing.syncManagerWriteUs);
                requestState(slave, EC_STATE_BOOT);
            }
        }

        if (!stopTransfer.load()
            && (waitForState(slave, EC_STATE_BOOT, timing.finalBootWaitUs) & 0x0F) == EC_STATE_BOOT) {
            r.bootReached = true;
            requestState(slave, EC_STATE_BOOT);
            console("Slave %d state to BOOT.\n", slave);
            if (!bootRead) {
                boot.receive = ec_readeeprom(slave, 0x0014, timing.eepromReadUs);
                boot.send = ec_readeeprom(slave, 0x0016, timing.eepromReadUs);
            }
            // If the switch was already made above, the registers match and nothing is written.
            useBootMailbox(slave, boot, timing.syncManagerWriteUs);

            int size = 0;
            // On failure the result stays 0 and the slave is still asked for PRE-OP below.
            if (!readFirmwareFile(filePath, size)) {
                console("File not read OK.\n");
            } else {
                r.fileRead = true;
                console("File read OK, %d bytes.\n", size);
                // An abort that came while the slave was on its way to BOOT
                // sends nothing at all.
                if (!stopTransfer.load()) {
                    console("FoE write....");
                    result = ec_FOEwrite(slave, filePath, build_values::ecatFoePassword, size, firmwareBuffer(),
                                         timing.foeWriteUs);
                    console("result %d.\n", result);
                    r.downloaded = result > 0 && !ec_FOEwasStopped();
                }
            }
        }
        // A stop that arrives after a completed download does not count as stopped.
        r.stopped = !r.downloaded && stopTransfer.load();

        console("Request Pre-OP state for slave %d\n", slave);
        // Sent after success, failure and stop alike; the run does not wait for the slave to get
        // there.
        requestState(slave, EC_STATE_PRE_OP);
    }

    console("End firmware update example, close socket\n");
    ec_close();
    return result;
}

} // namespace ethercat
