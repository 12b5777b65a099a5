/*
 * Converts between EtherCAT structures and raw bytes in both directions: whole Ethernet frames
 * with their datagrams, the mailbox wrapped around a service, and the CoE and FoE services inside
 * it. An outgoing service is built first, wrapped by buildMailbox and then carried as datagram
 * data; an incoming one is unwrapped in the opposite order. The functions keep no state, so
 * counters and packet numbers belong to the caller. Frame and mailbox builders return an empty
 * array for input that does not fit, and the parsers that fill an output touch it only after their
 * checks have passed.
 */
#include "ethercat/ec_frame.h"

#include <QtEndian>

namespace ethercat {

namespace {

// Eleven bits, at most 2047. The frame header and the datagram length field both use this mask,
// with type or flag bits above it.
constexpr quint16 kLengthMask = 0x07FF;
constexpr quint16 kCirculatingBit = 0x4000;
constexpr quint16 kMoreBit = 0x8000;
constexpr quint8 kCommandFrameType = 1;

void putLe16(QByteArray &out, quint16 value)
{
    out.append(char(value & 0xFF));
    out.append(char(value >> 8));
}

void putLe32(QByteArray &out, quint32 value)
{
    putLe16(out, quint16(value & 0xFFFF));
    putLe16(out, quint16(value >> 16));
}

// Reads byte by byte in effect, so the pointer needs no alignment; the caller must have checked
// that two bytes are there.
quint16 le16(const char *p)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(p));
}

quint32 le32(const char *p)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(p));
}

} // namespace

QByteArray buildFrame(const QByteArray &source, const QVector<Datagram> &datagrams)
{
    if (source.size() != 6 || datagrams.isEmpty())
        return {};
    int payload = 0;
    for (const Datagram &d : datagrams) {
        // A longer size would spill into the circulating and more bits that share its field.
        if (d.data.size() > kLengthMask)
            return {};
        payload += kDatagramHeaderLength + d.data.size() + kWorkingCounterLength;
    }
    // This leaves at most 1498 bytes of payload, one datagram with 1486 data bytes, so the 11-bit
    // length in the frame header cannot overflow.
    if (kEthernetHeaderLength + kFrameHeaderLength + payload > kMaximumFrameLength)
        return {};

    QByteArray frame;
    frame.reserve(qMax(kMinimumFrameLength, kEthernetHeaderLength + kFrameHeaderLength + payload));
    frame.append(6, char(0xFF));
    frame.append(source);
    // The Ethernet type goes high byte first, 88 A4, so putLe16 cannot be used for it.
    frame.append(char(kEtherType >> 8));
    frame.append(char(kEtherType & 0xFF));
    // Length in the low bits, type in the top four: a payload of 1498 (0x05DA) gives 0x15DA, sent
    // as DA 15.
    putLe16(frame, quint16((payload & kLengthMask) | (kCommandFrameType << 12)));
    for (int i = 0; i < datagrams.size(); ++i) {
        const Datagram &d = datagrams[i];
        frame.append(char(d.command));
        frame.append(char(d.index));
        putLe16(frame, d.adp);
        putLe16(frame, d.ado);
        quint16 lengthField = quint16(d.data.size());
        if (d.circulated)
            lengthField |= kCirculatingBit;
        // Set on every datagram but the last; parseFrame relies on it to know where to stop.
        if (i + 1 < datagrams.size())
            lengthField |= kMoreBit;
        putLe16(frame, lengthField);
        putLe16(frame, d.irq);
        frame.append(d.data);
        putLe16(frame, d.workingCounter);
    }
    // The padding is not counted in the header's length. A single datagram with 2 data bytes makes
    // a 30-byte frame and gets 30 zeros.
    if (frame.size() < kMinimumFrameLength)
        frame.append(kMinimumFrameLength - frame.size(), '\0');
    return frame;
}

bool parseFrame(const QByteArray &frame, QVector<Datagram> *datagrams)
{
    const int headers = kEthernetHeaderLength + kFrameHeaderLength;
    if (frame.size() < headers)
        return false;
    const char *p = frame.constData();
    // Without the casts a signed char would turn 0x88 negative and the comparison would never
    // match.
    if (quint8(p[12]) != (kEtherType >> 8) || quint8(p[13]) != (kEtherType & 0xFF))
        return false;
    const quint16 header = le16(p + kEthernetHeaderLength);
    if ((header >> 12) != kCommandFrameType)
        return false;
    const int payload = header & kLengthMask;
    // Only a payload longer than the frame is refused; a shorter one is normal because of the
    // padding.
    if (payload > frame.size() - headers)
        return false;

    QVector<Datagram> result;
    int at = headers;
    const int end = headers + payload;
    for (;;) {
        // Checked on every pass, so a payload of zero fails, and so does a more bit with no
        // datagram behind it.
        if (end - at < kDatagramHeaderLength + kWorkingCounterLength)
            return false;
        Datagram d;
        d.command = quint8(p[at]);
        d.index = quint8(p[at + 1]);
        d.adp = le16(p + at + 2);
        d.ado = le16(p + at + 4);
        const quint16 lengthField = le16(p + at + 6);
        d.irq = le16(p + at + 8);
        const int length = lengthField & kLengthMask;
        d.circulated = lengthField & kCirculatingBit;
        at += kDatagramHeaderLength;
        // The working counter is included, so that reading it after the data stays within the
        // payload.
        if (end - at < length + kWorkingCounterLength)
            return false;
        d.data = frame.mid(at, length);
        at += length;
        d.workingCounter = le16(p + at);
        at += kWorkingCounterLength;
        result.push_back(d);
        if (!(lengthField & kMoreBit))
            break;
    }
    // A null pointer is accepted and makes the call a pure check of the frame.
    if (datagrams)
        *datagrams = result;
    return true;
}

QByteArray frameSource(const QByteArray &frame)
{
    return frame.size() >= 12 ? frame.mid(6, 6) : QByteArray();
}

// buildFrame copies the source address unchanged, so the test tells returned frames from sent ones
// only if the master's own address has this bit clear.
bool isReturnedFrame(const QByteArray &frame)
{
    return frame.size() >= 12 && (quint8(frame[6]) & 0x02);
}

quint8 nextMailboxCounter(quint8 counter)
{
    // Zero is skipped on wrapping: 7 is followed by 1, and a start value of 0 also gives 1.
    return counter >= 7 ? 1 : quint8(counter + 1);
}

QByteArray buildMailbox(quint8 type, quint8 counter, const QByteArray &service, int mailboxSize)
{
    if (kMailboxHeaderLength + service.size() > mailboxSize)
        return {};
    QByteArray mailbox;
    mailbox.reserve(mailboxSize);
    putLe16(mailbox, quint16(service.size()));
    putLe16(mailbox, 0);  // address of the originator: the master
    mailbox.append('\0'); // channel 0, priority 0
    // Type in the low four bits, counter in the next three: CoE (3) with counter 5 gives 0x53.
    mailbox.append(char((type & 0x0F) | ((counter & 0x07) << 4)));
    mailbox.append(service);
    mailbox.append(mailboxSize - mailbox.size(), '\0');
    return mailbox;
}

bool parseMailbox(const QByteArray &mailbox, MailboxHeader *header, QByteArray *service)
{
    if (mailbox.size() < kMailboxHeaderLength)
        return false;
    const char *p = mailbox.constData();
    MailboxHeader h;
    h.length = le16(p);
    h.address = le16(p + 2);
    h.channel = quint8(p[4]) & 0x3F;
    h.priority = quint8(p[4]) >> 6;
    h.type = quint8(p[5]) & 0x0F;
    h.counter = (quint8(p[5]) >> 4) & 0x07;
    // The length comes from the other side; mid() would quietly return fewer bytes than the header
    // claims, so a mismatch is refused here.
    if (h.length > mailbox.size() - kMailboxHeaderLength)
        return false;
    if (header)
        *header = h;
    if (service)
        *service = mailbox.mid(kMailboxHeaderLength, h.length);
    return true;
}

QByteArray buildSdoDownloadExpedited(quint16 index, quint8 subIndex, const QByteArray &value)
{
    if (value.isEmpty() || value.size() > 4)
        return {};
    QByteArray service;
    putLe16(service, quint16(kCoeSdoRequest << 12));
    // Download initiate: expedited, size indicated, n = unused bytes of the 4.
    service.append(char(0x20 | ((4 - value.size()) << 2) | 0x02 | 0x01));
    putLe16(service, index);
    service.append(char(subIndex));
    // The bytes go out in the order given, so the caller supplies them little endian. Zeros then
    // fill the four-byte field.
    service.append(value);
    service.append(4 - value.size(), '\0');
    return service;
}

SdoReply parseSdoDownloadReply(const QByteArray &service, quint16 index, quint8 subIndex, quint32 *abortCode)
{
    if (service.size() < 6)
        return SdoReply::Other;
    const char *p = service.constData();
    // Both CoE service types pass here because an abort is accepted under either; a confirmation
    // further down must be a response.
    if ((le16(p) >> 12) != kCoeSdoResponse && (le16(p) >> 12) != kCoeSdoRequest)
        return SdoReply::Other;
    const quint8 command = quint8(p[2]);
    if (le16(p + 3) != index || quint8(p[5]) != subIndex)
        return SdoReply::Other;
    if (command == 0x80) {
        // An abort too short to carry its code is still reported as an abort, with code 0.
        if (abortCode)
            *abortCode = service.size() >= 10 ? le32(p + 6) : 0;
        return SdoReply::Abort;
    }
    // Only the top three bits identify the confirmation; the lower five are ignored.
    if ((le16(p) >> 12) == kCoeSdoResponse && (command & 0xE0) == 0x60)
        return SdoReply::DownloadConfirmed;
    return SdoReply::Other;
}

QByteArray buildFoeWriteRequest(quint32 password, const QByteArray &fileName)
{
    QByteArray service;
    service.append(char(FoeWrite));
    service.append('\0');
    putLe32(service, password);
    // The name runs to the end of the service without a terminating zero, so its length follows
    // from the mailbox length.
    service.append(fileName);
    return service;
}

QByteArray buildFoeData(quint32 packetNumber, const char *data, int length)
{
    QByteArray service;
    service.reserve(kFoeHeaderLength + length);
    service.append(char(FoeData));
    service.append('\0');
    putLe32(service, packetNumber);
    // With a length of 0 the packet is just the header, and the data pointer is not used.
    if (length > 0)
        service.append(data, length);
    return service;
}

bool parseFoe(const QByteArray &service, FoeMessage *message)
{
    if (service.size() < kFoeHeaderLength)
        return false;
    const char *p = service.constData();
    FoeMessage m;
    m.opCode = quint8(p[0]);
    if (m.opCode < FoeRead || m.opCode > FoeBusy)
        return false;
    // Busy splits the four bytes after the opcode and its neighbour into two 16-bit numbers; the
    // other opcodes read them as one 32-bit value. The fields not read stay 0.
    if (m.opCode == FoeBusy) {
        m.done = le16(p + 2);
        m.entire = le16(p + 4);
    } else {
        m.value = le32(p + 2);
    }
    m.data = service.mid(kFoeHeaderLength);
    if (message)
        *message = m;
    return true;
}

} // namespace ethercat
