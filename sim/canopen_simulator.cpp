/*
 * Plays one CANopen node behind a serial CAN adapter on a pseudo-terminal, including its boot
 * loader, flash and injectable faults. start() sets up the terminal and then a thread running
 * run(), which polls, cuts the input bytes into frames, lets handleFrame and handleSdo decide the
 * outcome, and sends the queued answers when they are due. m_mutex guards the state shared with
 * callers, while m_input, m_outgoing and the traffic timers belong to the thread while it runs.
 * Power and link changes come from outside through wake(), which waits for the thread to act on
 * them. Flash, commit flags and mode can outlive the object through the state folder.
 */
#include "sim/canopen_simulator.h"
#include "sim/sim_state.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// One line per frame is too much for test output unless asked for.
Q_LOGGING_CATEGORY(lcCanopenSim, "fenlowe.sim.cop", QtInfoMsg)

namespace {

constexpr int kFrameHeader = 3;  // COB-ID (2) + data length (1)
constexpr int kSdoLength = 8;
constexpr quint16 kSdoRequestBase = 0x600;
constexpr quint16 kSdoAnswerBase = 0x580;
// Boot-up and heartbeat frames share this base; the data byte tells them apart, 0 for boot-up and
// kStateOperational for the heartbeats sent here.
constexpr quint16 kBootUpBase = 0x700;
constexpr quint16 kEmergencyBase = 0x080;
constexpr quint16 kTpdo1Base = 0x180;
constexpr quint8 kStateOperational = 0x05;
// The window is reached in 32-bit words, one per sub-index, so this is also the first sub-index
// past its end.
constexpr int kWindowWords = CanopenSimulator::kWindowSize / 4;

// CiA 301 command specifiers (upper three bits of the command byte).
constexpr int kCcsDownload = 1;
constexpr int kCcsUpload = 2;
constexpr int kCcsAbort = 4;

// Monotonic, so setting the system clock moves no deadline. The due times in this code all use
// this clock, with -1 standing for no deadline.
qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Has to run before another call can change errno. start() builds the text as the argument of
// fail, so it is ready before closePty closes anything.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int. The bytes 78 56 34 12 give 0x12345678.
quint32 le32(const quint8 *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// Builds the byte layout that consumeInput takes apart. COB-ID 0x585 with 8 data bytes becomes 85
// 05 08 followed by the data.
QByteArray canFrame(quint16 cobId, const QByteArray &data)
{
    QByteArray f;
    f.reserve(kFrameHeader + data.size());
    f.append(char(cobId & 0xFF));
    f.append(char(cobId >> 8));
    f.append(char(data.size()));
    f.append(data);
    return f;
}

// Index and value go out low byte first: command 0x43, index 0x1018, sub-index 1 and value
// 0x12345678 give 43 18 10 01 78 56 34 12.
QByteArray sdoData(quint8 command, quint16 index, quint8 subIndex, quint32 value)
{
    QByteArray d(kSdoLength, '\0');
    d[0] = char(command);
    d[1] = char(index & 0xFF);
    d[2] = char(index >> 8);
    d[3] = char(subIndex);
    for (int i = 0; i < 4; ++i)
        d[4 + i] = char((value >> (8 * i)) & 0xFF);
    return d;
}

// Sub-indices whose download value is left out of the log text. 6 and 7 are not among them because
// they carry flash addresses.
bool isKeySubIndex(quint16 index, quint8 subIndex)
{
    return index == canopen_object::kCommand && ((subIndex >= 1 && subIndex <= 4) || subIndex == 8);
}

// The width is a minimum: shorter values are padded with zeros, longer ones are not cut.
QString hex(quint32 value, int width)
{
    return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0'));
}

} // namespace

QString canopenOutcomeName(CanopenFrameRecord::Outcome outcome)
{
    using O = CanopenFrameRecord::Outcome;
    switch (outcome) {
    case O::Answered: return QStringLiteral("answered");
    case O::Aborted: return QStringLiteral("aborted");
    case O::NoAnswerDue: return QStringLiteral("done, no answer due");
    case O::OtherFrame: return QStringLiteral("not for this node");
    case O::BadLength: return QStringLiteral("ignored: data length not 8");
    case O::Malformed: return QStringLiteral("dropped: data length above 8");
    case O::Restarting: return QStringLiteral("lost: restarting");
    case O::Silenced: return QStringLiteral("silenced");
    case O::PoweredOff: return QStringLiteral("lost: power off");
    case O::LinkDown: return QStringLiteral("lost: link down");
    }
    // Reached for a value that has no case above; the caller then gets an empty name.
    return QString();
}

QString describeCanopenFrame(const CanopenFrameRecord &r)
{
    using O = CanopenFrameRecord::Outcome;
    QString line;
    // For these three outcomes handleFrame stops before it reads the SDO fields, so the text falls
    // back to the COB-ID and length.
    const bool sdo = r.outcome != O::OtherFrame && r.outcome != O::Malformed && r.outcome != O::BadLength;
    if (sdo) {
        // The specifier sits in the top three bits: 0x23 >> 5 is 1 (download), 0x40 >> 5 is 2
        // (upload), 0x80 >> 5 is 4 (abort).
        const int ccs = r.command >> 5;
        const QString kind = ccs == kCcsDownload ? QStringLiteral("download")
                             : ccs == kCcsUpload ? QStringLiteral("upload")
                             : ccs == kCcsAbort  ? QStringLiteral("client abort")
                                                : QStringLiteral("command 0x%1").arg(hex(r.command, 2));
        line = QStringLiteral("SDO %1 0x%2:%3").arg(kind, hex(r.index, 4), hex(r.subIndex, 2));
        if (ccs == kCcsDownload)
            line += isKeySubIndex(r.index, r.subIndex) ? QStringLiteral(" (key)")
                                                        : QStringLiteral(" 0x%1").arg(hex(r.data, 8));
    } else {
        line = QStringLiteral("frame 0x%1, %2 data bytes").arg(hex(r.cobId, 3)).arg(r.length);
    }
    line += QStringLiteral(", %1 mode: %2")
                .arg(r.mode == CanopenMode::Boot ? QStringLiteral("boot") : QStringLiteral("user"), canopenOutcomeName(r.outcome));
    if (r.outcome == O::Aborted)
        line += QStringLiteral(" 0x%1").arg(hex(r.abortCode, 8));
    return line;
}

// Flash and window start as erased memory, all 0xFF. A node that starts in the boot loader counts
// as having no committed firmware, so a later powerOn() returns it to the boot loader.
CanopenSimulator::CanopenSimulator(const CanopenSimulatorConfig &config)
    : m_config(config)
    , m_faults(config.faults)
    , m_flash(kFlashSize, char(0xFF))
    , m_window(kWindowSize, char(0xFF))
    , m_mode(config.startInBootMode ? CanopenMode::Boot : CanopenMode::User)
    , m_commitValid(!config.startInBootMode)
{
    // The list opens with the starting mode, which no request caused. loadState() corrects this
    // entry if the saved mode differs.
    CanopenModeChange initial;
    initial.mode = m_mode;
    m_modeChanges.push_back(initial);
}

CanopenSimulator::~CanopenSimulator()
{
    // The thread uses the members, and destroying a std::thread that is still joinable ends the
    // program, so it must be joined first.
    stop();
}

QString CanopenSimulator::errorString() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

QString CanopenSimulator::slavePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slavePath;
}

// The path a client should open: the symlink if one was made, otherwise the terminal itself. Empty
// while the simulator is stopped.
QString CanopenSimulator::portPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkMade.isEmpty() ? m_slavePath : m_linkMade;
}

// Does each step that can fail before the thread starts, and returns true without doing anything
// if already running. A failed start closes what was opened and leaves its reason in
// errorString().
bool CanopenSimulator::start()
{
    if (isRunning())
        return true;
    // closePty takes the mutex itself, so it must run before the lock below; the mutex is not
    // recursive and the other order would deadlock.
    const auto fail = [&](const QString &text) {
        closePty();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = text;
        qCWarning(lcCanopenSim).noquote() << text;
        return false;
    };
    // The ID is added to the COB-ID bases, which leave seven bits for it: node 127 listens on
    // 0x67F. A larger ID would run into the next range, and 0 is no node.
    if (m_config.nodeId < 1 || m_config.nodeId > 127)
        return fail(QStringLiteral("node ID %1 is outside 1 to 127").arg(m_config.nodeId));
    loadState();

    // Non-blocking at both ends: a writer never hangs on a full pipe, and the thread can read it
    // until nothing is left.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail(QStringLiteral("pipe: %1").arg(errnoText()));
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return fail(QStringLiteral("posix_openpt: %1").arg(errnoText()));
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        return fail(QStringLiteral("cannot unlock the pseudo-terminal: %1").arg(errnoText()));
    char name[128] = {};
    if (::ptsname_r(m_master, name, sizeof name) != 0)
        return fail(QStringLiteral("ptsname: %1").arg(errnoText()));
    const QString slave = QString::fromLocal8Bit(name);

    // A serial adapter carries bytes, not lines: no echo, no translation, no
    // flow-control or signal characters, whoever opens the slave side.
    termios tio{};
    if (::tcgetattr(m_master, &tio) != 0)
        return fail(QStringLiteral("tcgetattr: %1").arg(errnoText()));
    ::cfmakeraw(&tio);
    // A blocking reader returns at the first byte, with no timer between bytes.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(m_master, TCSANOW, &tio) != 0)
        return fail(QStringLiteral("tcsetattr: %1").arg(errnoText()));
    // Both loops on the master depend on this: consumeInput reads until the terminal is empty, and
    // writeDue stops when the client does not read.
    const int flags = ::fcntl(m_master, F_GETFL);
    ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK);

    // Held open so the master side never reads a hang-up between the client's opens.
    m_slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_slaveHold < 0)
        return fail(QStringLiteral("cannot open %1: %2").arg(slave, errnoText()));
    // Plays a port that another program holds: the exclusive flag refuses further unprivileged
    // opens, and the lock defeats clients that try flock. It has to follow our own open, which the
    // flag would refuse too.
    if (m_config.faults.portHeld) {
        ::ioctl(m_slaveHold, TIOCEXCL);
        ::flock(m_slaveHold, LOCK_EX | LOCK_NB);
    }
    // Every open and last close of the slave side, by whatever path.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0 || ::inotify_add_watch(m_inotify, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        return fail(QStringLiteral("cannot watch %1: %2").arg(slave, errnoText()));

    QString link;
    if (!m_config.linkPath.isEmpty()) {
        link = m_config.linkPath;
        const QByteArray path = QFile::encodeName(link);
        // lstat looks at the name itself, so a link left dangling by an earlier run is found and
        // replaced, while a real file or device is left alone.
        struct stat st{};
        if (::lstat(path.constData(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                return fail(QStringLiteral("%1 exists and is not a symlink; refusing to replace it").arg(link));
            ::unlink(path.constData());
        }
        // Made after the other steps that can return failure, so a failed start leaves no new link
        // behind.
        if (::symlink(name, path.constData()) != 0)
            return fail(QStringLiteral("cannot make the symlink %1: %2").arg(link, errnoText()));
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // setFaults changes the configuration as well, so faults set during an earlier run still
        // hold after a restart of the simulator.
        m_faults = m_config.faults;
        m_slavePath = slave;
        m_linkMade = link;
        m_error.clear();
    }
    // Half a frame or an unsent answer from an earlier run must not mix with the new client's
    // bytes. Both are cleared before the thread exists, so no lock is needed.
    m_input.clear();
    m_outgoing.clear();
    // Must precede the thread, whose loop ends as soon as it sees this flag set.
    m_stopping = false;
    m_thread = std::thread(&CanopenSimulator::run, this);
    qCDebug(lcCanopenSim).noquote() << "cop simulator on" << slave << "node" << m_config.nodeId;
    return true;
}

// Also works when the thread never started, and can be called again. The order matters: the thread
// uses the descriptors until it is joined, and the state is saved once nothing on that thread can
// change it.
void CanopenSimulator::stop()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        // Lets callers blocked in wake() leave, since their condition also accepts m_stopping.
        m_recorded.notify_all();
        const char byte = 0;
        // poll may be waiting without a time limit; the byte makes it return and see the flag.
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        Q_UNUSED(ignored);
        m_thread.join();
        saveState();
    }
    closePty();
}

// Takes the lock, so callers must not hold it. Descriptors are set to -1 and the names emptied, so
// a second call finds nothing to do.
void CanopenSimulator::closePty()
{
    for (int *fd : {&m_master, &m_slaveHold, &m_inotify, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_linkMade.isEmpty()) {
        // Only our own link: someone may have pointed the name elsewhere meanwhile.
        const QByteArray path = QFile::encodeName(m_linkMade);
        // readlink adds no terminator; the returned length marks the end of the target.
        char target[256] = {};
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        if (n > 0 && QString::fromLocal8Bit(target, int(n)) == m_slavePath)
            ::unlink(path.constData());
    }
    m_linkMade.clear();
    m_slavePath.clear();
}

// Updates two copies: m_faults, which the frame handling reads, and the configuration, from which
// the next start() takes its faults. Counters that the faults compare against are not reset.
void CanopenSimulator::setFaults(const CanopenFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
    m_config.faults = faults;
}

// Power and link changes take effect in the thread (answers dropped, a restart
// of restartMs 0 finished); a caller on another thread returns only once they have.
void CanopenSimulator::wake()
{
    // On the simulator's own thread, such as from a frame observer or the power cut in
    // consumeInput, waiting would mean waiting for itself.
    if (!isRunning() || std::this_thread::get_id() == m_thread.get_id())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The number identifies this request. A pass that publishes 5 in m_changesApplied releases the
    // callers holding 4 and 5 together.
    const int wanted = ++m_changesRequested;
    lock.unlock();
    const char byte = 0;
    ssize_t ignored = ::write(m_wake[1], &byte, 1);
    Q_UNUSED(ignored);
    lock.lock();
    // The wait gives up after 10 seconds, so a stuck thread cannot block the caller forever.
    m_recorded.wait_for(lock, std::chrono::seconds(10), [&] { return m_changesApplied >= wanted || m_stopping; });
}

// Called with the lock held.
void CanopenSimulator::powerOffLocked()
{
    // Drops what lives in RAM: the unlock, the window, a pending restart and a pending cut. Flash
    // and the commit flags stay, and m_mode keeps its old value until the next restart finishes.
    m_powered = false;
    m_cutDue = false;
    m_restartUntilMs = -1;
    m_unlocked = false;
    m_window.fill(char(0xFF));
    m_windowAddress = -1;
}

void CanopenSimulator::powerOff()
{
    {
        // The inner block releases the lock before saveState and wake, which both take it
        // themselves.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_powered)
            return;
        powerOffLocked();
    }
    qCDebug(lcCanopenSim) << "cop simulator: power off";
    saveState();
    wake();
}

// Only begins a restart; the node answers again once finishRestart has run, restartMs later. It
// does nothing if the power is already on.
void CanopenSimulator::powerOn()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_powered)
            return;
        m_powered = true;
        // The boot loader starts the firmware only over a committed flash.
        m_restartInto = m_commitValid ? CanopenMode::User : CanopenMode::Boot;
        // The boot-up frame comes from the firmware, so a start that stays in the boot loader
        // sends none.
        m_restartBootUp = m_commitValid && !m_faults.noBootUp;
        m_restartUntilMs = nowMs() + qMax(0, m_config.restartMs);
        CanopenModeChange change;
        change.mode = m_restartInto;
        // Listed when the restart begins, not when the mode is reached. finishRestart later marks
        // the last entry if a boot-up frame was queued.
        m_modeChanges.push_back(change);
    }
    qCDebug(lcCanopenSim) << "cop simulator: power on";
    wake();
}

void CanopenSimulator::powerCycle()
{
    // For a caller on another thread, powerOff waits until the thread has dropped its queued
    // answers. Without that wait the power could be back before the thread looked, and old answers
    // would still go out.
    powerOff();
    powerOn();
}

bool CanopenSimulator::powered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_powered;
}

// Unlike a power cut this leaves the node's memory and a running restart untouched; only frames in
// either direction are lost.
void CanopenSimulator::setLinkUp(bool up)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_linkUp = up;
    }
    wake();
}

bool CanopenSimulator::linkUp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkUp;
}

// Decides in powerOn() whether the node starts the firmware or stays in the boot loader.
bool CanopenSimulator::commitValid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commitValid;
}

// Descriptors of the slave side anywhere on the system, the simulator's own
// hold left out. inotify merges repeated events, so it only says when to look.
int CanopenSimulator::portClients() const
{
    QString slave;
    int hold = -1;
    {
        // Copied under the lock so that the slow walk through /proc runs without it and does not
        // hold up the thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        slave = m_slavePath;
        hold = m_slaveHold;
    }
    if (slave.isEmpty())
        return 0;
    const QByteArray target = QFile::encodeName(slave);
    // With process 4711 and hold 9 this is 4711/fd/9, the tail of the one /proc entry to leave
    // out. Other descriptors in this same process still count.
    const QByteArray ownHold = QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(hold);
    // Counts descriptors, not processes: a client that duplicates its descriptor counts twice.
    int count = 0;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    while (const dirent *process = ::readdir(proc)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9')
            continue;
        const QByteArray fdDir = QByteArray("/proc/") + process->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.constData());
        // The process may have ended since, or belong to a user whose descriptors we may not list;
        // it is passed over.
        if (!fds)
            continue;
        while (const dirent *fd = ::readdir(fds)) {
            if (fd->d_name[0] < '0' || fd->d_name[0] > '9')
                continue;
            const QByteArray link = fdDir + '/' + fd->d_name;
            char buffer[256] = {};
            const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer - 1);
            if (n > 0 && QByteArray(buffer, int(n)) == target && !link.endsWith("/" + ownHold))
                ++count;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return count;
}

// Released means no client descriptor and no exclusive flag. The thread clears the flag only after
// it has noticed the last close, so going by the count alone could return while the next open
// would still be refused.
bool CanopenSimulator::waitForPortReleased(int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int exclusive = 0;
        bool flagged = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            flagged = !m_config.faults.portHeld && m_slaveHold >= 0 && ::ioctl(m_slaveHold, TIOCGEXCL, &exclusive) == 0
                      && exclusive;
        }
        // Checked before the time left, so a timeout of 0 still takes one look.
        if (!flagged && portClients() == 0)
            return true;
        const int left = timeoutMs - int(timer.elapsed());
        if (left <= 0)
            return false;
        // Woken by the next open or close the thread sees, or looks again shortly.
        std::unique_lock<std::mutex> lock(m_mutex);
        // A notification sent between the look above and this wait goes unnoticed; the 50 ms limit
        // bounds the delay that causes.
        m_recorded.wait_for(lock, std::chrono::milliseconds(qMin(left, 50)));
    }
}

// The adapter's rule: the exclusive flag goes with its last user.
void CanopenSimulator::watchOpens()
{
    // The bytes are read as inotify_event below, so the buffer needs that type's alignment.
    alignas(inotify_event) char buffer[4096];
    bool closed = false;
    for (;;) {
        const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            closed = closed || (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE));
            // Events vary in length: the header is followed by len bytes of name.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    // The simulator's hold keeps the terminal open, so the kernel never sees a last close that
    // would drop the flag; it is cleared here instead.
    if (closed && !m_config.faults.portHeld && portClients() == 0)
        ::ioctl(m_slaveHold, TIOCNXCL);
    m_recorded.notify_all();
}

// Takes a snapshot under the lock and writes it after release, so callers must not hold the lock.
// Window and unlock are left out because a restart loses them anyway. Without a state folder
// nothing is kept.
void CanopenSimulator::saveState()
{
    if (m_config.stateFolder.isEmpty())
        return;
    sim_state::Entries e;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        e.insert("flash", m_flash);
        e.insert("written-extent", QByteArray::number(m_writtenExtent));
        e.insert("commit-valid", sim_state::flag(m_commitValid));
        e.insert("committed", sim_state::flag(m_committed));
        e.insert("boot-mode", sim_state::flag(m_mode == CanopenMode::Boot));
    }
    sim_state::save(m_config.stateFolder, QStringLiteral("cop.state"), e);
}

void CanopenSimulator::loadState()
{
    sim_state::Entries e;
    if (m_config.stateFolder.isEmpty() || !sim_state::load(m_config.stateFolder, QStringLiteral("cop.state"), e))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A saved flash of another size is ignored and the present contents stay, since the block
    // copies rely on exactly kFlashSize bytes.
    if (e.value("flash").size() == kFlashSize)
        m_flash = e.value("flash");
    // A missing or unreadable number becomes 0, and one beyond the flash is cut to its size.
    m_writtenExtent = qBound(0, e.value("written-extent").toInt(), kFlashSize);
    m_commitValid = sim_state::flag(e, "commit-valid", m_commitValid);
    m_committed = sim_state::flag(e, "committed", m_committed);
    m_mode = sim_state::flag(e, "boot-mode", m_mode == CanopenMode::Boot) ? CanopenMode::Boot : CanopenMode::User;
    // Corrects the constructor's entry to the loaded mode, but only while it is the sole one and
    // no request caused it.
    if (m_modeChanges.size() == 1 && m_modeChanges.first().request < 0)
        m_modeChanges.first().mode = m_mode;
}

// The observer runs on the simulator's thread without the lock, so it may call the getters here. A
// frame already in progress can still reach the old observer after this returns.
void CanopenSimulator::setFrameObserver(std::function<void(const CanopenFrameRecord &)> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

QVector<CanopenFrameRecord> CanopenSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int CanopenSimulator::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// Leaves out frames whose index was never decoded. Requests lost to a restart, silence, power or
// link do count, as does a client abort naming the object.
int CanopenSimulator::count(quint16 index, quint8 subIndex) const
{
    using O = CanopenFrameRecord::Outcome;
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const CanopenFrameRecord &r : m_requests)
        if (r.outcome != O::OtherFrame && r.outcome != O::Malformed && r.outcome != O::BadLength
            && r.index == index && r.subIndex == subIndex)
            ++n;
    return n;
}

QVector<CanopenModeChange> CanopenSimulator::modeChanges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modeChanges;
}

QByteArray CanopenSimulator::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

QByteArray CanopenSimulator::window() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_window;
}

int CanopenSimulator::writtenExtent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writtenExtent;
}

CanopenMode CanopenSimulator::mode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

// Stays true until the thread has finished the restart, even if the time has already run out.
bool CanopenSimulator::restarting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restartUntilMs >= 0;
}

bool CanopenSimulator::programmingUnlocked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unlocked;
}

bool CanopenSimulator::committed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_committed;
}

int CanopenSimulator::bootUpFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootUps;
}

// Counts frames as they are queued, including those later dropped because power or link was off.
// Frames refused by the backlog limit are not counted.
int CanopenSimulator::trafficFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trafficSent;
}

void CanopenSimulator::clearRecord()
{
    // Both lists go together because a mode change refers to its request by position. The boot-up
    // and traffic counters keep running.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_modeChanges.clear();
    // Also starts the count for silentAfterRequests afresh, so a node silenced by it answers
    // again.
    m_answeredSdo = 0;
}

// n is the total on record since the last clearRecord(), not the number of new frames, and it
// includes malformed and foreign ones. Returns false if the time runs out first.
bool CanopenSimulator::waitForRequests(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_requests.size() >= n; });
}

// Called with the lock held. Frames leave in the order they were queued: a
// later frame never overtakes the rest of a split or delayed one.
void CanopenSimulator::queueFrame(const QByteArray &frame, qint64 due)
{
    // A frame due at 200 behind one due at 500 is moved to 500.
    if (!m_outgoing.empty())
        due = qMax(due, m_outgoing.back().due);
    const CanopenFaults &f = m_faults;
    // With splitAt 3 and a pause of 20, a frame due at 500 sends 3 bytes at 500 and the rest at
    // 520. A frame no longer than splitAt goes out whole.
    if (f.splitAnswers && f.splitAt > 0 && f.splitAt < frame.size()) {
        m_outgoing.push_back({due, frame.left(f.splitAt)});
        m_outgoing.push_back({due + qMax(0, f.splitPauseMs), frame.mid(f.splitAt)});
    } else {
        m_outgoing.push_back({due, frame});
    }
}

// Called with the lock held, once the restart time has passed.
void CanopenSimulator::finishRestart()
{
    // Called from writeDue and handleFrame, whichever first sees that the time has passed.
    // Clearing the deadline keeps the other from doing it again.
    m_restartUntilMs = -1;
    m_mode = m_restartInto;
    m_unlocked = false;
    m_window.fill(char(0xFF));
    m_windowAddress = -1;
    // saveState takes the lock that is held here, so run() does the saving later.
    m_saveDue = true;
    if (m_restartBootUp && !m_faults.silent) {
        const quint16 cob = quint16(kBootUpBase + m_config.nodeId);
        queueFrame(canFrame(cob, QByteArray(1, '\0')), nowMs());
        ++m_bootUps;
        // Another node's SDO answer right behind the boot-up frame; only its COB-ID tells the
        // client that it is not ours. Node 0 means none.
        if (const quint8 other = m_config.traffic.otherSdoAfterBootUp ? m_config.traffic.otherSdoNode : 0) {
            queueFrame(canFrame(quint16(kSdoAnswerBase + other),
                                sdoData(0x43, canopen_object::kMode, 0, m_config.traffic.otherSdoValue)),
                       nowMs());
            ++m_trafficSent;
        }
        // The last entry belongs to this restart, unless clearRecord() has emptied the list
        // meanwhile.
        if (!m_modeChanges.isEmpty())
            m_modeChanges.last().bootUpSent = true;
    }
}

// Finds the earliest deadline: at 1000, with a heartbeat due at 1500 and a restart ending at 1200,
// the result is 200.
int CanopenSimulator::pollTimeoutMs(qint64 now) const
{
    // A frame already due waits for POLLOUT, not for a timer.
    qint64 next = -1;
    if (!m_outgoing.empty() && m_outgoing.front().due > now)
        next = m_outgoing.front().due;
    for (const qint64 due : {m_nextHeartbeat, m_nextEmergency, m_nextPdo})
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    // Callers on other threads can set the restart time, so it needs the lock; the times above
    // belong to this thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_restartUntilMs >= 0 && (next < 0 || m_restartUntilMs < next))
        next = m_restartUntilMs;
    // poll takes -1 as no time limit, so with nothing pending the thread sleeps until a descriptor
    // has news.
    if (next < 0)
        return -1;
    // The lower bound keeps an overdue time from turning into poll's negative no-limit value; the
    // upper one keeps the result within an int. Waking early does no harm, since the loop computes
    // the time again.
    return int(qBound(qint64(0), next - now, qint64(60000)));
}

// Called with the lock held. An adapter whose port is not read keeps only so
// many frames; other nodes' frames beyond that are lost, ours never.
void CanopenSimulator::queueTraffic(const QByteArray &frame, qint64 now)
{
    // Counts queue entries, our own answers included, and a split frame takes two.
    if (int(m_outgoing.size()) >= m_config.traffic.backlog)
        return;
    queueFrame(frame, now);
    ++m_trafficSent;
}

void CanopenSimulator::sendTraffic(qint64 now)
{
    const CanopenBusTraffic &t = m_config.traffic;
    // Without heartbeat nodes there is no other traffic either, since emergencies and PDOs are
    // sent in the first node's name.
    if (t.heartbeatNodes.isEmpty())
        return;
    const quint8 first = t.heartbeatNodes.first();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nextHeartbeat >= 0 && m_nextHeartbeat <= now) {
        for (const quint8 node : t.heartbeatNodes)
            queueTraffic(canFrame(quint16(kBootUpBase + node), QByteArray(1, char(kStateOperational))), now);
        // Counted from now rather than from the missed deadline, so a late pass does not send a
        // burst to catch up. The minimum of 1 keeps a period of 0 from being due on each pass.
        m_nextHeartbeat = now + qMax(1, t.heartbeatMs);
    }
    if (m_nextEmergency >= 0 && m_nextEmergency <= now) {
        // Error code 0x8120 (CAN in error passive mode), error register 0x11
        // (generic and communication error), five manufacturer bytes.
        queueTraffic(canFrame(quint16(kEmergencyBase + first), QByteArray::fromHex("2081110000000000")), now);
        m_nextEmergency = now + t.emergencyMs;
    }
    if (m_nextPdo >= 0 && m_nextPdo <= now) {
        QByteArray data(8, '\0');
        ++m_pdoCounter;
        // Repeats the 16-bit counter four times, low byte first: 0x0102 fills the frame with 02 01
        // 02 01 02 01 02 01.
        for (int i = 0; i < 8; i += 2) {
            data[i] = char(m_pdoCounter & 0xFF);
            data[i + 1] = char(m_pdoCounter >> 8);
        }
        queueTraffic(canFrame(quint16(kTpdo1Base + first), data), now);
        m_nextPdo = now + t.pdoMs;
    }
}

void CanopenSimulator::writeDue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Comes before the sending below so that a boot-up frame queued here can leave in the same
        // pass.
        if (m_restartUntilMs >= 0 && nowMs() >= m_restartUntilMs)
            finishRestart();
        if (!m_powered || !m_linkUp) {
            m_outgoing.clear(); // never sent, or lost on the cable
            return;
        }
    }
    const qint64 now = nowMs();
    while (!m_outgoing.empty() && m_outgoing.front().due <= now) {
        Outgoing &o = m_outgoing.front();
        const ssize_t n = ::write(m_master, o.bytes.constData(), size_t(o.bytes.size()));
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return; // the client is not reading; poll for POLLOUT
        // The frame is dropped; kept at the front, it would block those behind it.
        if (n < 0) {
            qCWarning(lcCanopenSim) << "write to the pty failed:" << std::strerror(errno);
            m_outgoing.pop_front();
            continue;
        }
        // The rest stays at the front with its old due time, so it leaves before anything else.
        if (n < o.bytes.size()) {
            o.bytes.remove(0, int(n));
            return;
        }
        m_outgoing.pop_front();
    }
}

// m_input carries bytes over between calls, because one read may end inside a frame or bring
// several.
void CanopenSimulator::consumeInput()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_input.append(buffer, int(n));
    }
    while (m_input.size() >= kFrameHeader) {
        // Without the cast a length byte of 0xFF could turn into -1 where char is signed, and pass
        // the check below.
        const int length = quint8(m_input[2]);
        if (length > kSdoLength) {
            // No CAN frame carries more than 8 bytes; drop the header and look again.
            handleFrame(m_input.left(kFrameHeader));
            m_input.remove(0, kFrameHeader);
            continue;
        }
        // An SDO frame is 11 bytes; if 8 have arrived, they wait here for the other 3.
        if (m_input.size() < kFrameHeader + length)
            break;
        handleFrame(m_input.left(kFrameHeader + length));
        m_input.remove(0, kFrameHeader + length);
        // handleSdo can only ask for the cut, because it runs under the lock that powerOff takes.
        // The swap reads and clears the request in one step.
        bool cut = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::swap(cut, m_cutDue);
        }
        // Frames still in m_input after the cut are handled as usual but recorded as PoweredOff.
        if (cut) {
            writeDue(); // its answer leaves first
            powerOff();
        }
    }
}

// Sorts a frame by the first reason that keeps it from being answered, and passes it to handleSdo
// if there is none. Needs at least the three header bytes. Each frame is recorded, whatever its
// outcome.
void CanopenSimulator::handleFrame(const QByteArray &frame)
{
    using O = CanopenFrameRecord::Outcome;
    const auto *d = reinterpret_cast<const quint8 *>(frame.constData());
    std::function<void(const CanopenFrameRecord &)> observer;
    CanopenFrameRecord r;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A request arriving after the deadline must meet the new mode, even if writeDue has not
        // run since.
        if (m_restartUntilMs >= 0 && nowMs() >= m_restartUntilMs)
            finishRestart();
        r.bytes = frame;
        r.cobId = quint16(d[0] | d[1] << 8);
        r.length = d[2];
        // The mode before the request acts, so a command that starts a restart shows the mode it
        // was sent in.
        r.mode = m_mode;
        if (r.length > kSdoLength) {
            r.outcome = O::Malformed;
        } else if (r.cobId != kSdoRequestBase + m_config.nodeId) {
            r.outcome = O::OtherFrame;
        } else if (r.length != kSdoLength) {
            r.outcome = O::BadLength;
        } else {
            const quint8 *sdo = d + kFrameHeader;
            r.command = sdo[0];
            r.index = quint16(sdo[1] | sdo[2] << 8);
            r.subIndex = sdo[3];
            r.data = le32(sdo + 4);
            // silentAfterRequests 3 lets three answers out, aborts included, and loses what
            // follows; 0 silences the node at once and a negative value turns the fault off.
            // Requests that are due no answer do not count.
            const CanopenFaults &f = m_faults;
            if (!m_powered)
                r.outcome = O::PoweredOff;
            else if (!m_linkUp)
                r.outcome = O::LinkDown;
            else if (m_restartUntilMs >= 0)
                r.outcome = O::Restarting;
            else if (f.silent || (f.silentAfterRequests >= 0 && m_answeredSdo >= f.silentAfterRequests))
                r.outcome = O::Silenced;
            else
                handleSdo(r, sdo);
        }
        m_requests.push_back(r);
        // Copied so that it can be called after the lock is released. Waiters are notified first,
        // so waitForRequests() may return before the observer has seen the frame.
        observer = m_observer;
    }
    m_recorded.notify_all();
    qCDebug(lcCanopenSim).noquote() << describeCanopenFrame(r);
    if (observer)
        observer(r);
}

// Called with the lock held; decides the answer to one SDO request to this node.
void CanopenSimulator::handleSdo(CanopenFrameRecord &r, const quint8 *sdo)
{
    using O = CanopenFrameRecord::Outcome;
    const CanopenFaults &f = m_faults;
    const int ccs = sdo[0] >> 5;
    const quint16 index = r.index;
    const quint8 sub = r.subIndex;
    const bool boot = m_mode == CanopenMode::Boot;

    // The single way out for our answers, aborts included, so they share the delay, the count and
    // the foreign frame. That one is queued first, so the client meets it before its own answer.
    const auto answer = [&](const QByteArray &data) {
        if (const quint8 other = m_config.traffic.otherSdoAfterBootUp ? 0 : m_config.traffic.otherSdoNode) {
            // Another client asked that node about the same object: an expedited
            // upload answer with 4 bytes.
            const qint64 now = nowMs() + qMax(0, f.answerDelayMs);
            queueFrame(canFrame(quint16(kSdoAnswerBase + other),
                                sdoData(0x43, index, sub, m_config.traffic.otherSdoValue)),
                       now);
            ++m_trafficSent;
        }
        r.answer = canFrame(quint16(kSdoAnswerBase + m_config.nodeId), data);
        r.outcome = O::Answered;
        ++m_answeredSdo;
        queueFrame(r.answer, nowMs() + qMax(0, f.answerDelayMs));
    };
    const auto abort = [&](quint32 code) {
        answer(sdoData(0x80, index, sub, code));
        // Has to follow the call above, which sets the outcome to Answered.
        r.outcome = O::Aborted;
        r.abortCode = code;
    };
    // For size 1, three bytes are unused: 3 << 2 is 0x0C, and 0x43 | 0x0C is 0x4F.
    const auto uploadValue = [&](quint32 value, int size) {
        // 0x4F, 0x4B, 0x47, 0x43: expedited, size indicated, 4 - size unused bytes.
        answer(sdoData(quint8(0x43 | ((4 - size) << 2)), index, sub, value));
    };
    // Queues no answer. Until the deadline passes, handleFrame records further requests as
    // Restarting and does not run them.
    const auto restart = [&](CanopenMode into, bool bootUp) {
        m_restartInto = into;
        m_restartBootUp = bootUp;
        m_restartUntilMs = nowMs() + qMax(0, m_config.restartMs);
        CanopenModeChange change;
        change.mode = into;
        // The current request is appended only after this function returns, so the present size is
        // the position it will get.
        change.request = m_requests.size();
        m_modeChanges.push_back(change);
        r.outcome = O::NoAnswerDue;
    };

    // Comes before the abort fault because a client's abort gets no reply, whatever object it
    // names.
    if (ccs == kCcsAbort) {
        r.outcome = O::NoAnswerDue;
        return;
    }
    // A negative sub-index matches the whole object. Since this comes before the object handling,
    // a refused request changes nothing in the node.
    if (f.abortIndex == index && (f.abortSubIndex < 0 || f.abortSubIndex == sub))
        return abort(f.abortCode);
    if (ccs == kCcsUpload) {
        switch (index) {
        case canopen_object::kDeviceType:
            return sub == 0 ? uploadValue(m_config.deviceType, 4) : abort(canopen_abort::kNoSubIndex);
        case canopen_object::kErrorRegister:
            return sub == 0 ? uploadValue(0, 1) : abort(canopen_abort::kNoSubIndex);
        case canopen_object::kIdentity:
            switch (sub) {
            case 0: return uploadValue(4, 1);
            case 1: return uploadValue(m_config.vendorId, 4);
            case 2: return uploadValue(m_config.productCode, 4);
            case 3: return uploadValue(m_config.revision, 4);
            case 4: return uploadValue(m_config.serialNumber, 4);
            default: return abort(canopen_abort::kNoSubIndex);
            }
        case canopen_object::kCommand:
            if (sub == 0)
                return uploadValue(8, 1);
            if ((sub >= 1 && sub <= 4) || (sub >= 6 && sub <= 8))
                return abort(canopen_abort::kWriteOnly);
            return abort(canopen_abort::kNoSubIndex);
        case canopen_object::kMode:
            if (sub != 0)
                return abort(canopen_abort::kNoSubIndex);
            return uploadValue(f.modeTag >= 0 ? quint32(f.modeTag) : (boot ? kCanopenBootTag : kCanopenUserTag), 4);
        case canopen_object::kWindow: {
            if (sub >= kWindowWords)
                return abort(canopen_abort::kNoSubIndex);
            if (!boot)
                return abort(canopen_abort::kDeviceState);
            QByteArray word = m_window.mid(4 * sub, 4);
            // The flip fault corrupts what travels, not what the flash holds.
            if (f.flipAddress >= 0 && m_windowAddress >= 0) {
                // Finds which byte of this word, if it is in it, to flip. With flipAddress 10
                // bytes past m_windowAddress, sub-index 2 gives 10 - 8 = 2, the third byte, while
                // sub-index 1 gives 6 and stays as it is.
                const qint64 at = f.flipAddress - m_windowAddress - 4 * sub;
                if (at >= 0 && at < 4)
                    word[int(at)] = char(quint8(word[int(at)]) ^ f.flipMask);
            }
            return uploadValue(le32(reinterpret_cast<const quint8 *>(word.constData())), 4);
        }
        default:
            return abort(canopen_abort::kNoObject);
        }
    }
    if (ccs != kCcsDownload)
        return abort(canopen_abort::CommandSpecifier);

    // Initiate download: only expedited transfers; every writable object is 4 bytes.
    const bool expedited = sdo[0] & 0x02;
    const bool sized = sdo[0] & 0x01;
    // 0x23 states no unused bytes, so the size is 4. 0x2B states two, so the size is 2 and is
    // refused. 0x22 gives no size and is taken as 4.
    const int size = sized ? 4 - ((sdo[0] >> 2) & 0x03) : 4;
    // Sends the abort itself, so on false the caller must return without answering again.
    const auto checkSize = [&]() {
        if (!expedited) {
            abort(canopen_abort::CommandSpecifier);
            return false;
        }
        if (size != 4) {
            abort(canopen_abort::kLengthMismatch);
            return false;
        }
        return true;
    };
    const quint32 value = r.data;

    switch (index) {
    case canopen_object::kDeviceType:
    case canopen_object::kErrorRegister:
        return sub == 0 ? abort(canopen_abort::kReadOnly) : abort(canopen_abort::kNoSubIndex);
    case canopen_object::kIdentity:
        return sub <= 4 ? abort(canopen_abort::kReadOnly) : abort(canopen_abort::kNoSubIndex);
    case canopen_object::kMode:
        return sub == 0 ? abort(canopen_abort::kReadOnly) : abort(canopen_abort::kNoSubIndex);
    // The order of the checks settles which abort code a request with several errors gets:
    // sub-index, then transfer form, then mode.
    case canopen_object::kWindow:
        if (sub >= kWindowWords)
            return abort(canopen_abort::kNoSubIndex);
        if (!checkSize())
            return;
        if (!boot)
            return abort(canopen_abort::kDeviceState);
        // Fills the RAM window only, low byte first, so the bytes land in the order they
        // travelled. Flash changes with sub-index 6.
        for (int i = 0; i < 4; ++i)
            m_window[4 * sub + i] = char((value >> (8 * i)) & 0xFF);
        return answer(sdoData(0x60, index, sub, 0));
    case canopen_object::kCommand:
        break;
    default:
        return abort(canopen_abort::kNoObject);
    }

    // 0x5100
    if (sub == 0)
        return abort(canopen_abort::kReadOnly);
    if (sub == 5 || sub > 8)
        return abort(canopen_abort::kNoSubIndex);
    if (!checkSize())
        return;
    switch (sub) {
    case 1: // into the boot loader; it restarts at once and answers nothing
        if (boot)
            return abort(canopen_abort::kDeviceState);
        if (value != m_config.commandKey)
            return abort(canopen_abort::kInvalidValue);
        // With bootEntryFails the node still restarts without an answer but comes back in the
        // firmware, so only the mode tag shows the failure.
        return restart(f.bootEntryFails ? CanopenMode::User : CanopenMode::Boot, false);
    case 3: // back to the firmware, with its boot-up frame
        if (!boot)
            return abort(canopen_abort::kDeviceState);
        if (value != m_config.commandKey)
            return abort(canopen_abort::kInvalidValue);
        // Goes to the firmware whether or not the flash is committed; that check belongs to
        // powerOn(). stayInBootAfterRestart changes the mode but not the boot-up frame.
        return restart(f.stayInBootAfterRestart ? CanopenMode::Boot : CanopenMode::User, !f.noBootUp);
    case 2:
    case 4:
        if (!boot)
            return abort(canopen_abort::kDeviceState);
        if (value != m_config.commandKey)
            return abort(canopen_abort::kInvalidValue);
        // Sub-index 2 is checked and confirmed but changes nothing here; 4 is the commit that lets
        // powerOn() start the firmware.
        if (sub == 4) {
            m_committed = true;
            m_commitValid = true;
            m_saveDue = true;
        }
        return answer(sdoData(0x60, index, sub, 0));
    case 8:
        if (!boot)
            return abort(canopen_abort::kDeviceState);
        if (value != m_config.programmingKey)
            return abort(canopen_abort::kInvalidValue);
        // Lasts until the next restart or power cut, and is needed for programming (6) but not for
        // reading back (7).
        m_unlocked = true;
        return answer(sdoData(0x60, index, sub, 0));
    case 6:
    case 7: {
        // Both commands take a flash address as their value and share the checks below; 6 copies
        // the window to flash, 7 copies flash to the window.
        if (!boot || (sub == 6 && !m_unlocked) || (sub == 7 && m_faults.refuseFill))
            return abort(canopen_abort::kDeviceState);
        if (value < kFlashBase)
            return abort(canopen_abort::kValueTooLow);
        // A block at this highest address ends exactly at the end of the flash, so the copies
        // below stay inside it. The lower bound is checked first because the unsigned subtraction
        // further down would wrap.
        if (value > kFlashBase + kFlashSize - kWindowSize)
            return abort(canopen_abort::kValueTooHigh);
        if ((value - kFlashBase) % kWindowSize != 0)
            return abort(canopen_abort::kInvalidValue);
        const int offset = int(value - kFlashBase);
        if (sub == 6) {
            std::memcpy(m_flash.data() + offset, m_window.constData(), kWindowSize);
            // The end of the highest block ever programmed; rewriting a lower block does not
            // reduce it.
            m_writtenExtent = qMax(m_writtenExtent, offset + kWindowSize);
            m_committed = false;
            // Changing a block undoes the commit, so a power cut before the next commit brings the
            // node up in its boot loader.
            m_commitValid = false;
            m_saveDue = true;
            // With a setting of 3 the cut follows the third programmed block. The test is for
            // equality and the count goes on after the cut, so the same setting does not cut
            // again.
            m_cutDue = ++m_programmedAnswered == f.powerOffAfterProgrammedBlocks;
        } else {
            std::memcpy(m_window.data(), m_flash.constData() + offset, kWindowSize);
            // Records where the window came from, which the flip fault needs to place its address.
            // A restart or power cut sets it back to -1.
            m_windowAddress = value;
        }
        return answer(sdoData(0x60, index, sub, 0));
    }
    default:
        return abort(canopen_abort::kNoSubIndex);
    }
}

void CanopenSimulator::run()
{
    {
        const CanopenBusTraffic &t = m_config.traffic;
        const qint64 now = nowMs();
        const bool others = !t.heartbeatNodes.isEmpty();
        // Heartbeats start at once, while emergencies and PDOs wait one period first. -1 keeps a
        // timer off.
        m_nextHeartbeat = others ? now : -1;
        m_nextEmergency = others && t.emergencyMs > 0 ? now + t.emergencyMs : -1;
        m_nextPdo = others && t.pdoMs > 0 ? now + t.pdoMs : -1;
    }
    while (!m_stopping) {
        sendTraffic(nowMs());
        pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_master, POLLIN, 0}, {m_inotify, POLLIN, 0}};
        const qint64 now = nowMs();
        // A terminal with room is always writable, so asking for POLLOUT with nothing due would
        // make poll return at once and the loop spin.
        if (!m_outgoing.empty() && m_outgoing.front().due <= now)
            fds[1].events |= POLLOUT;
        const int ready = ::poll(fds, 3, pollTimeoutMs(now));
        // An interrupted poll goes on with ready at -1, so the descriptor results are skipped but
        // due work is still done.
        if (ready < 0 && errno != EINTR) {
            qCWarning(lcCanopenSim) << "poll failed:" << std::strerror(errno);
            break;
        }
        if (m_stopping)
            break;
        int changes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            changes = m_changesRequested;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            char drain[16];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (ready > 0 && (fds[2].revents & POLLIN))
            watchOpens();
        if (ready > 0 && (fds[1].revents & POLLIN))
            consumeInput();
        // Runs on each pass, with or without input, because restarts and delayed answers fall due
        // by time alone.
        writeDue();
        bool save = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The flag is taken under the lock and the saving done after it, since saveState locks
            // again. Several changes within one pass cost one save.
            std::swap(save, m_saveDue);
        }
        if (save)
            saveState();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Published after writeDue has dropped lost frames and finished due restarts, which is
            // what callers in wake() wait for.
            m_changesApplied = changes;
        }
        m_recorded.notify_all();
    }
}
