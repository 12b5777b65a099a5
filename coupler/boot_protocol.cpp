#include "coupler/boot_protocol.h"

#include "firmware/firmware_image.h"
#include "core/update_ui.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <cstring>

Q_LOGGING_CATEGORY(lcCoupler, "fenlowe.coupler")

namespace coupler_boot {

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

std::string describeReply(const QByteArray &reply)
{
    std::string text = ", bytes_received:" + std::to_string(reply.size()) + ", data:";
    for (int i = 0; i < reply.size(); ++i) {
        text += '[';
        text += std::to_string(i);
        text += "]=";
        text += reply[i];
    }
    return text;
}

} // namespace coupler_boot

using namespace coupler_boot;

SendFailedException::SendFailedException(std::string name, int bytesSent, int errorCode)
    : m_name(std::move(name)), m_bytesSent(bytesSent), m_errorCode(errorCode),
      m_text("function:" + m_name + ",bytes_seneded=" + std::to_string(bytesSent)
             + ",error=" + std::to_string(errorCode))
{
}

CouplerBootLoader::CouplerBootLoader(UdpSocket &socket, UdpEndpoint &destination,
                                     quint16 listenPort, const FirmwareImage &image,
                                     std::vector<quint8> &readBack, UpdateUi &ui,
                                     int &progressCounter, const CouplerTiming &timing)
    : m_socket(socket), m_destination(destination), m_listenPort(listenPort), m_image(image),
      m_readBack(readBack), m_ui(ui), m_progress(progressCounter), m_timing(timing)
{
}

void CouplerBootLoader::send(const QByteArray &request, const char *name)
{
    const int sent = m_socket.sendTo(reinterpret_cast<const quint8 *>(request.constData()),
                                     request.size(), m_destination);
    if (sent != request.size())
        throw SendFailedException(name, sent, m_socket.lastError());
}

QByteArray CouplerBootLoader::exchange(const QByteArray &request, const char *name)
{
    send(request, name);
    quint8 buffer[kReplyBufferSize];
    const int length = receiveReply(buffer);
    return QByteArray(reinterpret_cast<const char *>(buffer), length);
}

int CouplerBootLoader::receiveReply(quint8 *buffer)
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
    throw TimeoutException();
}

void CouplerBootLoader::enterBootMode()
{
    send(buildRequest(EnterBootMode, m_listenPort), "ENTER BOOT MODE");
}

bool CouplerBootLoader::confirmBootMode()
{
    const QByteArray reply = exchange(buildRequest(ConfirmBootMode, m_listenPort), "CONFIRM BOOT MODE");
    bool bootMode = false;
    if (!checkConfirmReply(reply, &bootMode))
        throw FormatErrorException("confirm_boot_mode_command");
    return bootMode;
}

void CouplerBootLoader::forEachPage(const char *name, const std::function<void(int index, quint16 page)> &exchangePage)
{
    const int pages = pageCount(m_image.length);
    for (int i = 0; i < pages; ++i) {
        if (m_ui.cancelled())
            return;
        const quint16 page = quint16(kFirstPage + i);
        QElapsedTimer timer;
        timer.start();
        exchangePage(i, page);
        qCDebug(lcCoupler, "%s page %d: %lld ms", name, page, static_cast<long long>(timer.elapsed()));
        m_ui.progressValue(m_progress);
        m_progress += kPageSize;
    }
}

void CouplerBootLoader::writePages()
{
    forEachPage("WRITE DATA", [this](int index, quint16 page) {
        const QByteArray reply = exchange(
            buildWriteDataRequest(m_listenPort, page, m_image.bytes.data() + index * kPageSize), "WRITE DATA");
        if (!checkWriteDataReply(reply, page))
            throw FormatErrorException("WRITE DATA page:" + std::to_string(page) + describeReply(reply));
    });
}

void CouplerBootLoader::readPages()
{
    m_ui.progressLabel(QStringLiteral("Reading Flash for comparing..."));
    forEachPage("READ DATA", [this](int index, quint16 page) {
        const QByteArray reply = exchange(buildReadDataRequest(m_listenPort, page), "READ DATA");
        if (!checkReadDataReply(reply, page))
            throw FormatErrorException("READ DATA page:" + std::to_string(page) + describeReply(reply));
        std::memcpy(m_readBack.data() + index * kPageSize, reply.constData() + 11, kPageSize);
    });
}

void CouplerBootLoader::writeChecksum()
{
    const QByteArray step1 = exchange(buildRequest(WriteChecksumStep1, m_listenPort), "WRITE CHECKSUM Step 1");
    if (!checkChecksumStep1Reply(step1))
        throw FormatErrorException("WRITE CHECKSUM Step 1" + describeReply(step1));
    // The coupler computes the value; it is only echoed back to commit it.
    const QByteArray value = step1.mid(7, 4);
    const QByteArray step2 = exchange(buildChecksumStep2Request(m_listenPort, value), "WRITE CHECKSUM Step 2");
    if (!checkChecksumStep2Reply(step2, value))
        throw FormatErrorException("WRITE CHECKSUM Step 2" + describeReply(step2));
}

void CouplerBootLoader::runUserMode()
{
    send(buildRequest(RunUserMode, m_listenPort), "RUN USER MODE");
    QThread::msleep(ulong(m_timing.bootModePauseMs));
    confirmBootMode();
}
