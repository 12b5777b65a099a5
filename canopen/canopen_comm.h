#pragma once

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
// are separate calls: nothing is resynchronised or discarded between them.
class CANopenCOMM
{
public:
    virtual ~CANopenCOMM() = default;

    // True when all 11 bytes were written. Does not wait for an answer.
    virtual bool sdoDownloadRequest(quint8 nodeId, quint16 index, quint8 subIndex,
                                    const canopen::SdoData &data) = 0;
    // Reads one 11-byte frame and hands back its data field; false when the
    // device refused the request (an SDO abort). Throws
    // canopen::timeout_exception when the device stays silent.
    virtual bool sdoDownloadResponse(quint16 index, quint8 subIndex, canopen::SdoData &data) = 0;
    virtual bool sdoUploadRequest(quint8 nodeId, quint16 index, quint8 subIndex) = 0;
    virtual bool sdoUploadResponse(quint16 index, quint8 subIndex, canopen::SdoData &data) = 0;
    // Reads one 4-byte frame (boot-up or guard); throws "Receive Guard" when none comes.
    virtual void receiveGuard() = 0;
};
