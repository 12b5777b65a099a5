#pragma once

// The byte blocks that carry CAN frames through the USB pass-through adapter:
// COB-ID (little-endian), data length, data bytes. Plain functions over bytes so
// tables of tests and the fuzz targets can call them without a port.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <array>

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

// The CAN frame header on the adapter's line: COB-ID (2) and data length (1).
constexpr int kCanHeaderSize = 3;
constexpr int kCanMaxData = 8;

// COB-IDs of one node's answers (CiA 301 predefined connection set).
constexpr quint16 kSdoAnswerBase = 0x580;
constexpr quint16 kErrorControlBase = 0x700; // boot-up, heartbeat, node guarding

// Takes the first whole CAN frame off the front of `stream`: the header and as
// many data bytes as its length byte says (0 to 8). A length above 8 belongs to
// no CAN frame: the stream's first byte is dropped (counted in `dropped`) and the
// header is looked for one byte further on. False while no whole frame is there;
// the bytes stay for the next call.
bool takeCanFrame(QByteArray &stream, QByteArray &frame, int &dropped);

// The frame's COB-ID, or -1 when it is shorter than a header.
int cobId(const QByteArray &frame);

// Whether the frame is node `nodeId`'s SDO answer about index:subIndex: COB-ID
// 0x580 + node, 8 data bytes, and the object named in bytes 4 to 6.
bool isSdoAnswerTo(const QByteArray &frame, quint8 nodeId, quint16 index, quint8 subIndex);

// Whether the frame is node `nodeId`'s boot-up or other error-control frame:
// COB-ID 0x700 + node with its one state byte.
bool isGuardFrom(const QByteArray &frame, quint8 nodeId);

// An SDO abort the device answered to one of our requests.
struct SdoAbort
{
    quint16 index = 0;
    quint8 subIndex = 0;
    quint32 code = 0;
};

// The abort carried by an 11-byte SDO frame of node `nodeId` (any object);
// false for every other frame.
bool sdoAbortFrom(const QByteArray &frame, quint8 nodeId, SdoAbort &abort);

// What the device said, for the person: "SDO 0x5100:08 aborted 0x06090030" and
// the CiA 301 text of the code when it has one.
QString abortDetail(const SdoAbort &abort);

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
