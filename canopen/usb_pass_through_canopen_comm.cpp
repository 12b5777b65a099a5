#include "canopen/usb_pass_through_canopen_comm.h"

#include "canopen/enum_serial_com.h"
#include "core/path_bytes.h"
#include "core/readiness_wait.h"

#include <QCoreApplication>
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
    qCDebug(lcCanopen).noquote() << "Opening" << path_bytes::decode(path) << "failed at" << step << ":"
                                 << QString::fromLocal8Bit(std::strerror(error));
    throw open_exception(
        QCoreApplication::translate("USBPassThroughCANopenCOMM", "Does there has other application lock the COM port?")
            .toUtf8(),
        path_bytes::decode(path));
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
    openDevice(path_bytes::encode(device));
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
    m_input.clear();
    m_framed = false;
    m_refused = false;
    m_silence.restart();
    m_fd = fd;
    qCDebug(lcCanopen).noquote() << "Opened" << path_bytes::decode(path);
}

void USBPassThroughCANopenCOMM::closePort()
{
    if (m_fd < 0)
        return;
    ::tcsetattr(m_fd, TCSANOW, &m_systemSettings);
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
    m_input.clear();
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

bool USBPassThroughCANopenCOMM::readSome(const readiness::Deadline &deadline)
{
    while (readiness::readable(m_fd, deadline) == readiness::Wait::Ready) {
        char buffer[512];
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0) {
            m_input.append(buffer, int(got));
            return true;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN) && !deadline.passed())
            continue;
        break; // hung up or failed: nothing more will come
    }
    return false;
}

template <typename Wanted>
bool USBPassThroughCANopenCOMM::passOver(quint8 nodeId, Wanted &wanted, QByteArray &bytes, QByteArray &frame)
{
    int dropped = 0;
    while (takeCanFrame(bytes, frame, dropped)) {
        if (dropped > 0)
            qCDebug(lcCanopen) << "Dropped" << dropped << "bytes that start no CAN frame";
        dropped = 0;
        if (wanted(frame))
            return true;
        SdoAbort abort;
        if (sdoAbortFrom(frame, nodeId, abort)) {
            // An answer to a request whose answer was never read.
            noteRefusal(abort);
            qCDebug(lcCanopen).noquote() << "Passed over an earlier answer:" << abortDetail(abort);
        } else {
            qCDebug(lcCanopen).noquote().nospace()
                << "Passed over frame 0x" << QString::number(cobId(frame), 16) << ": "
                << (frame.size() == kSdoFrameSize
                        ? dataBytes(frame, quint16(quint8(frame[4]) | quint8(frame[5]) << 8), quint8(frame[6]))
                        : hexBytes(frame));
        }
    }
    if (dropped > 0)
        qCDebug(lcCanopen) << "Dropped" << dropped << "bytes that start no CAN frame";
    return false;
}

// The purge at open may cut a frame of the bus traffic in two, and its tail
// read as a header would swallow the start of the answer. So the first
// awaited frame is searched for at every offset; once found, the frames end
// where it ends. What lies before it is passed over as frames, so an earlier
// refusal is still noted.
template <typename Wanted>
bool USBPassThroughCANopenCOMM::findFirstFrame(quint8 nodeId, Wanted &wanted, QByteArray &frame)
{
    for (int at = 0; at + kCanHeaderSize <= m_input.size(); ++at) {
        const int length = quint8(m_input[at + 2]);
        if (length > kCanMaxData || at + kCanHeaderSize + length > m_input.size())
            continue;
        const QByteArray candidate = m_input.mid(at, kCanHeaderSize + length);
        if (!wanted(candidate))
            continue;
        QByteArray before = m_input.left(at);
        QByteArray ignored;
        const auto nothing = [](const QByteArray &) { return false; };
        passOver(nodeId, nothing, before, ignored);
        if (!before.isEmpty())
            qCDebug(lcCanopen) << "Dropped" << before.size() << "bytes of a frame cut when the port opened";
        m_input.remove(0, at + candidate.size());
        m_framed = true;
        frame = candidate;
        return true;
    }
    // No answer is longer than an SDO frame: older bytes cannot begin it.
    const int keep = kSdoFrameSize - 1;
    if (m_input.size() > 4096) {
        QByteArray older = m_input.left(m_input.size() - keep);
        QByteArray ignored;
        const auto nothing = [](const QByteArray &) { return false; };
        passOver(nodeId, nothing, older, ignored);
        m_input.remove(0, m_input.size() - keep);
    }
    return false;
}

template <typename Wanted>
bool USBPassThroughCANopenCOMM::awaitFrame(quint8 nodeId, Wanted &&wanted, QByteArray &frame, qint64 &elapsedMs)
{
    // The bound is the awaited answer's, not each frame's: a busy bus never
    // stretches it. Only a frame already begun gets the time its pieces need,
    // one read time-out each, and once the bound has passed no further frame
    // is waited for.
    const readiness::Deadline answer(m_readTimeoutMs);
    bool overtime = false;
    for (;;) {
        if (m_framed ? passOver(nodeId, wanted, m_input, frame) : findFirstFrame(nodeId, wanted, frame))
            return true;
        const bool begun = !m_input.isEmpty();
        if (overtime || (answer.passed() && !begun))
            break;
        overtime = answer.passed();
        const readiness::Deadline piece(m_readTimeoutMs);
        if (m_fd < 0 || !readSome(begun ? piece : answer))
            break;
    }
    elapsedMs = answer.elapsedMs();
    m_input.clear();
    frame.clear();
    return false;
}

void USBPassThroughCANopenCOMM::noteRefusal(const SdoAbort &abort)
{
    if (m_refused)
        return;
    m_refused = true;
    m_refusal = abort;
}

bool USBPassThroughCANopenCOMM::takeRefusal(SdoAbort &abort)
{
    if (!m_refused)
        return false;
    abort = m_refusal;
    m_refused = false;
    return true;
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

bool USBPassThroughCANopenCOMM::readResponse(const char *what, quint8 nodeId, quint16 index, quint8 subIndex,
                                             SdoData &data)
{
    QByteArray frame;
    qint64 elapsed = 0;
    const auto answer = [&](const QByteArray &f) { return isSdoAnswerTo(f, nodeId, index, subIndex); };
    if (!awaitFrame(nodeId, answer, frame, elapsed)) {
        qCDebug(lcCanopen).noquote().nospace() << "SDO " << what << " response timeout: " << elapsed << " milli-second";
        throw timeout_exception(timeoutMessage(index, subIndex).toLatin1(),
                                QStringLiteral("SDO %1 0x%2:%3")
                                    .arg(QLatin1String(what))
                                    .arg(index, 4, 16, QLatin1Char('0'))
                                    .arg(subIndex, 2, 16, QLatin1Char('0')));
    }
    m_silence.answered(QStringLiteral("SDO %1 0x%2:%3")
                           .arg(QLatin1String(what))
                           .arg(index, 4, 16, QLatin1Char('0'))
                           .arg(subIndex, 2, 16, QLatin1Char('0')));
    qCDebug(lcCanopen).noquote() << dataBytes(frame, index, subIndex);
    sdoAnswerData(frame, data);
    SdoAbort abort;
    if (sdoAbortFrom(frame, nodeId, abort)) {
        noteRefusal(abort);
        qCDebug(lcCanopen).noquote() << abortDetail(abort);
        return false;
    }
    return true;
}

bool USBPassThroughCANopenCOMM::sdoDownloadResponse(quint8 nodeId, quint16 index, quint8 subIndex, SdoData &data)
{
    return readResponse("download", nodeId, index, subIndex, data);
}

bool USBPassThroughCANopenCOMM::sdoUploadResponse(quint8 nodeId, quint16 index, quint8 subIndex, SdoData &data)
{
    return readResponse("upload", nodeId, index, subIndex, data);
}

QString USBPassThroughCANopenCOMM::silenceDetail(const QString &peer) const
{
    DeviceSilence silence = m_silence;
    silence.setPeer(peer);
    return silence.detail();
}

void USBPassThroughCANopenCOMM::receiveGuard(quint8 nodeId)
{
    QByteArray frame;
    qint64 elapsed = 0;
    const auto guard = [&](const QByteArray &f) { return isGuardFrom(f, nodeId); };
    if (!awaitFrame(nodeId, guard, frame, elapsed)) {
        qCDebug(lcCanopen).noquote().nospace() << "Receive guard timeout: cost " << elapsed << " milli-second";
        throw timeout_exception(QByteArray("Receive Guard"), QStringLiteral("guard frame"));
    }
    m_silence.answered(QStringLiteral("guard frame"));
    qCDebug(lcCanopen) << "Receive guide";
    qCDebug(lcCanopen) << guardState(frame);
}
