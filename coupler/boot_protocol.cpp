#include "coupler/boot_protocol.h"

#include <QLoggingCategory>
#include <cstring>

Q_LOGGING_CATEGORY(lcCoupler, "fenlowe.coupler")

namespace coupler {

namespace {
const char kMagic[6] = {'V', 'k', '-', 'C', 'O', 'P'};

void writeHeader(quint8 *buffer, Command command, quint16 listenPort)
{
    std::memcpy(buffer, kMagic, sizeof kMagic);
    buffer[6] = command;
    buffer[7] = quint8(listenPort >> 8);
    buffer[8] = quint8(listenPort);
}

bool hasMagic(const QByteArray &reply)
{
    return reply.size() >= 6 && std::memcmp(reply.constData(), kMagic, sizeof kMagic) == 0;
}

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

QByteArray buildWriteDataRequest(quint16 listenPort, quint16 page, const quint8 *pageData)
{
    QByteArray request(kReplyBufferSize, char(0xFF));
    auto *b = reinterpret_cast<quint8 *>(request.data());
    writeHeader(b, WriteData, listenPort);
    b[9] = quint8(page >> 8);
    b[10] = quint8(page);
    std::memcpy(b + 11, pageData, kPageSize);
    request.truncate(kWriteDataLength);
    return request;
}

QByteArray buildReadDataRequest(quint16 listenPort, quint16 page)
{
    QByteArray request(kReplyBufferSize, char(0xFF));
    auto *b = reinterpret_cast<quint8 *>(request.data());
    writeHeader(b, ReadData, listenPort);
    b[9] = quint8(page >> 8);
    b[10] = quint8(page);
    request.truncate(kReadDataLength);
    return request;
}

QByteArray buildChecksumStep2Request(quint16 listenPort, const QByteArray &checksum)
{
    QByteArray request = buildRequest(WriteChecksumStep2, listenPort);
    request.append(checksum.left(4));
    return request;
}

int pageCount(int imageLength)
{
    return imageLength <= 0 ? 0 : (imageLength + kPageSize - 1) / kPageSize;
}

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

bool checkChecksumStep2Reply(const QByteArray &reply, const QByteArray &checksum)
{
    return reply.size() == kShortReplyLength && checksum.size() == 4 && reply.mid(7, 4) == checksum;
}

QByteArray describeReply(const QByteArray &reply)
{
    QByteArray text = ", bytes_received:" + QByteArray::number(reply.size()) + ", data:";
    for (int i = 0; i < reply.size(); ++i)
        text += '[' + QByteArray::number(i) + "]=" + reply[i];
    return text;
}

SendFailedException::SendFailedException(const QString &name, int bytesSent, int errorCode)
    : CouplerError(Kind::SendFailed,
                   "function:" + name.toLatin1() + ",bytes_seneded=" + QByteArray::number(bytesSent)
                       + ",error=" + QByteArray::number(errorCode),
                   name),
      m_bytesSent(bytesSent), m_errorCode(errorCode)
{
}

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
    const int sent = m_socket.sendTo(reinterpret_cast<const quint8 *>(request.constData()),
                                     request.size(), m_destination);
    if (sent != request.size())
        throw SendFailedException(QLatin1String(name), sent, m_socket.lastError());
}

QByteArray CouplerBootLoader::exchange(const QByteArray &request, const char *name, int page)
{
    send(request, name);
    quint8 buffer[kReplyBufferSize];
    const int length = receiveReply(buffer, name, page);
    return QByteArray(reinterpret_cast<const char *>(buffer), length);
}

int CouplerBootLoader::receiveReply(quint8 *buffer, const char *request, int page)
{
    const quint32 couplerAddress = m_destination.address;
    for (int attempt = 0; attempt <= m_timing.replyRetries; ++attempt) {
        // The first try is immediate; later ones wait up to replyWaitMs for a
        // datagram instead of sleeping blind, so a reply is taken as it arrives.
        UdpEndpoint source;
        const int length =
            m_socket.receiveFrom(buffer, kReplyBufferSize, source, attempt > 0 ? m_timing.replyWaitMs : 0);
        if (length < 0)
            continue;
        if (source.address != couplerAddress) {
            qCDebug(lcCoupler, "dropped a datagram from another address");
            continue;
        }
        m_destination = source;
        return length;
    }
    qCDebug(lcCoupler, "So many retry");
    throw TimeoutException(requestLabel(request, page));
}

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
        throw FormatErrorException("confirm_boot_mode_command", requestLabel(name));
    return bootMode;
}

void CouplerBootLoader::writePage(quint16 page, const quint8 *data)
{
    const char *name = "WRITE DATA";
    const QByteArray reply = exchange(buildWriteDataRequest(m_listenPort, page, data), name, page);
    if (!checkWriteDataReply(reply, page))
        throw FormatErrorException("WRITE DATA page:" + QByteArray::number(page) + describeReply(reply),
                                   requestLabel(name, page));
}

void CouplerBootLoader::readPage(quint16 page, quint8 *data)
{
    const char *name = "READ DATA";
    const QByteArray reply = exchange(buildReadDataRequest(m_listenPort, page), name, page);
    if (!checkReadDataReply(reply, page))
        throw FormatErrorException("READ DATA page:" + QByteArray::number(page) + describeReply(reply),
                                   requestLabel(name, page));
    std::memcpy(data, reply.constData() + 11, kPageSize);
}

void CouplerBootLoader::writeChecksum()
{
    const char *step1Name = "WRITE CHECKSUM Step 1";
    const QByteArray step1 = exchange(buildRequest(WriteChecksumStep1, m_listenPort), step1Name);
    if (!checkChecksumStep1Reply(step1))
        throw FormatErrorException(step1Name + describeReply(step1), requestLabel(step1Name));
    // The coupler computes the value; it is only echoed back to commit it.
    const QByteArray value = step1.mid(7, 4);
    const char *step2Name = "WRITE CHECKSUM Step 2";
    const QByteArray step2 = exchange(buildChecksumStep2Request(m_listenPort, value), step2Name);
    if (!checkChecksumStep2Reply(step2, value))
        throw FormatErrorException(step2Name + describeReply(step2), requestLabel(step2Name));
}

void CouplerBootLoader::sendRunUserMode()
{
    send(buildRequest(RunUserMode, m_listenPort), "RUN USER MODE");
}

} // namespace coupler
