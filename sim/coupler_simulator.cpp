/*
 * Simulates a coupler on a loopback address: binary datagrams over UDP drive its boot loader and
 * flash, and a Modbus TCP server offers its holding registers while the firmware runs. Once
 * started, one thread in run() works the sockets: handleDatagram() judges a request, changes the
 * device state and queues the answer, and sendDue() sends it when its time has come. Other threads
 * share the device state and the record with it under m_mutex. Power and link changes set their
 * flags first, then wake the thread through a pipe and wait until it has caught up.
 */
#include "sim/coupler_simulator.h"
#include "sim/sim_state.h"

#include <QLoggingCategory>

#include <modbus/modbus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One line per datagram is too much for test output unless asked for.
Q_LOGGING_CATEGORY(lcSim, "fenlowe.sim", QtInfoMsg)

namespace {

// Six bytes with no terminating zero, so it is compared and copied with sizeof Magic, not with
// string functions.
const char Magic[6] = {'V', 'k', '-', 'C', 'O', 'P'};
// Six magic bytes, one command code and two bytes of reply port: 6 + 1 + 2 = 9. Page numbers and
// checksums therefore start at byte 9.
constexpr int kHeaderLength = 9;
// Holding registers at addresses 0 to 4095; setHoldingRegister() checks against this before it
// writes into the mapping.
constexpr int kRegisterCount = 4096;
// Inclusive, hence the - 1: flash size divided by page size gives the number of pages, and the
// first of them is kFirstPage, not 0.
constexpr int kLastPage = CouplerSimulator::kFirstPage + CouplerSimulator::kFlashSize / CouplerSimulator::kPageSize - 1;

// The steady clock, read directly: it is read for every datagram.
qint64 nowMs()
{
    // The monotonic clock does not jump when the wall clock is set, so reply due times and the
    // mode switch pause keep their length.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are cut down to whole milliseconds: 12 s and 345678901 ns give 12345.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Gives the exact datagram length for a code, or -1 for an unknown one. handleDatagram() requires
// equality before it reads anything past the code, so the fixed offsets it uses later are covered
// by this table; a new command needs its entry here first.
int requestLength(quint8 code)
{
    switch (code) {
    case coupler_code::kEnterBootMode:
    case coupler_code::kConfirmBootMode:
    case coupler_code::kWriteChecksumStep1:
    case coupler_code::kRunUserMode:
        return kHeaderLength;
    case coupler_code::kWriteData:
        return kHeaderLength + 2 + CouplerSimulator::kPageSize;
    case coupler_code::kReadData:
        return kHeaderLength + 2;
    case coupler_code::kWriteChecksumStep2:
        return kHeaderLength + 4;
    default:
        return -1;
    }
}

// CRC-32 (reflected 0xEDB88320), eight bytes a step: the device answers Step 1
// over its whole flash while the client waits.
struct Crc32Tables
{
    // t[0] is the usual one-byte table; t[s][i] is the effect of byte i when s zero bytes follow
    // it, which lets eight bytes be looked up independently and combined with XOR.
    quint32 t[8][256];
    Crc32Tables()
    {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // Needs the whole of t[0] from the loop above, because each further entry looks up an
        // arbitrary index in it; within one i, s must rise since t[s] is built from t[s - 1].
        for (int i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

// Starts from all ones and inverts at the end, so a length of 0 gives 0. The data may have any
// length: 20 bytes take two steps of eight and then four single bytes.
quint32 crc32(const quint8 *data, int length)
{
    static const Crc32Tables tables;
    const auto &t = tables.t;
    quint32 crc = 0xFFFFFFFFu;
    const quint8 *p = data;
    const quint8 *const end = data + length;
    for (; end - p >= 8; p += 8) {
        // The running CRC overlaps only the first four bytes. They are put together byte by byte,
        // so neither the host's byte order nor the alignment of the data matters.
        const quint32 low = crc ^ (quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24);
        // The table number is how many bytes of the block still follow: p[0] has seven behind it
        // and uses t[7], p[7] has none and uses t[0].
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24]
              ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; p < end; ++p)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Multi-byte fields in the datagrams have the high byte first: 0x1234 is stored as 0x12, 0x34.
void putBigEndian16(char *at, quint16 value)
{
    at[0] = char(value >> 8);
    at[1] = char(value & 0xFF);
}

// Makes `reply` `length` zero bytes with the magic and `code`; its bytes, to fill in.
char *replyHeader(QByteArray &reply, quint8 code, int length)
{
    // Assigning a fresh array drops earlier content, and the returned pointer stays good only
    // until `reply` is resized or assigned again, so callers fill in the bytes before queueReply()
    // gets it.
    reply = QByteArray(length, '\0');
    char *bytes = reply.data();
    std::memcpy(bytes, Magic, sizeof Magic);
    bytes[6] = char(code);
    return bytes;
}

bool parseLoopback(const QString &text, quint32 &hostOrder)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &addr) != 1)
        return false;
    hostOrder = ntohl(addr.s_addr);
    return (hostOrder >> 24) == 127;
}

// Expects host order, as parseLoopback() delivers: 0x7F000001 prints as 127.0.0.1.
QString ipText(quint32 hostOrder)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(hostOrder >> 24).arg((hostOrder >> 16) & 0xFF).arg((hostOrder >> 8) & 0xFF).arg(hostOrder & 0xFF);
}

// Returns the bound descriptor, which the caller then owns, or -1 with `error` set.
int bindUdp(quint32 ip, quint16 port, QString &error)
{
    // Non-blocking is required: run() reads a ready socket until recvfrom() fails, and a blocking
    // socket would hang the thread there once it was empty.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QStringLiteral("UDP socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // The text is built before the descriptor is closed because close() may overwrite errno.
        error = QStringLiteral("cannot bind UDP %1:%2: %3")
                    .arg(ipText(ip)).arg(port).arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString couplerCommandName(quint8 code)
{
    switch (code) {
    case coupler_code::kEnterBootMode: return QStringLiteral("ENTER BOOT MODE");
    case coupler_code::kConfirmBootMode: return QStringLiteral("CONFIRM BOOT MODE");
    case coupler_code::kWriteData: return QStringLiteral("WRITE DATA");
    case coupler_code::kReadData: return QStringLiteral("READ DATA");
    case coupler_code::kWriteChecksumStep1: return QStringLiteral("WRITE CHECKSUM Step 1");
    case coupler_code::kWriteChecksumStep2: return QStringLiteral("WRITE CHECKSUM Step 2");
    case coupler_code::kRunUserMode: return QStringLiteral("RUN USER MODE");
    // Unknown codes appear as two hex digits with a leading zero, so 5 prints as 0x05.
    default: return QStringLiteral("0x%1").arg(code, 2, 16, QLatin1Char('0'));
    }
}

QString couplerOutcomeName(CouplerCommandRecord::Outcome outcome)
{
    using O = CouplerCommandRecord::Outcome;
    // There is no default case, so the compiler can warn when an outcome is added without a name
    // here; the empty string after the switch is only reached by a value outside the enum.
    switch (outcome) {
    case O::Replied: return QStringLiteral("replied");
    case O::NoReplyDue: return QStringLiteral("done, no reply due");
    case O::BadMagic: return QStringLiteral("ignored: bad magic");
    case O::BadLength: return QStringLiteral("ignored: bad length");
    case O::UnknownCommand: return QStringLiteral("ignored: unknown command");
    case O::NotInBootMode: return QStringLiteral("ignored: not in boot mode");
    case O::PageOutOfRange: return QStringLiteral("ignored: page out of range");
    case O::Silenced: return QStringLiteral("silenced");
    case O::Gone: return QStringLiteral("device gone");
    case O::Rebooting: return QStringLiteral("ignored: switching mode");
    case O::PoweredOff: return QStringLiteral("lost: power off");
    case O::LinkDown: return QStringLiteral("lost: link down");
    }
    return QString();
}

QString describeCouplerCommand(const CouplerCommandRecord &r)
{
    // With a bad magic the code was not read from the datagram, so the line must not name a
    // command.
    const bool bad = r.outcome == CouplerCommandRecord::Outcome::BadMagic;
    QString line = bad ? QStringLiteral("datagram") : couplerCommandName(r.code);
    if (r.page >= 0)
        line += QStringLiteral(" page %1").arg(r.page);
    line += QStringLiteral(", %1 bytes from %2:%3").arg(r.length).arg(r.sourceAddress).arg(r.sourcePort);
    if (!bad && r.length >= kHeaderLength)
        line += QStringLiteral(", reply port %1").arg(r.listenPort);
    line += QStringLiteral(", %1 mode: %2")
                .arg(r.bootMode ? QStringLiteral("boot") : QStringLiteral("user"))
                .arg(couplerOutcomeName(r.outcome));
    return line;
}

// A coupler configured to start in its boot loader also starts without a valid commit; otherwise
// the next powerOn() would start the firmware. State loaded by start() can replace these values.
CouplerSimulator::CouplerSimulator(const CouplerSimulatorConfig &config)
    : m_config(config)
    , m_faults(config.faults)
    , m_flash(kFlashSize, char(0xFF))
    , m_bootMode(config.startInBootMode)
    , m_commitValid(!config.startInBootMode)
{
    // Only holding registers are created; coils, discrete inputs and input registers have a count
    // of 0.
    m_mapping = modbus_mapping_new(0, 0, kRegisterCount, 0);
}

CouplerSimulator::~CouplerSimulator()
{
    // The thread answers Modbus requests out of the mapping, so it must have ended before the
    // mapping is freed.
    stop();
    modbus_mapping_free(m_mapping);
}

QString CouplerSimulator::errorString() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

// Checks the configuration, opens the sockets and starts the thread last, so the thread finds
// everything in place. Calling it while running changes nothing and returns true.
bool CouplerSimulator::start()
{
    if (isRunning())
        return true;
    QString error;
    // Callers build the message before this runs, so closing the sockets cannot disturb the errno
    // they report. Whatever was opened so far is released, which allows another start().
    const auto fail = [&](const QString &text) {
        closeSockets();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = text;
        qCWarning(lcSim).noquote() << text;
        return false;
    };

    quint32 ip = 0;
    if (!parseLoopback(m_config.ip, ip))
        return fail(QStringLiteral("%1 is not an address in 127.0.0.0/8").arg(m_config.ip));
    loadState();
    quint32 foreignIp = 0;
    const bool wantForeign = !m_config.foreignAddress.isEmpty();
    if (wantForeign && !parseLoopback(m_config.foreignAddress, foreignIp))
        return fail(QStringLiteral("%1 is not an address in 127.0.0.0/8").arg(m_config.foreignAddress));
    // Checked here for the configured faults only; if setFaults() asks for a foreign reply later
    // without such an address, queueReply() falls back to the normal socket.
    if (!wantForeign && (m_config.faults.replyFromForeign || m_config.faults.decoyFromForeign))
        return fail(QStringLiteral("a reply from another address needs a foreign address"));
    // Both sockets bind the same UDP port, so they can only coexist on different addresses.
    if (wantForeign && foreignIp == ip)
        return fail(QStringLiteral("the foreign address must differ from %1").arg(m_config.ip));

    // Both ends are non-blocking: the thread drains the pipe until it is empty, and a writer must
    // not stall when it is full.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail(QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    m_udp = bindUdp(ip, m_config.udpPort, error);
    if (m_udp < 0)
        return fail(error);
    if (wantForeign) {
        m_foreign = bindUdp(foreignIp, m_config.udpPort, error);
        if (m_foreign < 0)
            return fail(error);
    }

    if (m_config.modbusEnabled) {
        m_modbus = modbus_new_tcp(m_config.ip.toLatin1().constData(), m_config.modbusPort);
        if (!m_modbus)
            return fail(QStringLiteral("modbus_new_tcp: %1").arg(QString::fromLocal8Bit(modbus_strerror(errno))));
        m_modbusListen = modbus_tcp_listen(m_modbus, 4);
        if (m_modbusListen < 0) {
            // Saved at once because building the text below may change errno before the comparison
            // with EACCES.
            const int code = errno;
            QString text = QStringLiteral("cannot listen on TCP %1:%2: %3")
                               .arg(m_config.ip).arg(m_config.modbusPort)
                               .arg(QString::fromLocal8Bit(modbus_strerror(code)));
            if (code == EACCES && m_config.modbusPort < 1024)
                text += QStringLiteral(" (ports below 1024 need privileges; choose another Modbus port)");
            return fail(text);
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults = m_config.faults;
        // These two registers are set from the configuration on every start, replacing what
        // setHoldingRegister() had put there.
        m_mapping->tab_registers[kProductCodeRegister] = m_config.productCode;
        m_mapping->tab_registers[kFirmwareVersionRegister] = m_config.firmwareVersion;
        m_error.clear();
    }
    syncModbusListener(); // a coupler in its boot loader refuses from the start
    // Must be cleared before the thread begins, since run() tests it first and would return at
    // once after an earlier stop().
    m_stopping = false;
    m_thread = std::thread(&CouplerSimulator::run, this);
    qCDebug(lcSim).noquote() << "coupler simulator on" << m_config.ip << "udp" << m_config.udpPort << "modbus"
                             << (m_config.modbusEnabled ? QString::number(m_config.modbusPort) : QStringLiteral("off"));
    return true;
}

// Must not be called from the command observer: that runs on the simulator's thread, and a thread
// cannot join itself. Calling it when nothing runs just closes what is left.
void CouplerSimulator::stop()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        // Releases callers waiting in applyPowerChange(), whose condition also looks at
        // m_stopping.
        m_recorded.notify_all();
        const char byte = 0;
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        Q_UNUSED(ignored);
        // The thread must be gone before the sockets are closed, as it polls and reads them
        // without a lock; saving after the join also catches its last changes.
        m_thread.join();
        saveState();
    }
    closeSockets();
}

// Serves both stop() and a failed start(). Each descriptor is set to -1 after closing, so a second
// call does not close a number that has since been given to something else.
void CouplerSimulator::closeSockets()
{
    m_pending.clear();
    for (const Client &c : m_clients)
        ::close(c.fd);
    m_clients.clear();
    for (int *fd : {&m_udp, &m_foreign, &m_modbusListen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (m_modbus) {
        // The client sockets were closed by the thread; keep libmodbus off them.
        modbus_set_socket(m_modbus, -1);
        modbus_free(m_modbus);
        m_modbus = nullptr;
    }
}

void CouplerSimulator::setFaults(const CouplerFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
    // Kept in the configuration too, because start() copies the faults from there and would
    // otherwise bring back the old ones.
    m_config.faults = faults;
}

// One byte makes poll() return in run(). If the pipe is full the write fails, which does no harm:
// poll() already has something to report.
void CouplerSimulator::wake()
{
    const char byte = 0;
    if (m_wake[1] >= 0) {
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        Q_UNUSED(ignored);
    }
}

// Power and link changes take effect on the sockets in the thread; a caller on
// another thread returns only once they have, so what it does next meets the
// new state.
void CouplerSimulator::applyPowerChange()
{
    // On the simulator's own thread, for instance from the observer, waiting would mean waiting
    // for itself, so only the listener is adjusted and run() picks up the rest in its next pass.
    if (!isRunning() || std::this_thread::get_id() == m_thread.get_id()) {
        syncModbusListener();
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The caller has already changed the flags, so a pass of the thread that sees this number also
    // sees the new state.
    const int wanted = ++m_changesRequested;
    lock.unlock();
    wake();
    lock.lock();
    // Compares with >= because one pass can cover several changes: callers holding numbers 4 and 5
    // are both released when the thread applies 5. The wait gives up after ten seconds.
    m_recorded.wait_for(lock, std::chrono::seconds(10), [&] { return m_changesApplied >= wanted || m_stopping; });
}

// Called with the lock held.
void CouplerSimulator::powerOffLocked()
{
    // Drops only what lives in RAM: the Step 1 result, a mode switch in progress and a pending
    // cut. Flash and commit flags stay, and m_bootMode keeps its last value until powerOn()
    // decides anew.
    m_powered = false;
    m_haveStepOne = false;
    m_quietUntilMs = 0;
    m_cutDue = false;
}

void CouplerSimulator::powerOff()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_powered)
            return;
        powerOffLocked();
    }
    qCDebug(lcSim) << "coupler simulator: power off";
    // Takes m_mutex itself, and std::mutex is not recursive, so this has to follow the locked
    // block.
    saveState();
    applyPowerChange();
}

void CouplerSimulator::powerOn()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_powered)
            return;
        m_powered = true;
        // A new epoch marks the Modbus connections from before the restart as stale; run()
        // compares it with the epoch stored for each client.
        ++m_powerEpoch;
        // The earlier mode does not count: only a valid commit starts the firmware. One page
        // written after the last commit is enough to come up in the boot loader.
        m_bootMode = !m_commitValid;
        // Requests that arrive before this time are recorded as Rebooting and get no reply, as
        // after a mode switch.
        if (m_config.modeSwitchMs > 0)
            m_quietUntilMs = nowMs() + m_config.modeSwitchMs;
    }
    qCDebug(lcSim) << "coupler simulator: power on," << (bootMode() ? "boot loader" : "firmware");
    applyPowerChange();
}

void CouplerSimulator::powerCycle()
{
    powerOff();
    powerOn();
}

bool CouplerSimulator::powered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_powered;
}

void CouplerSimulator::setLinkUp(bool up)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_linkUp = up;
    }
    applyPowerChange();
}

bool CouplerSimulator::linkUp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkUp;
}

bool CouplerSimulator::commitValid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commitValid;
}

void CouplerSimulator::saveState()
{
    if (m_config.stateFolder.isEmpty())
        return;
    sim_state::Entries e;
    {
        // The lock covers only the copying; the file is written after it is released, so readers
        // are not held up by the disk.
        std::lock_guard<std::mutex> lock(m_mutex);
        e.insert("flash", m_flash);
        e.insert("written-extent", QByteArray::number(m_writtenExtent));
        e.insert("commit-valid", sim_state::flag(m_commitValid));
        e.insert("committed", sim_state::flag(m_committed));
        e.insert("boot-mode", sim_state::flag(m_bootMode));
    }
    sim_state::save(m_config.stateFolder, QStringLiteral("coupler.state"), e);
}

bool CouplerSimulator::loadState()
{
    sim_state::Entries e;
    if (m_config.stateFolder.isEmpty() || !sim_state::load(m_config.stateFolder, QStringLiteral("coupler.state"), e))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const QByteArray flash = e.value("flash");
    // A flash image of any other size is ignored, since page offsets assume exactly kFlashSize
    // bytes.
    if (flash.size() == kFlashSize)
        m_flash = flash;
    // A missing or unreadable number becomes 0, and a value that is too large is capped, because
    // the checksum reads this many bytes from m_flash.
    m_writtenExtent = qBound(0, e.value("written-extent").toInt(), kFlashSize);
    // The present value is the fallback, so an entry missing from the file leaves the flag as it
    // was.
    m_commitValid = sim_state::flag(e, "commit-valid", m_commitValid);
    m_committed = sim_state::flag(e, "committed", m_committed);
    m_bootMode = sim_state::flag(e, "boot-mode", m_bootMode);
    return true;
}

void CouplerSimulator::setHoldingRegister(quint16 address, quint16 value)
{
    if (address >= kRegisterCount)
        return;
    // The thread reads the mapping under the same lock while it answers, so a register never
    // changes in the middle of a reply.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapping->tab_registers[address] = value;
}

void CouplerSimulator::setCommandObserver(std::function<void(const CouplerCommandRecord &)> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

QVector<CouplerCommandRecord> CouplerSimulator::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

int CouplerSimulator::commandCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands.size();
}

int CouplerSimulator::count(quint8 code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts every datagram with the right magic and this code, even one with a wrong length or
    // one lost to a power cut, since the last clearRecord().
    return m_counts[code];
}

QByteArray CouplerSimulator::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

int CouplerSimulator::writtenExtent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writtenExtent;
}

bool CouplerSimulator::bootMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootMode;
}

bool CouplerSimulator::checksumCommitted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_committed;
}

quint32 CouplerSimulator::stepOneChecksum() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Computed afresh from the present flash, so it can differ from the value handed out by the
    // last Step 1 if pages were written since.
    return crc32(reinterpret_cast<const quint8 *>(m_flash.constData()), m_writtenExtent);
}

int CouplerSimulator::modbusConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modbusConnections;
}

int CouplerSimulator::modbusRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modbusRequests;
}

// Only the record is forgotten. Flash, mode and m_answeredWritePages stay, so faults that depend
// on the number of written pages do not begin again.
void CouplerSimulator::clearRecord()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
    std::fill(std::begin(m_counts), std::end(m_counts), 0);
    m_modbusConnections = 0;
    m_modbusRequests = 0;
}

// Counts records of any outcome, ignored datagrams included. After clearRecord() the count starts
// from 0, so `n` refers to the commands since then.
bool CouplerSimulator::waitForCommands(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return m_commands.size() >= n; });
}

// Looks only at the front of the queue, which works because queueReply() keeps it sorted by due
// time. -1 lets poll() sleep until a descriptor is ready.
int CouplerSimulator::pollTimeoutMs() const
{
    if (m_pending.empty())
        return -1;
    // An overdue reply gives 0 rather than a negative number, which poll() would take as waiting
    // forever. The cap at one minute keeps the value within int; waking early costs just one empty
    // pass.
    return int(qBound(qint64(0), m_pending.front().due - nowMs(), qint64(60000)));
}

// Called with m_mutex held, as it reads m_faults. `code` is that of the request, not of the reply:
// the boot mode confirmation carries 0x00 but is still selected by its request code.
void CouplerSimulator::queueReply(QByteArray reply, quint32 destIp, quint16 destPort, quint8 code)
{
    const CouplerFaults &f = m_faults;
    if (f.lengthFaultCommand == code) {
        // A positive delta pads with zero bytes, a negative one cuts the end off, at most down to
        // nothing: an 11-byte reply with -3 leaves 8 bytes, with -20 an empty datagram.
        if (f.lengthFaultDelta > 0)
            reply.append(QByteArray(f.lengthFaultDelta, '\0'));
        else
            reply.chop(qMin(-f.lengthFaultDelta, reply.size()));
    }
    // A negative delayCommand delays the replies to all commands, otherwise only the chosen one
    // waits.
    const bool delayed = f.delayCommand < 0 || f.delayCommand == code;
    const qint64 due = nowMs() + (delayed ? f.replyDelayMs : 0);
    const auto enqueue = [&](int fd) {
        // Most replies are due at once and the queue is empty: they go last.
        if (m_pending.empty() || m_pending.back().due <= due) {
            m_pending.push_back(Pending{due, fd, destIp, destPort, reply});
            return;
        }
        // Inserting behind equal due times keeps replies in the order they were queued: with 100
        // and 300 waiting, a new 200 goes between them and another 300 goes last.
        auto at = std::upper_bound(m_pending.begin(), m_pending.end(), due,
                                   [](qint64 d, const Pending &p) { return d < p.due; });
        m_pending.insert(at, Pending{due, fd, destIp, destPort, reply});
    };
    // The foreign copy is queued first, so with decoyFromForeign the client meets the decoy before
    // the genuine reply of the same due time.
    if (m_foreign >= 0 && (f.decoyFromForeign || f.replyFromForeign))
        enqueue(m_foreign);
    // The genuine reply is left out only when a foreign socket really exists to send in its place.
    if (!f.replyFromForeign || m_foreign < 0)
        enqueue(m_udp);
}

void CouplerSimulator::sendDue()
{
    if (m_pending.empty())
        return;
    {
        // The lock is held just for this check and not while sending. Every waiting reply is
        // dropped, the delayed ones too, so none turns up after the power returns.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_powered || !m_linkUp) {
            m_pending.clear(); // lost on the way, or never sent
            return;
        }
    }
    const qint64 now = nowMs();
    size_t sent = 0;
    // Stops at the first reply that is not yet due; as the queue is sorted, those behind it are
    // not due either. A failed send is logged and not repeated.
    for (; sent < m_pending.size() && m_pending[sent].due <= now; ++sent) {
        const Pending &p = m_pending[sent];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(p.port);
        to.sin_addr.s_addr = htonl(p.ip);
        if (::sendto(p.fd, p.bytes.constData(), size_t(p.bytes.size()), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to) != p.bytes.size())
            qCWarning(lcSim) << "reply to" << ipText(p.ip) << p.port << "failed:" << std::strerror(errno);
    }
    if (sent == m_pending.size())
        m_pending.clear();
    else
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(sent));
}

// Judges one datagram, records it whatever the outcome and then tells the observer. `length` is
// the true size and can exceed the receive buffer, so nothing beyond the code may be read before
// the length check.
void CouplerSimulator::handleDatagram(const quint8 *data, int length, quint32 sourceIp, quint16 sourcePort)
{
    using O = CouplerCommandRecord::Outcome;
    std::function<void(const CouplerCommandRecord &)> observer;
    CouplerCommandRecord r;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const CouplerFaults &f = m_faults;
        r.length = length;
        // The address text is cached for the last sender, which saves formatting it again for each
        // datagram of a long transfer.
        if (m_sourceText.isEmpty() || sourceIp != m_sourceIp) {
            m_sourceIp = sourceIp;
            m_sourceText = ipText(sourceIp);
        }
        r.sourceAddress = m_sourceText;
        r.sourcePort = sourcePort;
        // Taken before the command acts, so ENTER BOOT MODE sent to running firmware is recorded
        // with user mode.
        r.bootMode = m_bootMode;

        // Wrapped in a lambda so that each early return still passes through the recording below.
        // The order of the checks decides the outcome: an unknown code sent while the power is off
        // counts as UnknownCommand, not as PoweredOff.
        const auto decide = [&]() -> O {
            if (length < 7 || std::memcmp(data, Magic, sizeof Magic) != 0)
                return O::BadMagic;
            r.code = data[6];
            // Counted before the remaining checks, so malformed and lost requests show up in
            // count() as well.
            ++m_counts[r.code];
            const int expected = requestLength(r.code);
            if (expected < 0)
                return O::UnknownCommand;
            if (length != expected)
                return O::BadLength;
            // The reply goes to the port named in the request, high byte first, and not to the
            // port it was sent from: 0x1F and 0x90 mean port 8080.
            r.listenPort = quint16(data[7] << 8 | data[8]);
            if (r.code == coupler_code::kWriteData || r.code == coupler_code::kReadData)
                r.page = data[9] << 8 | data[10];

            if (!m_powered)
                return O::PoweredOff;
            if (!m_linkUp)
                return O::LinkDown;
            if (f.goneAfterWritePages >= 0 && m_answeredWritePages >= f.goneAfterWritePages)
                return O::Gone;
            if (m_quietUntilMs > 0 && nowMs() < m_quietUntilMs)
                return O::Rebooting;
            if (f.silentCommand == r.code)
                return O::Silenced;

            QByteArray reply;
            switch (r.code) {
            case coupler_code::kEnterBootMode:
            case coupler_code::kRunUserMode:
                // The boot loader starts the firmware only over a valid commit.
                m_bootMode = r.code == coupler_code::kEnterBootMode || !m_commitValid;
                // The file is written by run() after this function returns, because saveState()
                // needs the lock that is held here.
                m_saveDue = true;
                if (m_config.modeSwitchMs > 0)
                    m_quietUntilMs = nowMs() + m_config.modeSwitchMs;
                return O::NoReplyDue;
            case coupler_code::kConfirmBootMode:
                // Answered in either mode, so a client can ask which one is active. The reply has
                // 8 bytes, code 0x00 and then 1 for boot loader or 0 for firmware, unless
                // confirmModeByte overrides it.
                replyHeader(reply, 0x00, 8)[7] = char(f.confirmModeByte >= 0 ? f.confirmModeByte : (m_bootMode ? 1 : 0));
                break;
            default:
                // The commands left at this point work on the flash and need the boot loader;
                // firmware gives no answer to them at all.
                if (!m_bootMode)
                    return O::NotInBootMode;
                break;
            }

            // Must precede the offset below, which would otherwise point outside m_flash.
            if (r.page >= 0 && (r.page < kFirstPage || r.page > kLastPage))
                return O::PageOutOfRange;
            // The first page maps to offset 0 and the next to kPageSize. Commands without a page
            // do not use the value.
            const int offset = (r.page - kFirstPage) * kPageSize;
            char *bytes = nullptr;
            switch (r.code) {
            case coupler_code::kWriteData:
                std::memcpy(m_flash.data() + offset, data + 11, kPageSize);
                // Only ever grows here, so writing page kFirstPage + 2 alone gives an extent of
                // three pages, and the checksum then covers the two pages before it as well.
                m_writtenExtent = qMax(m_writtenExtent, offset + kPageSize);
                m_committed = false;
                // From the first written page on, a power cycle ends in the boot loader until Step
                // 2 succeeds again.
                m_commitValid = false;
                ++m_answeredWritePages;
                // Equality makes the cut fire once: with 3, it comes at the third page and not at
                // the fourth after power is back. run() carries it out after sending, so an
                // undelayed reply still leaves while a delayed one is lost.
                m_cutDue = m_answeredWritePages == f.powerOffAfterWritePages;
                bytes = replyHeader(reply, r.code, 11);
                putBigEndian16(bytes + 7, r.listenPort);
                putBigEndian16(bytes + 9, quint16(r.page + (f.wrongPageEchoWrite ? 1 : 0)));
                break;
            case coupler_code::kReadData:
                bytes = replyHeader(reply, r.code, 11 + kPageSize);
                putBigEndian16(bytes + 7, r.listenPort);
                putBigEndian16(bytes + 9, quint16(r.page + (f.wrongPageEchoRead ? 1 : 0)));
                std::memcpy(bytes + 11, m_flash.constData() + offset, kPageSize);
                // Only the copy in the reply is altered; the flash and later checksums keep the
                // true byte.
                if (r.page == f.flipPage && f.flipOffset >= 0 && f.flipOffset < kPageSize)
                    bytes[11 + f.flipOffset] = char(quint8(bytes[11 + f.flipOffset]) ^ f.flipMask);
                break;
            case coupler_code::kWriteChecksumStep1:
                // Covers the flash from its start up to the highest written page, not the
                // untouched rest; with nothing written the checksum is 0.
                m_stepOneValue = crc32(reinterpret_cast<const quint8 *>(m_flash.constData()), m_writtenExtent);
                m_haveStepOne = true;
                bytes = replyHeader(reply, r.code, 11);
                for (int i = 0; i < 4; ++i)
                    bytes[7 + i] = char(m_stepOneValue >> (24 - 8 * i));
                break;
            case coupler_code::kWriteChecksumStep2: {
                const quint32 received = quint32(data[9]) << 24 | quint32(data[10]) << 16
                                         | quint32(data[11]) << 8 | data[12];
                // Needs a Step 1 since the last power-off. A value that does not match also
                // revokes an earlier commit, yet the client still gets an echo of what it sent, so
                // the echo alone does not prove success.
                m_committed = m_haveStepOne && received == m_stepOneValue;
                m_commitValid = m_committed;
                m_saveDue = true;
                bytes = replyHeader(reply, r.code, 11);
                for (int i = 0; i < 4; ++i)
                    bytes[7 + i] = char(f.wrongStep2Echo ? ~data[9 + i] : data[9 + i]);
                break;
            }
            default:
                break;
            }
            queueReply(std::move(reply), sourceIp, r.listenPort, r.code);
            return O::Replied;
        };
        r.outcome = decide();
        m_commands.push_back(r);
        // Copied under the lock and called after it is released, so the observer may itself call
        // powerOff(), setFaults() or the record getters without locking twice.
        observer = m_observer;
    }
    m_recorded.notify_all();
    qCDebug(lcSim).noquote() << describeCouplerCommand(r);
    if (observer)
        observer(r);
}

void CouplerSimulator::handleModbus(int fd)
{
    quint8 query[MODBUS_TCP_MAX_ADU_LENGTH];
    // The single libmodbus context is shared by all clients, so it is pointed at one connection
    // for this exchange and detached again at the end.
    modbus_set_socket(m_modbus, fd);
    const int rc = modbus_receive(m_modbus, query);
    // Zero means the request was not meant for this server and the connection stays; a negative
    // result, which includes the peer closing, ends it.
    if (rc > 0) {
        // Held while replying because modbus_reply() reads the registers that setHoldingRegister()
        // may write from another thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (modbus_reply(m_modbus, query, rc, m_mapping) > 0)
            ++m_modbusRequests;
    } else if (rc < 0) {
        ::close(fd);
        const auto it = std::find_if(m_clients.begin(), m_clients.end(), [fd](const Client &c) { return c.fd == fd; });
        if (it != m_clients.end())
            m_clients.erase(it);
    }
    modbus_set_socket(m_modbus, -1);
}

// The identity server runs with the firmware only; while the power is off the
// socket stays bound so nothing is refused (a dark device does not answer at all).
void CouplerSimulator::syncModbusListener()
{
    if (!m_config.modbusEnabled || !m_modbus)
        return;
    bool want = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        want = !m_powered || !m_bootMode;
    }
    // Closing the listener makes new connections fail in the boot loader, and it is opened again
    // on the way back. If reopening fails, m_modbusListen stays -1 and the next call tries again.
    if (want && m_modbusListen < 0) {
        m_modbusListen = modbus_tcp_listen(m_modbus, 4);
        if (m_modbusListen < 0)
            qCWarning(lcSim) << "cannot listen on TCP again:" << modbus_strerror(errno);
    } else if (!want && m_modbusListen >= 0) {
        ::close(m_modbusListen);
        m_modbusListen = -1;
    }
}

bool CouplerSimulator::stillServing() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_powered && m_linkUp;
}

// Each pass first brings the sockets in line with power and link, reports that to waiting callers,
// and only then polls.
void CouplerSimulator::run()
{
    std::vector<pollfd> fds;
    std::vector<quint8> buffer(2048);
    while (!m_stopping) {
        int changes = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Read before the state it stands for. A change requested after this point keeps a
            // higher number and is acknowledged by the next pass, so no caller is released before
            // its change took effect.
            changes = m_changesRequested;
        }
        syncModbusListener();
        bool serving = true;
        int epoch = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            serving = m_powered && m_linkUp;
            epoch = m_powerEpoch;
        }
        // A device that restarted knows none of the connections from before:
        // they get a reset (here rather than at their next segment).
        const auto reset = [](int fd) {
            // Lingering with a timeout of zero makes close() send a reset instead of an orderly
            // shutdown.
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(fd);
        };
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            // Stale clients are kept while power or link is down, as a dark device could not send
            // them a reset either.
            if (it->epoch != epoch && serving) {
                reset(it->fd);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
        // The kernel completed handshakes while the device was dark; the device
        // itself never saw them.
        if (serving && epoch != m_servedEpoch && m_modbusListen >= 0) {
            pollfd waiting{m_modbusListen, POLLIN, 0};
            while (::poll(&waiting, 1, 0) == 1) {
                const int fd = ::accept4(m_modbusListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                reset(fd);
            }
        }
        // While not serving, the old epoch is kept on purpose: if power returns with the link
        // still down, the waiting handshakes are cleared once the link is up.
        if (serving)
            m_servedEpoch = epoch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changesApplied = changes;
        }
        m_recorded.notify_all();
        fds.clear();
        // Rebuilt each pass because clients come and go. The UDP socket is polled even without
        // power or link, so lost datagrams are still read and recorded; the TCP sockets are left
        // out then and their data waits in the kernel.
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({m_udp, POLLIN, 0});
        if (m_foreign >= 0)
            fds.push_back({m_foreign, POLLIN, 0}); // drained so stray datagrams do not pile up
        if (m_modbusListen >= 0 && serving)
            fds.push_back({m_modbusListen, POLLIN, 0});
        if (serving)
            for (const Client &c : m_clients)
                fds.push_back({c.fd, POLLIN, 0});

        const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            qCWarning(lcSim) << "poll failed:" << std::strerror(errno);
            break;
        }
        if (m_stopping)
            break;
        // Comes before the test of `ready`, since a poll that timed out is the usual sign that a
        // delayed reply is due.
        sendDue();
        if (ready <= 0)
            continue;

        for (const pollfd &p : fds) {
            if (!(p.revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            if (p.fd == m_wake[0]) {
                char drain[16];
                // Emptied completely, so several wake-ups collapse into one pass instead of making
                // poll() return again for each byte.
                while (::read(m_wake[0], drain, sizeof drain) > 0) {
                }
            } else if (p.fd == m_udp || p.fd == m_foreign) {
                for (;;) {
                    sockaddr_in from{};
                    socklen_t fromLength = sizeof from;
                    // MSG_TRUNC reports the real datagram size even beyond the 2048-byte buffer,
                    // so an oversized one fails the length check instead of passing as a shorter
                    // one.
                    const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                                 reinterpret_cast<sockaddr *>(&from), &fromLength);
                    if (n < 0)
                        break;
                    // Datagrams to the foreign address are read and dropped; that socket only
                    // sends.
                    if (p.fd != m_udp)
                        continue;
                    handleDatagram(buffer.data(), int(qMin<ssize_t>(n, INT_MAX)),
                                   ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
                    // Must come before the cut below: powerOff() makes sendDue() discard the
                    // queue, and the reply to the last page would be lost even without a delay.
                    sendDue();
                    bool cut = false, save = false;
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        // Fetched and cleared in one step under the lock, so each request to cut
                        // or save is carried out once. powerOff() saves the state itself, hence
                        // the else.
                        std::swap(cut, m_cutDue);
                        std::swap(save, m_saveDue);
                    }
                    if (cut)
                        powerOff();
                    else if (save)
                        saveState();
                    // A mode command may just have opened or closed the Modbus server; doing it
                    // here, before the next datagram, means a client does not find the old
                    // listener for longer than needed.
                    syncModbusListener();
                }
                sendDue();
            } else if (!stillServing()) {
                continue; // the power or the link went while polling
            } else if (p.fd == m_modbusListen) {
                int listenFd = m_modbusListen;
                // Works on a copy of the descriptor, as libmodbus may change the one it is given.
                // It also stores the new client in the context, which is why the context is
                // detached right after.
                const int client = modbus_tcp_accept(m_modbus, &listenFd);
                modbus_set_socket(m_modbus, -1);
                if (client >= 0) {
                    // Stored with the epoch of this pass, so the connection is reset after the
                    // next power cycle but survives a link that only goes down and up.
                    m_clients.push_back({client, epoch});
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_modbusConnections;
                }
            } else if (std::any_of(m_clients.begin(), m_clients.end(), [&p](const Client &c) { return c.fd == p.fd; })) {
                handleModbus(p.fd);
            } // else a listener closed since the poll began

        }
    }
}
