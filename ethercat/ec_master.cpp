/*
 * Runs an EtherCAT master over one link: finds the slaves, gives them station addresses, and
 * carries mailbox traffic and SDO downloads to them. Requests go through transceive(), which pairs
 * a sent frame with its returning copy; the register, EEPROM and mailbox methods build on it and
 * judge success by the working counter. ec_init() must open the link first, then ec_config_init()
 * fills the 1-based slave table whose station addresses and sync manager settings the later calls
 * rely on. Register and EEPROM methods report failure by return value, while sdoDownload() throws.
 */
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_error.h"

#include "core/readiness_wait.h"

#include <QLoggingCategory>
#include <QtEndian>

#include <cstring>

Q_LOGGING_CATEGORY(lcEthercat, "fenlowe.ethercat")

namespace ethercat {

namespace {

constexpr quint32 kMailboxReceiveFlags = 0x00010026; // mailbox, ECAT writes, enabled
constexpr quint32 kMailboxSendFlags = 0x00010022;    // mailbox, ECAT reads, enabled
// The flags word starts at byte 4 of a sync manager's eight register bytes, so the activate byte
// at offset 6 lands in bits 16 to 23, and its lowest bit is 0x00010000.
constexpr quint32 kSyncManagerEnabled = 0x00010000;  // the activate byte's enable bit

// Does no bounds check: the caller must hold at least `at` + 2 bytes.
quint16 le16(const QByteArray &b, int at = 0)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(b.constData() + at));
}

quint32 le32(const QByteArray &b, int at = 0)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData() + at));
}

QByteArray le16Bytes(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, reinterpret_cast<uchar *>(b.data()));
    return b;
}

// Decodes the eight bytes of one sync manager: start address at 0, length at 2, flags at 4, all
// little-endian. smBytes() is the reverse and must keep the same layout.
ec_smt smFrom(const QByteArray &b, int at)
{
    ec_smt sm;
    sm.StartAddr = le16(b, at);
    sm.SMlength = le16(b, at + 2);
    sm.SMflags = le32(b, at + 4);
    return sm;
}

QByteArray smBytes(const ec_smt &sm)
{
    QByteArray b(8, '\0');
    uchar *at = reinterpret_cast<uchar *>(b.data());
    qToLittleEndian<quint16>(sm.StartAddr, at);
    qToLittleEndian<quint16>(sm.SMlength, at + 2);
    qToLittleEndian<quint32>(sm.SMflags, at + 4);
    return b;
}

// A sync manager that is on and large enough to carry a mailbox.
bool isMailbox(const ec_smt &sm)
{
    return sm.SMlength > kMailboxHeaderLength && (sm.SMflags & kSyncManagerEnabled);
}

// Names the request in exceptions: index 0x1C12 with subindex 0 gives "SDO 0x1c12:00".
QString sdoName(quint16 index, quint8 subindex)
{
    return QStringLiteral("SDO 0x%1:%2")
        .arg(index, 4, 16, QLatin1Char('0'))
        .arg(subindex, 2, 16, QLatin1Char('0'));
}

} // namespace

// An empty `opener` is allowed: ec_init() then opens a real card through openCardLink().
EcMaster::EcMaster(const EthercatTiming &timing, LinkOpener opener) : m_timing(timing), m_opener(std::move(opener)) {}

EcMaster::~EcMaster() = default;

// Sends the datagrams in one frame and waits for that frame to come back,
// sending it again when it is lost, until `timeoutMs` has passed. On success
// the datagrams hold what came back.
bool EcMaster::transceive(QVector<Datagram> &datagrams, int timeoutMs)
{
    if (!m_link)
        return false;
    const readiness::Deadline overall(qMax(1, timeoutMs));
    // Every copy sent of this request: a copy that comes back late, after the
    // next one went out, still carries the answer (a mailbox read in it has
    // emptied the slave's buffer), so any of them counts.
    QVector<quint8> sentIndices;
    // The body runs at least once, so even a tiny timeout sends one frame. On failure the
    // datagrams keep their data but carry the indices of the last attempt.
    do {
        const quint8 index = m_nextIndex;
        // Datagrams get consecutive indices that wrap at 256: three datagrams starting at 254 get
        // 254, 255 and 0, and the next frame starts at 1.
        for (int i = 0; i < datagrams.size(); ++i)
            datagrams[i].index = quint8(index + i);
        m_nextIndex = quint8(index + datagrams.size());
        const QByteArray frame = buildFrame(m_link->sourceAddress(), datagrams);
        if (frame.isEmpty() || !m_link->send(frame))
            return false;
        // The first index is enough to recognise a copy, since the others follow from it.
        sentIndices.push_back(index);
        const readiness::Deadline attempt(qMax(1, m_timing.frameReturnMs));
        for (;;) {
            // Waits for this copy no longer than one frame return, nor beyond the whole bound.
            // Frames that don't match use up this time without restarting it.
            const int left = qMin(attempt.remainingMs(), overall.remainingMs());
            const QByteArray back = m_link->receive(left);
            // Nothing came back in time: leave the inner loop and send a fresh copy if the overall
            // deadline allows.
            if (back.isEmpty())
                break;
            QVector<Datagram> answered;
            if (!parseFrame(back, &answered) || answered.size() != datagrams.size())
                continue;
            if (!sentIndices.contains(answered[0].index))
                continue; // an answer to an earlier request we already gave up on
            // An index is one byte and soon repeats, so the command, register offset and data
            // length of each datagram must match as well. The offset is compared with wraparound,
            // as it was assigned.
            bool same = true;
            for (int i = 0; i < answered.size() && same; ++i)
                same = answered[i].index == quint8(answered[0].index + i) && answered[i].command == datagrams[i].command
                    && answered[i].ado == datagrams[i].ado // slaves count positions in adp on the way
                    && answered[i].data.size() == datagrams[i].data.size();
            if (!same)
                continue;
            // Replaces the request entirely, so adp may differ from what was sent and the working
            // counters are those of the returned frame.
            datagrams = answered;
            return true;
        }
    } while (!overall.passed());
    return false;
}

// Returns the working counter, or 0 when no frame came back, so 0 doesn't tell a lost frame from
// one no slave acted on. `data` is overwritten whenever the frame returns, even with counter 0;
// callers must check the counter before using it.
int EcMaster::single(quint8 command, quint16 adp, quint16 ado, QByteArray &data, int timeoutMs)
{
    QVector<Datagram> d(1);
    d[0].command = command;
    d[0].adp = adp;
    d[0].ado = ado;
    d[0].data = data;
    if (!transceive(d, timeoutMs))
        return 0;
    data = d[0].data;
    return d[0].workingCounter;
}

// Works on a copy because single() overwrites its buffer with the returned bytes.
int EcMaster::writeRegister(quint8 command, quint16 adp, quint16 ado, const QByteArray &value, int timeoutMs)
{
    QByteArray data = value;
    return single(command, adp, ado, data, timeoutMs);
}

// EEPROM read through the ESC's SII interface of the slave at station address
// `station`.
bool EcMaster::readSii(quint16 station, quint16 wordAddress, int timeoutMs, quint32 *value)
{
    // The master takes the EEPROM from the slave's application processor.
    writeRegister(Fpwr, station, reg::kEepromConfig, QByteArray(1, '\0'), timeoutMs);

    auto status = [&](quint16 *word) {
        QByteArray data(2, '\0');
        if (single(Fprd, station, reg::kEepromControl, data, timeoutMs) != 1)
            return false;
        *word = le16(data);
        return true;
    };
    // Polls until the busy bit clears. The status is read before the deadline is checked, so a
    // slave that is already idle succeeds even with a very short timeout. Each poll has the full
    // `timeoutMs` itself, so readSii() as a whole can take several times that bound.
    auto waitIdle = [&](quint16 *word) {
        const readiness::Deadline deadline(timeoutMs);
        for (;;) {
            if (!status(word))
                return false;
            if (!(*word & eeprom::kBusy))
                return true;
            if (deadline.passed())
                return false;
        }
    };

    quint16 word = 0;
    if (!waitIdle(&word))
        return false;
    // Error bits still standing from an earlier access are met with a zero command first;
    // otherwise the check after the read could blame this read for them.
    if (word & eeprom::kErrorMask)
        writeRegister(Fpwr, station, reg::kEepromControl, le16Bytes(0), timeoutMs);

    // The address must be in place before the read command, which starts the access. The register
    // is 32 bits wide, so the 16-bit word address is widened.
    QByteArray address(4, '\0');
    qToLittleEndian<quint32>(wordAddress, reinterpret_cast<uchar *>(address.data()));
    if (writeRegister(Fpwr, station, reg::kEepromAddress, address, timeoutMs) != 1)
        return false;
    if (writeRegister(Fpwr, station, reg::kEepromControl, le16Bytes(eeprom::kReadCommand), timeoutMs) != 1)
        return false;
    // The data register is valid once busy has cleared without an error bit.
    if (!waitIdle(&word) || (word & eeprom::kErrorMask))
        return false;
    // Four bytes are two EEPROM words: the one at `wordAddress` in the low half and the following
    // one in the high half.
    QByteArray data(4, '\0');
    if (single(Fprd, station, reg::kEepromData, data, timeoutMs) != 1)
        return false;
    *value = le32(data);
    return true;
}

int EcMaster::ec_init(const char *ifname)
{
    // The old link is released before the new one is opened, so the same card can be reopened
    // without two sockets on it at once.
    m_link.reset();
    m_lastError.clear();
    const QByteArray name(ifname ? ifname : "");
    QString error;
    m_link = m_opener ? m_opener(name, &error) : openCardLink(name, &error, m_timing);
    if (!m_link) {
        m_lastError = error;
        qCDebug(lcEthercat) << "cannot open" << name << ":" << error;
        return 0;
    }
    m_slaveCount = 0;
    return 1;
}

// Also empties the slave table, so no station address or mailbox setting outlives the link it was
// found on.
void EcMaster::ec_close()
{
    m_link.reset();
    m_slaves.fill(ec_slavet());
    m_slaveCount = 0;
}

// An invalid number yields a shared default entry instead of an out-of-range access. A reference
// to a real entry is a live view: later reads, a new discovery and ec_close() change it.
const ec_slavet &EcMaster::ec_slave(quint16 slave) const
{
    static const ec_slavet none;
    return validSlave(slave) ? m_slaves[slave] : none;
}

int EcMaster::ec_config_init()
{
    m_slaveCount = 0;
    if (!m_link)
        return 0;
    // Each datagram has the whole bound: a frame lost once is sent again
    // rather than ending the discovery.
    const int timeout = m_timing.datagramMs;
    QByteArray type(2, '\0');
    // Each slave that handles a broadcast read adds one to the working counter, so the counter is
    // the number of slaves on the segment.
    const int found = single(Brd, 0, reg::kType, type, timeout);
    if (found <= 0)
        return 0;
    // Slaves beyond EC_MAXSLAVE are left without a station address and an entry.
    const int count = qMin(found, EC_MAXSLAVE);
    for (int i = 1; i <= count; ++i) {
        ec_slavet &s = m_slaves[size_t(i)];
        s = ec_slavet();
        // Before it has a station address a slave can be reached only by its place in the ring,
        // which counts from 0: slave 1 is at position 0.
        const quint16 position = autoIncrementAddress(i - 1);
        s.configadr = quint16(kStationAddressBase + i);
        if (writeRegister(Apwr, position, reg::kStationAddress, le16Bytes(s.configadr), timeout) != 1) {
            qCDebug(lcEthercat) << "slave" << i << "took no station address";
            return 0;
        }
        // Raised slave by slave, before readState() below looks the entry up by number.
        m_slaveCount = i;
        quint32 word = 0;
        if (readSii(s.configadr, sii::kVendorId, timeout, &word))
            s.eep_man = word;
        if (readSii(s.configadr, sii::kProductCode, timeout, &word))
            s.eep_id = word;
        // Starting from 0 makes a failed read look like an absent mailbox, which the length check
        // below skips.
        quint32 receive = 0, send = 0, protocols = 0;
        readSii(s.configadr, sii::kStandardReceiveMailbox, timeout, &receive);
        readSii(s.configadr, sii::kStandardSendMailbox, timeout, &send);
        readSii(s.configadr, sii::kMailboxProtocols, timeout, &protocols);
        s.mbx_proto = quint16(protocols);
        // Each word pair holds the start address in its low half and the length in its high half:
        // 0x00801000 is 128 bytes at 0x1000. Both lengths must be nonzero, as a mailbox in one
        // direction is of no use.
        if ((receive >> 16) && (send >> 16)) {
            s.SM[0] = {quint16(receive & 0xFFFF), quint16(receive >> 16), kMailboxReceiveFlags};
            s.SM[1] = {quint16(send & 0xFFFF), quint16(send >> 16), kMailboxSendFlags};
        }

        readState(quint16(i), timeout);
        // A slave found in BOOT already talks through the sync managers it was
        // given then; take those when they are enabled mailboxes.
        ec_smt sm[2];
        // The low four bits are the state and bit 4 is the error flag, so a status of 0x13 still
        // counts as BOOT.
        if ((s.ALstatus & 0x0F) == EC_STATE_BOOT && readMailboxSyncManagers(s.configadr, sm, timeout)
            && isMailbox(sm[0]) && isMailbox(sm[1])) {
            s.SM[0] = sm[0];
            s.SM[1] = sm[1];
        }
        qCDebug(lcEthercat, "slave %d: station 0x%04x vendor 0x%08x product 0x%08x AL 0x%02x", i, s.configadr,
                s.eep_man, s.eep_id, s.ALstatus);
    }
    return m_slaveCount;
}

// One read of SM0 and SM1 of the slave at station address `station`.
bool EcMaster::readMailboxSyncManagers(quint16 station, ec_smt sm[2], int timeoutMs)
{
    // Both sync managers are fetched in one datagram, so the pair comes from the same pass of a
    // frame.
    QByteArray registers(2 * reg::kSyncManagerStride, '\0');
    if (single(Fprd, station, reg::kSyncManager0, registers, timeoutMs) != 1)
        return false;
    sm[0] = smFrom(registers, 0);
    sm[1] = smFrom(registers, reg::kSyncManagerStride);
    return true;
}

// One read of a 16-bit register of `slave` into its entry's `field`.
bool EcMaster::readWord(quint16 slave, quint16 ado, int timeoutMs, quint16 ec_slavet::*field)
{
    if (!validSlave(slave))
        return false;
    QByteArray data(2, '\0');
    // On failure the field keeps its previous value, so the caller must look at the result to know
    // whether it is fresh.
    if (single(Fprd, m_slaves[slave].configadr, ado, data, timeoutMs) != 1)
        return false;
    m_slaves[slave].*field = le16(data);
    return true;
}

bool EcMaster::readState(quint16 slave, int timeoutMs)
{
    return readWord(slave, reg::kAlStatus, timeoutMs, &ec_slavet::ALstatus);
}

bool EcMaster::readStatusCode(quint16 slave, int timeoutMs)
{
    return readWord(slave, reg::kAlStatusCode, timeoutMs, &ec_slavet::ALstatuscode);
}

// Returns the working counter: 1 means the slave received the request, not that it reached the
// state. That shows in ALstatus after a later readState().
int EcMaster::ec_writestate(quint16 slave, quint16 state)
{
    if (!validSlave(slave))
        return 0;
    ec_slavet &s = m_slaves[slave];
    s.state = state;
    qCDebug(lcEthercat, "slave %d: request state 0x%02x", slave, s.state);
    return writeRegister(Fpwr, s.configadr, reg::kAlControl, le16Bytes(s.state), m_timing.datagramMs);
}

// Returns 0 on failure too, which can't be told from EEPROM words that are really 0.
quint32 EcMaster::ec_readeeprom(quint16 slave, quint16 eeproma, int timeoutMs)
{
    if (!validSlave(slave))
        return 0;
    quint32 value = 0;
    if (!readSii(m_slaves[slave].configadr, eeproma, timeoutMs, &value))
        return 0;
    return value;
}

void EcMaster::writeMailboxSyncManagers(quint16 slave, int timeoutMs)
{
    if (!validSlave(slave))
        return;
    const ec_slavet &s = m_slaves[slave];
    // Both are switched off first, since a slave accepts a new start address and length only while
    // the sync manager is disabled. The eight bytes written afterwards include the activate byte,
    // so that write also switches it on again.
    for (int n = 0; n < 2; ++n)
        writeRegister(Fpwr, s.configadr, quint16(reg::kSyncManager0 + reg::kSyncManagerStride * n + reg::kSyncManagerActivate),
                      QByteArray(1, '\0'), timeoutMs);
    for (int n = 0; n < 2; ++n)
        writeRegister(Fpwr, s.configadr, quint16(reg::kSyncManager0 + reg::kSyncManagerStride * n), smBytes(s.SM[n]),
                      timeoutMs);
}

// `receive` and `send` are packed like the EEPROM words, length above start address. If either
// length leaves no room beyond the mailbox header, nothing changes.
void EcMaster::useBootstrapMailbox(quint16 slave, quint32 receive, quint32 send, int timeoutMs)
{
    if (!validSlave(slave) || (receive >> 16) <= quint32(kMailboxHeaderLength)
        || (send >> 16) <= quint32(kMailboxHeaderLength))
        return;
    ec_slavet &s = m_slaves[slave];
    const quint16 rxStart = quint16(receive & 0xFFFF), rxLength = quint16(receive >> 16);
    const quint16 txStart = quint16(send & 0xFFFF), txLength = quint16(send >> 16);
    ec_smt sm[2];
    // When the slave already runs with exactly these mailboxes the registers are left alone,
    // because rewriting them would switch the sync managers off in between.
    const bool inPlace = readMailboxSyncManagers(s.configadr, sm, timeoutMs) && sm[0].StartAddr == rxStart
        && sm[0].SMlength == rxLength && sm[1].StartAddr == txStart && sm[1].SMlength == txLength
        && (sm[0].SMflags & kSyncManagerEnabled) && (sm[1].SMflags & kSyncManagerEnabled);
    // The table is updated in both cases, as the mailbox methods take addresses and lengths from
    // it. SMflags keeps what the entry already held.
    s.SM[0].StartAddr = rxStart;
    s.SM[0].SMlength = rxLength;
    s.SM[1].StartAddr = txStart;
    s.SM[1].SMlength = txLength;
    if (inPlace)
        return;
    qCDebug(lcEthercat, "slave %d: bootstrap mailbox SM0 %04x/%d SM1 %04x/%d", slave, rxStart, rxLength, txStart,
            txLength);
    writeMailboxSyncManagers(slave, timeoutMs);
}

// ---- Mailbox ----

quint8 EcMaster::takeMailboxCounter(quint16 slave)
{
    // The first mailbox after discovery has counter 0, and nextMailboxCounter() supplies the later
    // ones. The slave number isn't checked here; sdoDownload() has done that through
    // mailboxUsable().
    ec_slavet &s = m_slaves[slave];
    s.mbx_cnt = s.mbx_started ? nextMailboxCounter(s.mbx_cnt) : 0;
    s.mbx_started = true;
    return s.mbx_cnt;
}

bool EcMaster::mailboxUsable(quint16 slave) const
{
    if (!validSlave(slave))
        return false;
    const ec_slavet &s = m_slaves[slave];
    return s.SM[0].SMlength > kMailboxHeaderLength && s.SM[1].SMlength > kMailboxHeaderLength;
}

// One read of the send mailbox: true with its content when it was full.
bool EcMaster::readMailbox(quint16 slave, QByteArray *mailbox, int timeoutMs)
{
    const ec_slavet &s = m_slaves[slave];
    // Reads the full configured length, because the slave frees the buffer only when its last byte
    // has been read.
    QByteArray data(s.SM[1].SMlength, '\0');
    // An empty mailbox refuses the read: the working counter stays 0.
    if (single(Fprd, s.configadr, s.SM[1].StartAddr, data, timeoutMs) != 1)
        return false;
    *mailbox = data;
    return true;
}

// A leftover answer would otherwise be taken for the reply to the next request. It makes one read
// and removes at most one mailbox.
void EcMaster::flushMailbox(quint16 slave)
{
    QByteArray stale;
    if (readMailbox(slave, &stale, m_timing.frameReturnMs))
        qCDebug(lcEthercat) << "slave" << slave << "discarded a waiting mailbox";
}

QByteArray EcMaster::mailboxService(const QByteArray &answer, quint8 type, const QString &request)
{
    MailboxHeader header;
    QByteArray service;
    if (!parseMailbox(answer, &header, &service))
        throw MailboxFailure("unreadable mailbox answer", request, kErrUnexpectedMailbox);
    // Checked before the type comparison, which would otherwise report an error mailbox as a
    // foreign protocol.
    if (header.type == MailboxError)
        throw MailboxFailure("mailbox error from the slave", request, kErrMailboxError);
    if (header.type != type)
        throw MailboxFailure("answer of another mailbox protocol", request, kErrUnexpectedMailbox);
    return service;
}

// Writes the request and reads the send mailbox in the same frame, so an answer that is already
// waiting needs no further round trip.
MailboxExchange EcMaster::mailboxSend(quint16 slave, const QByteArray &mailbox, int timeoutMs)
{
    const ec_slavet &s = m_slaves[slave];
    QVector<Datagram> d(2);
    d[0].command = Fpwr;
    d[0].adp = s.configadr;
    d[0].ado = s.SM[0].StartAddr;
    d[0].data = mailbox;
    d[1].command = Fprd;
    d[1].adp = s.configadr;
    d[1].ado = s.SM[1].StartAddr;
    d[1].data = QByteArray(s.SM[1].SMlength, '\0');

    MailboxExchange result;
    const readiness::Deadline deadline(timeoutMs);
    do {
        // transceive() overwrites its datagrams with what came back, so each attempt starts from a
        // fresh copy of the request.
        QVector<Datagram> attempt = d;
        if (!transceive(attempt, qMax(1, deadline.remainingMs())))
            break;
        // Kept even when the write was refused: this read has emptied the slave's buffer, so the
        // content can't be fetched again.
        if (attempt[1].workingCounter == 1) {
            result.answered = true;
            result.answer = attempt[1].data;
        }
        if (attempt[0].workingCounter == 1) {
            result.sendWkc = 1;
            return result;
        }
        // A full receive mailbox refuses the write; the slave has not read the
        // previous one yet.
    } while (!deadline.passed());
    return result;
}

// Polls at least once. `giveUp` may be empty; it is asked after each unsuccessful read and ends
// the wait early by returning true.
bool EcMaster::mailboxReceive(quint16 slave, QByteArray *mailbox, int timeoutMs,
                              const std::function<bool()> &giveUp)
{
    const readiness::Deadline deadline(timeoutMs);
    do {
        if (readMailbox(slave, mailbox, m_timing.frameReturnMs))
            return true;
    } while (!deadline.passed() && !(giveUp && giveUp()));
    return false;
}

// Returns 1 once the slave confirms; every other outcome is thrown. `timeoutMs` bounds the sending
// and the wait for the answer separately, so a call can take about twice as long.
int EcMaster::sdoDownload(quint16 slave, quint16 index, quint8 subindex, const QByteArray &value, int timeoutMs,
                          const std::function<bool()> &giveUp)
{
    const QString request = sdoName(index, subindex);
    if (!m_link)
        throw MailboxFailure("no card open", request, kErrNoLink);
    if (!mailboxUsable(slave))
        throw MailboxFailure("the slave has no usable mailbox", request, kErrMailboxTooSmall);
    // An expedited request carries its value in the four data bytes of the SDO itself, which sets
    // the upper limit.
    if (value.size() < 1 || value.size() > 4)
        throw MailboxFailure("only expedited downloads of 1 to 4 bytes are supported", request, kErrUnexpectedMailbox);
    const ec_slavet &s = m_slaves[slave];
    // Must come before mailboxSend(), whose own read would otherwise pick up the stale mailbox as
    // the answer.
    flushMailbox(slave);
    const QByteArray mailbox =
        buildMailbox(MailboxCoe, takeMailboxCounter(slave), buildSdoDownloadExpedited(index, subindex, value),
                     s.SM[0].SMlength);
    if (mailbox.isEmpty())
        throw MailboxFailure("the request does not fit the mailbox", request, kErrMailboxTooSmall);
    const MailboxExchange ex = mailboxSend(slave, mailbox, timeoutMs);
    if (ex.sendWkc <= 0)
        throw MailboxFailure("the slave did not take the mailbox", request, kErrMailboxSendFailed);
    QByteArray answer = ex.answer;
    // Polls only if the answer didn't already arrive in the frame that delivered the request.
    if (!ex.answered && !mailboxReceive(slave, &answer, timeoutMs, giveUp))
        throw TimeoutException("no answer", request);
    const QByteArray reply = mailboxService(answer, MailboxCoe, request);
    quint32 abortCode = 0;
    switch (parseSdoDownloadReply(reply, index, subindex, &abortCode)) {
    case SdoReply::DownloadConfirmed:
        return 1;
    case SdoReply::Abort:
        throw SdoAbort("SDO abort", request, kErrSdoAbort, abortCode);
    // A reply that is neither a confirmation nor an abort for this index and subindex falls
    // through to the throw below; it isn't skipped to wait for another.
    case SdoReply::Other:
        break;
    }
    throw MailboxFailure("unexpected SDO answer", request, kErrUnexpectedMailbox);
}

} // namespace ethercat
