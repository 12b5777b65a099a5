#include "coupler/coupler_update.h"

#include "core/ipv4_address.h"

#include "firmware/firmware_image.h"
#include "core/path_bytes.h"
#include "core/update_ui.h"
#include "modbus/holding_register.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QStringList>
#include <cstring>
#include <modbus.h>

Q_DECLARE_LOGGING_CATEGORY(lcCoupler)

using namespace coupler;

namespace {
constexpr int kProductCodeRegister = 3004;
constexpr int kFirmwareVersionRegister = 3006;
} // namespace

CouplerUpdate::CouplerUpdate(FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui)
    : m_image(image), m_readBack(readBack), m_ui(ui)
{
}

CouplerUpdate::~CouplerUpdate() = default;

CouplerUpdate::Outcome CouplerUpdate::run(const CouplerUpdateRequest &request)
{
    // The button stays usable during the pause before burning, so a second press
    // could re-enter here from the local event loop.
    if (m_running)
        return Outcome::Failed;
    m_running = true;
    m_ui.setUpdateEnabled(false);
    const Outcome outcome = [&] {
        m_socket = std::make_unique<UdpSocket>();

        bool converted = false;
        const quint16 port = request.listenPortText.toUShort(&converted, 10);
        qCDebug(lcCoupler, "port = %u", unsigned(port));
        if (port == kBootPort) {
            m_ui.showMessage(UpdateUi::Icon::Critical, tr("Change listen port"),
                             tr("Port %1 is using for UDP broadcast").arg(kBootPort));
            return Outcome::Failed;
        }
        // Port 0 would bind anywhere and tell the coupler to answer to port 0: the
        // coupler would be left in boot mode with no way to reach it.
        if (port == 0) {
            m_ui.showMessage(UpdateUi::Icon::Critical, tr("Change listen port"),
                             tr("Listen port must be between 1 and 65535"));
            return Outcome::Failed;
        }
        if (!m_socket->bind(port)) {
            m_ui.showMessage(UpdateUi::Icon::Critical, tr("Port binding failed"),
                             tr("Port %1 is probably occupied is using for UDP broadcast").arg(port),
                             UpdateUi::Parent::None);
            return Outcome::Failed;
        }

        m_image.path = path_bytes::encode(request.packagePath);
        m_address = QStringLiteral("%1.%2.%3.%4")
                        .arg(request.ip1, request.ip2, request.ip3, request.ip4);
        quint32 address = 0;
        if (!ipv4_address::parse(m_address, address)) {
            m_ui.showMessage(UpdateUi::Icon::Critical, tr("Invalid address"),
                             tr("%1 is not a valid IPv4 address").arg(m_address));
            return Outcome::Failed;
        }
        // Everything past this point talks to the parsed address, so Modbus and UDP
        // reach the same device whatever zeros the fields hold.
        m_address = ipv4_address::text(address);

        m_ui.saveSettings();

        if (!loadFirmwareImage(m_image, m_ui))
            return Outcome::Failed;

        modbus_t *context = modbus_new_tcp(m_address.toLatin1().constData(), m_modbusPort);
        if (context)
            modbus_client::setResponseTimeout(context, m_timing.identityTimeoutMs);
        if (context && modbus_connect(context) == 0) {
            const bool matches = checkFirmwareVersion(context) && checkProductCode(context);
            modbus_close(context);
            if (!matches) {
                modbus_free(context);
                return Outcome::Failed;
            }
        } else {
            qCDebug(lcCoupler, "Modbus TCP connection failed, identity checks skipped");
        }
        if (context)
            modbus_free(context);

        m_ui.pause(m_timing.burnStartPauseMs);

        return readPendingDatagrams();
    }();
    m_running = false;
    m_ui.setUpdateEnabled(true);
    return outcome;
}

bool CouplerUpdate::checkFirmwareVersion(modbus_t *context)
{
    const quint32 version = modbus_client::readHoldingRegister(context, kFirmwareVersionRegister);
    m_ui.identityRead(QStringLiteral("version"), qint64(version));
    if (version < m_image.header.lowestVersion || version > m_image.header.highestVersion) {
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Firmware matching error"),
                         tr("Firmware does not match with the coupler"));
        return false;
    }
    return true;
}

bool CouplerUpdate::checkProductCode(modbus_t *context)
{
    const quint32 code = modbus_client::readHoldingRegister(context, kProductCodeRegister);
    m_ui.identityRead(QStringLiteral("productCode"), qint64(code));
    if (code != m_image.header.productCode && !m_image.header.extraProductCodes.contains(code)) {
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Product Code matching error"),
                         tr("Product Code does not match with the coupler"));
        return false;
    }
    return true;
}

// Every byte, 0x00 included: QString::fromLatin1(QByteArray) would stop at the first.
static QString latin1(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

void CouplerUpdate::reportFailure(const UpdateError &failure)
{
    const auto *coupler = dynamic_cast<const CouplerError *>(&failure);
    const QString detail = coupler ? coupler->deviceDetail() : QString();
    // Device bytes may hold anything: the log keeps them on one printable line.
    QStringList said;
    if (!failure.text().isEmpty())
        said << QString::fromLatin1(failure.text().toPercentEncoding(" :,=[]_"));
    if (!detail.isEmpty())
        said << QString(detail).replace(QLatin1Char('\n'), QLatin1String("; "));
    qCWarning(lcCoupler).noquote().nospace() << failure.request() << " failed: " << said.join(QStringLiteral("; "));
    if (!detail.isEmpty())
        m_ui.deviceSaid(detail);
    // The boot protocol throws only its three classes; anything else is a reply
    // the run could not use, which is what a format error says.
    switch (coupler ? coupler->kind() : CouplerError::Kind::FormatError) {
    case CouplerError::Kind::FormatError:
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Format error exception"),
                         tr("In function: %1").arg(latin1(failure.text())));
        break;
    case CouplerError::Kind::SendFailed:
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Sending failed exception"),
                         latin1(failure.text()));
        break;
    case CouplerError::Kind::Timeout:
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Receiving timeout exception"), QString());
        break;
    }
}

CouplerUpdate::Outcome CouplerUpdate::readPendingDatagrams()
{
    UdpEndpoint destination;
    destination.port = kBootPort;
    // Only a press of "Update" prepares the socket and the address.
    if (!m_socket || !m_socket->isOpen() || !ipv4_address::parse(m_address, destination.address))
        return Outcome::Failed;

    m_ui.setUpdateEnabled(false);
    Outcome outcome = Outcome::Failed;
    try {
        outcome = burnFirmware(*m_socket, destination);
    } catch (const UpdateError &failure) {
        // Entry, writing, checksum, read-back and the restart step fail alike.
        reportFailure(failure);
    }
    m_ui.setUpdateEnabled(true);
    m_ui.progressClose();
    return outcome;
}

template <typename Exchange>
void CouplerUpdate::forEachPage(const char *name, Exchange &&exchangePage)
{
    const int pages = pageCount(m_image.length);
    for (int i = 0; i < pages; ++i) {
        if (m_ui.cancelled())
            return;
        const quint16 page = quint16(kFirstPage + i);
        QElapsedTimer timer;
        timer.start();
        exchangePage(i, page);
        qCDebug(lcCoupler, "%s page %d: %lld ms", name, page, static_cast<long long>(timer.elapsed()));
        m_ui.progressValue(m_progress);
        m_progress += kPageSize;
    }
}

void CouplerUpdate::runUserMode(CouplerBootLoader &boot)
{
    boot.sendRunUserMode();
    m_ui.pause(m_timing.bootModePauseMs);
    boot.confirmBootMode(); // the mode it reports does not matter
}

CouplerUpdate::Outcome CouplerUpdate::burnFirmware(UdpSocket &socket, UdpEndpoint &destination)
{
    const int rounded = pageCount(m_image.length) * kPageSize;
    m_ui.progressStart(QStringLiteral("Burning Firmware to Device..."), QStringLiteral("Abort"), 0,
                       2 * rounded + 1, 1);
    m_progress = 0;

    // ENTER BOOT MODE cannot be taken back: an abort recorded before it (Ctrl-C
    // during the pause before burning, say) leaves the coupler as it is.
    if (m_ui.cancelled())
        return Outcome::Cancelled;
    CouplerBootLoader boot(socket, destination, socket.localPort(), m_timing);
    boot.enterBootMode();
    m_ui.pause(m_timing.bootModePauseMs);
    boot.confirmBootMode();
    forEachPage("WRITE DATA", [&](int index, quint16 page) {
        boot.writePage(page, m_image.bytes.data() + index * kPageSize);
    });
    // The coupler computes the checksum over its flash as it stands, and the
    // commit makes its boot loader start that image after the next power-up:
    // a cancelled write must never be committed. The coupler stays in its boot
    // loader, and the next update starts again with ENTER BOOT MODE.
    if (m_ui.cancelled())
        return Outcome::Cancelled;
    boot.writeChecksum();
    m_ui.progressLabel(QStringLiteral("Reading Flash for comparing..."));
    forEachPage("READ DATA", [&](int index, quint16 page) {
        boot.readPage(page, m_readBack.data() + index * kPageSize);
    });

    if (m_ui.cancelled())
        return Outcome::Cancelled;

    m_ui.progressLabel(QStringLiteral("Comparing Data..."));
    const bool equal = m_image.length == 0
        || std::memcmp(m_image.bytes.data(), m_readBack.data(), size_t(m_image.length)) == 0;
    if (!equal) {
        // The coupler stays in its boot loader: no RUN USER MODE after a bad read-back.
        m_ui.showMessage(UpdateUi::Icon::Critical, tr("Burning Firmware Failed"),
                         tr("Flash data is different from file content"), UpdateUi::Parent::None);
        return Outcome::Failed;
    }
    runUserMode(boot);
    m_ui.progressClose();
    m_ui.showMessage(UpdateUi::Icon::Information, tr("Burning Firmware Successful"),
                     tr("Firmware of Remote IO has beed updated."));
    return Outcome::Succeeded;
}
