// The CANopen transport's readers: CAN frames cut off the adapter's stream as
// it arrives in pieces of any size, and the answer, guard and abort readers on
// every frame cut. Byte 0 is the awaited node, byte 1 picks the piece sizes;
// the rest is what the adapter sends.

#include "canopen/sdo_frames.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return -1;
    const quint8 node = data[0];
    const int pieceSeed = data[1];
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), int(size - 2));

    // Pieces of 1..8 bytes; each cut sees only what has arrived so far.
    QByteArray pending;
    QByteArray cut;
    int dropped = 0;
    int at = 0;
    for (int call = 0; at < stream.size(); ++call) {
        const int give = std::min(1 + (pieceSeed + call) % 8, int(stream.size()) - at);
        pending += stream.mid(at, give);
        at += give;
        QByteArray frame;
        int droppedNow = 0;
        while (canopen::takeCanFrame(pending, frame, droppedNow)) {
            const int length = quint8(frame[2]);
            // A frame is exactly its header and the data its length byte names.
            if (frame.size() != canopen::kCanHeaderSize + length || length > canopen::kCanMaxData)
                std::abort();
            const quint16 index = quint16(frame.size() > 5 ? quint8(frame[4]) | quint8(frame[5]) << 8 : 0);
            const quint8 sub = quint8(frame.size() > 6 ? frame[6] : 0);
            const bool answer = canopen::isSdoAnswerTo(frame, node, index, sub);
            if (answer && (frame.size() != canopen::kSdoFrameSize || canopen::cobId(frame) != 0x580 + node))
                std::abort();
            if (canopen::isGuardFrom(frame, node)
                && (answer || canopen::cobId(frame) != 0x700 + node || canopen::guardState(frame) < 0))
                std::abort();
            canopen::SdoAbort abort;
            if (canopen::sdoAbortFrom(frame, node, abort)) {
                if (!answer || abort.index != index || abort.subIndex != sub || quint8(frame[3]) != 0x80)
                    std::abort();
                if (!canopen::abortDetail(abort).startsWith(QLatin1String("SDO 0x")))
                    std::abort();
            }
            canopen::SdoData value{};
            if (canopen::sdoAnswerData(frame, value) != (frame.size() == canopen::kSdoFrameSize))
                std::abort();
            cut += frame;
        }
        // Nothing is left behind that could still start a frame, and no whole frame.
        if (pending.size() >= canopen::kCanHeaderSize
            && pending.size() >= canopen::kCanHeaderSize + quint8(pending[2]))
            std::abort();
        dropped += droppedNow;
    }
    // Every byte is in a frame, dropped, or still waiting, in order.
    if (cut.size() + dropped + pending.size() != stream.size() || !stream.endsWith(pending))
        std::abort();
    return 0;
}
