/*
 * Opens a COM port and asks one CANopen node for its mode and identity values, using uploads alone
 * so that nothing on the node is written. A failed upload becomes a missing value, while a port
 * that does not open ends the call with an error text.
 */
#include "canopen/canopen_identity.h"

#include "canopen/canopen_timing.h"
#include "canopen/canopen_update.h"
#include "canopen/sdo_frames.h"
#include "canopen/usb_pass_through_canopen_comm.h"
#include "core/update_error.h"

namespace canopen {

bool readCouplerIdentity(int comPort, int nodeId, int timeoutMs, CouplerIdentity &identity, QString &error)
{
    CanopenTiming timing;
    timing.readTimeoutMs = timeoutMs;
    USBPassThroughCANopenCOMM comm(timing);
    try {
        comm.openPort(comPort);
    } catch (const UpdateError &failure) {
        error = QStringLiteral("COM%1: %2").arg(comPort).arg(QString::fromLatin1(failure.text()));
        return false;
    }
    if (!comm.isOpen()) {
        error = QStringLiteral("COM%1 could not be opened").arg(comPort);
        return false;
    }
    const quint8 node = quint8(nodeId);
    // An upload's value, or nothing when the node aborted it or stayed silent.
    auto upload = [&](quint16 index, quint8 subIndex, quint32 &value) {
        SdoData data{};
        try {
            comm.sdoUploadRequest(node, index, subIndex);
            if (!comm.sdoUploadResponse(node, index, subIndex, data))
                return false;
        } catch (const UpdateError &) {
            return false;
        }
        value = sdoValue(data);
        return true;
    };
    identity = CouplerIdentity();
    // A node that does not give its mode is not asked for the rest, so a silent one costs a single
    // wait for an answer instead of five.
    identity.answered = upload(kModeObject, 0, identity.mode);
    if (identity.answered) {
        for (quint8 sub = 1; sub <= 4; ++sub)
            identity.has[sub - 1] = upload(0x1018, sub, identity.value[sub - 1]);
    }
    comm.closePort();
    return true;
}

QString modeName(quint32 mode)
{
    if (mode == kBootTag)
        return QStringLiteral("boot");
    if (mode == kUserTag)
        return QStringLiteral("norm");
    // Padded to eight digits: 0x1F becomes 0x0000001f.
    return QStringLiteral("0x%1").arg(mode, 8, 16, QLatin1Char('0'));
}

} // namespace canopen
