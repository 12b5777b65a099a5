#include "canopen/sdo_frames.h"

namespace canopen {

namespace {
constexpr quint8 kRequestCobIdHigh = 0x06; // COB-ID 0x600 + node ID, little-endian
constexpr quint8 kDownloadExpedited4 = 0x23;
constexpr quint8 kUploadInitiate = 0x40;
constexpr quint8 kAbort = 0x80;

QByteArray requestFrame(quint8 nodeId, quint8 command, quint16 index, quint8 subIndex, const SdoData &data)
{
    const char frame[kSdoFrameSize] = {char(nodeId),        char(kRequestCobIdHigh), 8,
                                       char(command),       char(index & 0xFF),      char(index >> 8),
                                       char(subIndex),      char(data[0]),           char(data[1]),
                                       char(data[2]),       char(data[3])};
    return QByteArray(frame, kSdoFrameSize);
}
} // namespace

SdoData sdoData(quint32 value)
{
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

bool assembleFrame(int size, const std::function<QByteArray(int missing)> &readCall, QByteArray &frame)
{
    frame.clear();
    frame.reserve(size);
    while (frame.size() < size) {
        const int missing = size - frame.size();
        const QByteArray piece = readCall(missing);
        if (piece.isEmpty() || piece.size() > missing) {
            frame.clear();
            return false;
        }
        frame += piece;
    }
    return true;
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
