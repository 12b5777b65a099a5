// The CANopen transport's readers: a fixed-size frame assembled from read calls
// that deliver pieces of any size, and the SDO answer and guard frame readers.
// Byte 0 picks the frame size (SDO or guard), byte 1 the piece sizes; the rest
// is what the adapter sends.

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
    const int frameSize = (data[0] & 1) ? canopen::kGuardFrameSize : canopen::kSdoFrameSize;
    const int pieceSeed = data[1];
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), int(size - 2));

    // Pieces of 1..8 bytes, sometimes more than asked for, and an empty piece
    // (silence) once the stream runs dry.
    int at = 0;
    int call = 0;
    bool overlong = false;
    const auto readCall = [&](int missing) {
        const int want = 1 + (pieceSeed + call++) % 8;
        const int give = std::min(want, int(stream.size()) - at);
        if (give > missing)
            overlong = true;
        const QByteArray piece = stream.mid(at, std::max(give, 0));
        at += piece.size();
        return piece;
    };
    QByteArray frame;
    const bool whole = canopen::assembleFrame(frameSize, readCall, frame);
    if (whole) {
        // A frame is exactly the first bytes that came, never more, never padded.
        if (overlong || frame.size() != frameSize || frame != stream.left(frameSize))
            std::abort();
    }

    const QByteArray subject = whole ? frame : stream.left(frameSize);
    canopen::SdoData answer{};
    const bool hasData = canopen::sdoAnswerData(subject, answer);
    if (hasData != (subject.size() == canopen::kSdoFrameSize))
        std::abort();
    if (hasData && std::memcmp(answer.data(), subject.constData() + 7, 4) != 0)
        std::abort();
    bool isAbort = false;
    const quint32 code = canopen::sdoAbortCode(subject, isAbort);
    if (isAbort && (!hasData || code != canopen::sdoValue(answer)))
        std::abort();
    const int state = canopen::guardState(subject);
    if ((state >= 0) != (subject.size() == canopen::kGuardFrameSize))
        std::abort();
    return 0;
}
