#include "ethercat/ethercat_update.h"
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_error.h"

#include "build_values.h"
#include "core/device_codes.h"
#include "core/digest.h"
#include "core/readiness_wait.h"
#include "core/update_ui.h"
#include "firmware/package_file.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QtEndian>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcEthercat)

namespace ethercat {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("FenloweECAT", text);
}

class Console
{
public:
    explicit Console(const ConsoleSink &sink) : m_sink(sink) {}

    void operator()(const char *format, ...) const Q_ATTRIBUTE_FORMAT_PRINTF(2, 3)
    {
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (m_sink) {
            m_sink(QByteArray(line));
        } else {
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
    }

private:
    const ConsoleSink &m_sink;
};

// "0x8002 Access denied": a code and the standard's text for it, when it has one.
QString codeWithText(quint32 code, int digits, const QString &text)
{
    const QString number =
        QStringLiteral("0x") + QString::number(code, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    return text.isEmpty() ? number : number + QLatin1Char(' ') + text;
}

// What the slave said with a failure, in the engineer's words; empty when the
// failure carries no code of the slave's.
QString slaveSaid(const EthercatError &failure)
{
    if (const auto *timeout = dynamic_cast<const TimeoutError *>(&failure))
        return timeout->silence();
    if (!failure.hasCode())
        return {};
    const quint32 code = failure.code();
    if (dynamic_cast<const FoeFailure *>(&failure)) {
        QString said = QStringLiteral("FoE error %1 at %2")
                           .arg(codeWithText(code, 4, device_codes::foeErrorText(code)), failure.request());
        // The error text the slave may send beside the code, up to its end mark.
        QByteArray text = failure.slaveText();
        if (text.contains('\0'))
            text.truncate(text.indexOf('\0'));
        text = text.trimmed();
        if (!text.isEmpty())
            said += QStringLiteral(" (\"%1\")").arg(QString::fromLatin1(text));
        return said;
    }
    if (dynamic_cast<const AlStateError *>(&failure))
        return QStringLiteral("%1 refused: AL status %2")
            .arg(failure.request(), codeWithText(code, 4, device_codes::alStatusText(quint16(code))));
    if (dynamic_cast<const SdoAbort *>(&failure))
        return QStringLiteral("%1 aborted %2")
            .arg(failure.request(), codeWithText(code, 8, device_codes::sdoAbortText(code)));
    return {};
}

// The boot + FoE sequence on one master.
class EthercatRun
{
public:
    EthercatRun(const EthercatUpdateRequest &request, UpdateUi &ui, EthercatRunReport &report)
        : m_request(request), m_ui(ui), m_report(report), m_timing(request.timing),
          m_master(request.timing, request.openLink), m_console(request.console)
    {
        m_master.setStopCheck([&ui] { return ui.cancelled(); });
    }

    void run();

private:
    quint16 waitForState(quint16 state, int timeoutMs);
    void requestState(quint16 state);
    void writeMailboxSyncManagers(int timeoutMs);
    void useBootMailbox(int timeoutMs);
    void download();
    bool vetFile();

    const EthercatUpdateRequest &m_request;
    UpdateUi &m_ui;
    EthercatRunReport &m_report;
    const EthercatTiming m_timing;
    EcMaster m_master;
    Console m_console;
    // The SII's bootstrap mailbox words: offset in the low, length in the high 16 bits.
    quint32 m_bootReceive = 0;
    quint32 m_bootSend = 0;
    bool m_bootRead = false;
    bool m_foeStarted = false;
    // The file as read before the card was opened; these bytes are sent.
    bool m_fileRead = false;
    int m_fileSize = 0;
    // The unlock's SDO abort: not examined, but told when the run then fails.
    QString m_unlockSaid;
};

// A state wait cut into short polls so that a stopped run does not sit out
// the whole wait.
quint16 EthercatRun::waitForState(quint16 state, int timeoutMs)
{
    constexpr int kSliceMs = 100;
    const quint16 slave = m_request.slave;
    const readiness::Deadline deadline(timeoutMs);
    for (;;) {
        const quint16 now = m_master.ec_statecheck(slave, state, qBound(1, deadline.remainingMs(), kSliceMs));
        if ((now & 0x0F) == state || m_master.stopRequested() || deadline.passed())
            return now;
    }
}

void EthercatRun::requestState(quint16 state)
{
    m_master.ec_slave[m_request.slave].state = state;
    m_master.ec_writestate(m_request.slave);
}

// Writes the slave's stored SM0 and SM1. Each is switched off first: an ESC
// takes a new configuration only for a sync manager that is not active.
void EthercatRun::writeMailboxSyncManagers(int timeoutMs)
{
    const ec_slavet &s = m_master.ec_slave[m_request.slave];
    for (int n = 0; n < 2; ++n) {
        const quint8 off = 0;
        m_master.ec_FPWR(s.configadr, quint16(0x0806 + 8 * n), 1, &off, timeoutMs);
    }
    for (int n = 0; n < 2; ++n) {
        uchar bytes[8];
        qToLittleEndian<quint16>(s.SM[n].StartAddr, bytes);
        qToLittleEndian<quint16>(s.SM[n].SMlength, bytes + 2);
        qToLittleEndian<quint32>(s.SM[n].SMflags, bytes + 4);
        m_master.ec_FPWR(s.configadr, quint16(0x0800 + 8 * n), 8, bytes, timeoutMs);
    }
}

// The boot loader talks through the bootstrap mailbox its SII announces;
// point SM0/SM1 there unless they are already.
void EthercatRun::useBootMailbox(int timeoutMs)
{
    if ((m_bootReceive >> 16) <= 6 || (m_bootSend >> 16) <= 6)
        return;
    ec_slavet &s = m_master.ec_slave[m_request.slave];
    const quint16 rxStart = quint16(m_bootReceive & 0xFFFF), rxLength = quint16(m_bootReceive >> 16);
    const quint16 txStart = quint16(m_bootSend & 0xFFFF), txLength = quint16(m_bootSend >> 16);
    uchar current[16] = {};
    const bool read = m_master.ec_FPRD(s.configadr, 0x0800, 16, current, timeoutMs) == 1;
    const bool inPlace = read && qFromLittleEndian<quint16>(current) == rxStart
        && qFromLittleEndian<quint16>(current + 2) == rxLength && qFromLittleEndian<quint16>(current + 8) == txStart
        && qFromLittleEndian<quint16>(current + 10) == txLength && (current[6] & 1) && (current[14] & 1);
    s.SM[0].StartAddr = rxStart;
    s.SM[0].SMlength = rxLength;
    s.SM[1].StartAddr = txStart;
    s.SM[1].SMlength = txLength;
    if (inPlace)
        return;
    qCDebug(lcEthercat, "slave %d: bootstrap mailbox SM0 %04x/%d SM1 %04x/%d", m_request.slave, rxStart, rxLength,
            txStart, txLength);
    writeMailboxSyncManagers(timeoutMs);
}

// Reads the file into the transfer buffer once and checks its signature on
// those bytes, before any frame leaves. False when the file must not be sent.
bool EthercatRun::vetFile()
{
    const FirmwareFileVetting vetting =
        vetFirmwareFile(m_request.filePath, m_request.signaturePolicy, m_master.firmwareBuffer());
    if (vetting.notRegular) {
        qCWarning(lcEthercat, "%s is not a regular file; nothing is sent", m_request.filePath.constData());
        m_console("File not read OK.\n");
        m_report.fileRefused = true;
        return false;
    }
    m_fileRead = vetting.read;
    m_fileSize = vetting.size;
    // A file that cannot be read fails where the sequence reads it, as it always has.
    if (!m_fileRead)
        return true;
    m_report.signature = vetting.signature;
    m_report.signatureRefusal = vetting.refusal;
    if (!m_report.signatureRefusal.isEmpty()) {
        qCWarning(lcEthercat, "%s refused: %s", m_request.filePath.constData(),
                  qUtf8Printable(m_report.signatureRefusal));
        return false;
    }
    if (m_report.signature.status == SignatureCheck::Status::Valid)
        m_ui.packageSigned(m_report.signature.keyName, m_report.signature.scopeName(),
                           m_report.signature.fingerprint);
    return true;
}

void EthercatRun::run()
{
    const quint16 slave = m_request.slave;
    const char *name = m_request.card.constData();

    if (!vetFile())
        return;

    m_console("Starting firmware update example\n");
    if (!m_master.ec_init(name)) {
        m_report.cardError = m_master.lastError();
        m_console("No socket connection on %s\nExcecute as root\n", name);
        return;
    }
    m_report.cardOpened = true;
    m_console("ec_init on %s succeeded.\n", name);

    const int found = m_master.ec_config_init(false);
    m_report.slavesFound = qMax(found, 0);
    if (found <= 0 || slave < 1 || slave > m_master.ec_slavecount) {
        m_console("No slaves found!\n");
    } else {
        m_console("%d slaves found and configured.\n", m_master.ec_slavecount);
        m_report.identity.insert(QStringLiteral("vendorId"), qint64(m_master.ec_slave[slave].eep_man));
        m_report.identity.insert(QStringLiteral("productCode"), qint64(m_master.ec_slave[slave].eep_id));
        try {
            download();
        } catch (const UpdateError &failure) {
            const auto *ecat = dynamic_cast<const EthercatError *>(&failure);
            QStringList said;
            if (!m_unlockSaid.isEmpty())
                said << m_unlockSaid;
            if (ecat && !slaveSaid(*ecat).isEmpty())
                said << slaveSaid(*ecat);
            m_report.deviceSaid = said.join(QStringLiteral("; "));
            if (m_report.deviceSaid.isEmpty())
                qCWarning(lcEthercat, "%s failed: %s", qUtf8Printable(failure.request()), failure.what());
            else
                qCWarning(lcEthercat, "%s failed: %s; the slave said: %s", qUtf8Printable(failure.request()),
                          failure.what(), qUtf8Printable(m_report.deviceSaid));
            if (m_foeStarted) {
                m_report.result = ecat ? ecat->result() : 0;
                m_console("result %d.\n", m_report.result);
            }
        }
        m_report.stopped = !m_report.downloaded && m_master.stopRequested();

        m_console("Request Pre-OP state for slave %d\n", slave);
        requestState(EC_STATE_PRE_OP);
    }

    m_console("End firmware update example, close socket\n");
    m_master.ec_close();
}

// From the quick BOOT check to the end of the FoE write; a failure leaves as
// an UpdateError.
void EthercatRun::download()
{
    const quint16 slave = m_request.slave;
    ec_slavet &s = m_master.ec_slave[slave];

    if ((waitForState(EC_STATE_BOOT, m_timing.quickBootCheckMs) & 0x0F) != EC_STATE_BOOT
        && !m_master.stopRequested()) {
        m_console("Request init state for slave %d\n", slave);
        requestState(EC_STATE_INIT);
        waitForState(EC_STATE_INIT, m_timing.initWaitMs);
        m_console("Slave %d state to INIT.\n", slave);

        m_bootReceive = m_master.ec_readeeprom(slave, 0x0014, m_timing.eepromReadMs);
        m_bootSend = m_master.ec_readeeprom(slave, 0x0016, m_timing.eepromReadMs);
        m_bootRead = true;

        m_console(" SM0 A:%4.4x L:%4d F:%8.8x\n", s.SM[0].StartAddr, s.SM[0].SMlength, s.SM[0].SMflags);
        m_console(" SM1 A:%4.4x L:%4d F:%8.8x\n", s.SM[1].StartAddr, s.SM[1].SMlength, s.SM[1].SMflags);
        writeMailboxSyncManagers(m_timing.syncManagerWriteMs);

        if ((waitForState(EC_STATE_BOOT, m_timing.quickBootCheckMs) & 0x0F) != EC_STATE_BOOT
            && !m_master.stopRequested()) {
            requestState(EC_STATE_PRE_OP);
            // The mailbox only works from PRE-OP on; give the slave the SDO's
            // time to get there before the unlock is sent.
            waitForState(EC_STATE_PRE_OP, m_timing.sdoDownloadMs);
            uchar unlock[4];
            qToLittleEndian<quint32>(build_values::ethercatUnlockValue, unlock);
            // Not examined: a failed unlock shows as a slave that never reaches
            // BOOT. An abort code is kept for the failure that follows, if any.
            try {
                m_master.sdoDownload(slave, kUnlockIndex, kUnlockSubIndex,
                                     QByteArray(reinterpret_cast<const char *>(unlock), 4), m_timing.sdoDownloadMs);
                qCDebug(lcEthercat) << "unlock SDO confirmed";
            } catch (const EthercatError &failure) {
                qCDebug(lcEthercat, "unlock %s: %s", qUtf8Printable(failure.request()), failure.what());
                if (dynamic_cast<const SdoAbort *>(&failure))
                    m_unlockSaid = slaveSaid(failure);
            }
            useBootMailbox(m_timing.syncManagerWriteMs);
            requestState(EC_STATE_BOOT);
        }
    }

    if (m_master.stopRequested())
        return;
    if ((waitForState(EC_STATE_BOOT, m_timing.finalBootWaitMs) & 0x0F) != EC_STATE_BOOT) {
        if (m_master.stopRequested())
            return;
        // The code register tells why only while the status shows the error bit.
        if (s.ALstatus & EC_STATE_ERROR)
            throw AlStateError("the slave refused BOOT", QStringLiteral("AL state BOOT"), 0, s.ALstatuscode);
        throw AlStateError("the slave did not reach BOOT", QStringLiteral("AL state BOOT"), 0);
    }
    m_report.bootReached = true;
    requestState(EC_STATE_BOOT);
    m_console("Slave %d state to BOOT.\n", slave);
    if (!m_bootRead) {
        m_bootReceive = m_master.ec_readeeprom(slave, 0x0014, m_timing.eepromReadMs);
        m_bootSend = m_master.ec_readeeprom(slave, 0x0016, m_timing.eepromReadMs);
    }
    useBootMailbox(m_timing.syncManagerWriteMs);

    const int size = m_fileSize;
    if (!m_fileRead) {
        m_console("File not read OK.\n");
        throw EthercatError("cannot read the file", QStringLiteral("read firmware file"), 0);
    }
    m_report.fileRead = true;
    m_report.sha256 = sha256Hex(m_master.firmwareBuffer(), size);
    m_console("File read OK, %d bytes.\n", size);
    // An abort that came while the slave was on its way to BOOT sends nothing at all.
    if (m_master.stopRequested())
        return;

    m_console("FoE write....");
    m_foeStarted = true;
    m_ui.progressStart(QStringLiteral("Burning Firmware to Vk-ECAT..."), QStringLiteral("Abort"), 0, size, 0);
    const int result = m_master.ec_FOEwrite(slave, m_request.filePath.constData(), build_values::ethercatFoePassword,
                                            size, m_master.firmwareBuffer(), m_timing.foeWriteMs,
                                            [this](int bytes) { m_ui.progressValue(bytes); });
    m_ui.progressClose();
    m_report.result = result;
    m_console("result %d.\n", result);
    m_report.downloaded = result > 0 && !m_master.ec_FOEwasStopped();
}

} // namespace

bool readFirmwareFile(const PackageFile &file, quint8 *buffer, int &size, int *fileBytes)
{
    if (!buffer || !file.isRegular())
        return false;
    // The first 8 MiB of a longer file; a file that cannot be read that far
    // (cut short meanwhile, a read error) is not sent in part.
    const int count = int(qMin<qint64>(file.size(), kFirmwareBufferSize));
    if (!file.read(0, buffer, count))
        return false;
    const size_t padded = (size_t(count) + 255) / 256 * 256;
    std::memset(buffer + count, 0xFF, padded - size_t(count));
    size = int(padded);
    if (fileBytes)
        *fileBytes = int(count);
    return true;
}

bool readFirmwareFile(const char *path, quint8 *buffer, int &size, int *fileBytes)
{
    return path && readFirmwareFile(PackageFile(path), buffer, size, fileBytes);
}

FirmwareFileVetting vetFirmwareFile(const QByteArray &path, const std::optional<SignaturePolicy> &policy,
                                    quint8 *buffer)
{
    FirmwareFileVetting vetting;
    const PackageFile file(path);
    // A pipe would hold the run (and the window waiting for it), a device
    // would send whatever it yields: anything there that is no regular file is
    // turned away before the card is opened.
    vetting.notRegular = file.isOpen() && !file.isRegular();
    if (vetting.notRegular)
        return vetting;
    int fileBytes = 0;
    vetting.read = readFirmwareFile(file, buffer, vetting.size, &fileBytes);
    if (!vetting.read)
        return vetting;
    const SignaturePolicy used = policy ? *policy : SignaturePolicy::fromSettings();
    vetting.signature = checkPackageSignature(path, reinterpret_cast<const char *>(buffer), fileBytes, used);
    vetting.refusal = signatureRefusal(vetting.signature, used);
    return vetting;
}

EthercatRunReport ecatUpdateFirmware(const EthercatUpdateRequest &request, UpdateUi &ui)
{
    EthercatRunReport report;
    EthercatRun(request, ui, report).run();
    return report;
}

EthercatOutcome ethercatOutcome(const EthercatRunReport &report, bool left)
{
    EthercatOutcome outcome;
    // A stopped download reports the positive working counter of its last
    // segment: that is no finished download.
    outcome.succeeded = report.result > 0 && report.downloaded && !report.stopped;
    outcome.result = outcome.succeeded           ? EthercatOutcome::Result::Succeeded
                     : left || report.stopped ? EthercatOutcome::Result::Cancelled
                                                 : EthercatOutcome::Result::Failed;
    if (!report.signatureRefusal.isEmpty()) {
        outcome.text = report.signatureRefusal;
        return outcome;
    }
    outcome.text = outcome.succeeded ? tr("Update firmware successfully.") : tr("Update Firmware failed.");
    if (outcome.succeeded)
        return outcome;
    outcome.deviceSaid = report.deviceSaid;
    if (report.fileRefused)
        outcome.detail = tr("File not read OK.");
    else if (!report.cardOpened)
        outcome.detail = cardOpenAdvice(report.cardError);
    else if (report.stopped)
        outcome.detail = tr("Stopped before the download was complete.");
    return outcome;
}

QString cardOpenAdvice(const QString &reason)
{
    const QString text = tr("The network card could not be opened for raw EtherCAT frames: %1")
                             .arg(reason.isEmpty() ? QStringLiteral("unknown reason") : reason);
    if (!socketHelperBesideProgram()) {
        // Installed: the helper in libexec holds the capability for the group fenlowe.
        // The worker thread asks too: the re-entrant look-up.
        passwd entry{};
        passwd *user = nullptr;
        char buffer[4096];
        const bool known = ::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &user) == 0 && user;
        return text
            + tr("\n\nAsk an administrator to add you to the group fenlowe "
                 "(sudo usermod -aG fenlowe %1), then log in again.")
                  .arg(known ? QString::fromLocal8Bit(user->pw_name) : QStringLiteral("USER"));
    }
    // A build folder: the helper beside the program needs the capability once,
    // runnable by one group only. Never the program itself: Qt loads plugins
    // from the environment, which would run anyone's code with it.
    group gr{};
    group *own = nullptr;
    char buffer[4096];
    const bool known = ::getgrgid_r(::getgid(), &gr, buffer, sizeof buffer, &own) == 0 && own;
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/fenlowe-ecat-socket");
    return text
        + tr("\n\nGive the socket helper beside the program the capability once, for one group only:\n"
             "sudo chown root:%1 %2\n"
             "sudo chmod 0750 %2\n"
             "sudo setcap cap_net_raw+ep %2")
              .arg(known ? QString::fromLocal8Bit(own->gr_name) : QStringLiteral("GROUP"), helper);
}

CardList listCardsToChoose(const CardLister &lister, QVector<NetworkCard> *cards, QString *error)
{
    cards->clear();
    if (!lister(cards, error)) {
        std::fprintf(stderr, "Error in pcap_findalldevs_ex: %s\n", error->toLocal8Bit().constData());
        std::fflush(stderr);
        return CardList::Failed;
    }
    if (cards->isEmpty()) {
        std::printf("\nNo interfaces found! Make sure WinPcap is installed.\n");
        std::fflush(stdout);
        return CardList::NoCards;
    }
    return CardList::Listed;
}

} // namespace ethercat
