#pragma once

#include "canopen/canopen_comm.h"
#include "canopen/canopen_timing.h"
#include "core/device_silence.h"

#include <QByteArray>
#include <termios.h>

namespace readiness {
class Deadline;
}

// CANopenCOMM over the serial device of the USB pass-through adapter. The port
// is opened for this program alone, in raw mode, with its line settings left as
// the system holds them.
class USBPassThroughCANopenCOMM : public CANopenCOMM
{
public:
    // Each awaited answer waits up to the timing's readTimeoutMs.
    explicit USBPassThroughCANopenCOMM(const CanopenTiming &timing = CanopenTiming());
    ~USBPassThroughCANopenCOMM() override;
    USBPassThroughCANopenCOMM(const USBPassThroughCANopenCOMM &) = delete;
    USBPassThroughCANopenCOMM &operator=(const USBPassThroughCANopenCOMM &) = delete;

    // Opens the device behind "COM n" (see OrvantaCOMLib::EnumSerialCOM). Throws
    // canopen::open_exception; the object then stays closed and usable.
    void openPort(int portNumber);
    // Opens a serial device by path, e.g. a pseudo-terminal. Same rules as openPort.
    void openDevice(const QByteArray &path);
    void closePort();
    bool isOpen() const { return m_fd >= 0; }

    // How long one awaited answer may take, however busy the bus is.
    void setReadTimeout(int milliseconds) { m_readTimeoutMs = milliseconds; }

    bool sdoDownloadRequest(quint8 nodeId, quint16 index, quint8 subIndex,
                            const canopen::SdoData &data) override;
    bool sdoDownloadResponse(quint8 nodeId, quint16 index, quint8 subIndex, canopen::SdoData &data) override;
    bool sdoUploadRequest(quint8 nodeId, quint16 index, quint8 subIndex) override;
    bool sdoUploadResponse(quint8 nodeId, quint16 index, quint8 subIndex, canopen::SdoData &data) override;
    void receiveGuard(quint8 nodeId) override;
    bool takeRefusal(canopen::SdoAbort &abort) override;
    QString silenceDetail(const QString &peer) const override;

private:
    bool writeFrame(const QByteArray &frame);
    // Reads frames until `wanted` accepts one, within one bound for the whole
    // wait; every other frame is passed over. False when the bound passed first.
    template <typename Wanted>
    bool awaitFrame(quint8 nodeId, Wanted &&wanted, QByteArray &frame, qint64 &elapsedMs);
    // Appends what the line holds within `deadline`; false when nothing came.
    bool readSome(const readiness::Deadline &deadline);
    bool readResponse(const char *what, quint8 nodeId, quint16 index, quint8 subIndex, canopen::SdoData &data);
    void noteRefusal(const canopen::SdoAbort &abort);
    // Passes over the whole frames at the front of `bytes`, noting refusals.
    template <typename Wanted>
    bool passOver(quint8 nodeId, Wanted &wanted, QByteArray &bytes, QByteArray &frame);
    // Until the first awaited frame is found after the port opened, the line
    // may begin in the middle of a frame.
    template <typename Wanted>
    bool findFirstFrame(quint8 nodeId, Wanted &wanted, QByteArray &frame);

    int m_fd = -1;
    termios m_systemSettings{}; // the line as found, put back on close
    int m_readTimeoutMs;
    QByteArray m_input;         // bytes read past the last whole frame
    bool m_framed = false;      // m_input starts on a frame boundary
    bool m_refused = false;
    canopen::SdoAbort m_refusal;
    DeviceSilence m_silence; // since the node last answered
};
