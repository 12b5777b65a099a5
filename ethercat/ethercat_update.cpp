#include "ethercat/ethercat_update.h"
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_error.h"
#include "ethercat/foe_transfer.h"

#include "build_values.h"
#include "core/device_codes.h"
#include "core/digest.h"
#include "core/readiness_wait.h"
#include "core/update_ui.h"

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

// The run's one channel for the sequence's printf-style lines.
class Console
{
public:
    explicit Console(const ConsoleSink &sink) : m_sink(sink) {}

    void operator()(const char *format, ...) const Q_ATTRIBUTE_FORMAT_PRINTF(2, 3)
    {
        if (!m_sink)
            return;
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        m_sink(QByteArray(line));
    }

private:
    const ConsoleSink &m_sink;
};

// The file as the FoE write sends it: filled with 0xFF to a multiple of 256 bytes.
void fillToBlocks(QByteArray &bytes)
{
    bytes.append((256 - bytes.size() % 256) % 256, char(0xFF));
}

bool inState(quint16 status, quint16 state)
{
    return (status & 0x0F) == state;
}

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
    if (const auto *timeout = dynamic_cast<const TimeoutException *>(&failure))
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

// What the run keeps of a failed step.
struct StepFailure
{
    QString request;
    QByteArray what; // the failure's text up to its first 0x00 byte
    int result = 0;  // the update result it stands for
    QString said;    // what the slave said with it; empty when nothing
    bool sdoAbort = false;
};

// The boot + FoE sequence on one master.
class EthercatRun
{
public:
    EthercatRun(const EthercatUpdateRequest &request, UpdateUi &ui, EthercatRunReport &report)
        : m_request(request), m_slave(request.slave), m_ui(ui), m_report(report), m_timing(request.timing),
          m_master(request.timing, request.openLink), m_console(request.console)
    {
    }

    void run();

private:
    template <typename Step>
    bool attempt(Step &&step, StepFailure *failure);
    quint16 ec_statecheck(quint16 reqstate, int timeoutMs);
    void readBootstrapMailbox();
    void unlock();
    void download();
    bool vetFile();

    const EthercatUpdateRequest &m_request;
    const quint16 m_slave;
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
    // The file as read before the card was opened, with its fill; these bytes are sent.
    bool m_fileRead = false;
    QByteArray m_image;
    // The unlock's SDO abort: not examined, but told when the run then fails.
    QString m_unlockSaid;
};

// The run's one catch site: a step that fails hands back what the run keeps
// of the failure, and the run decides what it means there.
template <typename Step>
bool EthercatRun::attempt(Step &&step, StepFailure *failure)
{
    try {
        step();
        return true;
    } catch (const UpdateError &error) {
        failure->request = error.request();
        failure->what = QByteArray(error.what());
        if (const auto *ecat = dynamic_cast<const EthercatError *>(&error)) {
            failure->result = ecat->result();
            failure->said = slaveSaid(*ecat);
            failure->sdoAbort = dynamic_cast<const SdoAbort *>(ecat) != nullptr;
        }
        return false;
    }
}

// The sequence's state wait: polls the slave's AL status until it shows
// `reqstate`, the run is stopped or `timeoutMs` have passed, pausing
// statePollMs between two reads. Returns the status last read (0 when
// nothing answered); the code register is read once the wait ends on a
// status with the error bit, as it tells why only then.
quint16 EthercatRun::ec_statecheck(quint16 reqstate, int timeoutMs)
{
    const readiness::Deadline deadline(timeoutMs);
    quint16 status = 0;
    for (;;) {
        if (m_master.readState(m_slave, qMax(1, qMin(deadline.remainingMs(), m_timing.frameReturnMs))))
            status = m_master.ec_slave(m_slave).ALstatus;
        if (inState(status, reqstate) || m_ui.cancelled() || deadline.passed())
            break;
        if (m_timing.statePollMs > 0)
            m_ui.pause(qMin(m_timing.statePollMs, deadline.remainingMs()));
        if (deadline.passed())
            break;
    }
    if (status & EC_STATE_ERROR)
        m_master.readStatusCode(m_slave, m_timing.frameReturnMs);
    return status;
}

void EthercatRun::readBootstrapMailbox()
{
    m_bootReceive = m_master.ec_readeeprom(m_slave, sii::kBootstrapReceiveMailbox, m_timing.eepromReadMs);
    m_bootSend = m_master.ec_readeeprom(m_slave, sii::kBootstrapSendMailbox, m_timing.eepromReadMs);
    m_bootRead = true;
}

// The unlock value to the coupler's application. Not examined: a failed
// unlock shows as a slave that never reaches BOOT. An abort code is kept for
// the failure that follows, if any.
void EthercatRun::unlock()
{
    uchar value[4];
    qToLittleEndian<quint32>(build_values::ethercatUnlockValue, value);
    StepFailure failure;
    if (attempt(
            [&] {
                m_master.sdoDownload(m_slave, kUnlockIndex, kUnlockSubIndex,
                                     QByteArray(reinterpret_cast<const char *>(value), 4), m_timing.sdoDownloadMs,
                                     [this] { return m_ui.cancelled(); });
            },
            &failure)) {
        qCDebug(lcEthercat) << "unlock SDO confirmed";
        return;
    }
    qCDebug(lcEthercat, "unlock %s: %s", qUtf8Printable(failure.request), failure.what.constData());
    if (failure.sdoAbort)
        m_unlockSaid = failure.said;
}

// Reads the file once and checks its signature on those bytes, before any
// frame leaves. False when the file must not be sent.
bool EthercatRun::vetFile()
{
    VettedPackage file = vetFirmwareFile(m_request.filePath, m_request.signaturePolicy);
    // A pipe would hold the run (and the window waiting for it), a device
    // would send whatever it yields: anything there that is no regular file is
    // turned away before the card is opened.
    if (file.opened && file.fileSize < 0) {
        qCWarning(lcEthercat, "%s is not a regular file; nothing is sent", m_request.filePath.constData());
        m_console("File not read OK.\n");
        m_report.fileRefused = true;
        return false;
    }
    m_report.signature = file.signature;
    m_report.signatureRefusal = file.refusal;
    if (!file.refusal.isEmpty())
        return false;
    file.tellSigner(m_ui);
    // A file that cannot be read fails where the sequence reads it, as it always has.
    m_fileRead = file.complete;
    if (m_fileRead) {
        m_image = std::move(file.bytes);
        fillToBlocks(m_image);
    }
    return true;
}

void EthercatRun::run()
{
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

    const int found = m_master.ec_config_init();
    m_report.slavesFound = qMax(found, 0);
    if (found <= 0 || m_slave < 1 || m_slave > m_master.ec_slavecount()) {
        m_console("No slaves found!\n");
    } else {
        m_console("%d slaves found and configured.\n", m_master.ec_slavecount());
        m_report.identity.insert(QStringLiteral("vendorId"), qint64(m_master.ec_slave(m_slave).eep_man));
        m_report.identity.insert(QStringLiteral("productCode"), qint64(m_master.ec_slave(m_slave).eep_id));
        StepFailure failure;
        if (!attempt([this] { download(); }, &failure)) {
            QStringList said;
            if (!m_unlockSaid.isEmpty())
                said << m_unlockSaid;
            if (!failure.said.isEmpty())
                said << failure.said;
            m_report.deviceSaid = said.join(QStringLiteral("; "));
            if (m_report.deviceSaid.isEmpty())
                qCWarning(lcEthercat, "%s failed: %s", qUtf8Printable(failure.request), failure.what.constData());
            else
                qCWarning(lcEthercat, "%s failed: %s; the slave said: %s", qUtf8Printable(failure.request),
                          failure.what.constData(), qUtf8Printable(m_report.deviceSaid));
            if (m_foeStarted) {
                m_report.result = failure.result;
                m_console("result %d.\n", m_report.result);
            }
        }
        m_report.stopped = !m_report.downloaded && m_ui.cancelled();

        m_console("Request Pre-OP state for slave %d\n", m_slave);
        m_master.ec_writestate(m_slave, EC_STATE_PRE_OP);
    }

    m_console("End firmware update example, close socket\n");
    m_master.ec_close();
}

// From the quick BOOT check to the end of the FoE write; a failure leaves as
// an UpdateError.
void EthercatRun::download()
{
    if (!inState(ec_statecheck(EC_STATE_BOOT, m_timing.quickBootCheckMs), EC_STATE_BOOT) && !m_ui.cancelled()) {
        m_console("Request init state for slave %d\n", m_slave);
        m_master.ec_writestate(m_slave, EC_STATE_INIT);
        ec_statecheck(EC_STATE_INIT, m_timing.initWaitMs);
        m_console("Slave %d state to INIT.\n", m_slave);

        readBootstrapMailbox();

        const ec_slavet &s = m_master.ec_slave(m_slave);
        m_console(" SM0 A:%4.4x L:%4d F:%8.8x\n", s.SM[0].StartAddr, s.SM[0].SMlength, s.SM[0].SMflags);
        m_console(" SM1 A:%4.4x L:%4d F:%8.8x\n", s.SM[1].StartAddr, s.SM[1].SMlength, s.SM[1].SMflags);
        m_master.writeMailboxSyncManagers(m_slave, m_timing.syncManagerWriteMs);

        if (!inState(ec_statecheck(EC_STATE_BOOT, m_timing.quickBootCheckMs), EC_STATE_BOOT) && !m_ui.cancelled()) {
            m_master.ec_writestate(m_slave, EC_STATE_PRE_OP);
            // The mailbox only works from PRE-OP on; give the slave the SDO's
            // time to get there before the unlock is sent.
            ec_statecheck(EC_STATE_PRE_OP, m_timing.sdoDownloadMs);
            unlock();
            // The boot loader talks through the bootstrap mailbox its SII announces.
            m_master.useBootstrapMailbox(m_slave, m_bootReceive, m_bootSend, m_timing.syncManagerWriteMs);
            m_master.ec_writestate(m_slave, EC_STATE_BOOT);
        }
    }

    if (m_ui.cancelled())
        return;
    if (!inState(ec_statecheck(EC_STATE_BOOT, m_timing.finalBootWaitMs), EC_STATE_BOOT)) {
        if (m_ui.cancelled())
            return;
        // The code register tells why only while the status shows the error bit.
        const ec_slavet &s = m_master.ec_slave(m_slave);
        if (s.ALstatus & EC_STATE_ERROR)
            throw AlStateError("the slave refused BOOT", QStringLiteral("AL state BOOT"), 0, s.ALstatuscode);
        throw AlStateError("the slave did not reach BOOT", QStringLiteral("AL state BOOT"), 0);
    }
    m_report.bootReached = true;
    m_master.ec_writestate(m_slave, EC_STATE_BOOT);
    m_console("Slave %d state to BOOT.\n", m_slave);
    if (!m_bootRead)
        readBootstrapMailbox();
    m_master.useBootstrapMailbox(m_slave, m_bootReceive, m_bootSend, m_timing.syncManagerWriteMs);

    if (!m_fileRead) {
        m_console("File not read OK.\n");
        throw EthercatError("cannot read the file", QStringLiteral("read firmware file"), 0);
    }
    const int size = int(m_image.size());
    m_report.fileRead = true;
    m_report.sha256 = sha256Hex(reinterpret_cast<const quint8 *>(m_image.constData()), size);
    m_console("File read OK, %d bytes.\n", size);
    // An abort that came while the slave was on its way to BOOT sends nothing at all.
    if (m_ui.cancelled())
        return;

    m_console("FoE write....");
    m_foeStarted = true;
    m_ui.progressStart(QStringLiteral("Burning Firmware to Vk-ECAT..."), QStringLiteral("Abort"), 0, size, 0);
    FoeTransfer transfer(m_master, m_slave, m_timing.foeWriteMs, [this] { return m_ui.cancelled(); });
    transfer.setProgress([this](int bytes) { m_ui.progressValue(bytes); });
    const int result =
        transfer.write(m_request.filePath, build_values::ethercatFoePassword, m_image.constData(), size);
    m_ui.progressClose();
    m_report.result = result;
    m_console("result %d.\n", result);
    m_report.downloaded = result > 0 && !transfer.stopped();
}

} // namespace

void writeToStandardOutput(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

VettedPackage vetFirmwareFile(const QByteArray &path, const std::optional<SignaturePolicy> &policy)
{
    return vetPackageFile(path, kFirmwareBufferSize, PackageExtent::Prefix, policy);
}

bool readFirmwareFile(const char *path, quint8 *buffer, int &size, int *fileBytes)
{
    QByteArray bytes;
    if (!path || !buffer || !PackageFile(path).readBytes(kFirmwareBufferSize, PackageExtent::Prefix, bytes))
        return false;
    const int count = int(bytes.size());
    fillToBlocks(bytes);
    std::memcpy(buffer, bytes.constData(), size_t(bytes.size()));
    size = int(bytes.size());
    if (fileBytes)
        *fileBytes = count;
    return true;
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
