#include "canopen/usb_pass_through_canopen_comm.h"

#include "canopen/enum_serial_com.h"
#include "core/readiness_wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCanopen, "fenlowe.canopen")

using namespace canopen;

namespace {

QString hexBytes(const char *bytes, int size)
{
    QString out;
    for (int i = 0; i < size; ++i)
        out += QString::number(quint8(bytes[i]), 16) + QLatin1Char(' ');
    return out;
}

QString hexBytes(const QByteArray &bytes)
{
    return hexBytes(bytes.constData(), bytes.size());
}

// The boot-loader commands of 0x5100 carry the command and programming keys,
// which stay out of the log; the block addresses of sub-indices 6 and 7 do not.
bool carriesKey(quint16 index, quint8 subIndex)
{
    return index == 0x5100 && subIndex != 0x06 && subIndex != 0x07;
}

QString dataBytes(const QByteArray &frame, quint16 index, quint8 subIndex)
{
    if (!carriesKey(index, subIndex) || frame.size() != kSdoFrameSize)
        return hexBytes(frame);
    return hexBytes(frame.left(7)) + QStringLiteral("** ** ** ** ");
}

[[noreturn]] void throwOpenError(const QByteArray &path, const char *step, int error)
{
    qCDebug(lcCanopen).noquote() << "Opening" << QString::fromLocal8Bit(path) << "failed at" << step << ":"
                                 << QString::fromLocal8Bit(std::strerror(error));
    throw open_exception(
        QCoreApplication::translate("USBPassThroughCANopenCOMM", "Does there has other application lock the COM port?")
            .toUtf8(),
        QString::fromLocal8Bit(path));
}

// Every byte passes unaltered: no CR/LF or parity-mark translation, no software
// flow control, no signal or erase characters, no echo, no output processing.
// Baud rate, character size, parity, stop bits and hardware flow control stay as
// the system holds them. CREAD and CLOCAL let reads work without a carrier line.
void makeRaw(termios &t)
{
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
#ifdef IUCLC
    t.c_iflag &= ~tcflag_t(IUCLC);
#endif
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= tcflag_t(CREAD | CLOCAL);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

} // namespace

USBPassThroughCANopenCOMM::USBPassThroughCANopenCOMM(const CanopenTiming &timing)
    : m_readTimeoutMs(timing.readTimeoutMs)
{
}

USBPassThroughCANopenCOMM::~USBPassThroughCANopenCOMM()
{
    closePort();
}

void USBPassThroughCANopenCOMM::openPort(int portNumber)
{
    const QString device = OrvantaCOMLib::EnumSerialCOM::devicePath(portNumber);
    qCDebug(lcCanopen).noquote() << "COM" << portNumber << "is" << (device.isEmpty() ? QStringLiteral("absent") : device);
    if (device.isEmpty()) {
        closePort();
        throwOpenError(QByteArray("COM ") + QByteArray::number(portNumber), "lookup", ENOENT);
    }
    openDevice(QFile::encodeName(device));
}

void USBPassThroughCANopenCOMM::openDevice(const QByteArray &path)
{
    closePort();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throwOpenError(path, "open", errno);
    const auto fail = [&](const char *step) {
        const int error = errno;
        ::close(fd);
        throwOpenError(path, step, error);
    };
    // Another program's claim shows as a lock it holds or as exclusive mode on the
    // line; root ignores exclusive mode, so the lock is checked as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        fail("flock");
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        fail("tcgetattr");
    // Exclusive mode set by another program does not stop root from opening.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        errno = EBUSY;
        fail("TIOCGEXCL");
    }
    if (::ioctl(fd, TIOCEXCL) != 0)
        fail("TIOCEXCL");
    const termios found = t;
    makeRaw(t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        fail("tcsetattr");
    m_systemSettings = found;
    ::tcflush(fd, TCIOFLUSH);
    m_fd = fd;
    qCDebug(lcCanopen).noquote() << "Opened" << QString::fromLocal8Bit(path);
}

void USBPassThroughCANopenCOMM::closePort()
{
    if (m_fd < 0)
        return;
    ::tcsetattr(m_fd, TCSANOW, &m_systemSettings);
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
}

bool USBPassThroughCANopenCOMM::writeFrame(const QByteArray &frame)
{
    if (m_fd < 0)
        return false;
    // One write call carries the frame; a full output queue is waited out for at
    // most the read time-out over the whole frame, so a stalled adapter cannot
    // hang the run.
    int written = 0;
    const readiness::Deadline deadline(m_readTimeoutMs);
    while (written < frame.size()) {
        const ssize_t n = ::write(m_fd, frame.constData() + written, size_t(frame.size() - written));
        if (n > 0) {
            written += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        if (readiness::writable(m_fd, deadline) != readiness::Wait::Ready)
            return false;
    }
    return true;
}

bool USBPassThroughCANopenCOMM::readFrame(QByteArray &frame, int size, qint64 &elapsedMs)
{
    // One read call: wait up to the time-out for the first byte, then take what is
    // there, at most what is still missing. Each call has a deadline of its own,
    // as a serial read call with a total time-out has.
    const auto readCall = [&](int missing) {
        QByteArray piece;
        const readiness::Deadline deadline(m_readTimeoutMs);
        while (readiness::readable(m_fd, deadline) == readiness::Wait::Ready) {
            piece.resize(missing);
            const ssize_t got = ::read(m_fd, piece.data(), size_t(missing));
            if (got > 0) {
                piece.resize(int(got));
                return piece;
            }
            piece.clear();
            if (got < 0 && (errno == EINTR || errno == EAGAIN) && !deadline.passed())
                continue;
            break; // hung up or failed: nothing more will come
        }
        elapsedMs = deadline.elapsedMs();
        return piece;
    };
    return assembleFrame(size, readCall, frame);
}

bool USBPassThroughCANopenCOMM::sdoDownloadRequest(quint8 nodeId, quint16 index, quint8 subIndex,
                                                   const SdoData &data)
{
    const bool ok = writeFrame(downloadRequestFrame(nodeId, index, subIndex, data));
    qCDebug(lcCanopen).noquote().nospace()
        << "Download request Index:" << QString::number(index, 16) << " SubIndex:" << QString::number(subIndex, 16)
        << ' '
        << (carriesKey(index, subIndex) ? QStringLiteral("** ** ** ** ")
                                        : hexBytes(reinterpret_cast<const char *>(data.data()), 4));
    return ok;
}

bool USBPassThroughCANopenCOMM::sdoUploadRequest(quint8 nodeId, quint16 index, quint8 subIndex)
{
    const QByteArray frame = uploadRequestFrame(nodeId, index, subIndex);
    const bool ok = writeFrame(frame);
    qCDebug(lcCanopen).noquote().nospace() << "Upload request Index:" << QString::number(index, 16)
                                           << " SubIndex:" << QString::number(subIndex, 16) << " Data:"
                                           << hexBytes(frame);
    return ok;
}

bool USBPassThroughCANopenCOMM::readResponse(const char *what, quint16 index, quint8 subIndex, SdoData &data)
{
    QByteArray frame;
    qint64 elapsed = 0;
    if (!readFrame(frame, kSdoFrameSize, elapsed)) {
        qCDebug(lcCanopen).noquote().nospace() << "SDO " << what << " response timeout: " << elapsed << " milli-second";
        throw timeout_exception(timeoutMessage(index, subIndex).toLatin1(),
                                QStringLiteral("SDO %1 0x%2:%3")
                                    .arg(QLatin1String(what))
                                    .arg(index, 4, 16, QLatin1Char('0'))
                                    .arg(subIndex, 2, 16, QLatin1Char('0')));
    }
    qCDebug(lcCanopen).noquote() << dataBytes(frame, index, subIndex);
    bool isAbort = false;
    const quint32 abortCode = sdoAbortCode(frame, isAbort);
    if (isAbort)
        qCDebug(lcCanopen, "SDO abort %08X", abortCode);
    // An abort still hands back its code as data, but it is no answer to rely on.
    return sdoAnswerData(frame, data) && !isAbort;
}

bool USBPassThroughCANopenCOMM::sdoDownloadResponse(quint16 index, quint8 subIndex, SdoData &data)
{
    return readResponse("download", index, subIndex, data);
}

bool USBPassThroughCANopenCOMM::sdoUploadResponse(quint16 index, quint8 subIndex, SdoData &data)
{
    return readResponse("upload", index, subIndex, data);
}

void USBPassThroughCANopenCOMM::receiveGuard()
{
    QByteArray frame;
    qint64 elapsed = 0;
    if (!readFrame(frame, kGuardFrameSize, elapsed)) {
        qCDebug(lcCanopen).noquote().nospace() << "Receive guard timeout: cost " << elapsed << " milli-second";
        throw timeout_exception(QByteArray("Receive Guard"), QStringLiteral("guard frame"));
    }
    qCDebug(lcCanopen) << "Receive guide";
    qCDebug(lcCanopen) << guardState(frame);
}
