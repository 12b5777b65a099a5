// The EtherCAT master's readers of what comes back from the segment: frames and
// their datagrams, mailboxes, CoE SDO replies and FoE messages. Byte 0 picks
// the reader; the rest is its input.

#include "ethercat/ec_frame.h"
#include "fuzz_support.h"

#include <cstdlib>

namespace {

bool sameDatagram(const ethercat::Datagram &a, const ethercat::Datagram &b)
{
    return a.command == b.command && a.index == b.index && a.adp == b.adp && a.ado == b.ado && a.data == b.data
        && a.irq == b.irq && a.workingCounter == b.workingCounter;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return -1;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));

    switch (data[0] % 4) {
    case 0: {
        QVector<ethercat::Datagram> datagrams;
        if (!ethercat::parseFrame(input, &datagrams))
            break;
        // What parses must build again into a frame that parses to the same datagrams.
        const QByteArray again = ethercat::buildFrame(ethercat::frameSource(input), datagrams);
        if (again.isEmpty())
            break;
        QVector<ethercat::Datagram> reparsed;
        if (!ethercat::parseFrame(again, &reparsed) || reparsed.size() != datagrams.size())
            std::abort();
        for (int i = 0; i < datagrams.size(); ++i)
            if (!sameDatagram(datagrams[i], reparsed[i]))
                std::abort();
        (void)ethercat::isReturnedFrame(input);
        break;
    }
    case 1: {
        ethercat::MailboxHeader header;
        QByteArray service;
        if (!ethercat::parseMailbox(input, &header, &service))
            break;
        // The service is exactly what the header's length says, inside the buffer.
        if (service.size() != header.length || header.length > input.size() - ethercat::kMailboxHeaderLength)
            std::abort();
        break;
    }
    case 2: {
        if (input.size() < 3)
            break;
        const quint16 index = quint16(quint8(input[0]) | quint8(input[1]) << 8);
        const quint8 subIndex = quint8(input[2]);
        quint32 abortCode = 0;
        const ethercat::SdoReply reply = ethercat::parseSdoDownloadReply(input.mid(3), index, subIndex, &abortCode);
        if (reply != ethercat::parseSdoDownloadReply(input.mid(3), index, subIndex))
            std::abort();
        break;
    }
    case 3: {
        ethercat::FoeMessage message;
        if (!ethercat::parseFoe(input, &message))
            break;
        // A data segment's packet number and bytes are the ones sent (the byte
        // after the op code is reserved and not read).
        if (message.opCode == ethercat::FoeData
            && ethercat::buildFoeData(message.value, message.data.constData(), message.data.size()).mid(2)
                   != input.mid(2, ethercat::kFoeHeaderLength - 2 + message.data.size()))
            std::abort();
        break;
    }
    }
    return 0;
}
