/*
 * Builds the 11-byte requests for the adapter's line and takes apart the bytes that come back.
 * Both kinds of request share one builder and differ in command and data. On the way in,
 * takeCanFrame cuts whole frames off a byte stream, and the other functions tell whose frame it is
 * or read its fields. No state is kept between calls: the caller owns the stream and the count of
 * dropped bytes.
 */
#include "canopen/sdo_frames.h"

#include "core/device_codes.h"

namespace canopen {

namespace {
constexpr quint8 kRequestCobIdHigh = 0x06; // COB-ID 0x600 + node ID, little-endian
constexpr quint8 kDownloadExpedited4 = 0x23;
constexpr quint8 kUploadInitiate = 0x40;
constexpr quint8 kAbort = 0x80;

QByteArray requestFrame(quint8 nodeId, quint8 command, quint16 index, quint8 subIndex, const SdoData &data)
{
    // Node 5 gives the bytes 05 06, COB-ID 0x605. The high byte can be constant because node IDs
    // end at 127 and never carry into it.
    const char frame[kSdoFrameSize] = {char(nodeId),        char(kRequestCobIdHigh), 8,
                                       char(command),       char(index & 0xFF),      char(index >> 8),
                                       char(subIndex),      char(data[0]),           char(data[1]),
                                       char(data[2]),       char(data[3])};
    return QByteArray(frame, kSdoFrameSize);
}
} // namespace

SdoData sdoData(quint32 value)
{
    // 0x626F6F74 travels as 74 6F 6F 62; sdoValue reverses this.
    return {quint8(value), quint8(value >> 8), quint8(value >> 16), quint8(value >> 24)};
}

quint32 sdoValue(const SdoData &data)
{
    return quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24;
}

QByteArray downloadRequestFrame(quint8 nodeId, quint16 index, quint8 subIndex, const SdoData &data)
{
    return requestFrame(nodeId, kDownloadExpedited4, index, subIndex, data);
}

QByteArray uploadRequestFrame(quint8 nodeId, quint16 index, quint8 subIndex)
{
    return requestFrame(nodeId, kUploadInitiate, index, subIndex, SdoData{});
}

bool takeCanFrame(QByteArray &stream, QByteArray &frame, int &dropped)
{
    int skip = 0;
    // The size test comes first so that skip + 2 is a valid position. Bytes are only counted here
    // and removed once below.
    while (stream.size() - skip >= kCanHeaderSize && quint8(stream[skip + 2]) > kCanMaxData)
        ++skip;
    if (skip > 0) {
        stream.remove(0, skip);
        dropped += skip;
    }
    // Fewer than three bytes stay in the stream, as they may begin a header whose length byte has
    // yet to arrive.
    if (stream.size() < kCanHeaderSize)
        return false;
    const int size = kCanHeaderSize + quint8(stream[2]);
    if (stream.size() < size)
        return false;
    frame = stream.left(size);
    stream.remove(0, size);
    return true;
}

int cobId(const QByteArray &frame)
{
    if (frame.size() < kCanHeaderSize)
        return -1;
    return quint8(frame[0]) | quint8(frame[1]) << 8;
}

bool isSdoAnswerTo(const QByteArray &frame, quint8 nodeId, quint16 index, quint8 subIndex)
{
    // The size is tested first, which keeps the byte reads after it in range. Index 0x5101 is
    // matched as 01 then 51.
    return frame.size() == kSdoFrameSize && quint8(frame[2]) == 8 && cobId(frame) == kSdoAnswerBase + nodeId
           && quint8(frame[4]) == (index & 0xFF) && quint8(frame[5]) == index >> 8 && quint8(frame[6]) == subIndex;
}

bool isGuardFrom(const QByteArray &frame, quint8 nodeId)
{
    return frame.size() == kGuardFrameSize && quint8(frame[2]) == 1 && cobId(frame) == kErrorControlBase + nodeId;
}

bool sdoAbortFrom(const QByteArray &frame, quint8 nodeId, SdoAbort &abort)
{
    bool isAbort = false;
    const quint32 code = sdoAbortCode(frame, isAbort);
    // isAbort implies 11 bytes, so the reads from here on are in range. On false, abort is left
    // untouched.
    if (!isAbort || quint8(frame[2]) != 8 || cobId(frame) != kSdoAnswerBase + nodeId)
        return false;
    abort.index = quint16(quint8(frame[4]) | quint8(frame[5]) << 8);
    abort.subIndex = quint8(frame[6]);
    abort.code = code;
    return true;
}

QString abortDetail(const SdoAbort &abort)
{
    QString detail = QString::asprintf("SDO 0x%04X:%02X aborted 0x%08X", abort.index, abort.subIndex, abort.code);
    const QString text = device_codes::sdoAbortText(abort.code);
    if (!text.isEmpty())
        detail += QLatin1Char(' ') + text;
    return detail;
}

bool sdoAnswerData(const QByteArray &frame, SdoData &data)
{
    if (frame.size() != kSdoFrameSize)
        return false;
    for (int i = 0; i < 4; ++i)
        data[size_t(i)] = quint8(frame[7 + i]);
    return true;
}

quint32 sdoAbortCode(const QByteArray &frame, bool &isAbort)
{
    SdoData data{};
    isAbort = sdoAnswerData(frame, data) && quint8(frame[3]) == kAbort;
    // An abort may carry code 0, so callers must go by isAbort and not by the returned value.
    return isAbort ? sdoValue(data) : 0;
}

int guardState(const QByteArray &frame)
{
    return frame.size() == kGuardFrameSize ? quint8(frame[3]) : -1;
}

QString timeoutMessage(quint16 index, quint8 subIndex)
{
    return QStringLiteral("Index: %1, SubIndex: %2")
        .arg(index, 4, 16, QLatin1Char(' '))
        .arg(subIndex, 2, 16, QLatin1Char(' '));
}

} // namespace canopen
