// The Ethernet coupler's reply checks. Byte 0 picks the check, bytes 1-2 the
// page, bytes 3-6 the checksum echoed in Step 2; the rest is the reply.

#include "coupler/boot_protocol.h"
#include "fuzz_support.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 7 || size > 4096)
        return -1;
    const quint16 page = quint16(data[1] << 8 | data[2]);
    const QByteArray checksum(reinterpret_cast<const char *>(data + 3), 4);
    const QByteArray reply(reinterpret_cast<const char *>(data + 7), int(size - 7));

    bool passed = false;
    switch (data[0] % 5) {
    case 0: {
        bool bootMode = false;
        passed = coupler::checkConfirmReply(reply, &bootMode);
        if (passed && bootMode != (reply.at(7) == 1))
            std::abort();
        if (coupler::checkConfirmReply(reply) != passed)
            std::abort();
        break;
    }
    case 1:
        passed = coupler::checkWriteDataReply(reply, page);
        break;
    case 2:
        passed = coupler::checkReadDataReply(reply, page);
        break;
    case 3:
        passed = coupler::checkChecksumStep1Reply(reply);
        break;
    case 4:
        passed = coupler::checkChecksumStep2Reply(reply, checksum);
        if (passed && reply.mid(7, 4) != checksum)
            std::abort();
        break;
    }
    // Every reply that passes has the length of its kind.
    const int lengths[] = {coupler::kConfirmReplyLength, coupler::kShortReplyLength, coupler::kReadReplyLength,
                           coupler::kShortReplyLength, coupler::kShortReplyLength};
    if (passed && reply.size() != lengths[data[0] % 5])
        std::abort();

    // The description of a failed reply lists every byte, 0x00 included.
    const QByteArray text = coupler::describeReply(reply);
    int expected = QByteArray(", bytes_received:" + QByteArray::number(reply.size()) + ", data:").size();
    for (int i = 0; i < reply.size(); ++i)
        expected += QByteArray::number(i).size() + 4; // "[i]=" and the byte
    if (text.size() != expected || !text.endsWith(reply.right(1)))
        std::abort();
    return 0;
}
