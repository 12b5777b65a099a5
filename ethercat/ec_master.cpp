#include "ethercat/ec_master.h"
#include "ethercat/ec_frame.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <QtEndian>

#include <cstring>

Q_LOGGING_CATEGORY(lcEthercat, "fenlowe.ethercat")

namespace ethercat {

std::atomic<bool> stopTransfer{false};
ec_slavet ec_slave[EC_MAXSLAVE + 1];
int ec_slavecount = 0;

namespace {

struct Master
{
    std::unique_ptr<EcLink> link;
    LinkOpener opener;
    QString lastError;
    quint8 nextIndex = 0;
    int frameReturnUs = 10000;
    int statePollUs = 1000;
    quint32 lastFoeError = 0;
    bool foeStopped = false;
};

Master &master()
{
    static Master m;
    return m;
}

constexpr quint32 kMailboxReceiveFlags = 0x00010026; // mailbox, ECAT writes, enabled
constexpr quint32 kMailboxSendFlags = 0x00010022;    // mailbox, ECAT reads, enabled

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

qint64 elapsedUs(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1000;
}

// Sends the datagrams in one frame and waits for that frame to come back,
// sending it again when it is lost, until `timeoutUs` has passed. On success
// the datagrams hold what came back.
bool transceive(QVector<Datagram> &datagrams, int timeoutUs)
{
    Master &m = master();
    if (!m.link)
        return false;
    QElapsedTimer clock;
    clock.start();
    // Every copy sent of this request: a copy that comes back late, after the
    // next one went out, still carries the answer (a mailbox read in it has
    // emptied the slave's buffer), so any of them counts.
    QVector<quint8> sentIndices;
    do {
        const quint8 index = m.nextIndex;
        for (int i = 0; i < datagrams.size(); ++i)
            datagrams[i].index = quint8(index + i);
        m.nextIndex = quint8(index + datagrams.size());
        const QByteArray frame = buildFrame(m.link->sourceAddress(), datagrams);
        if (frame.isEmpty() || !m.link->send(frame))
            return false;
        sentIndices.push_back(index);
        for (;;) {
            const qint64 left = qMin<qint64>(m.frameReturnUs, timeoutUs - elapsedUs(clock));
            const QByteArray back = m.link->receive(int(qMax<qint64>(left, 0)));
            if (back.isEmpty())
                break;
            QVector<Datagram> answered;
            if (!parseFrame(back, &answered) || answered.size() != datagrams.size())
                continue;
            if (!sentIndices.contains(answered[0].index))
                continue; // an answer to an earlier request we already gave up on
            bool same = true;
            for (int i = 0; i < answered.size() && same; ++i)
                same = answered[i].index == quint8(answered[0].index + i) && answered[i].command == datagrams[i].command
                    && answered[i].ado == datagrams[i].ado // slaves count positions in adp on the way
                    && answered[i].data.size() == datagrams[i].data.size();
            if (!same)
                continue;
            datagrams = answered;
            return true;
        }
    } while (elapsedUs(clock) < timeoutUs);
    return false;
}

int single(quint8 command, quint16 adp, quint16 ado, QByteArray &data, int timeout)
{
    QVector<Datagram> d(1);
    d[0].command = command;
    d[0].adp = adp;
    d[0].ado = ado;
    d[0].data = data;
    if (!transceive(d, timeout))
        return 0;
    data = d[0].data;
    return d[0].workingCounter;
}

int writeRegister(quint8 command, quint16 adp, quint16 ado, const QByteArray &value, int timeout)
{
    QByteArray data = value;
    return single(command, adp, ado, data, timeout);
}

bool validSlave(quint16 slave)
{
    return slave >= 1 && slave <= ec_slavecount;
}

// EEPROM read through the ESC's SII interface, with auto-increment (before
// station addresses are set) or configured addressing.
bool readSii(quint8 readCommand, quint16 adp, quint16 wordAddress, int timeout, quint32 *value)
{
    const quint8 writeCommand = readCommand == Aprd ? Apwr : Fpwr;
    // The master takes the EEPROM from the slave's application processor.
    writeRegister(writeCommand, adp, reg::kEepromConfig, QByteArray(1, '\0'), timeout);

    auto status = [&](quint16 *word) {
        QByteArray data(2, '\0');
        if (single(readCommand, adp, reg::kEepromControl, data, timeout) != 1)
            return false;
        *word = le16(data);
        return true;
    };
    auto waitIdle = [&](quint16 *word) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (!status(word))
                return false;
            if (!(*word & eeprom::kBusy))
                return true;
            if (elapsedUs(clock) >= timeout)
                return false;
        }
    };

    quint16 word = 0;
    if (!waitIdle(&word))
        return false;
    if (word & eeprom::kErrorMask)
        writeRegister(writeCommand, adp, reg::kEepromControl, le16Bytes(0), timeout);

    QByteArray address(4, '\0');
    qToLittleEndian<quint32>(wordAddress, reinterpret_cast<uchar *>(address.data()));
    if (writeRegister(writeCommand, adp, reg::kEepromAddress, address, timeout) != 1)
        return false;
    if (writeRegister(writeCommand, adp, reg::kEepromControl, le16Bytes(eeprom::kReadCommand), timeout) != 1)
        return false;
    if (!waitIdle(&word) || (word & eeprom::kErrorMask))
        return false;
    QByteArray data(4, '\0');
    if (single(readCommand, adp, reg::kEepromData, data, timeout) != 1)
        return false;
    *value = le32(data);
    return true;
}

ec_smt smFrom(const QByteArray &b, int at)
{
    ec_smt sm;
    sm.StartAddr = le16(b, at);
    sm.SMlength = le16(b, at + 2);
    sm.SMflags = le32(b, at + 4);
    return sm;
}

// ---- Mailbox ----

// The first mailbox of a run carries counter 0, the start value: a slave never
// takes it for a repeat of the last mailbox an earlier run left behind.
quint8 takeMailboxCounter(ec_slavet &s)
{
    s.mbx_cnt = s.mbx_started ? nextMailboxCounter(s.mbx_cnt) : 0;
    s.mbx_started = true;
    return s.mbx_cnt;
}

bool mailboxUsable(quint16 slave)
{
    const ec_slavet &s = ec_slave[slave];
    return s.SM[0].SMlength > kMailboxHeaderLength && s.SM[1].SMlength > kMailboxHeaderLength;
}

// One read of the send mailbox: true with its content when it was full.
bool readMailbox(quint16 slave, QByteArray *mailbox, int timeout)
{
    const ec_slavet &s = ec_slave[slave];
    QByteArray data(s.SM[1].SMlength, '\0');
    // An empty mailbox refuses the read: the working counter stays 0.
    if (single(Fprd, s.configadr, s.SM[1].StartAddr, data, timeout) != 1)
        return false;
    *mailbox = data;
    return true;
}

// Throws away whatever the slave left in its send mailbox.
void flushMailbox(quint16 slave)
{
    QByteArray stale;
    if (readMailbox(slave, &stale, master().frameReturnUs))
        qCDebug(lcEthercat) << "slave" << slave << "discarded a waiting mailbox";
}

struct MailboxExchange
{
    int sendWkc = 0;       // working counter of the write into the receive mailbox
    bool answered = false; // the send mailbox was read in the same frame
    QByteArray answer;
};

// Writes one mailbox into SM0 and, in the same frame, tries to read SM1.
MailboxExchange sendMailbox(quint16 slave, const QByteArray &mailbox, int timeout)
{
    const ec_slavet &s = ec_slave[slave];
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
    QElapsedTimer clock;
    clock.start();
    do {
        QVector<Datagram> attempt = d;
        if (!transceive(attempt, int(qMax<qint64>(1, timeout - elapsedUs(clock)))))
            break;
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
    } while (elapsedUs(clock) < timeout);
    return result;
}

// Waits for the slave's answer in SM1.
bool receiveMailbox(quint16 slave, QByteArray *mailbox, int timeout, int *wkc)
{
    QElapsedTimer clock;
    clock.start();
    do {
        if (readMailbox(slave, mailbox, master().frameReturnUs)) {
            *wkc = 1;
            return true;
        }
    } while (elapsedUs(clock) < timeout);
    return false;
}

} // namespace

void ec_setLinkOpener(LinkOpener opener)
{
    master().opener = std::move(opener);
}

void ec_setFrameTiming(int frameReturnUs, int statePollUs)
{
    master().frameReturnUs = qMax(1, frameReturnUs);
    master().statePollUs = qMax(0, statePollUs);
}

QString ec_lastError()
{
    return master().lastError;
}

int ec_init(const char *ifname)
{
    Master &m = master();
    m.link.reset();
    m.lastError.clear();
    const QByteArray name(ifname ? ifname : "");
    QString error;
    m.link = m.opener ? m.opener(name, &error) : openPcapLink(name, &error);
    if (!m.link) {
        m.lastError = error;
        qCDebug(lcEthercat) << "cannot open" << name << ":" << error;
        return 0;
    }
    ec_slavecount = 0;
    return 1;
}

void ec_close()
{
    master().link.reset();
    for (ec_slavet &s : ec_slave)
        s = ec_slavet();
    ec_slavecount = 0;
}

int ec_config_init(bool)
{
    Master &m = master();
    ec_slavecount = 0;
    if (!m.link)
        return 0;
    const int timeout = qMax(20000, 3 * m.frameReturnUs);
    QByteArray type(2, '\0');
    const int found = ec_BRD(0, reg::kType, 2, type.data(), timeout);
    if (found <= 0)
        return 0;
    const int count = qMin(found, EC_MAXSLAVE);
    for (int i = 1; i <= count; ++i) {
        ec_slavet &s = ec_slave[i];
        s = ec_slavet();
        const quint16 position = autoIncrementAddress(i - 1);
        s.configadr = quint16(kStationAddressBase + i);
        if (writeRegister(Apwr, position, reg::kStationAddress, le16Bytes(s.configadr), timeout) != 1) {
            qCDebug(lcEthercat) << "slave" << i << "took no station address";
            return 0;
        }
        ec_slavecount = i;
        quint32 word = 0;
        if (readSii(Fprd, s.configadr, sii::kVendorId, timeout, &word))
            s.eep_man = word;
        if (readSii(Fprd, s.configadr, sii::kProductCode, timeout, &word))
            s.eep_id = word;
        quint32 receive = 0, send = 0, protocols = 0;
        readSii(Fprd, s.configadr, sii::kStandardReceiveMailbox, timeout, &receive);
        readSii(Fprd, s.configadr, sii::kStandardSendMailbox, timeout, &send);
        readSii(Fprd, s.configadr, sii::kMailboxProtocols, timeout, &protocols);
        s.mbx_proto = quint16(protocols);
        if ((receive >> 16) && (send >> 16)) {
            s.SM[0] = {quint16(receive & 0xFFFF), quint16(receive >> 16), kMailboxReceiveFlags};
            s.SM[1] = {quint16(send & 0xFFFF), quint16(send >> 16), kMailboxSendFlags};
        }

        QByteArray status(2, '\0');
        if (single(Fprd, s.configadr, reg::kAlStatus, status, timeout) == 1)
            s.ALstatus = le16(status);
        // A slave found in BOOT already talks through the sync managers it was
        // given then; take those when they are enabled mailboxes.
        if ((s.ALstatus & 0x0F) == EC_STATE_BOOT) {
            QByteArray sms(16, '\0');
            if (single(Fprd, s.configadr, reg::kSyncManager0, sms, timeout) == 1) {
                const ec_smt sm0 = smFrom(sms, 0), sm1 = smFrom(sms, 8);
                if (sm0.SMlength > kMailboxHeaderLength && sm1.SMlength > kMailboxHeaderLength
                    && (sm0.SMflags & 0x00010000) && (sm1.SMflags & 0x00010000)) {
                    s.SM[0] = sm0;
                    s.SM[1] = sm1;
                }
            }
        }
        qCDebug(lcEthercat, "slave %d: station 0x%04x vendor 0x%08x product 0x%08x AL 0x%02x", i, s.configadr,
                s.eep_man, s.eep_id, s.ALstatus);
    }
    return ec_slavecount;
}

quint16 ec_statecheck(quint16 slave, quint16 reqstate, int timeout)
{
    if (!validSlave(slave))
        return 0;
    Master &m = master();
    ec_slavet &s = ec_slave[slave];
    QElapsedTimer clock;
    clock.start();
    quint16 state = 0;
    for (;;) {
        QByteArray status(2, '\0');
        if (single(Fprd, s.configadr, reg::kAlStatus, status, qMax(1, qMin(timeout, m.frameReturnUs))) == 1) {
            s.ALstatus = le16(status);
            state = s.ALstatus;
            if ((state & 0x0F) == reqstate)
                break;
        }
        if (elapsedUs(clock) >= timeout)
            break;
        if (m.statePollUs > 0)
            QThread::usleep(ulong(m.statePollUs));
        if (elapsedUs(clock) >= timeout)
            break;
    }
    if (state & EC_STATE_ERROR) {
        QByteArray code(2, '\0');
        if (single(Fprd, s.configadr, reg::kAlStatusCode, code, m.frameReturnUs) == 1)
            s.ALstatuscode = le16(code);
    }
    return state;
}

int ec_writestate(quint16 slave)
{
    if (!validSlave(slave))
        return 0;
    const ec_slavet &s = ec_slave[slave];
    qCDebug(lcEthercat, "slave %d: request state 0x%02x", slave, s.state);
    return writeRegister(Fpwr, s.configadr, reg::kAlControl, le16Bytes(s.state), qMax(20000, 3 * master().frameReturnUs));
}

quint32 ec_readeeprom(quint16 slave, quint16 eeproma, int timeout)
{
    if (!validSlave(slave))
        return 0;
    quint32 value = 0;
    if (!readSii(Fprd, ec_slave[slave].configadr, eeproma, timeout, &value))
        return 0;
    return value;
}

int ec_FPWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeout)
{
    return writeRegister(Fpwr, ADP, ADO, QByteArray(static_cast<const char *>(data), length), timeout);
}

int ec_APWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeout)
{
    return writeRegister(Apwr, ADP, ADO, QByteArray(static_cast<const char *>(data), length), timeout);
}

namespace {
int readInto(quint8 command, quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout)
{
    QByteArray bytes(length, '\0');
    const int wkc = single(command, ADP, ADO, bytes, timeout);
    if (wkc > 0 && data)
        std::memcpy(data, bytes.constData(), length);
    return wkc;
}
} // namespace

int ec_FPRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout)
{
    return readInto(Fprd, ADP, ADO, length, data, timeout);
}

int ec_APRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout)
{
    return readInto(Aprd, ADP, ADO, length, data, timeout);
}

int ec_BRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout)
{
    return readInto(Brd, ADP, ADO, length, data, timeout);
}

int ec_SDOwrite(quint16 slave, quint16 index, quint8 subindex, bool CA, int psize, const void *p, int timeout)
{
    if (!master().link)
        return kErrNoLink;
    if (!validSlave(slave) || !mailboxUsable(slave))
        return kErrMailboxTooSmall;
    if (CA || psize < 1 || psize > 4)
        return kErrUnexpectedMailbox; // only expedited downloads are needed here
    ec_slavet &s = ec_slave[slave];
    flushMailbox(slave);
    takeMailboxCounter(s);
    const QByteArray service =
        buildSdoDownloadExpedited(index, subindex, QByteArray(static_cast<const char *>(p), psize));
    const QByteArray mailbox = buildMailbox(MailboxCoe, s.mbx_cnt, service, s.SM[0].SMlength);
    if (mailbox.isEmpty())
        return kErrMailboxTooSmall;
    MailboxExchange ex = sendMailbox(slave, mailbox, timeout);
    if (ex.sendWkc <= 0)
        return kErrMailboxSendFailed;
    QByteArray answer = ex.answer;
    int wkc = 1;
    if (!ex.answered && !receiveMailbox(slave, &answer, timeout, &wkc))
        return 0;
    MailboxHeader header;
    QByteArray reply;
    if (!parseMailbox(answer, &header, &reply))
        return kErrUnexpectedMailbox;
    if (header.type == MailboxError)
        return kErrMailboxError;
    if (header.type != MailboxCoe)
        return kErrUnexpectedMailbox;
    quint32 abortCode = 0;
    switch (parseSdoDownloadReply(reply, index, subindex, &abortCode)) {
    case SdoReply::DownloadConfirmed:
        return wkc;
    case SdoReply::Abort:
        qCDebug(lcEthercat, "slave %d: SDO 0x%04x:%02x aborted with 0x%08x", slave, index, subindex, abortCode);
        return kErrSdoAbort;
    case SdoReply::Other:
        break;
    }
    return kErrUnexpectedMailbox;
}

int ec_FOEwrite(quint16 slave, const char *filename, quint32 password, int psize, const void *p, int timeout)
{
    Master &m = master();
    if (!m.link)
        return kErrNoLink;
    if (!validSlave(slave) || !mailboxUsable(slave))
        return kErrMailboxTooSmall;
    ec_slavet &s = ec_slave[slave];
    const int room = s.SM[0].SMlength - kMailboxHeaderLength - kFoeHeaderLength;
    if (room <= 0 || psize < 0)
        return kErrMailboxTooSmall;
    const char *data = static_cast<const char *>(p);
    m.foeStopped = false;
    // The name is cut to what the mailbox holds.
    const QByteArray name = QByteArray(filename ? filename : "").left(room);

    flushMailbox(slave);

    quint32 packet = 0; // the write request is acknowledged as packet 0
    int offset = 0;
    int chunk = 0;
    int lastWkc = 0;
    for (;;) {
        takeMailboxCounter(s);
        const QByteArray service = packet == 0 ? buildFoeWriteRequest(password, name)
                                               : buildFoeData(packet, data + offset, chunk);
        const QByteArray mailbox = buildMailbox(MailboxFoe, s.mbx_cnt, service, s.SM[0].SMlength);
        MailboxExchange ex = sendMailbox(slave, mailbox, timeout);
        if (ex.sendWkc <= 0)
            return kErrMailboxSendFailed;
        if (packet > 0 && stopTransfer.load()) {
            qCDebug(lcEthercat) << "FoE write stopped after packet" << packet;
            m.foeStopped = true;
            return ex.sendWkc;
        }

        // The answer: ACK of this packet, BUSY (send it again), or ERROR.
        QByteArray answer = ex.answer;
        bool answered = ex.answered;
        lastWkc = 1;
        FoeMessage foe;
        for (;;) {
            if (!answered && !receiveMailbox(slave, &answer, timeout, &lastWkc)) {
                qCDebug(lcEthercat) << "FoE write: no answer to packet" << packet;
                return 0;
            }
            MailboxHeader header;
            QByteArray reply;
            if (!parseMailbox(answer, &header, &reply))
                return kErrUnexpectedMailbox;
            if (header.type == MailboxError)
                return kErrMailboxError;
            if (header.type != MailboxFoe || !parseFoe(reply, &foe))
                return kErrUnexpectedMailbox;
            // A second acknowledge of the previous packet (its request went out
            // twice when a frame was late) is no answer to this one.
            if (foe.opCode == FoeAck && packet > 0 && foe.value + 1 == packet) {
                answered = false;
                continue;
            }
            break;
        }
        switch (foe.opCode) {
        case FoeAck:
            if (foe.value != packet)
                return kErrFoePacketNumber;
            if (packet > 0) {
                offset += chunk;
                // A segment shorter than the room ends the file; a file that
                // fills its last segment is closed by an empty one.
                if (chunk < room)
                    return lastWkc;
            }
            ++packet;
            chunk = qMin(room, psize - offset);
            break;
        case FoeBusy:
            qCDebug(lcEthercat) << "FoE write: slave busy" << foe.done << "/" << foe.entire;
            break; // the same packet again
        case FoeError:
            m.lastFoeError = foe.value;
            qCDebug(lcEthercat, "FoE write: error 0x%08x at packet %u", foe.value, packet);
            return kErrFoeError;
        default:
            return kErrUnexpectedMailbox;
        }
    }
}

bool ec_FOEwasStopped()
{
    return master().foeStopped;
}

quint32 ec_lastFoeErrorCode()
{
    return master().lastFoeError;
}

} // namespace ethercat
