#pragma once

#include <QString>

#include "canopen/sdo_frames.h"
#include "core/update_error.h"

namespace canopen {

// No byte arrived within the read time-out. The text names the object
// ("Index: 5101, SubIndex:  0") or reads "Receive Guard".
class timeout_exception : public UpdateError
{
public:
    using UpdateError::UpdateError;
};

// The COM port could not be opened for exclusive use.
class open_exception : public UpdateError
{
public:
    using UpdateError::UpdateError;
};

} // namespace canopen

// The five exchanges the update run needs with one node. Requests and answers
// are separate calls: an answer that is never asked for stays on the line and
// is passed over by the next read, as every frame of another node is.
class CANopenCOMM
{
public:
    virtual ~CANopenCOMM() = default;

    // True when all 11 bytes were written. Does not wait for an answer.
    virtual bool sdoDownloadRequest(quint8 nodeId, quint16 index, quint8 subIndex,
                                    const canopen::SdoData &data) = 0;
    // Waits for node `nodeId`'s answer about index:subIndex, passing over every
    // other frame, and hands back its data field; false when the answer is an
    // SDO abort (then also kept for takeRefusal). Throws
    // canopen::timeout_exception when no such answer comes within the bound.
    virtual bool sdoDownloadResponse(quint8 nodeId, quint16 index, quint8 subIndex, canopen::SdoData &data) = 0;
    virtual bool sdoUploadRequest(quint8 nodeId, quint16 index, quint8 subIndex) = 0;
    virtual bool sdoUploadResponse(quint8 nodeId, quint16 index, quint8 subIndex, canopen::SdoData &data) = 0;
    // Waits for node `nodeId`'s boot-up (error-control) frame; throws "Receive
    // Guard" when none comes.
    virtual void receiveGuard(quint8 nodeId) = 0;

    // The first SDO abort the node answered since the last call, to an awaited
    // request or to one whose answer was never asked for; false when none.
    virtual bool takeRefusal(canopen::SdoAbort &abort) = 0;

    // After a time-out: what the node last answered and how long it has been
    // silent since ("no answer from PEER for 4.0 s after SDO download 0x5102:3F").
    virtual QString silenceDetail(const QString &peer) const
    {
        (void)peer;
        return QString();
    }
};
