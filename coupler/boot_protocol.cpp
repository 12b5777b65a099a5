/*
 * Builds the request frames for the coupler's boot loader, checks the replies and runs single
 * exchanges over UDP. A frame holds six magic bytes, a command byte and the listen port, high byte
 * first, followed by a page number, page data or checksum where the command needs one.
 * CouplerBootLoader sends a frame, waits in receiveReply and passes the bytes to the matching
 * check; a short send, a missing reply or a failed check leaves as an exception. The sender of an
 * accepted datagram overwrites the caller's destination, which the next request and formatError
 * then use.
 */
#include "coupler/boot_protocol.h"

#include <QLoggingCategory>
#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcCoupler, "fenlowe.coupler")

namespace coupler {

namespace {
// Six characters without a terminating zero, so sizeof gives exactly the bytes that go on the
// wire.
const char kMagic[6] = {'V', 'k', '-', 'C', 'O', 'P'};

// Fills bytes 0 to 8, so the buffer needs at least kHeaderLength bytes. The port is split by hand
// to fix its byte order on any host: 23456 is 0x5BA0 and goes out as 0x5B, 0xA0.
void writeHeader(quint8 *buffer, Command command, quint16 listenPort)
{
    std::memcpy(buffer, kMagic, sizeof kMagic);
    buffer[6] = command;
    buffer[7] = quint8(listenPort >> 8);
    buffer[8] = quint8(listenPort);
}

bool hasMagic(const QByteArray &reply)
{
    // The size test must come first, because memcmp would read past the end of a shorter reply.
    return reply.size() >= 6 && std::memcmp(reply.constData(), kMagic, sizeof kMagic) == 0;
}

// Reads bytes 9 and 10 unchecked, so callers test the reply length first. The quint8 casts stop a
// byte of 0x80 or more from being sign-extended into the high half: 0x01, 0x80 gives page 384.
quint16 replyPage(const QByteArray &reply)
{
    return quint16((quint8(reply[9]) << 8) | quint8(reply[10]));
}
} // namespace

QByteArray buildRequest(Command command, quint16 listenPort)
{
    quint8 buffer[kHeaderLength];
    writeHeader(buffer, command, listenPort);
    return QByteArray(reinterpret_cast<const char *>(buffer), kHeaderLength);
}

// The buffer must hold kReplyBufferSize bytes, since the fill covers it whole although only 267
// are sent: 9 of header, 2 of page number and 256 of data. pageData must not lie inside the
// buffer, which is overwritten before the copy.
int fillWriteDataRequest(quint8 *buffer, quint16 listenPort, quint16 page, const quint8 *pageData)
{
    std::memset(buffer, 0xFF, kReplyBufferSize);
    writeHeader(buffer, WriteData, listenPort);
    buffer[9] = quint8(page >> 8);
    buffer[10] = quint8(page);
    std::memcpy(buffer + 11, pageData, kPageSize);
    return kWriteDataLength;
}

int fillReadDataRequest(quint8 *buffer, quint16 listenPort, quint16 page)
{
    std::memset(buffer, 0xFF, kReplyBufferSize);
    writeHeader(buffer, ReadData, listenPort);
    buffer[9] = quint8(page >> 8);
    buffer[10] = quint8(page);
    return kReadDataLength;
}

QByteArray buildWriteDataRequest(quint16 listenPort, quint16 page, const quint8 *pageData)
{
    quint8 buffer[kReplyBufferSize];
    // The fill call is an argument, so it has finished before the QByteArray constructor copies
    // the buffer.
    return QByteArray(reinterpret_cast<const char *>(buffer),
                      fillWriteDataRequest(buffer, listenPort, page, pageData));
}

QByteArray buildReadDataRequest(quint16 listenPort, quint16 page)
{
    quint8 buffer[kReplyBufferSize];
    return QByteArray(reinterpret_cast<const char *>(buffer), fillReadDataRequest(buffer, listenPort, page));
}

// Appends at most four bytes to the 9-byte header, which makes 13 for a full checksum; a shorter
// value gives a shorter request.
QByteArray buildChecksumStep2Request(quint16 listenPort, const QByteArray &checksum)
{
    QByteArray request = buildRequest(WriteChecksumStep2, listenPort);
    request.append(checksum.left(4));
    return request;
}

int pageCount(int imageLength)
{
    // Adding 255 before the division rounds up: 256 bytes give 1 page, 257 give (257 + 255) / 256
    // = 2. Negative lengths count as empty.
    return imageLength <= 0 ? 0 : (imageLength + kPageSize - 1) / kPageSize;
}

// The mode is byte 7, where only 0 and 1 are accepted. On failure *bootMode is left untouched, so
// the caller has to initialise it.
bool checkConfirmReply(const QByteArray &reply, bool *bootMode)
{
    if (reply.size() != kConfirmReplyLength || !hasMagic(reply))
        return false;
    const quint8 mode = quint8(reply[7]);
    if (mode > 1)
        return false;
    if (bootMode)
        *bootMode = mode == 1;
    return true;
}

// Comparing the echoed page catches a late answer to another page: a reply for page 300 fails
// while page 301 is expected. The length test stands first because the byte reads after it rely on
// it.
bool checkWriteDataReply(const QByteArray &reply, quint16 page)
{
    return reply.size() == kShortReplyLength && hasMagic(reply) && quint8(reply[6]) == WriteData
        && replyPage(reply) == page;
}

bool checkReadDataReply(const QByteArray &reply, quint16 page)
{
    return reply.size() == kReadReplyLength && hasMagic(reply) && quint8(reply[6]) == ReadData
        && replyPage(reply) == page;
}

bool checkChecksumStep1Reply(const QByteArray &reply)
{
    return reply.size() == kShortReplyLength;
}

// Step replies carry the checksum in bytes 7 to 10, overlapping the place where page replies hold
// the page number. The size test on the checksum rules out a match against a truncated value.
bool checkChecksumStep2Reply(const QByteArray &reply, const QByteArray &checksum)
{
    return reply.size() == kShortReplyLength && checksum.size() == 4 && reply.mid(7, 4) == checksum;
}

QByteArray describeReply(const QByteArray &reply)
{
    QByteArray text = ", bytes_received:" + QByteArray::number(reply.size()) + ", data:";
    // Bytes are appended raw, zero bytes included, so the text may hold unprintable characters. A
    // reply of "OK" ends in "[0]=O[1]=K".
    for (int i = 0; i < reply.size(); ++i)
        text += '[' + QByteArray::number(i) + "]=" + reply[i];
    return text;
}

QString replyDetail(const QString &request, const UdpEndpoint &from, const QByteArray &reply)
{
    QString text = QStringLiteral("Reply to %1 from %2, %3 bytes")
                       .arg(request, endpointText(from))
                       .arg(reply.size());
    if (reply.isEmpty())
        return text;
    text += QStringLiteral(": ") + QString::fromLatin1(reply.left(kDetailBytes).toHex(' ').toUpper());
    if (reply.size() > kDetailBytes)
        text += QStringLiteral(" ") + QChar(0x2026);
    return text;
}

// The command name serves twice, inside the text and as the request the base class reports.
SendFailedException::SendFailedException(const QString &name, int bytesSent, int errorCode)
    : CouplerError(Kind::SendFailed,
                   "function:" + name.toLatin1() + ",bytes_seneded=" + QByteArray::number(bytesSent)
                       + ",error=" + QByteArray::number(errorCode),
                   name),
      m_bytesSent(bytesSent), m_errorCode(errorCode)
{
}

// The socket and the destination are held by reference and must outlive this object; the timing is
// copied. receiveReply writes to the destination, so the caller sees the change too.
CouplerBootLoader::CouplerBootLoader(UdpSocket &socket, UdpEndpoint &destination, quint16 listenPort,
                                     const CouplerTiming &timing)
    : m_socket(socket), m_destination(destination), m_listenPort(listenPort), m_timing(timing)
{
}

QString CouplerBootLoader::requestLabel(const char *name, int page)
{
    const QString text = QLatin1String(name);
    return page < 0 ? text : text + QStringLiteral(" page %1").arg(page);
}

void CouplerBootLoader::send(const QByteArray &request, const char *name)
{
    send(reinterpret_cast<const quint8 *>(request.constData()), int(request.size()), name);
}

void CouplerBootLoader::send(const quint8 *request, int length, const char *name)
{
    const int sent = m_socket.sendTo(request, length, m_destination);
    // A datagram counts as sent only when its full length is reported, so an error result and a
    // short count both throw. lastError is read before another socket call can replace it.
    if (sent != length)
        throw SendFailedException(QLatin1String(name), sent, m_socket.lastError());
}

QByteArray CouplerBootLoader::exchange(const QByteArray &request, const char *name, int page)
{
    send(request, name);
    quint8 buffer[kReplyBufferSize];
    const int length = receiveReply(buffer, name, page);
    return QByteArray(reinterpret_cast<const char *>(buffer), length);
}

// Makes replyRetries + 1 tries, 16 by default, of which the first does not wait; the waits add up
// to about 150 ms at most. The buffer must hold kReplyBufferSize bytes.
int CouplerBootLoader::receiveReply(quint8 *buffer, const char *request, int page)
{
    const quint32 couplerAddress = m_destination.address;
    // What the tries met instead of a reply, for the time-out's detail.
    int foreign = 0;
    int oversized = 0;
    for (int attempt = 0; attempt <= m_timing.replyRetries; ++attempt) {
        // The first try is immediate; later ones wait up to replyWaitMs for a
        // datagram instead of sleeping blind, so a reply is taken as it arrives.
        UdpEndpoint source;
        const int length =
            m_socket.receiveFrom(buffer, kReplyBufferSize, source, attempt > 0 ? m_timing.replyWaitMs : 0);
        // An expired wait and a socket error both use up one try; only oversized datagrams are
        // counted, for the detail text.
        if (length < 0) {
            if (m_socket.lastError() == EMSGSIZE)
                ++oversized;
            continue;
        }
        // Only the address is compared, so the coupler may answer from a different port. A foreign
        // datagram also costs a try.
        if (source.address != couplerAddress) {
            qCDebug(lcCoupler, "dropped a datagram from another address");
            ++foreign;
            continue;
        }
        // Later requests go to the port this reply came from, which may differ from kBootPort.
        m_destination = source;
        m_silence.answered(&CouplerBootLoader::requestLabel, request, page);
        return length;
    }
    qCDebug(lcCoupler, "So many retry");
    const QString label = requestLabel(request, page);
    QString detail = QStringLiteral("No reply to %1 from %2 within %3 tries of up to %4 ms")
                         .arg(label, endpointText(m_destination))
                         .arg(m_timing.replyRetries + 1)
                         .arg(m_timing.replyWaitMs);
    const auto datagrams = [](int n) {
        return n == 1 ? QStringLiteral("1 datagram") : QStringLiteral("%1 datagrams").arg(n);
    };
    if (foreign > 0)
        detail += QStringLiteral("; ignored %1 from other addresses").arg(datagrams(foreign));
    if (oversized > 0)
        detail += QStringLiteral("; dropped %1 longer than %2 bytes").arg(datagrams(oversized)).arg(kReplyBufferSize);
    // The peer is set before detail() is called, so that the second line of the text can name it.
    m_silence.setPeer(endpointText(m_destination));
    detail += QLatin1Char('\n') + m_silence.detail();
    throw TimeoutException(label, detail);
}

void CouplerBootLoader::formatError(QByteArray text, const char *name, int page, const QByteArray &reply) const
{
    // receiveReply has just stored where the reply came from.
    throw FormatErrorException(std::move(text), requestLabel(name, page), m_destination, reply);
}

// Waits for no reply; the caller pauses and then calls confirmBootMode to learn whether the
// coupler answers.
void CouplerBootLoader::enterBootMode()
{
    send(buildRequest(EnterBootMode, m_listenPort), "ENTER BOOT MODE");
}

bool CouplerBootLoader::confirmBootMode()
{
    const char *name = "CONFIRM BOOT MODE";
    const QByteArray reply = exchange(buildRequest(ConfirmBootMode, m_listenPort), name);
    bool bootMode = false;
    if (!checkConfirmReply(reply, &bootMode))
        formatError("confirm_boot_mode_command", name, -1, reply);
    return bootMode;
}

// Sending finishes before receiveReply reuses the same buffer, so the request is gone once this
// returns.
QByteArray CouplerBootLoader::exchangeInPlace(quint8 *buffer, int length, const char *name, int page)
{
    send(buffer, length, name);
    return QByteArray::fromRawData(reinterpret_cast<const char *>(buffer), receiveReply(buffer, name, page));
}

void CouplerBootLoader::writePage(quint16 page, const quint8 *data)
{
    const char *name = "WRITE DATA";
    quint8 buffer[kReplyBufferSize];
    const QByteArray reply = exchangeInPlace(buffer, fillWriteDataRequest(buffer, m_listenPort, page, data), name, page);
    if (!checkWriteDataReply(reply, page))
        formatError("WRITE DATA page:" + QByteArray::number(page) + describeReply(reply), name, page, reply);
}

void CouplerBootLoader::readPage(quint16 page, quint8 *data)
{
    const char *name = "READ DATA";
    quint8 buffer[kReplyBufferSize];
    const QByteArray reply = exchangeInPlace(buffer, fillReadDataRequest(buffer, m_listenPort, page), name, page);
    if (!checkReadDataReply(reply, page))
        formatError("READ DATA page:" + QByteArray::number(page) + describeReply(reply), name, page, reply);
    // The page data follows the 11 bytes of header and page number. It is copied only after the
    // check, so a bad reply leaves the caller's data unchanged.
    std::memcpy(data, buffer + 11, kPageSize);
}

// Step 2 is sent only after step 1 has passed its check, whose fixed length of 11 guarantees that
// bytes 7 to 10 exist.
void CouplerBootLoader::writeChecksum()
{
    const char *step1Name = "WRITE CHECKSUM Step 1";
    const QByteArray step1 = exchange(buildRequest(WriteChecksumStep1, m_listenPort), step1Name);
    if (!checkChecksumStep1Reply(step1))
        formatError(step1Name + describeReply(step1), step1Name, -1, step1);
    // The coupler computes the value; it is only echoed back to commit it.
    const QByteArray value = step1.mid(7, 4);
    const char *step2Name = "WRITE CHECKSUM Step 2";
    const QByteArray step2 = exchange(buildChecksumStep2Request(m_listenPort, value), step2Name);
    if (!checkChecksumStep2Reply(step2, value))
        formatError(step2Name + describeReply(step2), step2Name, -1, step2);
}

void CouplerBootLoader::sendRunUserMode()
{
    send(buildRequest(RunUserMode, m_listenPort), "RUN USER MODE");
}

} // namespace coupler
