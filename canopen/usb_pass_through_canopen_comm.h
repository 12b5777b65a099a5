#pragma once

#include "canopen/canopen_comm.h"
#include "canopen/canopen_timing.h"

#include <QByteArray>
#include <termios.h>

// CANopenCOMM over the serial device of the USB pass-through adapter. The port
// is opened for this program alone, in raw mode, with its line settings left as
// the system holds them.
class USBPassThroughCANopenCOMM : public CANopenCOMM
{
public:
    // Each read call waits up to the timing's readTimeoutMs.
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

    // How long one read call waits for bytes.
    void setReadTimeout(int milliseconds) { m_readTimeoutMs = milliseconds; }

    bool sdoDownloadRequest(quint8 nodeId, quint16 index, quint8 subIndex,
                            const canopen::SdoData &data) override;
    bool sdoDownloadResponse(quint16 index, quint8 subIndex, canopen::SdoData &data) override;
    bool sdoUploadRequest(quint8 nodeId, quint16 index, quint8 subIndex) override;
    bool sdoUploadResponse(quint16 index, quint8 subIndex, canopen::SdoData &data) override;
    void receiveGuard() override;

private:
    bool writeFrame(const QByteArray &frame);
    // Fills `frame` with exactly `size` bytes; false when one read call got nothing.
    bool readFrame(QByteArray &frame, int size, qint64 &elapsedMs);
    bool readResponse(const char *what, quint16 index, quint8 subIndex, canopen::SdoData &data);

    int m_fd = -1;
    termios m_systemSettings{}; // the line as found, put back on close
    int m_readTimeoutMs;
};
