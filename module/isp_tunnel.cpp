/*
 * Carries single exchanges over a connected Modbus TCP socket, sending through libmodbus but
 * reading and framing the responses itself. send() first clears out late responses; receiveReply()
 * then pulls frames through nextResponse(), which feeds m_stream from readMore() whenever no whole
 * response is buffered. The free functions build requests and examine replies by fixed offsets,
 * within the given size. breakTunnel() is final: nothing resets its flag, so after a break a new
 * tunnel is needed.
 */
#include "module/isp_tunnel.h"

#include "core/readiness_wait.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <modbus.h>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcModule, "fenlowe.module")

namespace module {

namespace {
constexpr int kMbapSize = 7;
constexpr char kSynchronized[] = "Synchronized";
constexpr char kLargePart[] = "5449";

// The size is checked before the bytes are touched, so a short reply is simply no match:
// "Synchronized" at offset 11 needs 23 bytes.
bool holds(const quint8 *reply, int size, int offset, const char *text)
{
    const int length = int(std::strlen(text));
    return size >= offset + length && std::memcmp(reply + offset, text, size_t(length)) == 0;
}
} // namespace

QByteArray controlRequest(quint8 subCommand, quint8 byte4, quint8 byte5)
{
    const char bytes[] = {char(kUnitId), char(kFunction), 0, char(subCommand), char(byte4), char(byte5)};
    return QByteArray(bytes, sizeof bytes);
}

QByteArray passThroughRequest(const QByteArray &payload)
{
    if (payload.isEmpty() || payload.size() > kMaxPayload)
        throw RequestError(QByteArray("pass-through payload of ") + QByteArray::number(payload.size())
                               + " bytes",
                           QStringLiteral("pass-through"));
    QByteArray request;
    request.reserve(5 + payload.size());
    request.append(char(kUnitId));
    request.append(char(kFunction));
    request.append(char(0));
    request.append(char(kPassThrough));
    request.append(char(payload.size()));
    request.append(payload);
    return request;
}

int responseLength(const quint8 *bytes, int size)
{
    if (size < kMbapSize)
        return 0;
    const int protocol = bytes[2] << 8 | bytes[3];
    const int length = bytes[4] << 8 | bytes[5];
    // The length counts the unit identifier and everything after it; a response
    // has at least a function code.
    if (protocol != 0 || length < 2 || 6 + length > kReplyCapacity)
        return -1;
    // A length field of 00 11 is 17, so the response takes 23 bytes with the six before the unit
    // identifier; 254 is the largest length that fits the 260.
    return 6 + length;
}

bool responseIsOurs(const QByteArray &response)
{
    return response.size() >= 2 && (quint8(response[0]) << 8 | quint8(response[1])) == kRequestTransaction;
}

ResponseStream::Take ResponseStream::take(QByteArray &response)
{
    const int length = responseLength(reinterpret_cast<const quint8 *>(m_pending.constData()), m_pending.size());
    if (length < 0)
        return Take::OutOfStep;
    // Without the test for 0, a header still incomplete would pass as an empty response. Bytes
    // beyond the first response stay for the next call: of 30 pending with a length of 23, 7
    // remain.
    if (length == 0 || m_pending.size() < length)
        return Take::Incomplete;
    response = m_pending.left(length);
    m_pending.remove(0, length);
    return Take::Response;
}

bool replySynchronized(const quint8 *reply, int size)
{
    return holds(reply, size, kAnswerOffset, kSynchronized);
}

bool replyLargeLayout(const quint8 *reply, int size)
{
    return holds(reply, size, kDataOffset, kLargePart);
}

bool replyCarriesData(const quint8 *reply, int size, int count)
{
    return count >= 0 && holds(reply, size, kAnswerOffset, "0\r\n") && size >= kDataOffset + count;
}

int replyReturnCode(const quint8 *reply, int size, const QByteArray &line)
{
    if (size <= kAnswerOffset)
        return -1;
    const QByteArray answer = QByteArray::fromRawData(reinterpret_cast<const char *>(reply) + kAnswerOffset,
                                                      size - kAnswerOffset);
    // For the line "J\r\n" the answer "J\r\n0\r\n" gives from 3 and end 4, hence code 0; without
    // the echo they are 0 and 1. A missing line end makes end -1, which the next test refuses.
    const int from = !line.isEmpty() && answer.startsWith(line) ? line.size() : 0;
    const int end = answer.indexOf("\r\n", from);
    // The standard's codes have at most two digits; three leave room without
    // taking a line of data for a code.
    if (end <= from || end - from > 3)
        return -1;
    int code = 0;
    for (int i = from; i < end; ++i) {
        if (answer[i] < '0' || answer[i] > '9')
            return -1;
        code = code * 10 + (answer[i] - '0');
    }
    return code;
}

IspTunnel::IspTunnel(modbus_t *context, const ModuleTiming &timing)
    : m_context(context), m_responseTimeoutMs(timing.responseTimeoutMs), m_lateBoundMs(timing.replyBoundMs)
{
}

void IspTunnel::breakTunnel(const char *why)
{
    if (!m_broken)
        qCDebug(lcModule, "tunnel broken: %s", why);
    m_broken = true;
    m_stream.clear();
}

bool IspTunnel::readMore(const readiness::Deadline &deadline)
{
    const int fd = modbus_get_socket(m_context);
    if (fd < 0) {
        breakTunnel("no socket");
        return false;
    }
    for (;;) {
        switch (readiness::readable(fd, deadline)) {
        case readiness::Wait::Ready:
            break;
        // Silence alone does not break the tunnel; a later exchange may still be answered.
        case readiness::Wait::TimedOut:
            return false;
        case readiness::Wait::Failed:
            breakTunnel("socket wait failed");
            return false;
        }
        char chunk[4096];
        // Readiness can be reported with nothing left to read, and a blocking read would then
        // outlast the deadline. Such a case goes round to the wait again under the same deadline.
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            m_stream.append(chunk, int(got));
            return true;
        }
        if (got == 0) {
            breakTunnel("connection closed by the coupler");
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            breakTunnel("socket read failed");
            return false;
        }
    }
}

bool IspTunnel::nextResponse(QByteArray &frame, const readiness::Deadline &deadline)
{
    // Buffered bytes come first, since one read may have brought several responses. On a timeout a
    // partial response stays in m_stream, so false with m_broken unset means it may still
    // complete.
    while (!m_broken) {
        switch (m_stream.take(frame)) {
        case ResponseStream::Take::Response:
            return true;
        case ResponseStream::Take::OutOfStep:
            breakTunnel("response header out of step");
            return false;
        case ResponseStream::Take::Incomplete:
            break;
        }
        if (!readMore(deadline))
            return false;
    }
    return false;
}

void IspTunnel::dropLateResponses(int boundMs)
{
    QByteArray frame;
    // Whatever has already arrived, without waiting.
    const readiness::Deadline atOnce(0);
    while (readMore(atOnce)) {
    }
    // One deadline covers all late responses together, and with nothing pending there is no wait.
    const readiness::Deadline deadline(boundMs);
    while (!m_broken && !m_stream.isEmpty()) {
        if (!nextResponse(frame, deadline)) {
            // The rest of it would otherwise complete during the next exchange and, with the same
            // transaction identifier, pass for that reply.
            if (!m_broken)
                breakTunnel("late response never completed");
            return;
        }
        ++m_late;
        qCDebug(lcModule, "dropped a late response of %d bytes", int(frame.size()));
    }
}

void IspTunnel::send(const QByteArray &request)
{
    if (m_broken)
        return;
    // With the default timing this is the larger of 2000 and 500 ms. Clearing may itself break the
    // tunnel, hence the second test.
    dropLateResponses(qMax(m_lateBoundMs, m_responseTimeoutMs));
    if (m_broken)
        return;
    // A failed send shows as a reply that never comes.
    modbus_send_raw_request(m_context, reinterpret_cast<const uint8_t *>(request.constData()), request.size());
}

bool IspTunnel::receiveReply(ReplyBuffer &reply, int boundMs)
{
    if (m_broken)
        return false;
    // Set once, so dropped responses do not extend the wait.
    const readiness::Deadline deadline(qMax(boundMs, m_responseTimeoutMs));
    QByteArray frame;
    for (;;) {
        if (!nextResponse(frame, deadline))
            return false;
        if (responseIsOurs(frame))
            break;
        ++m_late;
        qCDebug(lcModule, "dropped a response of %d bytes for transaction %d", int(frame.size()),
                quint8(frame[0]) << 8 | quint8(frame[1]));
    }
    // Fits because responseLength() refuses anything above kReplyCapacity. Bytes beyond the new
    // size stay from earlier replies, so readers must go by `size`.
    std::memcpy(reply.bytes.data(), frame.constData(), size_t(frame.size()));
    reply.size = frame.size();
    return true;
}

bool IspTunnel::sendControl(quint8 subCommand, quint8 byte4, quint8 byte5, ReplyBuffer &reply, int boundMs)
{
    send(controlRequest(subCommand, byte4, byte5));
    return receiveReply(reply, boundMs);
}

bool IspTunnel::sendIspLine(const QByteArray &text, ReplyBuffer &reply, int boundMs)
{
    QElapsedTimer timer;
    timer.start();
    qCDebug(lcModule, "%s", text.trimmed().constData());
    // An empty line or one above 128 bytes throws here, before anything is sent.
    send(passThroughRequest(text));
    const bool received = receiveReply(reply, boundMs);
    qCDebug(lcModule, "%lld ms", timer.elapsed());
    return received;
}

void IspTunnel::sendIspData(const quint8 *data, int count)
{
    // A caller that expects a response to these bytes, as the start program does, must call
    // receiveReply() before the next send, which would drop it.
    send(passThroughRequest(QByteArray(reinterpret_cast<const char *>(data), count)));
}

} // namespace module
