#pragma once

// The byte blocks that carry CAN frames through the USB pass-through adapter:
// COB-ID (little-endian), data length, data bytes. Plain functions over bytes so
// tables of tests and the fuzz targets can call them without a port.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <array>
#include <functional>

namespace canopen {

// The 4 data bytes of an expedited SDO, in wire order.
using SdoData = std::array<quint8, 4>;

constexpr int kSdoFrameSize = 11;  // 2 + 1 + 8
constexpr int kGuardFrameSize = 4; // 2 + 1 + 1

// A 32-bit value as it travels: little-endian.
SdoData sdoData(quint32 value);
quint32 sdoValue(const SdoData &data);

// Expedited download (command 0x23) of `data` to index:subIndex of node `nodeId`.
QByteArray downloadRequestFrame(quint8 nodeId, quint16 index, quint8 subIndex, const SdoData &data);
// Upload request (command 0x40) of index:subIndex of node `nodeId`.
QByteArray uploadRequestFrame(quint8 nodeId, quint16 index, quint8 subIndex);

// Assembles one frame of `size` bytes from read calls. Each call is asked for the
// bytes still missing and returns what it delivered; an empty piece means nothing
// came within the call's time-out, and the assembly fails with the bytes so far
// dropped. A piece longer than asked for fails it too.
bool assembleFrame(int size, const std::function<QByteArray(int missing)> &readCall, QByteArray &frame);

// The data field (bytes 7 to 10) of an 11-byte answer. False for any other size.
// Nothing else is judged: an abort answer hands back its abort code like data.
bool sdoAnswerData(const QByteArray &frame, SdoData &data);

// For the log: the abort code when the 11 bytes are an SDO abort (command 0x80),
// otherwise 0 with `isAbort` false.
quint32 sdoAbortCode(const QByteArray &frame, bool &isAbort);

// The NMT state byte of a 4-byte guard or boot-up frame; -1 for any other size.
int guardState(const QByteArray &frame);

// "Index: 5101, SubIndex:  0": the index right-aligned in 4 and the sub-index in
// 2 lowercase hexadecimal places.
QString timeoutMessage(quint16 index, quint8 subIndex);

} // namespace canopen
