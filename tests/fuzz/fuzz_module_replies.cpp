// The IO module tunnel's reply reading: a TCP byte stream cut into Modbus TCP
// responses, and the answers the update reads from them. Byte 0 sets how the
// stream is split into segments; the rest is the stream.

#include "fuzz_support.h"
#include "module/isp_tunnel.h"

#include <cstdlib>
#include <cstring>

using namespace module;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return -1;
    const int segment = 1 + data[0] % 64;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const int length = int(size - 1);

    ResponseStream reader;
    QByteArray taken;
    bool outOfStep = false;
    for (int at = 0; at < length && !outOfStep; at += segment) {
        reader.append(stream + at, std::min(segment, length - at));
        QByteArray response;
        for (;;) {
            const ResponseStream::Take result = reader.take(response);
            if (result == ResponseStream::Take::OutOfStep) {
                outOfStep = true;
                break;
            }
            if (result == ResponseStream::Take::Incomplete)
                break;
            const auto *bytes = reinterpret_cast<const quint8 *>(response.constData());
            // A response is exactly as long as its header says, and fits the reply buffer.
            if (responseLength(bytes, response.size()) != response.size() || response.size() > kReplyCapacity
                || response.size() < 8)
                std::abort();
            ReplyBuffer reply;
            std::memcpy(reply.bytes.data(), bytes, size_t(response.size()));
            reply.size = response.size();
            if (reply.synchronized() && (reply.size < 23 || std::memcmp(bytes + 11, "Synchronized", 12) != 0))
                std::abort();
            if (reply.largeLayout() && (reply.size < 18 || std::memcmp(bytes + 14, "5449", 4) != 0))
                std::abort();
            const int count = reply.size - kDataOffset;
            if (replyCarriesData(bytes, reply.size, count + 1))
                std::abort();
            if (count >= 0 && replyCarriesData(bytes, reply.size, count) != (std::memcmp(bytes + 11, "0\r\n", 3) == 0))
                std::abort();
            // A return code is 0 to 999, read from the answer's first line, which
            // ends in CR LF (after the echo of the line, when there is one).
            for (const QByteArray &line : {QByteArray("A 0\r\n"), QByteArray("R 0 192\r\n")}) {
                const int code = replyReturnCode(bytes, reply.size, line);
                if (code < -1 || code > 999)
                    std::abort();
                if (code >= 0) {
                    const QByteArray answer = response.mid(kAnswerOffset);
                    const int from = answer.startsWith(line) ? line.size() : 0;
                    if (answer.mid(from, answer.indexOf("\r\n", from) - from).toInt() != code)
                        std::abort();
                }
            }
            taken += response;
        }
    }
    // Nothing is lost or invented: the responses and what is pending are the stream's start.
    if (!outOfStep && taken.size() + reader.pendingSize() != length)
        std::abort();
    if (QByteArray::fromRawData(stream, taken.size()) != taken)
        std::abort();
    return 0;
}
