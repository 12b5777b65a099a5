/*
 * Lists the slaves on one card with their identity and AL state, and turns an AL status into a
 * state name. Each listing uses its own EcMaster, which opens the card, counts the slaves and is
 * then asked about them one by one; no state change is requested.
 */
#include "ethercat/ethercat_identity.h"

#include "ethercat/ec_frame.h"

namespace ethercat {

namespace {
// The SII word of the revision number, after the vendor ID and the product code.
constexpr quint16 kSiiRevision = 0x000C;
} // namespace

bool readSlaves(const QString &card, int timeoutMs, const LinkOpener &opener, QVector<SlaveIdentity> &slaves,
                QString &error)
{
    EthercatTiming timing;
    // The caller's bound also applies to the datagrams sent while the slaves are counted.
    timing.datagramMs = timeoutMs;
    EcMaster master(timing, opener);
    const QByteArray name = card.toLocal8Bit();
    if (!master.ec_init(name.constData())) {
        // The opener's text names the card already.
        error = master.lastError().isEmpty() ? QStringLiteral("%1 could not be opened").arg(card) : master.lastError();
        return false;
    }
    const int count = master.ec_config_init();
    for (int i = 1; i <= count; ++i) {
        const quint16 slave = quint16(i);
        SlaveIdentity identity;
        identity.position = i;
        // A failed SII read gives 0 and the slave is still listed.
        identity.vendorId = master.ec_readeeprom(slave, sii::kVendorId, timeoutMs);
        identity.productCode = master.ec_readeeprom(slave, sii::kProductCode, timeoutMs);
        identity.revision = master.ec_readeeprom(slave, kSiiRevision, timeoutMs);
        // Must come before the table is read, since it refreshes ALstatus there; stateRead tells
        // whether the slave answered.
        identity.stateRead = master.readState(slave, timeoutMs);
        identity.alStatus = master.ec_slave(slave).ALstatus;
        slaves << identity;
    }
    master.ec_close();
    return true;
}

QString stateName(quint16 alStatus)
{
    // The error flag is masked off, so 0x12 gives PRE-OP. The fallback prints the whole value:
    // 0x10 gives "0x10".
    switch (alStatus & 0x0F) {
    case EC_STATE_INIT: return QStringLiteral("INIT");
    case EC_STATE_PRE_OP: return QStringLiteral("PRE-OP");
    case EC_STATE_BOOT: return QStringLiteral("BOOT");
    case EC_STATE_SAFE_OP: return QStringLiteral("SAFE-OP");
    case EC_STATE_OPERATIONAL: return QStringLiteral("OP");
    default: return QStringLiteral("0x%1").arg(alStatus, 2, 16, QLatin1Char('0'));
    }
}

} // namespace ethercat
