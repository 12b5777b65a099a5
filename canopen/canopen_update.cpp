/*
 * Replaces the firmware of a CANopen coupler over a serial port. A run checks the package, opens
 * the port and loads the image, then puts the node into boot mode, writes the image block by
 * block, reads it back and compares. The confirm and start commands must come after a matching
 * comparison. The steps share m_comm, which borrows the transport for the length of a run, and
 * m_progress, which runs on from writing into reading back. A silent node surfaces as an exception
 * that guarded turns into a message.
 */
#include "canopen/canopen_update.h"

#include "build_values.h"
#include "canopen/usb_pass_through_canopen_comm.h"
#include "core/path_bytes.h"
#include "core/update_ui.h"
#include "firmware/firmware_image.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcCanopen)

using namespace canopen;

CanopenUpdate::CanopenUpdate(FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui)
    : m_image(image), m_readBack(readBack), m_ui(ui), m_commandKey(build_values::canopenCommandKey),
      m_programmingKey(build_values::canopenProgrammingKey)
{
}

void CanopenUpdate::setKeys(quint32 commandKey, quint32 programmingKey)
{
    m_commandKey = commandKey;
    m_programmingKey = programmingKey;
}

template <typename Step>
void CanopenUpdate::guarded(Step &&step)
{
    // An exception skips the rest of the step and is shown to the user here, so the caller sees no
    // sign of it except a result the step did not set. Exceptions not derived from UpdateError
    // pass through.
    try {
        step();
    } catch (const UpdateError &failure) {
        reportFailure(failure);
    }
}

void CanopenUpdate::reportFailure(const UpdateError &failure)
{
    const bool open = dynamic_cast<const open_exception *>(&failure) != nullptr;
    const QString title = open ? tr("Open Serial COM%1 failed").arg(m_portName) : tr("Read timeout");
    // A time-out says what the node last answered and how long it has been silent.
    bool numbered = false;
    // A port number of 3 gives "COM3 node 5" for node 5; a device path fails the conversion and is
    // used as it stands.
    m_portName.toInt(&numbered);
    const QString peer = (numbered ? QStringLiteral("COM") + m_portName : m_portName)
        + QStringLiteral(" node %1").arg(m_nodeId);
    const QString silence = !open && m_comm ? m_comm->silenceDetail(peer) : QString();
    showFailure(title, QString::fromUtf8(failure.text()),
                failure.request() + QStringLiteral(" failed: ")
                    + QString::fromLatin1(failure.text().toPercentEncoding(" :,=[]_")),
                silence);
}

void CanopenUpdate::showFailure(const QString &title, const QString &text, QString logLine, const QString &silence)
{
    SdoAbort refusal;
    // takeRefusal hands out a stored abort once, so the text has to be fetched here and used for
    // both the log line and the user interface.
    QString detail = m_comm && m_comm->takeRefusal(refusal) ? abortDetail(refusal) : QString();
    if (!silence.isEmpty())
        detail = detail.isEmpty() ? silence : detail + QLatin1Char('\n') + silence;
    if (!detail.isEmpty()) {
        if (logLine.isEmpty())
            logLine = title + QStringLiteral(": ") + text;
        logLine += QStringLiteral("; device: ") + QString(detail).replace(QLatin1Char('\n'), QLatin1String("; "));
        m_ui.deviceSaid(detail);
    }
    if (!logLine.isEmpty())
        qCWarning(lcCanopen).noquote() << logLine;
    m_ui.showMessage(UpdateUi::Icon::Critical, title, text);
}

CanopenUpdate::Outcome CanopenUpdate::run(const CanopenUpdateRequest &request)
{
    // Message boxes run event loops, so a second press could arrive mid-run.
    if (m_running)
        return Outcome::Failed;
    m_running = true;
    m_ui.setUpdateEnabled(false);
    // The returns inside leave the lambda, not run, so the steps after it re-enable the update and
    // clear m_running on these paths too.
    const Outcome outcome = [&] {
        // Without a port there is no transport: nothing is sent and nothing loaded.
        if (request.portNumber < 0 && request.devicePath.isEmpty()) {
            showMessage(m_ui, UpdateUi::Icon::Critical, tr("Please choose serial COM port"));
            return Outcome::Failed;
        }
        m_ui.saveSettings();
        // A package that must not be used is refused before the port is opened.
        m_image.path = request.packagePath;
        if (!vetPackage(m_image, m_ui))
            return Outcome::Failed;
        USBPassThroughCANopenCOMM comm(m_timing);
        m_comm = &comm;
        m_portName = request.portNumber >= 0 ? QString::number(request.portNumber)
                                             : path_bytes::decode(request.devicePath);
        // After a failed open the run goes on: its first read then ends it with
        // the "Read timeout" box.
        guarded([&] {
            if (request.devicePath.isEmpty())
                comm.openPort(request.portNumber);
            else
                comm.openDevice(request.devicePath);
        });
        const Outcome result = burnFirmware(comm, request.nodeId, request.packagePath);
        comm.closePort();
        m_comm = nullptr;
        return result;
    }();
    m_ui.setUpdateEnabled(true);
    m_ui.progressClose();
    m_running = false;
    return outcome;
}

int CanopenUpdate::blockCount() const
{
    // Rounds up: one byte more than a full block makes 2 blocks, and a length of 0 makes 0.
    return (m_image.length + kBlockSize - 1) / kBlockSize;
}

CanopenUpdate::Outcome CanopenUpdate::burnFirmware(CANopenCOMM &comm, int nodeId, const QByteArray &packagePath)
{
    m_image.path = packagePath;
    if (!loadFirmwareImage(m_image, m_ui))
        return Outcome::Failed;
    // A package without data would put the coupler through its boot loader and
    // report an update that wrote nothing.
    if (m_image.length == 0) {
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Load hex file error"), tr("No data in hex file"));
        return Outcome::Failed;
    }
    return burnLoadedImage(comm, nodeId);
}

CanopenUpdate::Outcome CanopenUpdate::burnLoadedImage(CANopenCOMM &comm, int nodeId)
{
    m_comm = &comm;
    m_nodeId = quint8(nodeId);
    // Only what the device says during this run belongs to its messages.
    SdoAbort earlier;
    comm.takeRefusal(earlier);
    // Writing and reading back each advance the bar by the rounded size. The value is reported
    // before it is advanced, so with 3 blocks the last one reported is 5 blocks out of 6 plus 1,
    // and the bar fills at the success step.
    const int rounded = blockCount() * kBlockSize;
    m_progress = 0;
    m_ui.progressStart(QStringLiteral("Burning Firmware to Remote IO..."), QStringLiteral("Abort"), 0,
                       rounded * 2 + 1, 1);
    // Stays in force when the dialogue throws, because the exception leaves the step before the
    // assignment happens.
    Outcome outcome = Outcome::Failed;
    guarded([&] { outcome = deviceDialogue(); });
    m_comm = nullptr;
    return outcome;
}

CanopenUpdate::Outcome CanopenUpdate::deviceDialogue()
{
    const Outcome entry = enterBootMode();
    if (entry != Outcome::Succeeded)
        return entry;
    // Refused writes are not reported by this call; they come to light in the comparison below.
    // After an Abort it returns early, and the check after the read-back ends the run.
    writeImage();
    m_ui.progressLabel(QStringLiteral("Reading Flash for comparing..."));
    std::fill(m_readBack.begin(), m_readBack.end(), quint8(0xFF));
    // A refused fill would leave the window holding what was last written,
    // which could pass for the flash: such a read-back never compares equal.
    const bool readBackWhole = readBackImage();
    if (m_ui.cancelled())
        return Outcome::Cancelled;
    // Covers m_image.length bytes; the filler that rounds the last block up is written and read
    // but not compared.
    if (!readBackWhole || std::memcmp(m_image.bytes.data(), m_readBack.data(), size_t(m_image.length)) != 0) {
        showFailure(tr("Burning Firmware Failed"), tr("File is different"));
        return Outcome::Failed;
    }
    download(kConfirmImage, m_commandKey);
    m_ui.progressLabel(tr("Enter user mode...(wait 5 second)"));
    if (!enterUserMode())
        return Outcome::Failed;
    m_ui.progressRange(0, 1);
    m_ui.progressValue(1);
    m_ui.showMessage(UpdateUi::Icon::Information, tr("Burning Firmware Successful"),
                     tr("Firmware of remote IO has beed updated."));
    return Outcome::Succeeded;
}

bool CanopenUpdate::download(quint8 subIndex, quint32 value)
{
    SdoData answer{};
    m_comm->sdoDownloadRequest(m_nodeId, kCommandObject, subIndex, sdoData(value));
    return m_comm->sdoDownloadResponse(m_nodeId, kCommandObject, subIndex, answer);
}

quint32 CanopenUpdate::upload(quint16 index, quint8 subIndex)
{
    SdoData answer{};
    m_comm->sdoUploadRequest(m_nodeId, index, subIndex);
    m_comm->sdoUploadResponse(m_nodeId, index, subIndex, answer);
    return sdoValue(answer);
}

bool CanopenUpdate::isBootMode()
{
    qCDebug(lcCanopen) << "Check is boot mode";
    const quint32 tag = upload(kModeObject, 0);
    // Kept for enterBootMode, which shows the first tag to the user even when it is not the boot
    // tag.
    m_mode = tag;
    const SdoData bytes = sdoData(tag);
    qCDebug(lcCanopen, "%x %x %x %x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return tag == kBootTag;
}

QString CanopenUpdate::modeText(quint32 tag)
{
    // The boot loader's tags are four letters ("boot", "norm"); anything else as a number.
    const SdoData bytes = sdoData(tag);
    QString text;
    // All four bytes must be printable; one that is not drops the letters gathered so far and the
    // whole tag becomes a number, 0x1F giving 0x0000001F.
    for (int i = 3; i >= 0; --i) {
        if (bytes[size_t(i)] < 0x20 || bytes[size_t(i)] > 0x7E)
            return QStringLiteral("0x") + QString::number(tag, 16).toUpper().rightJustified(8, QLatin1Char('0'));
        text += QLatin1Char(char(bytes[size_t(i)]));
    }
    return text;
}

bool CanopenUpdate::isUserMode()
{
    return upload(kModeObject, 0) == kUserTag;
}

CanopenUpdate::Outcome CanopenUpdate::enterBootMode()
{
    const bool boot = isBootMode();
    m_ui.identityRead(QStringLiteral("mode"), modeText(m_mode));
    if (boot)
        return Outcome::Succeeded;
    // The command key write cannot be taken back: an Abort that came before it
    // leaves the coupler running its firmware.
    if (m_ui.cancelled())
        return Outcome::Cancelled;
    // This answer is not awaited: the next read passes over it, since it waits for the answer
    // about the second sub-index.
    m_comm->sdoDownloadRequest(m_nodeId, kCommandObject, kEnterBootStep1, sdoData(m_commandKey));
    m_ui.pause(m_timing.bootEntryPauseMs);
    download(kEnterBootStep2, m_commandKey);
    if (isBootMode())
        return Outcome::Succeeded;
    showFailure(QCoreApplication::applicationName(), tr("Enter Boot Mode Failed"));
    return Outcome::Failed;
}

bool CanopenUpdate::enterUserMode()
{
    m_comm->sdoDownloadRequest(m_nodeId, kCommandObject, kStartFirmware, sdoData(m_commandKey));
    m_ui.pause(m_timing.userModePauseMs);
    // If no boot-up frame follows, this throws and the mode is not asked for.
    m_comm->receiveGuard(m_nodeId);
    if (isUserMode())
        return true;
    showFailure(QCoreApplication::applicationName(), tr("Enter User Mode Failed"));
    return false;
}

void CanopenUpdate::writeImage()
{
    download(kProgrammingKeySub, m_programmingKey);
    const int blocks = blockCount();
    quint32 address = kFlashStart;
    int offset = 0;
    QElapsedTimer phase;
    phase.start();
    for (int block = 0; block < blocks; ++block) {
        // Abort is looked at between blocks, so a window that has begun to fill is still completed
        // and programmed.
        if (m_ui.cancelled())
            break;
        QElapsedTimer clock;
        clock.start();
        // offset runs on across blocks while sub starts again at 0, so a block's words times 4
        // must equal kBlockSize to keep it in step with address. The last block reads up to the
        // rounded size, so the image buffer must reach that far.
        for (int sub = 0; sub < kWordsPerBlock; ++sub, offset += 4) {
            SdoData word;
            std::memcpy(word.data(), m_image.bytes.data() + offset, 4);
            SdoData answer{};
            m_comm->sdoDownloadRequest(m_nodeId, kWindowObject, quint8(sub), word);
            m_comm->sdoDownloadResponse(m_nodeId, kWindowObject, quint8(sub), answer);
        }
        qCDebug(lcCanopen) << offset << clock.elapsed();
        download(kProgramBlock, address);
        m_ui.progressValue(m_progress);
        m_progress += kBlockSize;
        address += kBlockSize;
    }
    qCDebug(lcCanopen) << "Sent" << offset << "bytes in" << phase.elapsed() << "ms";
}

bool CanopenUpdate::readBackImage()
{
    bool whole = true;
    const int blocks = blockCount();
    quint32 address = kFlashStart;
    int offset = 0;
    QElapsedTimer phase;
    phase.start();
    for (int block = 0; block < blocks; ++block) {
        if (m_ui.cancelled())
            break;
        // Has the node copy flash at address into the window, which the uploads below then read.
        // After a refusal the loop goes on, but whole stays false.
        if (!download(kFillWindow, address))
            whole = false;
        for (int sub = 0; sub < kWordsPerBlock; ++sub, offset += 4) {
            SdoData answer{};
            m_comm->sdoUploadRequest(m_nodeId, kWindowObject, quint8(sub));
            if (!m_comm->sdoUploadResponse(m_nodeId, kWindowObject, quint8(sub), answer))
                whole = false;
            std::memcpy(m_readBack.data() + offset, answer.data(), 4);
        }
        m_ui.progressValue(m_progress);
        m_progress += kBlockSize;
        address += kBlockSize;
    }
    qCDebug(lcCanopen) << "Read" << offset << "bytes in" << phase.elapsed() << "ms";
    // Can be true after an Abort with part of the image read, so the caller has to check cancelled
    // first.
    return whole;
}
