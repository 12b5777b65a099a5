#include "module/module_update.h"

#include "core/device_codes.h"
#include "core/path_bytes.h"
#include "core/update_ui.h"
#include "firmware/firmware_image.h"
#include "modbus/holding_register.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <modbus.h>

Q_DECLARE_LOGGING_CATEGORY(lcModule)

using namespace module;

namespace {
constexpr int kRamAddress = 33555200; // 0x02000300: each block lands here before the copy
constexpr int kBlockSize = 1024;
constexpr int kPieceSize = 128;
constexpr int kReadPiece = 192;
constexpr int kSyncTries = 15;

// Thumb code that loads the new firmware's initial stack pointer and reset
// vector from address 0, sets MSP and branches to the reset handler; the last
// word is the address 0 it loads from. "A 1\r\n" follows in the same request.
const quint8 kStartProgram[29] = {0x04, 0x4C, 0x26, 0x68, 0x65, 0x68, 0x30, 0x46, 0x80, 0xF3,
                                  0x08, 0x88, 0x00, 0xBF, 0xBF, 0xF3, 0x6F, 0x8F, 0xA8, 0x47,
                                  0x00, 0x00, 0x00, 0x00, 'A',  ' ',  '1',  '\r', '\n'};

QByteArray line(const char *format, qint64 a, qint64 b)
{
    return QByteArray(format).replace("%1", QByteArray::number(a)).replace("%2", QByteArray::number(b));
}

// A module the range cannot go on with; the catch site shows the design's message for it.
class ModuleFailure : public UpdateError
{
public:
    enum class Kind { Synchronisation, Comparison };

    ModuleFailure(Kind kind, int module, QByteArray text, QString request)
        : UpdateError(std::move(text), std::move(request)), m_kind(kind), m_module(module)
    {
    }
    Kind kind() const { return m_kind; }
    int module() const { return m_module; }

private:
    Kind m_kind;
    int m_module;
};
} // namespace

ModuleUpdate::ModuleUpdate(FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui)
    : m_image(image), m_readBack(readBack), m_ui(ui)
{
}

ModuleUpdate::Outcome ModuleUpdate::run(const ModuleUpdateRequest &request)
{
    // A package that must not be used is refused before the coupler is even connected.
    m_image.path = path_bytes::encode(request.packagePath);
    if (!vetPackage(m_image, m_ui))
        return Outcome::Failed;
    modbus_t *context = modbus_new_tcp(request.address.toLatin1().constData(), request.port);
    if (!context || modbus_connect(context) == -1) {
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Connection failed"),
                         tr("Please check field of IP and port is correct"));
        if (context)
            modbus_free(context);
        m_image.vetted.reset(); // the next run reads the package afresh
        return Outcome::Failed;
    }
    m_ui.setUpdateEnabled(false);
    Outcome outcome = Outcome::Failed;
    try {
        outcome = updateModules(context, request);
    } catch (const UpdateError &failure) {
        reportFailure(failure);
    }
    m_image.vetted.reset();
    modbus_close(context);
    modbus_free(context);
    m_ui.setUpdateEnabled(true);
    m_ui.progressClose();
    return outcome;
}

QString ModuleUpdate::updatedModules() const
{
    if (m_updated <= 0)
        return QString();
    if (m_updated == 1)
        return tr("module %1").arg(m_start);
    return tr("modules %1-%2").arg(m_start).arg(m_start + m_updated - 1);
}

void ModuleUpdate::reportFailure(const UpdateError &failure)
{
    QStringList detail;
    if (!m_silenceDetail.isEmpty())
        detail << m_silenceDetail;
    if (!m_refusal.isEmpty())
        detail << m_refusal;
    const QString updated = updatedModules();
    if (!updated.isEmpty())
        detail << tr("Updated before the failure: %1").arg(updated);
    // Device bytes may hold anything: the log keeps them on one printable line.
    qCWarning(lcModule).noquote().nospace()
        << failure.request() << " failed: " << failure.text().toPercentEncoding(" :,=[]_")
        << (detail.isEmpty() ? QString() : QStringLiteral("; ") + detail.join(QStringLiteral("; ")));

    if (!detail.isEmpty())
        m_ui.deviceSaid(detail.join(QLatin1Char('\n')));
    const auto *module = dynamic_cast<const ModuleFailure *>(&failure);
    if (module && module->kind() == ModuleFailure::Kind::Synchronisation) {
        ::showMessage(m_ui, UpdateUi::Icon::Critical, tr("Connection failed. Synchronizing baudrate of module failed."));
    } else if (module) {
        ::showMessage(m_ui, UpdateUi::Icon::Critical,
                      tr("Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is different "
                         "between local file and flash.")
                          .arg(module->module()));
    } else {
        // A request the tunnel cannot carry; nothing was sent for it.
        ::showMessage(m_ui, UpdateUi::Icon::Critical,
                      QStringLiteral("%1: %2").arg(failure.request(),
                                                   QString::fromLatin1(failure.text().constData(), failure.text().size())));
    }
}

void ModuleUpdate::noteIdentity(int module, const QString &key, quint32 value)
{
    QJsonObject slot = m_identity.value(QString::number(module)).toObject();
    slot.insert(key, qint64(value));
    m_identity.insert(QString::number(module), slot);
    m_ui.identityRead(QStringLiteral("modules"), m_identity);
}

bool ModuleUpdate::checkProductCode(modbus_t *context, int start, int end)
{
    QStringList mismatched;
    QStringList read;
    for (int n = start; n <= end; ++n) {
        const quint32 code = modbus_client::readHoldingRegister(context, productCodeRegister(n));
        noteIdentity(n, QStringLiteral("productCode"), code);
        if (code != m_image.header.productCode) {
            mismatched << QString::number(n);
            read << tr("module %1 reports product code 0x%2").arg(n).arg(code, 4, 16, QLatin1Char('0'));
        }
    }
    if (mismatched.isEmpty())
        return true;
    m_ui.deviceSaid(identityRefusal(read, tr("the package is for product code 0x%1")
                                              .arg(m_image.header.productCode, 4, 16, QLatin1Char('0'))));
    m_ui.showMessage(UpdateUi::Icon::Critical, tr("Firmware matching error"),
                     tr("Firmware does not match with the module %1").arg(mismatched.join(QStringLiteral(", "))));
    return false;
}

bool ModuleUpdate::checkFirmwareVersion(modbus_t *context, int start, int end)
{
    QStringList mismatched;
    QStringList read;
    for (int n = start; n <= end; ++n) {
        const quint32 version = modbus_client::readHoldingRegister(context, firmwareVersionRegister(n));
        noteIdentity(n, QStringLiteral("version"), version);
        if (version < m_image.header.lowestVersion || version > m_image.header.highestVersion) {
            mismatched << QString::number(n);
            read << tr("module %1 reports version 0x%2").arg(n).arg(version, 4, 16, QLatin1Char('0'));
        }
    }
    if (mismatched.isEmpty())
        return true;
    m_ui.deviceSaid(identityRefusal(read, tr("the package is for versions 0x%1 to 0x%2")
                                              .arg(m_image.header.lowestVersion, 4, 16, QLatin1Char('0'))
                                              .arg(m_image.header.highestVersion, 4, 16, QLatin1Char('0'))));
    m_ui.showMessage(UpdateUi::Icon::Critical, tr("Firmware matching error"),
                     tr("Firmware does not match with with the model %1").arg(mismatched.join(QStringLiteral(", "))));
    return false;
}

QString ModuleUpdate::identityRefusal(const QStringList &modules, const QString &package) const
{
    // The coupler reads a slot's identity from the module's running firmware. A
    // module held in its boot ROM by an interrupted update has none, and reads
    // like an empty or a foreign module: the check cannot tell them apart.
    return modules.join(QLatin1Char('\n')) + QStringLiteral(" (") + package + QStringLiteral(")\n")
        + tr("A module left in its boot loader by an interrupted update reads like this; "
             "Advance Mode (--advance) updates it without the identity check.");
}

ModuleUpdate::Outcome ModuleUpdate::updateModules(modbus_t *context, const ModuleUpdateRequest &request)
{
    const int start = request.start;
    const int end = request.end;
    // The spin boxes keep 1 <= start <= end <= 16; a caller that does not
    // must not reach a slot register outside the coupler's table.
    if (start < 1 || end > 16 || start > end) {
        ::showMessage(m_ui, UpdateUi::Icon::Critical,
                      tr("Module numbers must lie between 1 and 16, start before end."));
        return Outcome::Failed;
    }

    m_updated = 0;
    m_refusal.clear();
    m_silenceDetail.clear();
    m_identity = QJsonObject();
    // The bytes the name came from: a name that is no valid UTF-8 still opens.
    m_image.path = path_bytes::encode(request.packagePath);
    if (!loadFirmwareImage(m_image, m_ui))
        return Outcome::Failed;

    if (!request.advanceMode) {
        if (!checkProductCode(context, start, end))
            return Outcome::Failed;
        if (!checkFirmwareVersion(context, start, end))
            return Outcome::Failed;
    }

    m_ui.saveSettings();

    modbus_client::setResponseTimeout(context, m_timing.responseTimeoutMs);
    IspTunnel tunnel(context, m_timing);

    m_ui.progressStart(QStringLiteral("Burning Firmware to module %1...").arg(start), QStringLiteral("Abort"), 0,
                       2 * m_image.length + 1, 0);

    m_start = start;
    m_updated = 0;
    m_silence.restart();
    for (int n = start; n <= end; ++n) {
        if (updateModule(tunnel, n) == ModuleResult::Cancelled)
            break;
        ++m_updated;
    }

    if (m_ui.cancelled()) {
        // An Abort that came after a module was started leaves it running the
        // new firmware, the last one of the range included.
        const QString updated = updatedModules();
        if (!updated.isEmpty())
            m_ui.outcomeDetail(tr("Updated before the cancel: %1").arg(updated));
        ::showMessage(m_ui, UpdateUi::Icon::Information, tr("User cancel the operation."));
        return Outcome::Cancelled;
    }
    m_ui.progressClose();
    if (start == end)
        ::showMessage(m_ui, UpdateUi::Icon::Information,
                      tr("Burning firmware successful. Firmware of module %1 has been updated.").arg(start));
    else
        ::showMessage(m_ui, UpdateUi::Icon::Information,
                      tr("Burning firmware successful. Firmware of module %1-%2 has been updated.").arg(start).arg(end));
    return Outcome::Succeeded;
}

void ModuleUpdate::noteAnswer(bool received, const QString &what)
{
    if (received) {
        m_silence.answered(what);
        return;
    }
    // Once the flash compared equal, the steps left are few and bounded, and the
    // comparison's message would be untrue.
    if (m_verified || !m_silence.reached(m_timing.silenceBoundMs))
        return;
    m_silenceDetail = tr("module %1: %2").arg(m_module).arg(m_silence.detail());
    // The message is the one of the step that went unanswered: before the
    // module synchronised, the synchronisation's; after it, the comparison's.
    // Block 0 is never copied once this is thrown, so the module keeps no image it would start.
    throw ModuleFailure(m_synchronised ? ModuleFailure::Kind::Comparison : ModuleFailure::Kind::Synchronisation,
                        m_module,
                        "no answer for " + DeviceSilence::secondsText(m_silence.silentMs()).toLatin1(),
                        QStringLiteral("module %1 %2").arg(m_module).arg(what));
}

void ModuleUpdate::control(IspTunnel &tunnel, quint8 subCommand, quint8 byte4, quint8 byte5)
{
    const int bound = m_silence.capped(m_timing.replyBoundMs, m_timing.silenceBoundMs);
    const bool received = tunnel.sendControl(subCommand, byte4, byte5, m_reply, bound);
    noteAnswer(received, subCommand == kFinish ? QStringLiteral("finish")
                                               : QStringLiteral("control %1/%2").arg(byte4).arg(QString::number(byte5, 16).toUpper()));
}

bool ModuleUpdate::exchange(IspTunnel &tunnel, const QByteArray &text, const QString &what)
{
    int bound = m_timing.replyBoundMs;
    if (text == "?")
        bound = m_timing.syncReplyBoundMs;
    else if (text.startsWith("E "))
        bound = m_timing.eraseReplyBoundMs;
    bound = m_silence.capped(bound, m_timing.silenceBoundMs);
    const bool received = tunnel.sendIspLine(text, m_reply, bound);
    noteAnswer(received, what.isEmpty() ? QString::fromLatin1(text.trimmed()) : what);
    // Only the comparison judges the module; the first refusal says why it failed.
    if (received && m_refusal.isEmpty()) {
        const int code = replyReturnCode(m_reply.bytes.data(), m_reply.size, text);
        if (code > 0) {
            const QString name = device_codes::ispReturnName(code);
            m_refusal = tr("module %1: %2 returned %3").arg(m_module).arg(QString::fromLatin1(text.trimmed())).arg(code)
                        + (name.isEmpty() ? QString() : QLatin1Char(' ') + name);
            qCDebug(lcModule).noquote() << m_refusal;
        }
    }
    return received;
}

ModuleUpdate::ModuleResult ModuleUpdate::updateModule(IspTunnel &tunnel, int n)
{
    const int length = m_image.length;
    m_progress = 0;
    m_module = n;
    m_refusal.clear();
    m_synchronised = false;
    m_verified = false;
    // The label goes first so that a terminal never shows the last module's label at the new value.
    m_ui.progressLabel(QStringLiteral("Burning Firmware to module %1...").arg(n));
    m_ui.progressRange(0, 2 * length + 1);
    m_ui.progressValue(1);

    enterIspMode(tunnel, n);

    bool synchronized = false;
    for (int attempt = 0; attempt < kSyncTries && !synchronized; ++attempt)
        synchronized = exchange(tunnel, "?") && m_reply.synchronized();
    if (!synchronized)
        throw ModuleFailure(ModuleFailure::Kind::Synchronisation, n,
                            QByteArray("no Synchronized answer in ") + QByteArray::number(kSyncTries) + " tries",
                            QStringLiteral("module %1 synchronisation").arg(n));
    m_synchronised = true;

    exchange(tunnel, "Synchronized\r\n");
    exchange(tunnel, "0\r\n");
    exchange(tunnel, "A 0\r\n");
    const bool largeLayout = exchange(tunnel, "J\r\n") && m_reply.largeLayout();
    qCDebug(lcModule, "module %d: %s flash layout", n, largeLayout ? "large" : "small");

    // The erase cannot be taken back: an Abort that came before it (during the
    // pauses of the ISP entry, say) leaves the module's flash as it was.
    if (m_ui.cancelled())
        return ModuleResult::Cancelled;
    exchange(tunnel, "U 23130\r\n");
    exchange(tunnel, largeLayout ? "P 0 63\r\n" : "P 0 15\r\n");
    exchange(tunnel, largeLayout ? "E 0 63\r\n" : "E 0 15\r\n");

    // Block 0 holds the vector table: written last, so a module whose update is
    // cut short has no valid image and stays in its boot loader.
    QElapsedTimer timer;
    timer.start();
    const int blocks = (length + kBlockSize - 1) / kBlockSize;
    for (int w = 1; w < blocks; ++w) {
        writeFlashBlock(tunnel, kBlockSize * w, largeLayout);
        if (m_ui.cancelled())
            break;
    }
    writeFlashBlock(tunnel, 0, largeLayout);
    m_ui.progressValue(length);
    qCDebug(lcModule, "Cost time %lld second", timer.elapsed() / 1000);

    std::fill(m_readBack.begin(), m_readBack.end(), quint8(0xFF));
    timer.restart();
    m_ui.progressLabel(QStringLiteral("Reading flash data on module %1 ...").arg(n));
    const bool readComplete = readFlash(tunnel);
    qCDebug(lcModule, "Cost time %lld second", timer.elapsed() / 1000);

    if (m_ui.cancelled())
        return ModuleResult::Cancelled;

    m_ui.progressLabel(QStringLiteral("Comparing data of module %1 ...").arg(n));
    // A read command that brought no data leaves 0xFF (or nothing new) behind,
    // which could match an erased stretch of the image: it never counts as equal.
    if (!readComplete)
        throw ModuleFailure(ModuleFailure::Kind::Comparison, n, "a read command brought no data",
                            QStringLiteral("module %1 read-back").arg(n));
    const auto differs = std::mismatch(m_image.bytes.begin(), m_image.bytes.begin() + length, m_readBack.begin());
    if (differs.first != m_image.bytes.begin() + length)
        throw ModuleFailure(ModuleFailure::Kind::Comparison, n,
                            QByteArray("flash differs from the image at offset ")
                                + QByteArray::number(qint64(differs.first - m_image.bytes.begin())),
                            QStringLiteral("module %1 read-back").arg(n));

    m_verified = true;
    startUserCode(tunnel);
    return ModuleResult::Updated;
}

void ModuleUpdate::enterIspMode(IspTunnel &tunnel, int n)
{
    control(tunnel, kControl, 0, kModeSelect);
    m_ui.pause(m_timing.selectPauseMs);
    control(tunnel, kControl, quint8(n), kModeSelect);
    m_ui.pause(m_timing.ispEntryPauseMs);
}

void ModuleUpdate::writeFlashBlock(IspTunnel &tunnel, int flashAddress, bool largeLayout)
{
    exchange(tunnel, "U 23130\r\n");
    int sent = 0;
    for (int i = 0; i < kBlockSize / kPieceSize; ++i) {
        if (m_ui.cancelled())
            break;
        exchange(tunnel, line("W %1 %2\r\n", kRamAddress + kPieceSize * i, kPieceSize),
                 tr("piece %1 of block %2").arg(i + 1).arg(flashAddress / kBlockSize));
        // Beyond `length` the image holds its 0xFF fill, so the last block goes whole.
        tunnel.sendIspData(m_image.bytes.data() + flashAddress + kPieceSize * i, kPieceSize);
        m_ui.progressValue(m_progress);
        m_progress += kPieceSize;
        sent += kPieceSize;
    }
    // Part of block 0 would put a valid vector table over an incomplete image,
    // which the boot ROM starts: once Abort is pressed, block 0 copies nothing.
    if (flashAddress == 0 && m_ui.cancelled())
        sent = 0;
    exchange(tunnel, largeLayout ? "P 0 63\r\n" : "P 0 15\r\n");
    exchange(tunnel, line("C %1 33555200 %2\r\n", flashAddress, sent));
}

bool ModuleUpdate::readFlash(IspTunnel &tunnel)
{
    bool complete = true;
    for (int a = 0; a < m_image.length;) {
        if (m_ui.cancelled())
            return false;
        const int count = std::min(kReadPiece, m_image.length - a);
        // The boot ROM refuses a count that is not a multiple of 4; the extra
        // bytes past the image are read and never compared.
        const int requested = (count + 3) & ~3;
        const bool received = exchange(tunnel, line("R %1 %2\r\n", a, requested));
        if (received && replyCarriesData(m_reply.bytes.data(), m_reply.size, requested))
            std::memcpy(m_readBack.data() + a, m_reply.bytes.data() + kDataOffset, size_t(count));
        else
            complete = false;
        m_ui.progressValue(m_progress);
        m_progress += count;
        a += count;
    }
    return complete;
}

void ModuleUpdate::startUserCode(IspTunnel &tunnel)
{
    exchange(tunnel, "W 33555200 24\r\n");
    tunnel.sendIspData(kStartProgram, int(sizeof kStartProgram));
    noteAnswer(tunnel.receiveReply(m_reply, m_silence.capped(m_timing.replyBoundMs, m_timing.silenceBoundMs)),
               QStringLiteral("start program"));
    m_ui.pause(m_timing.startProgramPauseMs);
    exchange(tunnel, "U 23130\r\n");
    exchange(tunnel, "G 33555200 T\r\n");
    control(tunnel, kControl, 1, kModeRelease);
    control(tunnel, kFinish, 0x55, 0xAA);
}
