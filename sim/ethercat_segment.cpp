/*
 * Simulates a line of EtherCAT slaves in memory, a coupler first and IO slaves behind it, and
 * records what a master does to them. process() takes one Ethernet frame, walks its datagrams and
 * passes each through the slaves in order; their read() and write() work on register memory and
 * set off state changes, EEPROM commands and mailbox handling. Requests go through
 * serviceMailbox() to coe() or foe(), whose answers queue until SM1 is empty. One mutex guards the
 * segment: public methods take it, while the slaves' methods and note() run with it held.
 */
#include "sim/ethercat_segment.h"
#include "sim/sim_state.h"

#include <QLoggingCategory>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

Q_LOGGING_CATEGORY(lcEthercatSim, "fenlowe.sim.ecat", QtInfoMsg)

namespace {

using Clock = std::chrono::steady_clock;

// Covers the full 16-bit ADO range, so a start address is a valid index by itself and only address
// + length has to be checked.
constexpr int kMemorySize = 0x10000;
constexpr int kEthernetHeader = 14;
constexpr int kEthercatHeader = 2;
constexpr int kDatagramHeader = 10;
constexpr int kWkcSize = 2;
constexpr int kMailboxHeader = 6;
constexpr int kFoeHeader = 6;   // opcode, reserved, then password / packet number / error code

// Datagram commands.
enum : quint8 {
    kNop = 0, kAprd = 1, kApwr = 2, kAprw = 3, kFprd = 4, kFpwr = 5, kFprw = 6,
    kBrd = 7, kBwr = 8, kBrw = 9, kLrd = 10, kLwr = 11, kLrw = 12, kArmw = 13, kFrmw = 14,
};

// ESC registers.
constexpr int kRegType = 0x0000;
constexpr int kRegStation = 0x0010;
constexpr int kRegDlStatus = 0x0110;
constexpr int kRegAlControl = 0x0120;
constexpr int kRegAlStatus = 0x0130;
constexpr int kRegAlStatusCode = 0x0134;
constexpr int kRegEepControl = 0x0502;
constexpr int kRegEepAddress = 0x0504;
constexpr int kRegEepData = 0x0508;
constexpr int kRegSm = 0x0800;
constexpr int kSmSize = 8;
constexpr int kSmCount = 16;
constexpr int kProcessMemory = 0x1000;

// AL status codes.
constexpr quint16 kAlInvalidStateChange = 0x0011;
constexpr quint16 kAlUnknownState = 0x0012;
constexpr quint16 kAlBootNotSupported = 0x0013;
constexpr quint16 kAlInvalidMailboxBoot = 0x0015;
constexpr quint16 kAlInvalidMailbox = 0x0016;

// Mailbox types and mailbox error details.
constexpr quint8 kMbxError = 0x00;
constexpr quint8 kMbxCoe = 0x03;
constexpr quint8 kMbxFoe = 0x04;
constexpr quint16 kMbxErrUnsupportedProtocol = 0x0002;
constexpr quint16 kMbxErrServiceNotSupported = 0x0004;
constexpr quint16 kMbxErrSizeTooShort = 0x0006;
constexpr quint16 kMbxErrInvalidSize = 0x0008;

// CoE services and SDO abort codes.
constexpr quint16 kCoeEmergency = 0x1;
constexpr quint16 kCoeSdoRequest = 0x2;
constexpr quint16 kCoeSdoResponse = 0x3;
constexpr quint32 kAbortCommand = 0x05040001;
constexpr quint32 kAbortUnsupportedAccess = 0x06010000;
constexpr quint32 kAbortWriteOnly = 0x06010001;
constexpr quint32 kAbortNoObject = 0x06020000;
constexpr quint32 kAbortLength = 0x06070010;
constexpr quint32 kAbortNoSubIndex = 0x06090011;
constexpr quint32 kAbortNotStored = 0x08000020;

// FoE opcodes and error codes.
constexpr quint8 kFoeRead = 1;
constexpr quint8 kFoeWrite = 2;
constexpr quint8 kFoeData = 3;
constexpr quint8 kFoeAck = 4;
constexpr quint8 kFoeError = 5;
constexpr quint8 kFoeBusy = 6;
constexpr quint32 kFoeErrNotFound = 0x8001;
constexpr quint32 kFoeErrDiskFull = 0x8003;
constexpr quint32 kFoeErrIllegal = 0x8004;
constexpr quint32 kFoeErrPacketNumber = 0x8005;
constexpr quint32 kFoeErrBootstrapOnly = 0x8008;
constexpr quint32 kFoeErrNoRights = 0x800A;

constexpr quint16 kUnlockIndex = 0x5000;
constexpr quint8 kUnlockSubIndex = 0x03;

// SII word addresses and categories.
constexpr int kSiiWords = 1024; // 2 KiB
constexpr quint16 kCatStrings = 10;
constexpr quint16 kCatGeneral = 30;
constexpr quint16 kCatSyncManager = 41;
constexpr quint16 kCatEnd = 0xFFFF;

// Records stop growing here: a simulator may be left running for days.
template <typename List, typename Item>
void keep(List &list, const Item &item)
{
    // A full list drops new items without notice, so the records keep the earliest 100000 entries,
    // not the latest.
    if (list.size() < 100000)
        list.append(item);
}

// These helpers work byte by byte in little-endian order, as EtherCAT transmits its fields,
// whatever the alignment or host: bytes 0x34 0x12 give 0x1234.
quint16 le16(const quint8 *p) { return quint16(p[0] | (p[1] << 8)); }
quint32 le32(const quint8 *p) { return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24); }
void put16(quint8 *p, quint16 v) { p[0] = quint8(v); p[1] = quint8(v >> 8); }
void append16(QByteArray &b, quint16 v) { b.append(char(v & 0xFF)); b.append(char(v >> 8)); }
void append32(QByteArray &b, quint32 v) { append16(b, quint16(v)); append16(b, quint16(v >> 16)); }

// SII header checksum: CRC-8, polynomial x^8 + x^2 + x + 1, start 0xFF, over words 0-6.
quint8 siiChecksum(const std::vector<quint16> &words)
{
    quint8 crc = 0xFF;
    for (int i = 0; i < 7; ++i) {
        for (int half = 0; half < 2; ++half) {
            crc ^= quint8(words[size_t(i)] >> (8 * half));
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80) ? quint8((crc << 1) ^ 0x07) : quint8(crc << 1);
        }
    }
    return crc;
}

QString stateName(quint8 state)
{
    switch (state & 0x0F) {
    case ethercat_state::kInit: return QStringLiteral("INIT");
    case ethercat_state::kPreOp: return QStringLiteral("PRE-OP");
    case ethercat_state::kBoot: return QStringLiteral("BOOT");
    case ethercat_state::kSafeOp: return QStringLiteral("SAFE-OP");
    case ethercat_state::kOp: return QStringLiteral("OP");
    default: return QStringLiteral("0x%1").arg(state & 0x0F, 0, 16);
    }
}

QString objectName(quint16 index, quint8 subIndex)
{
    return QStringLiteral("0x%1:%2").arg(QString::number(index, 16).toUpper().rightJustified(4, QLatin1Char('0')),
                                         QString::number(subIndex, 16).toUpper().rightJustified(2, QLatin1Char('0')));
}

QString hex(quint32 value, int digits)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

// Snapshot of the register fields that decide how a sync manager's buffer is used. The repeat bit
// in the activate byte is not among them, so toggling it does not compare as a new configuration
// and lastAnswer survives.
struct SmConfig
{
    quint16 start = 0;
    quint16 length = 0;
    quint8 control = 0;
    bool enabled = false;
    bool operator==(const SmConfig &o) const
    {
        return start == o.start && length == o.length && control == o.control && enabled == o.enabled;
    }
    // The low two bits of control select mailbox mode and the next two the direction: 0x26 passes
    // for the buffer the master writes, 0x22 for the one it reads. The sum is computed as int and
    // cannot wrap, so start 0xFF80 with length 0x80 ends at 0x10000 and still fits.
    bool isMailbox(bool masterWrites) const
    {
        // Only a buffer inside process memory can be a mailbox; the ESC
        // leaves any other setting unused.
        return enabled && length >= kMailboxHeader && start >= kProcessMemory && start + length <= kMemorySize
            && (control & 0x03) == 0x02 && (control & 0x0C) == (masterWrites ? 0x04 : 0x00);
    }
};

} // namespace

// View of one datagram inside the frame copy held by process(). The pointers own nothing and are
// valid only while that buffer lives; data, ADP and working counter are changed in place.
struct EthercatSegment::Datagram
{
    quint8 command = 0;
    quint8 *address = nullptr; // ADP (2) then ADO (2), or one 32-bit logical address
    quint8 *data = nullptr;
    int length = 0;
    quint8 *wkc = nullptr;
};

// One slave with all that a power cycle wipes. makeSlaves() discards these objects, so registers,
// state, unlock, queued answers and trace start over, while the records kept in EthercatSegment
// live on. position counts from 1, as in the public queries.
struct EthercatSegment::Slave
{
    int position = 0;
    bool coupler = false;
    std::vector<quint8> mem = std::vector<quint8>(kMemorySize, 0);
    std::vector<quint16> sii = std::vector<quint16>(kSiiWords, 0xFFFF);
    quint8 state = ethercat_state::kInit;
    bool error = false;
    quint16 statusCode = 0;
    bool bootPending = false;
    Clock::time_point bootAt;
    bool unlocked = false;
    bool bootloaderOnly = false; // no application to leave BOOT for
    bool hasMailbox = false;

    // Settings in effect for SM0, which takes requests, and SM1, which holds answers. They follow
    // the registers only through syncManagersWritten(), which compares the two to notice a change.
    SmConfig sm[2];
    bool smFull[2] = {false, false};
    std::deque<QByteArray> outbox; // answers waiting for SM1 to empty
    QByteArray lastAnswer;         // for the master's repeat request
    bool repeatRequest = false;    // last seen SM1 activate bit 1
    quint8 lastCounter = 0;        // of the last mailbox taken, 0 none
    quint8 answerCounter = 0;
    qint64 mailboxWrites = 0;
    QVector<quint16> eepromReads;
    QStringList trace;
    void log(const QString &token)
    {
        keep(trace, token);
    }

    // FoE receive state of the boot loader.
    bool foeActive = false;
    // Number of the next DATA packet to store. It advances only when a segment is stored, so a
    // packet answered with BUSY or silence can come again under the same number.
    quint32 foeNext = 0;
    // One-shot faults: each fires once per accepted write request, which clears all three flags.
    bool busySent = false;
    bool silenced = false;
    bool unexpectedSent = false;

    bool read(EthercatSegment &seg, int address, quint8 *out, int length, bool orInto);
    bool write(EthercatSegment &seg, int address, const quint8 *in, int length, bool broadcast);
    void requestState(EthercatSegment &seg, quint8 value, bool broadcast);
    void eepromControlWritten(EthercatSegment &seg, bool command);
    void syncManagersWritten(EthercatSegment &seg);
    void serviceMailbox(EthercatSegment &seg);
    void answer(quint8 type, const QByteArray &body);
    void mailboxError(quint16 detail);
    void deliver();
    void coe(EthercatSegment &seg, const QByteArray &payload);
    void foe(EthercatSegment &seg, const QByteArray &payload);
    void foeError(EthercatSegment &seg, quint32 code);
    void touch(EthercatSegment &seg, const QString &what);
    void enterInit();

    quint16 reg16(int address) const { return le16(&mem[size_t(address)]); }
    void setReg16(int address, quint16 value) { put16(&mem[size_t(address)], value); }
    SmConfig readSm(int n) const
    {
        const quint8 *p = &mem[size_t(kRegSm + n * kSmSize)];
        SmConfig c;
        c.start = le16(p);
        c.length = le16(p + 2);
        c.control = p[4];
        c.enabled = p[6] & 0x01;
        return c;
    }
    // Mailbox semantics apply once the slave's firmware serves the mailbox.
    bool mailboxLive(int n) const
    {
        // In INIT, or on a slave without a mailbox, the buffer areas are plain memory: read() and
        // write() neither fail on them nor change the full flags.
        return hasMailbox && state != ethercat_state::kInit && sm[n].isMailbox(n == 0);
    }
    // The registers are only a copy of state, error and statusCode. Call this after changing one
    // of them, or the master keeps reading old values.
    void showAlStatus()
    {
        setReg16(kRegAlStatus, quint16(state | (error ? ethercat_state::kErrorFlag : 0)));
        setReg16(kRegAlStatusCode, statusCode);
    }
    void showSmStatus()
    {
        for (int n = 0; n < 2; ++n) {
            quint8 &status = mem[size_t(kRegSm + n * kSmSize + 5)];
            status = smFull[n] ? quint8(status | 0x08) : quint8(status & ~0x08);
            // PDI control bit 0: the firmware keeps its mailbox off in INIT.
            quint8 &pdi = mem[size_t(kRegSm + n * kSmSize + 7)];
            pdi = (hasMailbox && state == ethercat_state::kInit) ? quint8(pdi | 0x01) : quint8(pdi & ~0x01);
        }
    }
};

namespace {

// Builds the EEPROM image in three steps: blank words, the fixed area up to word 0x3F, then the
// categories from word 0x40 on. IO slaves get no mailbox settings, and their position serves as
// serial number.
void buildSii(std::vector<quint16> &w, const EthercatSegmentConfig &c, bool coupler, int position)
{
    std::fill(w.begin(), w.end(), 0xFFFF);
    std::fill(w.begin(), w.begin() + 0x40, 0);
    w[0] = 0x0005; // PDI control: a microcontroller interface, as mailbox slaves have
    // The checksum covers words 0 to 6, so a change to those has to come before this line.
    w[7] = siiChecksum(w);
    const quint32 vendor = coupler ? c.vendorId : c.ioVendorId;
    const quint32 product = coupler ? c.productCode : c.ioProductCode;
    const quint32 serial = coupler ? c.serial : quint32(position);
    const quint32 ids[4] = {vendor, product, c.revision, serial};
    for (int i = 0; i < 4; ++i) {
        w[size_t(0x08 + 2 * i)] = quint16(ids[i]);
        w[size_t(0x09 + 2 * i)] = quint16(ids[i] >> 16);
    }
    if (coupler) {
        w[0x14] = c.bootMailboxOutOffset;
        w[0x15] = c.bootMailboxOutSize;
        w[0x16] = c.bootMailboxInOffset;
        w[0x17] = c.bootMailboxInSize;
        w[0x18] = c.mailboxOutOffset;
        w[0x19] = c.mailboxOutSize;
        w[0x1A] = c.mailboxInOffset;
        w[0x1B] = c.mailboxInSize;
        w[0x1C] = 0x0004 | 0x0008; // CoE, FoE
    }
    w[0x3E] = quint16(kSiiWords * 16 / 1024 - 1); // size in KiBit, minus one
    w[0x3F] = 1;                                    // version

    // Categories: strings, general, and the mailbox sync managers of the coupler.
    QByteArray categories;
    // A category is its type, its body length in words and the body, so an odd body gets a padding
    // byte. The strings body of an IO slave has 1 + 1 + 11 = 13 bytes, is padded to 14 and
    // recorded as 7 words.
    const auto category = [&](quint16 type, QByteArray body) {
        if (body.size() % 2)
            body.append('\0');
        append16(categories, type);
        append16(categories, quint16(body.size() / 2));
        categories.append(body);
    };
    const QByteArray name = coupler ? QByteArrayLiteral("Vk-ECAT coupler") : QByteArrayLiteral("IO terminal");
    QByteArray strings;
    strings.append(char(1));
    strings.append(char(name.size()));
    strings.append(name);
    category(kCatStrings, strings);
    QByteArray general(32, '\0');
    general[3] = 1;                 // name: string 1
    general[5] = coupler ? 0x01 : 0; // CoE: SDO
    general[6] = coupler ? 0x01 : 0; // FoE
    category(kCatGeneral, general);
    if (coupler) {
        QByteArray sms;
        const auto sm = [&](quint16 start, quint16 length, quint8 control, quint8 type) {
            append16(sms, start);
            append16(sms, length);
            sms.append(char(control));
            sms.append('\0');
            sms.append(char(0x01));
            sms.append(char(type));
        };
        sm(c.mailboxOutOffset, c.mailboxOutSize, 0x26, 1);
        sm(c.mailboxInOffset, c.mailboxInSize, 0x22, 2);
        category(kCatSyncManager, sms);
    }
    append16(categories, kCatEnd);
    append16(categories, 0);
    for (int i = 0; i + 1 < categories.size() && 0x40 + i / 2 < kSiiWords; i += 2)
        w[size_t(0x40 + i / 2)] = le16(reinterpret_cast<const quint8 *>(categories.constData() + i));
}

} // namespace

EthercatSegment::EthercatSegment(const EthercatSegmentConfig &config) : m_config(config)
{
    if (m_config.slaveCount < 0)
        m_config.slaveCount = 0;
    reset();
}

EthercatSegment::~EthercatSegment() = default;

// Returns to the configured start and then lays a stored state over it. loadState() takes the
// mutex itself, so it has to run after the inner block has released it. The observer stays in
// place.
void EthercatSegment::reset()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults = m_config.faults;
        m_applicationValid = !m_config.startInBoot;
        m_powered = true;
        m_linkUp = true;
        m_cutFired = false;
        makeSlaves();
        m_stateRequests.clear();
        m_sdo.clear();
        m_foe = EthercatFoeRecord();
        m_touches.clear();
        m_frames = 0;
        m_lost = 0;
    }
    loadState();
}

// Called with the lock held: the slaves as they power up.
void EthercatSegment::makeSlaves()
{
    m_slaves.clear();
    for (int i = 0; i < m_config.slaveCount; ++i) {
        auto s = std::make_unique<Slave>();
        s->position = i + 1;
        s->coupler = (i == 0);
        s->hasMailbox = s->coupler;
        buildSii(s->sii, m_config, s->coupler, s->position);
        quint8 *m = s->mem.data();
        m[kRegType] = 0x11;
        m[0x0004] = 8;    // FMMUs
        m[0x0005] = 8;    // sync managers
        m[0x0006] = 8;    // process memory, KiB
        m[0x0007] = 0x0F; // ports 0 and 1
        // The last slave has nothing behind port 1: its DL status comes to 0x0611, that of the
        // others to 0x0A31.
        const bool last = (i + 1 == m_config.slaveCount);
        // PDI up, link and communication on port 0, and on port 1 unless last.
        s->setReg16(kRegDlStatus, quint16(0x0001 | 0x0010 | 0x0200 | (last ? 0x0400 : 0x0020 | 0x0800)));
        // Without a completed download the boot loader has nothing to start.
        if (s->coupler && !m_applicationValid) {
            // Without an application the slave starts in BOOT, and requestState() keeps it there
            // when INIT is asked for, until a download completes.
            s->state = ethercat_state::kBoot;
            s->bootloaderOnly = true;
        }
        s->showAlStatus();
        s->mem[size_t(kRegEepControl)] = m_config.eepromReads8Bytes ? 0x40 : 0x00;
        s->showSmStatus();
        m_slaves.push_back(std::move(s));
    }
}

void EthercatSegment::powerOff()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_powered)
            return;
        m_powered = false;
        m_cutDue = false;
        note(QStringLiteral("power off"));
    }
    saveState();
}

void EthercatSegment::powerOn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_powered)
        return;
    m_powered = true;
    // Whether the coupler comes up in INIT or BOOT depends on m_applicationValid, which a download
    // clears at its start and sets at its end.
    makeSlaves();
    note(m_applicationValid ? QStringLiteral("power on: application")
                            : QStringLiteral("power on: boot loader, no application"));
}

void EthercatSegment::powerCycle()
{
    powerOff();
    powerOn();
}

bool EthercatSegment::powered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_powered;
}

void EthercatSegment::setLinkUp(bool up)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_linkUp = up;
}

bool EthercatSegment::linkUp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkUp;
}

bool EthercatSegment::applicationValid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_applicationValid;
}

void EthercatSegment::saveState() const
{
    saveStateLocked(false);
}

// The parameter tells whether the caller already holds the mutex. process() does, and as the mutex
// is not recursive, taking it again there would block. When called without it, the lock is held
// only while the entries are gathered, not while they are written out.
void EthercatSegment::saveStateLocked(bool locked) const
{
    if (m_config.stateFolder.isEmpty())
        return;
    sim_state::Entries e;
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        if (!locked)
            lock.lock();
        e.insert("file", m_foe.file);
        e.insert("file-name", m_foe.fileName);
        e.insert("application-valid", sim_state::flag(m_applicationValid));
    }
    sim_state::save(m_config.stateFolder, QStringLiteral("ecat.state"), e);
}

void EthercatSegment::loadState()
{
    sim_state::Entries e;
    if (m_config.stateFolder.isEmpty() || !sim_state::load(m_config.stateFolder, QStringLiteral("ecat.state"), e))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_foe.file = e.value("file");
    m_foe.fileName = e.value("file-name");
    m_applicationValid = sim_state::flag(e, "application-valid", m_applicationValid);
    // A partly received file is stored too, so a file alone does not prove a completed download;
    // the validity flag has to agree.
    m_foe.complete = m_applicationValid && !m_foe.file.isEmpty();
    // The slaves built so far may rest on another validity flag. Building them again lets the
    // coupler start in INIT or BOOT as the loaded one says.
    makeSlaves();
}

void EthercatSegment::setFaults(const EthercatFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
    // Arms the power cut again. It fires once per set of faults, so a retry after power-on can get
    // past the chosen segment.
    m_cutFired = false;
}

void EthercatSegment::setEventObserver(std::function<void(const QString &)> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

// Runs with the mutex held, and so does the observer: one that calls a locking method of this
// segment would block. It runs on the caller's thread, so a slow observer delays the frame.
void EthercatSegment::note(const QString &text)
{
    qCDebug(lcEthercatSim).noquote() << text;
    if (m_observer)
        m_observer(text);
}

// Simulated time moves only when a frame is processed. A slow BOOT shows up with the first frame
// handled after bootAt has passed, and alState() reports the old state until then.
void EthercatSegment::advanceClocks()
{
    bool pending = false;
    for (const auto &s : m_slaves)
        pending = pending || s->bootPending;
    if (!pending)
        return;
    const Clock::time_point now = Clock::now();
    for (const auto &s : m_slaves) {
        if (s->bootPending && now >= s->bootAt) {
            s->bootPending = false;
            s->state = ethercat_state::kBoot;
            s->foeActive = false;
            s->showAlStatus();
            s->showSmStatus();
            note(QStringLiteral("slave %1: boot loader up, BOOT").arg(s->position));
        }
    }
}

QByteArray EthercatSegment::process(const QByteArray &ethernetFrame)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_frames;
    if (!m_powered || !m_linkUp) {
        ++m_lost;
        return QByteArray();
    }
    if (m_slaves.empty()) {
        if (m_config.loopWithoutSlaves)
            return ethernetFrame;
        ++m_lost;
        return QByteArray();
    }
    // With dropEveryNthFrame at 3, frames 3, 6 and 9 are dropped. One lost on the way out reaches
    // no slave; one lost on return has been processed in full, so the slaves have acted on it
    // although the master sees nothing.
    const bool dropThis = m_faults.dropEveryNthFrame > 0 && m_frames % m_faults.dropEveryNthFrame == 0;
    if (dropThis && !m_faults.dropOnReturn) {
        ++m_lost;
        note(QStringLiteral("frame %1 lost").arg(m_frames));
        return QByteArray();
    }
    advanceClocks();

    QByteArray frame = ethernetFrame;
    if (frame.size() < kEthernetHeader)
        return QByteArray(); // a runt never makes it past the first port
    quint8 *bytes = reinterpret_cast<quint8 *>(frame.data());
    const int size = frame.size();
    const bool ecat = ((bytes[12] << 8) | bytes[13]) == kEtherType && size >= kEthernetHeader + kEthercatHeader;
    if (ecat) {
        // The header holds the length in its low 11 bits and the type in the top four: 0x100E is
        // type 1 with 14 bytes, one datagram with two data bytes (10 + 2 + 2). Ethernet padding
        // behind that length is not parsed.
        const quint16 header = le16(bytes + kEthernetHeader);
        const int ethercatLength = header & 0x07FF;
        const int type = header >> 12;
        const int end = std::min(size, kEthernetHeader + kEthercatHeader + ethercatLength);
        int offset = kEthernetHeader + kEthercatHeader;
        // Datagrams are taken as long as they fit; one that runs past the
        // EtherCAT length ends the walk and the rest passes untouched.
        while (type == 1 && offset + kDatagramHeader + kWkcSize <= end) {
            quint8 *h = bytes + offset;
            const quint16 lengthField = le16(h + 6);
            const int length = lengthField & 0x07FF;
            if (offset + kDatagramHeader + length + kWkcSize > end)
                break;
            Datagram d;
            d.command = h[0];
            d.address = h + 2;
            d.data = h + kDatagramHeader;
            d.length = length;
            d.wkc = h + kDatagramHeader + length;
            processDatagram(d);
            offset += kDatagramHeader + length + kWkcSize;
            if (!(lengthField & 0x8000))
                break;
        }
    }
    bytes[6] |= 0x02; // every slave marks the source address as locally administered
    // foe() only marks a save or a power cut as due. Both are carried out here, so all datagrams
    // of the frame still meet powered slaves and the stored state reflects the whole frame.
    if (m_saveDue) {
        m_saveDue = false;
        saveStateLocked(true);
    }
    if (m_cutDue) {
        // The frame made it back; the power goes now.
        m_cutDue = false;
        m_powered = false;
        note(QStringLiteral("power off"));
        saveStateLocked(true);
    }
    if (dropThis) {
        ++m_lost;
        note(QStringLiteral("frame %1 lost on its way back").arg(m_frames));
        return QByteArray();
    }
    return frame;
}

namespace {

// Both ranges are half open: a mailbox at 0x1000 with length 128 ends before 0x1080, so an access
// starting at 0x1080 does not touch it.
bool overlaps(int address, int length, const SmConfig &sm)
{
    return address < sm.start + sm.length && sm.start < address + length;
}

bool covers(int address, int length, int byte) { return address <= byte && byte < address + length; }

// Registers the master cannot write: identity, DL status, AL status and code,
// each sync manager's status and PDI control byte.
bool masterWritable(int address)
{
    if (address < 0x0010)
        return false;
    if (address >= kRegDlStatus && address < kRegDlStatus + 2)
        return false;
    if (address >= kRegAlStatus && address < kRegAlStatus + 6)
        return false;
    if (address >= kRegSm && address < kRegSm + kSmCount * kSmSize) {
        const int field = (address - kRegSm) % kSmSize;
        return field != 5 && field != 7;
    }
    return true;
}

} // namespace

// Passes the datagram through the slaves in line order, each seeing what those before it left in
// data and ADP. A successful plain read or write adds 1 to the working counter; a read-write adds
// 1 for its read and 2 for its write, so 3 if both succeed.
void EthercatSegment::processDatagram(Datagram &d)
{
    quint16 adp = le16(d.address);
    const quint16 ado = le16(d.address + 2);
    int wkc = le16(d.wkc);
    enum class Op { None, Read, Write, ReadWrite };
    std::vector<quint8> incoming;
    std::vector<quint8> scratch;

    for (const auto &slave : m_slaves) {
        Slave &s = *slave;
        Op op = Op::None;
        bool broadcast = false;
        const quint16 station = s.reg16(kRegStation);
        switch (d.command) {
        case kAprd: case kApwr: case kAprw:
            // Picks the slave at which ADP has counted up to 0. To reach the second slave the
            // master sends 0xFFFF: the first one adds 1 and passes on 0x0000, which the second one
            // matches.
            if (adp == 0)
                op = d.command == kAprd ? Op::Read : d.command == kApwr ? Op::Write : Op::ReadWrite;
            ++adp;
            break;
        case kFprd: case kFpwr: case kFprw:
            if (adp == station)
                op = d.command == kFprd ? Op::Read : d.command == kFpwr ? Op::Write : Op::ReadWrite;
            break;
        case kBrd: case kBwr: case kBrw:
            op = d.command == kBrd ? Op::Read : d.command == kBwr ? Op::Write : Op::ReadWrite;
            broadcast = true;
            // Each slave adds one, so a broadcast sent with ADP 0 comes back with the number of
            // slaves in it.
            ++adp;
            break;
        case kArmw:
            // The matching slave reads and the others write. Slaves ahead of it store what the
            // master sent, those behind it store the value just read, because a successful read
            // has replaced the data by then.
            op = adp == 0 ? Op::Read : Op::Write;
            broadcast = op == Op::Write;
            ++adp;
            break;
        case kFrmw:
            op = adp == station ? Op::Read : Op::Write;
            broadcast = op == Op::Write;
            break;
        default:
            // NOP, and logical addressing: no FMMU maps process data here.
            break;
        }
        switch (op) {
        case Op::None:
            break;
        case Op::Read:
            wkc += s.read(*this, ado, d.data, d.length, broadcast) ? 1 : 0;
            break;
        case Op::Write:
            wkc += s.write(*this, ado, d.data, d.length, broadcast) ? 1 : 0;
            break;
        case Op::ReadWrite: {
            // Read and write work on separate copies: the write stores the bytes as they arrived,
            // and the read result enters the frame only if the read succeeded. For a broadcast the
            // scratch buffer starts with the arriving bytes, since read() ORs memory into it.
            incoming.assign(d.data, d.data + d.length);
            scratch.assign(size_t(d.length), 0);
            if (broadcast)
                std::copy(d.data, d.data + d.length, scratch.begin());
            const bool readOk = s.read(*this, ado, scratch.data(), d.length, broadcast);
            const bool writeOk = s.write(*this, ado, incoming.data(), d.length, broadcast);
            if (readOk)
                std::copy(scratch.begin(), scratch.end(), d.data);
            wkc += (readOk ? 1 : 0) + (writeOk ? 2 : 0);
            break;
        }
        }
        // A request completed by this datagram is handled before the next one, so if SM1 is free
        // its answer can be read within the same frame.
        if (op != Op::None)
            s.serviceMailbox(*this);
    }
    put16(d.address, adp);
    put16(d.wkc, quint16(wkc));
}

// Callers make sure that this is an IO slave. Requests for INIT or PRE-OP and plain register
// writes do not count as touches; process memory writes, other states, SII writes and enabled sync
// managers do.
void EthercatSegment::Slave::touch(EthercatSegment &seg, const QString &what)
{
    const QString line = QStringLiteral("slave %1: %2").arg(position).arg(what);
    keep(seg.m_touches, line);
    seg.note(QStringLiteral("IO slave touched: ") + line);
}

// False leaves both the buffer and the working counter unchanged. With orInto set, memory is ORed
// into the buffer, so a broadcast shows each bit that is set in at least one slave.
bool EthercatSegment::Slave::read(EthercatSegment &, int address, quint8 *out, int length, bool orInto)
{
    if (address + length > kMemorySize)
        return false;
    if (length == 0)
        return true;
    if (mailboxLive(0) && overlaps(address, length, sm[0]))
        return false; // the receive mailbox is not readable from the wire
    const bool inMailbox = mailboxLive(1) && overlaps(address, length, sm[1]);
    if (inMailbox && !smFull[1])
        return false; // nothing to read: the working counter tells the master
    const quint8 *from = &mem[size_t(address)];
    if (orInto) {
        for (int i = 0; i < length; ++i)
            out[i] |= from[i];
    } else {
        std::memcpy(out, from, size_t(length));
    }
    // Reading the last byte empties the mailbox; for a buffer at 0x1080 with length 128 that is
    // 0x10FF. A read that stops short leaves the answer in place. The bytes have to be copied out
    // before deliver(), which puts the next answer into the same memory.
    if (inMailbox && covers(address, length, sm[1].start + sm[1].length - 1)) {
        smFull[1] = false;
        showSmStatus();
        deliver();
    }
    return true;
}

// Stores first and then acts, as the triggers read the new values back from mem. Protected bytes
// are skipped one by one and the write still succeeds, so a master can write a whole 8-byte sync
// manager block although two of its bytes stay unchanged.
bool EthercatSegment::Slave::write(EthercatSegment &seg, int address, const quint8 *in, int length, bool broadcast)
{
    if (address + length > kMemorySize)
        return false;
    if (length == 0)
        return true;
    if (mailboxLive(1) && overlaps(address, length, sm[1]))
        return false;
    const bool outMailbox = mailboxLive(0) && overlaps(address, length, sm[0]);
    if (outMailbox && smFull[0])
        return false; // the slave has not taken the last one yet
    if (!coupler && address + length > kProcessMemory)
        touch(seg, QStringLiteral("write of %1 bytes at %2").arg(length).arg(hex(quint32(std::max(address, kProcessMemory)), 4)));
    for (int i = 0; i < length; ++i) {
        if (masterWritable(address + i))
            mem[size_t(address + i)] = in[i];
    }
    if (covers(address, length, kRegStation) || covers(address, length, kRegStation + 1))
        seg.note(QStringLiteral("slave %1: station address %2").arg(position).arg(hex(reg16(kRegStation), 4)));
    // State and acknowledge flag sit in the low byte at 0x0120, so writing 0x0121 alone requests
    // nothing.
    if (covers(address, length, kRegAlControl))
        requestState(seg, mem[size_t(kRegAlControl)], broadcast);
    if (address < kRegEepControl + 2 && kRegEepControl < address + length)
        eepromControlWritten(seg, covers(address, length, kRegEepControl + 1));
    if (address < kRegSm + kSmCount * kSmSize && kRegSm < address + length) {
        for (int n = 0; n < 2; ++n) {
            const int base = kRegSm + n * kSmSize;
            if (address < base + kSmSize && base < address + length) {
                const SmConfig c = readSm(n);
                log(QStringLiteral("SM%1 %2 %3 %4 %5").arg(n).arg(hex(c.start, 4)).arg(c.length)
                        .arg(hex(mem[size_t(base + 4)], 2), hex(mem[size_t(base + 6)], 2)));
            }
        }
        syncManagersWritten(seg);
    }
    if (outMailbox && covers(address, length, sm[0].start + sm[0].length - 1)) {
        smFull[0] = true;
        showSmStatus();
    }
    return true;
}

// Drops what the mailbox and the boot loader hold, the unlock included. As coe() runs only outside
// INIT, the slave is locked while in INIT, and a BOOT request can succeed only from PRE-OP after a
// new unlock.
void EthercatSegment::Slave::enterInit()
{
    state = ethercat_state::kInit;
    unlocked = false;
    foeActive = false;
    smFull[0] = smFull[1] = false;
    outbox.clear();
    lastAnswer.clear();
    lastCounter = 0;
}

// Works in a fixed order: record the request, acknowledge an old error, settle a pending BOOT,
// then try the transition. A refusal leaves state as it is and sets error and statusCode, which
// the master reads in the AL status registers.
void EthercatSegment::Slave::requestState(EthercatSegment &seg, quint8 value, bool broadcast)
{
    const quint8 wanted = value & 0x0F;
    const bool ack = value & ethercat_state::kErrorFlag;
    EthercatStateRequest r;
    r.position = position;
    r.state = wanted;
    r.acknowledge = ack;
    r.broadcast = broadcast;
    r.stateBefore = state;
    keep(seg.m_stateRequests, r);
    log(QStringLiteral("AL ") + stateName(wanted) + (ack ? QStringLiteral(" ack") : QString())
        + (broadcast ? QStringLiteral(" broadcast") : QString()));
    // Needed besides enterInit(), which does not run if the slave is in INIT already or has only
    // its boot loader.
    if (wanted == ethercat_state::kInit)
        lastCounter = 0; // a master starting over may start its counter over too
    if (!coupler && wanted != ethercat_state::kInit && wanted != ethercat_state::kPreOp)
        touch(seg, QStringLiteral("%1 requested").arg(stateName(wanted)));
    if (ack && error) {
        error = false;
        statusCode = 0;
    }
    // While the boot loader is starting, a repeated BOOT request does not move the deadline. A
    // request for another state cancels the start and is then judged from the old state.
    if (bootPending) {
        if (wanted == ethercat_state::kBoot) {
            showAlStatus();
            return;
        }
        bootPending = false;
    }
    const quint8 before = state;
    const auto refuse = [&](quint16 code) {
        error = true;
        statusCode = code;
        seg.note(QStringLiteral("slave %1: %2 refused in %3, AL status code %4")
                     .arg(position).arg(stateName(wanted), stateName(state), hex(code, 4)));
    };
    // Checks mode and direction of both buffers, that they do not overlap, and that offsets and
    // sizes are the configured ones. PRE-OP accepts only the standard pair; BOOT accepts that or
    // the bootstrap pair, but not a mix.
    const auto mailboxFits = [&](bool boot) {
        if (!sm[0].isMailbox(true) || !sm[1].isMailbox(false) || overlaps(sm[0].start, sm[0].length, sm[1]))
            return false;
        const EthercatSegmentConfig &c = seg.m_config;
        const bool standard = sm[0].start == c.mailboxOutOffset && sm[0].length == c.mailboxOutSize
            && sm[1].start == c.mailboxInOffset && sm[1].length == c.mailboxInSize;
        const bool bootstrap = sm[0].start == c.bootMailboxOutOffset && sm[0].length == c.bootMailboxOutSize
            && sm[1].start == c.bootMailboxInOffset && sm[1].length == c.bootMailboxInSize;
        return standard || (boot && bootstrap);
    };

    // Going up takes one state at a time, while SAFE-OP and OP can step back down directly. BOOT
    // can be left only by way of INIT.
    if (wanted == state) {
        // nothing to change
    } else if (wanted == ethercat_state::kInit) {
        // This is not a refusal: no new error is raised, and the master can tell only from the
        // state, which is still BOOT.
        if (bootloaderOnly)
            seg.note(QStringLiteral("slave %1: INIT requested, but the boot loader has no application to leave for")
                         .arg(position));
        else
            enterInit();
    } else if (wanted == ethercat_state::kPreOp) {
        if (state == ethercat_state::kInit) {
            if (hasMailbox && !mailboxFits(false))
                refuse(kAlInvalidMailbox);
            else
                state = ethercat_state::kPreOp;
        } else if (state == ethercat_state::kSafeOp || state == ethercat_state::kOp) {
            state = ethercat_state::kPreOp;
        } else {
            refuse(kAlInvalidStateChange);
        }
    } else if (wanted == ethercat_state::kBoot) {
        // The first check that fails picks the status code, so a coupler that is still locked
        // reports an invalid state change even if its mailbox settings are wrong too.
        if (!coupler) {
            refuse(kAlBootNotSupported);
        } else if (seg.m_faults.bootRefusedCode) {
            refuse(seg.m_faults.bootRefusedCode);
        } else if (state != ethercat_state::kInit && state != ethercat_state::kPreOp) {
            refuse(kAlInvalidStateChange);
        } else if (!unlocked || seg.m_faults.unlockIgnored) {
            // The application lets go of the device only after the unlock value.
            refuse(kAlInvalidStateChange);
        } else if (!mailboxFits(true)) {
            refuse(kAlInvalidMailboxBoot);
        } else if (seg.m_faults.slowBootMs > 0) {
            bootPending = true;
            bootAt = Clock::now() + std::chrono::milliseconds(seg.m_faults.slowBootMs);
            seg.note(QStringLiteral("slave %1: BOOT granted, boot loader up in %2 ms")
                         .arg(position).arg(seg.m_faults.slowBootMs));
        } else {
            state = ethercat_state::kBoot;
            foeActive = false;
        }
    } else if (wanted == ethercat_state::kSafeOp) {
        if (state == ethercat_state::kPreOp || state == ethercat_state::kOp)
            state = ethercat_state::kSafeOp;
        else
            refuse(kAlInvalidStateChange);
    } else if (wanted == ethercat_state::kOp) {
        if (state == ethercat_state::kSafeOp)
            state = ethercat_state::kOp;
        else
            refuse(kAlInvalidStateChange);
    } else {
        refuse(kAlUnknownState);
    }
    if (state != before) {
        // A state reached clears an earlier refusal, acknowledged or not.
        error = false;
        statusCode = 0;
    }
    if (state != before)
        seg.note(QStringLiteral("slave %1: %2 -> %3").arg(position).arg(stateName(before), stateName(state)));
    else if (!error)
        seg.note(QStringLiteral("slave %1: %2 requested%3").arg(position).arg(stateName(wanted),
                                                                        broadcast ? QStringLiteral(" (broadcast)") : QString()));
    showAlStatus();
    showSmStatus();
    serviceMailbox(seg);
}

// Carries the command out at once: data and control registers are rewritten within the same write,
// so the busy bit is never set. Of what the master wrote to the low control byte only bit 0
// survives; a refused command shows as 0x20 in the high byte.
void EthercatSegment::Slave::eepromControlWritten(EthercatSegment &seg, bool command)
{
    quint8 *control = &mem[size_t(kRegEepControl)];
    const quint8 code = command ? (control[1] & 0x07) : 0;
    quint8 low = quint8((control[0] & 0x01) | (seg.m_config.eepromReads8Bytes ? 0x40 : 0x00));
    quint8 high = 0;
    switch (code) {
    case 0:
    case 4: // reload: the simulated ESC's configuration never changes
        break;
    case 1: {
        // One read loads two words, or four if 8-byte reads are configured. With four, a read at
        // word 0x18 returns words 0x18 to 0x1B, the standard mailbox settings. Words past the
        // image read as 0xFFFF.
        const quint32 word = le32(&mem[size_t(kRegEepAddress)]);
        const int words = seg.m_config.eepromReads8Bytes ? 4 : 2;
        for (int i = 0; i < words; ++i) {
            const quint32 at = word + quint32(i);
            put16(&mem[size_t(kRegEepData + 2 * i)], at < quint32(kSiiWords) ? sii[at] : 0xFFFF);
        }
        keep(eepromReads, quint16(word));
        log(QStringLiteral("SII ") + hex(word, 4));
        break;
    }
    case 2:
        // The SII is write protected here: the command is refused.
        high |= 0x20;
        if (!coupler)
            touch(seg, QStringLiteral("SII write at word %1").arg(hex(le32(&mem[size_t(kRegEepAddress)]), 4)));
        else
            seg.note(QStringLiteral("slave %1: SII write refused").arg(position));
        break;
    default:
        high |= 0x20;
        break;
    }
    control[0] = low;
    control[1] = high;
}

// Rewriting the same settings leaves the mailbox as it is. A real change marks the buffer empty
// and drops what belonged to it: the last counter for SM0, the queued and the last answer for SM1.
void EthercatSegment::Slave::syncManagersWritten(EthercatSegment &seg)
{
    for (int n = 0; n < 2; ++n) {
        const SmConfig c = readSm(n);
        if (c == sm[n])
            continue;
        sm[n] = c;
        smFull[n] = false;
        if (n == 0)
            lastCounter = 0;
        else {
            outbox.clear();
            lastAnswer.clear();
        }
    }
    if (hasMailbox) {
        // SM1 activate bit 1 toggled: the master lost an answer and asks for it again.
        quint8 &activate = mem[size_t(kRegSm + kSmSize + 6)];
        quint8 &pdi = mem[size_t(kRegSm + kSmSize + 7)];
        const bool repeat = activate & 0x02;
        // The change of the bit is the request, not its value. An answer still in the mailbox can
        // simply be read, so it is not queued again. Otherwise the last one goes to the front,
        // ahead of newer answers, and PDI bit 1 follows to confirm.
        if (repeat != repeatRequest) {
            repeatRequest = repeat;
            if (mailboxLive(1) && !smFull[1] && !lastAnswer.isEmpty()) {
                outbox.push_front(lastAnswer);
                deliver();
            }
            pdi = repeat ? quint8(pdi | 0x02) : quint8(pdi & ~0x02);
            seg.note(QStringLiteral("slave %1: mailbox repeat").arg(position));
        }
    } else {
        for (int n = 0; n < kSmCount; ++n) {
            if (mem[size_t(kRegSm + n * kSmSize + 6)] & 0x01) {
                touch(seg, QStringLiteral("sync manager %1 enabled").arg(n));
                break;
            }
        }
    }
    showSmStatus();
}

// Moves the oldest waiting answer into SM1 if that is live and empty; otherwise it stays queued
// until read() empties the buffer. The rest of the buffer is zeroed, so nothing of a longer
// earlier answer remains, and an answer that is too long is cut.
void EthercatSegment::Slave::deliver()
{
    if (smFull[1] || outbox.empty() || !mailboxLive(1))
        return;
    const QByteArray a = outbox.front();
    outbox.pop_front();
    quint8 *to = &mem[size_t(sm[1].start)];
    const int n = std::min(int(a.size()), int(sm[1].length));
    std::memcpy(to, a.constData(), size_t(n));
    std::memset(to + n, 0, size_t(sm[1].length - n));
    smFull[1] = true;
    lastAnswer = a;
    showSmStatus();
}

// Puts the mailbox header in front: length, address 0, one zero byte, then the type in the low
// four bits with the counter above it. The counter runs from 1 to 7 and back to 1, leaving out 0.
// Type 4 with counter 2 gives 0x24.
void EthercatSegment::Slave::answer(quint8 type, const QByteArray &body)
{
    answerCounter = quint8(answerCounter % 7 + 1);
    QByteArray a;
    a.reserve(kMailboxHeader + body.size());
    append16(a, quint16(body.size()));
    append16(a, 0);
    a.append('\0');
    a.append(char(type | (answerCounter << 4)));
    a.append(body);
    outbox.push_back(a);
    deliver();
}

void EthercatSegment::Slave::mailboxError(quint16 detail)
{
    QByteArray body;
    append16(body, 0x0001);
    append16(body, detail);
    answer(kMbxError, body);
}

// Takes one request out of SM0 and passes it on by protocol. SM0 is freed before the request is
// judged, so even an ignored or malformed one makes room for the next and is counted in
// mailboxWrites.
void EthercatSegment::Slave::serviceMailbox(EthercatSegment &seg)
{
    if (!smFull[0] || !mailboxLive(0))
        return;
    smFull[0] = false;
    ++mailboxWrites;
    showSmStatus();
    const quint8 *m = &mem[size_t(sm[0].start)];
    const int length = le16(m);
    const quint8 type = m[5] & 0x0F;
    const quint8 counter = (m[5] >> 4) & 0x07;
    // A request sent again must not be carried out twice. It gets no new answer either; the master
    // asks for the old one through the repeat bit of SM1. Counter 0 means that the master does not
    // count, so it is not taken for a repeat.
    if (counter != 0 && counter == lastCounter) {
        seg.note(QStringLiteral("slave %1: mailbox counter %2 repeated, ignored").arg(position).arg(counter));
        return;
    }
    lastCounter = counter;
    // A 128-byte mailbox allows a length of 122 at most. The check also keeps the copy below
    // inside the buffer.
    if (length + kMailboxHeader > sm[0].length) {
        mailboxError(kMbxErrInvalidSize);
        return;
    }
    const QByteArray payload(reinterpret_cast<const char *>(m + kMailboxHeader), length);
    // In BOOT only FoE is served. Outside BOOT an FoE request still goes to foe(), which answers
    // it with an FoE error.
    if (type == kMbxCoe && coupler && state != ethercat_state::kBoot)
        coe(seg, payload);
    else if (type == kMbxFoe && coupler)
        foe(seg, payload);
    else
        mailboxError(kMbxErrUnsupportedProtocol);
}

// Serves SDO requests for the unlock object, which can only be written, and the identity object
// 0x1018, which can only be read. The payload is a 2-byte CoE header, then command, index,
// sub-index and four data bytes, hence the minimum of 10.
void EthercatSegment::Slave::coe(EthercatSegment &seg, const QByteArray &payload)
{
    const quint8 *p = reinterpret_cast<const quint8 *>(payload.constData());
    if (payload.size() < 2) {
        mailboxError(kMbxErrSizeTooShort);
        return;
    }
    if ((le16(p) >> 12) != kCoeSdoRequest) {
        mailboxError(kMbxErrServiceNotSupported);
        return;
    }
    if (payload.size() < 10) {
        mailboxError(kMbxErrSizeTooShort);
        return;
    }
    const quint8 command = p[2];
    const quint16 index = le16(p + 3);
    const quint8 subIndex = p[5];
    const quint8 *data = p + 6;
    const auto reply = [&](quint8 sdoCommand, quint32 value, quint16 service) {
        QByteArray body;
        append16(body, quint16(service << 12));
        body.append(char(sdoCommand));
        append16(body, index);
        body.append(char(subIndex));
        append32(body, value);
        answer(kMbxCoe, body);
    };
    // In CoE an abort travels under the SDO request service, not the response one.
    const auto abort = [&](quint32 code) { reply(0x80, code, kCoeSdoRequest); };
    const int ccs = command >> 5;

    if (ccs == 1) { // download initiate
        EthercatSdoDownload record;
        record.index = index;
        record.subIndex = subIndex;
        // With bit 0 set, bits 2 and 3 count the unused bytes: 0x23 means four bytes, 0x2F means 4
        // - 3 = 1. Without it the size is taken as four.
        const int size = (command & 0x01) ? 4 - ((command >> 2) & 0x03) : 4;
        record.data = QByteArray(reinterpret_cast<const char *>(data), size);
        // The first check that matches sets the abort code: 0x5000:01 gives an unknown sub-index,
        // and three bytes for the right object give a length error. A configured fault code takes
        // the place of the checks on size and value.
        if (command & 0x10)
            record.abortCode = kAbortUnsupportedAccess;
        else if (!(command & 0x02))
            record.abortCode = kAbortCommand; // only expedited downloads are served
        else if (index != kUnlockIndex)
            record.abortCode = kAbortNoObject;
        else if (subIndex != kUnlockSubIndex)
            record.abortCode = kAbortNoSubIndex;
        else if (seg.m_faults.unlockAbortCode)
            record.abortCode = seg.m_faults.unlockAbortCode;
        else if (size != 4)
            record.abortCode = kAbortLength;
        else if (le32(data) != seg.m_config.unlockValue)
            record.abortCode = kAbortNotStored;
        keep(seg.m_sdo, record);
        log(QStringLiteral("SDO %1 ").arg(objectName(index, subIndex))
            + (record.abortCode ? QStringLiteral("abort ") + hex(record.abortCode, 8) : QStringLiteral("ok")));
        if (record.abortCode) {
            abort(record.abortCode);
            seg.note(QStringLiteral("slave %1: SDO download %2 (%3 bytes) aborted %4")
                         .arg(position).arg(objectName(index, subIndex)).arg(size).arg(hex(record.abortCode, 8)));
            return;
        }
        // With the fault set, the master is told that the unlock worked, yet its BOOT request is
        // refused later.
        if (!seg.m_faults.unlockIgnored)
            unlocked = true;
        reply(0x60, 0, kCoeSdoResponse);
        // The value itself is a secret: only whether it matched is told.
        seg.note(QStringLiteral("slave %1: SDO download %2, unlock value %3").arg(position)
                     .arg(objectName(index, subIndex),
                          seg.m_faults.unlockIgnored ? QStringLiteral("right but ignored") : QStringLiteral("right")));
        return;
    }
    if (ccs == 2) { // upload initiate
        const EthercatSegmentConfig &c = seg.m_config;
        quint32 value = 0;
        int size = 4;
        if (index == 0x1018 && subIndex == 0) {
            value = 4;
            size = 1;
        } else if (index == 0x1018 && subIndex >= 1 && subIndex <= 4) {
            const quint32 ids[4] = {c.vendorId, c.productCode, c.revision, c.serial};
            value = ids[subIndex - 1];
        } else if (index == kUnlockIndex && subIndex == kUnlockSubIndex) {
            abort(kAbortWriteOnly);
            return;
        } else {
            abort(index == 0x1018 || index == kUnlockIndex ? kAbortNoSubIndex : kAbortNoObject);
            return;
        }
        // Expedited answer with its size: four bytes give 0x43, one byte gives 0x43 | (3 << 2) =
        // 0x4F.
        reply(quint8(0x43 | ((4 - size) << 2)), value, kCoeSdoResponse);
        return;
    }
    abort(kAbortCommand);
}

// Ends the transfer along with sending the error: storing more data takes a new write request. The
// bytes received so far stay in the record.
void EthercatSegment::Slave::foeError(EthercatSegment &seg, quint32 code)
{
    QByteArray body;
    body.append(char(kFoeError));
    body.append('\0');
    append32(body, code);
    body.append(seg.m_faults.foeErrorText);
    answer(kMbxFoe, body);
    foeActive = false;
    seg.m_foe.errorSent = code;
    log(QStringLiteral("FoE ERR ") + hex(code, 4));
    seg.note(QStringLiteral("slave %1: FoE ERR %2").arg(position).arg(hex(code, 4)));
}

// Receives one file: a write request opens the transfer and is acknowledged as packet 0, then DATA
// packets 1, 2, 3 follow, each acknowledged by its number. Most faults act before a segment is
// stored; the wrong acknowledge and the power cut act after it.
void EthercatSegment::Slave::foe(EthercatSegment &seg, const QByteArray &payload)
{
    const quint8 *p = reinterpret_cast<const quint8 *>(payload.constData());
    if (payload.size() < 2) {
        mailboxError(kMbxErrSizeTooShort);
        return;
    }
    const quint8 opcode = p[0];
    EthercatFoeRecord &r = seg.m_foe;
    const EthercatFaults &f = seg.m_faults;
    // BUSY: OpCode, reserved, then Done and Entire (16 bits each).
    const auto busy = [&] {
        ++r.busyAnswers;
        QByteArray body;
        body.append(char(kFoeBusy));
        body.append('\0');
        append16(body, quint16(r.segments));
        append16(body, 0);
        answer(kMbxFoe, body);
    };
    const auto ack = [&](quint32 packet) {
        QByteArray body;
        body.append(char(kFoeAck));
        body.append('\0');
        append32(body, packet);
        answer(kMbxFoe, body);
    };

    if (opcode == kFoeError) {
        r.errorReceived = payload.size() >= kFoeHeader ? le32(p + 2) : 0;
        foeActive = false;
        log(QStringLiteral("FoE ERR from master"));
        seg.note(QStringLiteral("slave %1: FoE ERR %2 from the master").arg(position).arg(hex(r.errorReceived, 4)));
        return;
    }
    if (state != ethercat_state::kBoot) {
        foeError(seg, kFoeErrBootstrapOnly); // the application takes no files
        return;
    }
    if (payload.size() < kFoeHeader) {
        foeError(seg, kFoeErrIllegal);
        return;
    }
    // Data bytes that fit into one DATA packet: a 128-byte mailbox leaves 128 - 6 - 6 = 116.
    const int room = sm[0].length - kMailboxHeader - kFoeHeader;

    if (opcode == kFoeWrite) {
        ++r.writeRequests;
        log(QStringLiteral("FoE WRQ"));
        r.password = le32(p + 2);
        r.fileName = payload.mid(kFoeHeader);
        // A transfer in progress ends here, even if the new request is then turned down. Password
        // and name are recorded before the checks, so refused requests show too.
        foeActive = false;
        foeNext = 0;
        if (f.foeBusyWriteRequest) {
            busy();
            seg.note(QStringLiteral("slave %1: FoE BUSY on WRQ").arg(position));
            return;
        }
        if (f.foeWriteRequestError) {
            seg.note(QStringLiteral("slave %1: FoE WRQ refused").arg(position));
            foeError(seg, f.foeWriteRequestError);
            return;
        }
        const QByteArray &expected = seg.m_config.expectedFileName;
        if (r.password != seg.m_config.foePassword) {
            seg.note(QStringLiteral("slave %1: FoE WRQ \"%2\" with a wrong password")
                         .arg(position).arg(QString::fromUtf8(r.fileName)));
            foeError(seg, kFoeErrNoRights);
            return;
        }
        // A name too long for the mailbox has to be sent cut, so it is compared over at most room
        // bytes: with 116 bytes of room, a 130-byte name must arrive as its first 116 bytes.
        // Without an expected name, any name passes.
        if (!expected.isEmpty()
            && !(expected.startsWith(r.fileName) && r.fileName.size() == std::min(int(expected.size()), room))) {
            seg.note(QStringLiteral("slave %1: FoE WRQ for an unexpected file \"%2\"")
                         .arg(position).arg(QString::fromUtf8(r.fileName)));
            foeError(seg, kFoeErrNotFound);
            return;
        }
        // Only an accepted request gets this far, so a refused one leaves the earlier file and the
        // application as they were.
        r.file.clear();
        r.segments = 0;
        r.complete = false;
        seg.m_applicationValid = false; // the download overwrites the application from here
        seg.m_saveDue = true;
        r.errorSent = 0;
        r.errorReceived = 0;
        foeActive = true;
        foeNext = 1;
        busySent = silenced = unexpectedSent = false;
        seg.note(QStringLiteral("slave %1: FoE WRQ \"%2\", password right").arg(position).arg(QString::fromUtf8(r.fileName)));
        ack(0);
        return;
    }
    if (opcode != kFoeData) {
        foeError(seg, kFoeErrIllegal); // reading, or an ACK/BUSY out of place
        return;
    }
    const quint32 packet = le32(p + 2);
    const int length = payload.size() - kFoeHeader;
    // foeNext is one past the last stored packet: with foeNext at 6, packet 5 is a repeat, and
    // storing it again would corrupt the file. r.complete covers a repeat of the final packet,
    // which arrives when foeActive is already cleared.
    if (packet > 0 && packet + 1 == foeNext && (foeActive || r.complete)) {
        ack(packet); // our last ACK got lost: say it again, store nothing
        return;
    }
    if (!foeActive) {
        foeError(seg, kFoeErrIllegal);
        return;
    }
    if (packet != foeNext) {
        foeError(seg, kFoeErrPacketNumber);
        return;
    }
    // BUSY, silence and the emergency leave foeNext alone, so the same packet can be sent again.
    // Except for the endless BUSY, each happens once per transfer.
    const qint64 k = packet;
    if ((k == f.foeBusySegment && !busySent) || k == f.foeBusyForeverSegment) {
        busySent = true;
        busy();
        seg.note(QStringLiteral("slave %1: FoE BUSY on DATA %2").arg(position).arg(packet));
        return;
    }
    if (k == f.foeSilentSegment && !silenced) {
        silenced = true;
        seg.note(QStringLiteral("slave %1: FoE DATA %2 left unanswered").arg(position).arg(packet));
        return;
    }
    if (k == f.foeUnexpectedSegment && !unexpectedSent) {
        unexpectedSent = true;
        QByteArray body;
        append16(body, quint16(kCoeEmergency << 12));
        append16(body, 0x5000); // device hardware
        body.append(char(0x01));
        body.append(QByteArray(5, '\0'));
        answer(kMbxCoe, body);
        seg.note(QStringLiteral("slave %1: CoE emergency instead of an FoE answer to DATA %2").arg(position).arg(packet));
        return;
    }
    if (k == f.foeErrorSegment) {
        foeError(seg, f.foeErrorCode);
        return;
    }
    if (length > room) {
        foeError(seg, kFoeErrIllegal);
        return;
    }
    if (r.file.size() + length > seg.m_config.maxFileSize) {
        foeError(seg, kFoeErrDiskFull);
        return;
    }
    r.file.append(reinterpret_cast<const char *>(p + kFoeHeader), length);
    ++r.segments;
    ++foeNext;
    // The cut is only marked here; process() removes the power once the frame is done, when this
    // segment is already stored.
    if (k == f.powerOffAfterFoeSegment && !seg.m_cutFired) {
        seg.m_cutFired = true;
        seg.m_cutDue = true;
    }
    // A file whose size is an exact multiple of room needs an empty packet at its end: 232 bytes
    // with 116 of room fill packets 1 and 2, and packet 3 without data completes it.
    if (length < room) {
        // The short segment ends the file.
        r.complete = true;
        foeActive = false;
        bootloaderOnly = false;
        seg.m_applicationValid = true;
        seg.m_saveDue = true;
        log(QStringLiteral("FoE complete"));
        seg.note(QStringLiteral("slave %1: FoE file \"%2\" complete, %3 bytes in %4 segments")
                     .arg(position).arg(QString::fromUtf8(r.fileName)).arg(r.file.size()).arg(r.segments));
    }
    // The segment is stored by now, so this fault falsifies only the number: packet 5 is confirmed
    // as 6.
    ack(k == f.foeWrongAckSegment ? packet + 1 : packet);
}

// The record.

quint8 EthercatSegment::alState(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Positions count from 1. One that names no slave gives 0 here, and 0 or an empty list in the
    // queries below.
    if (position < 1 || position > int(m_slaves.size()))
        return 0;
    return m_slaves[size_t(position - 1)]->state;
}

quint16 EthercatSegment::alStatusCode(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (position < 1 || position > int(m_slaves.size()))
        return 0;
    return m_slaves[size_t(position - 1)]->statusCode;
}

quint16 EthercatSegment::stationAddress(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (position < 1 || position > int(m_slaves.size()))
        return 0;
    return m_slaves[size_t(position - 1)]->reg16(kRegStation);
}

QVector<EthercatStateRequest> EthercatSegment::stateRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stateRequests;
}

// Lists the states asked of one slave in order of arrival, refused requests included.
QVector<quint8> EthercatSegment::stateRequests(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QVector<quint8> states;
    for (const EthercatStateRequest &r : m_stateRequests) {
        if (r.position == position)
            states.append(r.state);
    }
    return states;
}

QVector<EthercatSdoDownload> EthercatSegment::sdoDownloads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sdo;
}

// Looks at the first slave only, as the coupler alone can be unlocked. The flag is lost on
// entering INIT and on a power cycle.
bool EthercatSegment::unlocked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_slaves.empty() && m_slaves.front()->unlocked;
}

EthercatFoeRecord EthercatSegment::foe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_foe;
}

// May be a partial file while a download runs or after one broke off; fileComplete() tells the
// difference.
QByteArray EthercatSegment::receivedFile() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_foe.file;
}

QByteArray EthercatSegment::receivedFileName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_foe.fileName;
}

bool EthercatSegment::fileComplete() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_foe.complete;
}

// Stays true across a power cycle, as the touches are kept in the segment; reset() clears them.
bool EthercatSegment::ioSlaveTouched() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_touches.isEmpty();
}

QStringList EthercatSegment::ioSlaveTouches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_touches;
}

QVector<quint16> EthercatSegment::eepromReads(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (position < 1 || position > int(m_slaves.size()))
        return {};
    return m_slaves[size_t(position - 1)]->eepromReads;
}

int EthercatSegment::framesSeen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(std::min<qint64>(m_frames, INT_MAX));
}

int EthercatSegment::framesLost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(std::min<qint64>(m_lost, INT_MAX));
}

// Counts the requests taken from SM0, ignored repeats and malformed ones included.
int EthercatSegment::mailboxWrites(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (position < 1 || position > int(m_slaves.size()))
        return 0;
    return int(std::min<qint64>(m_slaves[size_t(position - 1)]->mailboxWrites, INT_MAX));
}

// Short tokens in order of arrival since the slave was last powered up, such as state requests,
// sync manager settings and transfer steps.
QStringList EthercatSegment::trace(int position) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (position < 1 || position > int(m_slaves.size()))
        return {};
    return m_slaves[size_t(position - 1)]->trace;
}
