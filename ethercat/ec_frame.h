#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// EtherCAT on the wire: Ethernet frames of type 0x88A4 carrying datagrams, and
// the mailbox protocols (CoE SDO download, FoE) that travel inside the sync
// manager buffers. Plain functions over bytes; every multi-byte field is little
// endian except the Ethernet type.
namespace ethercat {

constexpr quint16 kEtherType = 0x88A4;
constexpr int kEthernetHeaderLength = 14;
constexpr int kFrameHeaderLength = 2;        // EtherCAT header: length and type
constexpr int kDatagramHeaderLength = 10;
constexpr int kWorkingCounterLength = 2;
constexpr int kMinimumFrameLength = 60;      // without the FCS
constexpr int kMaximumFrameLength = 1514;
// Room for datagram data in a single-datagram frame.
constexpr int kMaximumDatagramData =
    kMaximumFrameLength - kEthernetHeaderLength - kFrameHeaderLength - kDatagramHeaderLength - kWorkingCounterLength;

enum Command : quint8 {
    Nop = 0,
    Aprd = 1,
    Apwr = 2,
    Aprw = 3,
    Fprd = 4,
    Fpwr = 5,
    Fprw = 6,
    Brd = 7,
    Bwr = 8,
    Brw = 9,
    Lrd = 10,
    Lwr = 11,
    Lrw = 12,
    Armw = 13,
    Frmw = 14,
};

// ESC registers the master uses.
namespace reg {
constexpr quint16 kType = 0x0000;
constexpr quint16 kStationAddress = 0x0010;
constexpr quint16 kAlControl = 0x0120;
constexpr quint16 kAlStatus = 0x0130;
constexpr quint16 kAlStatusCode = 0x0134;
constexpr quint16 kEepromConfig = 0x0500;
constexpr quint16 kEepromControl = 0x0502;
constexpr quint16 kEepromAddress = 0x0504;
constexpr quint16 kEepromData = 0x0508;
constexpr quint16 kSyncManager0 = 0x0800;
constexpr quint16 kSyncManager1 = 0x0808;
constexpr quint16 kSyncManagerStride = 8;
// A sync manager's activate byte, within its 8 registers.
constexpr quint16 kSyncManagerActivate = 6;
} // namespace reg

// EEPROM control/status bits (register 0x0502).
namespace eeprom {
constexpr quint16 kReadCommand = 0x0100;
constexpr quint16 kEightByteRead = 0x0040;
constexpr quint16 kErrorMask = 0x7800; // checksum, device info, command, write enable
constexpr quint16 kBusy = 0x8000;
} // namespace eeprom

// SII EEPROM word addresses.
namespace sii {
constexpr quint16 kVendorId = 0x0008;
constexpr quint16 kProductCode = 0x000A;
constexpr quint16 kBootstrapReceiveMailbox = 0x0014;
constexpr quint16 kBootstrapSendMailbox = 0x0016;
constexpr quint16 kStandardReceiveMailbox = 0x0018;
constexpr quint16 kStandardSendMailbox = 0x001A;
constexpr quint16 kMailboxProtocols = 0x001C;
} // namespace sii

// One datagram: header fields, data and the working counter.
struct Datagram
{
    quint8 command = Nop;
    quint8 index = 0;
    quint16 adp = 0; // position (auto-increment), station address or 0 (broadcast)
    quint16 ado = 0; // register offset
    QByteArray data;
    quint16 irq = 0;
    quint16 workingCounter = 0;
    bool circulated = false;
};

// Position p (0 = first slave) as the auto-increment address.
constexpr quint16 autoIncrementAddress(int position) { return quint16(-position); }

// A whole Ethernet frame (broadcast destination, `source`, type 0x88A4) holding
// the datagrams in order, padded to the Ethernet minimum. Empty when the
// datagrams do not fit one frame.
QByteArray buildFrame(const QByteArray &source, const QVector<Datagram> &datagrams);

// Splits a frame into its datagrams. False for anything that is not a
// well-formed EtherCAT frame of command datagrams.
bool parseFrame(const QByteArray &frame, QVector<Datagram> *datagrams);

// The frame's source address, and whether a slave marked it on its way back
// (a slave sets bit 1 of the first source byte on returned frames).
QByteArray frameSource(const QByteArray &frame);
bool isReturnedFrame(const QByteArray &frame);

// ---- Mailbox ----

constexpr int kMailboxHeaderLength = 6;

enum MailboxType : quint8 {
    MailboxError = 0x00,
    MailboxAoe = 0x01,
    MailboxEoe = 0x02,
    MailboxCoe = 0x03,
    MailboxFoe = 0x04,
    MailboxSoe = 0x05,
    MailboxVoe = 0x0F,
};

struct MailboxHeader
{
    quint16 length = 0; // bytes of service data after the header
    quint16 address = 0;
    quint8 channel = 0;
    quint8 priority = 0;
    quint8 type = MailboxError;
    quint8 counter = 0; // 1..7; 0 only before the first service
};

// Next mailbox counter after `counter`: 1, 2, ... 7, 1.
quint8 nextMailboxCounter(quint8 counter);

// Header plus `service`, filled with zeros to `mailboxSize` (the receive sync
// manager's length: only a write of its last byte hands the buffer over).
// Empty when the service does not fit.
QByteArray buildMailbox(quint8 type, quint8 counter, const QByteArray &service, int mailboxSize);

// Reads a mailbox read from the send sync manager. False when the header is
// short or its length runs past the buffer.
bool parseMailbox(const QByteArray &mailbox, MailboxHeader *header, QByteArray *service);

// ---- CoE ----

constexpr quint8 kCoeSdoRequest = 2;
constexpr quint8 kCoeSdoResponse = 3;

// CoE header and an expedited SDO download request of 1 to 4 bytes.
QByteArray buildSdoDownloadExpedited(quint16 index, quint8 subIndex, const QByteArray &value);

enum class SdoReply { DownloadConfirmed, Abort, Other };
// Classifies the CoE service data of a reply to a download of index:subIndex.
SdoReply parseSdoDownloadReply(const QByteArray &service, quint16 index, quint8 subIndex,
                               quint32 *abortCode = nullptr);

// ---- FoE ----

enum FoeOpCode : quint8 {
    FoeRead = 1,
    FoeWrite = 2,
    FoeData = 3,
    FoeAck = 4,
    FoeError = 5,
    FoeBusy = 6,
};
constexpr int kFoeHeaderLength = 6;

QByteArray buildFoeWriteRequest(quint32 password, const QByteArray &fileName);
QByteArray buildFoeData(quint32 packetNumber, const char *data, int length);

struct FoeMessage
{
    quint8 opCode = 0;
    quint32 value = 0;     // packet number (DATA, ACK), error code (ERROR), password (READ, WRITE)
    quint16 done = 0;      // BUSY progress
    quint16 entire = 0;
    QByteArray data;       // file name, file data or error text
};
bool parseFoe(const QByteArray &service, FoeMessage *message);

} // namespace ethercat
