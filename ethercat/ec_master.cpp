#include "ethercat/ec_master.h"
#include "ethercat/ethercat_error.h"
#include "ethercat/foe_transfer.h"

#include "core/readiness_wait.h"

#include <QLoggingCategory>
#include <QThread>
#include <QtEndian>

#include <cstring>

Q_LOGGING_CATEGORY(lcEthercat, "fenlowe.ethercat")

namespace ethercat {

namespace {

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

ec_smt smFrom(const QByteArray &b, int at)
{
    ec_smt sm;
    sm.StartAddr = le16(b, at);
    sm.SMlength = le16(b, at + 2);
    sm.SMflags = le32(b, at + 4);
    return sm;
}

QString sdoName(quint16 index, quint8 subindex)
{
    return QStringLiteral("SDO 0x%1:%2")
        .arg(index, 4, 16, QLatin1Char('0'))
        .arg(subindex, 2, 16, QLatin1Char('0'));
}

} // namespace

EcMaster::EcMaster(const EthercatTiming &timing, LinkOpener opener) : m_timing(timing), m_opener(std::move(opener)) {}

EcMaster::~EcMaster() = default;

quint8 *EcMaster::firmwareBuffer()
{
    if (m_firmwareBuffer.empty())
        m_firmwareBuffer.assign(size_t(kFirmwareBufferSize), 0xFF);
    return m_firmwareBuffer.data();
}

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
    do {
        const quint8 index = m_nextIndex;
        for (int i = 0; i < datagrams.size(); ++i)
            datagrams[i].index = quint8(index + i);
        m_nextIndex = quint8(index + datagrams.size());
        const QByteArray frame = buildFrame(m_link->sourceAddress(), datagrams);
        if (frame.isEmpty() || !m_link->send(frame))
            return false;
        sentIndices.push_back(index);
        const readiness::Deadline attempt(qMax(1, m_timing.frameReturnMs));
        for (;;) {
            const int left = qMin(attempt.remainingMs(), overall.remainingMs());
            const QByteArray back = m_link->receive(left);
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
    } while (!overall.passed());
    return false;
}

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

int EcMaster::writeRegister(quint8 command, quint16 adp, quint16 ado, const QByteArray &value, int timeoutMs)
{
    QByteArray data = value;
    return single(command, adp, ado, data, timeoutMs);
}

int EcMaster::readInto(quint8 command, quint16 adp, quint16 ado, quint16 length, void *data, int timeoutMs)
{
    QByteArray bytes(length, '\0');
    const int wkc = single(command, adp, ado, bytes, timeoutMs);
    if (wkc > 0 && data)
        std::memcpy(data, bytes.constData(), length);
    return wkc;
}

// EEPROM read through the ESC's SII interface, with auto-increment (before
// station addresses are set) or configured addressing.
bool EcMaster::readSii(quint8 readCommand, quint16 adp, quint16 wordAddress, int timeoutMs, quint32 *value)
{
    const quint8 writeCommand = readCommand == Aprd ? Apwr : Fpwr;
    // The master takes the EEPROM from the slave's application processor.
    writeRegister(writeCommand, adp, reg::kEepromConfig, QByteArray(1, '\0'), timeoutMs);

    auto status = [&](quint16 *word) {
        QByteArray data(2, '\0');
        if (single(readCommand, adp, reg::kEepromControl, data, timeoutMs) != 1)
            return false;
        *word = le16(data);
        return true;
    };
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
    if (word & eeprom::kErrorMask)
        writeRegister(writeCommand, adp, reg::kEepromControl, le16Bytes(0), timeoutMs);

    QByteArray address(4, '\0');
    qToLittleEndian<quint32>(wordAddress, reinterpret_cast<uchar *>(address.data()));
    if (writeRegister(writeCommand, adp, reg::kEepromAddress, address, timeoutMs) != 1)
        return false;
    if (writeRegister(writeCommand, adp, reg::kEepromControl, le16Bytes(eeprom::kReadCommand), timeoutMs) != 1)
        return false;
    if (!waitIdle(&word) || (word & eeprom::kErrorMask))
        return false;
    QByteArray data(4, '\0');
    if (single(readCommand, adp, reg::kEepromData, data, timeoutMs) != 1)
        return false;
    *value = le32(data);
    return true;
}

int EcMaster::ec_init(const char *ifname)
{
    m_link.reset();
    m_lastError.clear();
    const QByteArray name(ifname ? ifname : "");
    QString error;
    m_link = m_opener ? m_opener(name, &error) : openCardLink(name, &error);
    if (!m_link) {
        m_lastError = error;
        qCDebug(lcEthercat) << "cannot open" << name << ":" << error;
        return 0;
    }
    ec_slavecount = 0;
    return 1;
}

void EcMaster::ec_close()
{
    m_link.reset();
    for (ec_slavet &s : ec_slave)
        s = ec_slavet();
    ec_slavecount = 0;
}

int EcMaster::ec_config_init(bool)
{
    ec_slavecount = 0;
    if (!m_link)
        return 0;
    // Each datagram has the whole bound: a frame lost once is sent again
    // rather than ending the discovery.
    const int timeout = m_timing.datagramMs;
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

quint16 EcMaster::ec_statecheck(quint16 slave, quint16 reqstate, int timeoutMs)
{
    if (!validSlave(slave))
        return 0;
    ec_slavet &s = ec_slave[slave];
    const readiness::Deadline deadline(timeoutMs);
    quint16 state = 0;
    for (;;) {
        QByteArray status(2, '\0');
        if (single(Fprd, s.configadr, reg::kAlStatus, status, qMax(1, qMin(timeoutMs, m_timing.frameReturnMs))) == 1) {
            s.ALstatus = le16(status);
            state = s.ALstatus;
            if ((state & 0x0F) == reqstate)
                break;
        }
        if (deadline.passed())
            break;
        if (m_timing.statePollMs > 0)
            QThread::msleep(ulong(qMin(m_timing.statePollMs, deadline.remainingMs())));
        if (deadline.passed())
            break;
    }
    if (state & EC_STATE_ERROR) {
        QByteArray code(2, '\0');
        if (single(Fprd, s.configadr, reg::kAlStatusCode, code, m_timing.frameReturnMs) == 1)
            s.ALstatuscode = le16(code);
    }
    return state;
}

int EcMaster::ec_writestate(quint16 slave)
{
    if (!validSlave(slave))
        return 0;
    const ec_slavet &s = ec_slave[slave];
    qCDebug(lcEthercat, "slave %d: request state 0x%02x", slave, s.state);
    return writeRegister(Fpwr, s.configadr, reg::kAlControl, le16Bytes(s.state), m_timing.datagramMs);
}

quint32 EcMaster::ec_readeeprom(quint16 slave, quint16 eeproma, int timeoutMs)
{
    if (!validSlave(slave))
        return 0;
    quint32 value = 0;
    if (!readSii(Fprd, ec_slave[slave].configadr, eeproma, timeoutMs, &value))
        return 0;
    return value;
}

int EcMaster::ec_FPWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeoutMs)
{
    return writeRegister(Fpwr, ADP, ADO, QByteArray(static_cast<const char *>(data), length), timeoutMs);
}

int EcMaster::ec_APWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeoutMs)
{
    return writeRegister(Apwr, ADP, ADO, QByteArray(static_cast<const char *>(data), length), timeoutMs);
}

int EcMaster::ec_FPRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeoutMs)
{
    return readInto(Fprd, ADP, ADO, length, data, timeoutMs);
}

int EcMaster::ec_APRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeoutMs)
{
    return readInto(Aprd, ADP, ADO, length, data, timeoutMs);
}

int EcMaster::ec_BRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeoutMs)
{
    return readInto(Brd, ADP, ADO, length, data, timeoutMs);
}

// ---- Mailbox ----

quint8 EcMaster::takeMailboxCounter(quint16 slave)
{
    ec_slavet &s = ec_slave[slave];
    s.mbx_cnt = s.mbx_started ? nextMailboxCounter(s.mbx_cnt) : 0;
    s.mbx_started = true;
    return s.mbx_cnt;
}

bool EcMaster::mailboxUsable(quint16 slave) const
{
    if (!validSlave(slave))
        return false;
    const ec_slavet &s = ec_slave[slave];
    return s.SM[0].SMlength > kMailboxHeaderLength && s.SM[1].SMlength > kMailboxHeaderLength;
}

// One read of the send mailbox: true with its content when it was full.
bool EcMaster::readMailbox(quint16 slave, QByteArray *mailbox, int timeoutMs)
{
    const ec_slavet &s = ec_slave[slave];
    QByteArray data(s.SM[1].SMlength, '\0');
    // An empty mailbox refuses the read: the working counter stays 0.
    if (single(Fprd, s.configadr, s.SM[1].StartAddr, data, timeoutMs) != 1)
        return false;
    *mailbox = data;
    return true;
}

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
    if (header.type == MailboxError)
        throw MailboxFailure("mailbox error from the slave", request, kErrMailboxError);
    if (header.type != type)
        throw MailboxFailure("answer of another mailbox protocol", request, kErrUnexpectedMailbox);
    return service;
}

MailboxExchange EcMaster::mailboxSend(quint16 slave, const QByteArray &mailbox, int timeoutMs)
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
    const readiness::Deadline deadline(timeoutMs);
    do {
        QVector<Datagram> attempt = d;
        if (!transceive(attempt, qMax(1, deadline.remainingMs())))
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
    } while (!deadline.passed());
    return result;
}

bool EcMaster::mailboxReceive(quint16 slave, QByteArray *mailbox, int timeoutMs)
{
    const readiness::Deadline deadline(timeoutMs);
    do {
        if (readMailbox(slave, mailbox, m_timing.frameReturnMs))
            return true;
    } while (!deadline.passed() && !stopRequested());
    return false;
}

int EcMaster::sdoDownload(quint16 slave, quint16 index, quint8 subindex, const QByteArray &value, int timeoutMs)
{
    const QString request = sdoName(index, subindex);
    if (!m_link)
        throw MailboxFailure("no card open", request, kErrNoLink);
    if (!mailboxUsable(slave))
        throw MailboxFailure("the slave has no usable mailbox", request, kErrMailboxTooSmall);
    if (value.size() < 1 || value.size() > 4)
        throw MailboxFailure("only expedited downloads of 1 to 4 bytes are supported", request, kErrUnexpectedMailbox);
    ec_slavet &s = ec_slave[slave];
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
    if (!ex.answered && !mailboxReceive(slave, &answer, timeoutMs))
        throw TimeoutError("no answer", request);
    const QByteArray reply = mailboxService(answer, MailboxCoe, request);
    quint32 abortCode = 0;
    switch (parseSdoDownloadReply(reply, index, subindex, &abortCode)) {
    case SdoReply::DownloadConfirmed:
        return 1;
    case SdoReply::Abort:
        throw SdoAbort("SDO abort", request, kErrSdoAbort, abortCode);
    case SdoReply::Other:
        break;
    }
    throw MailboxFailure("unexpected SDO answer", request, kErrUnexpectedMailbox);
}

int EcMaster::ec_SDOwrite(quint16 slave, quint16 index, quint8 subindex, bool CA, int psize, const void *p,
                          int timeoutMs)
{
    if (CA || psize < 1 || psize > 4 || !p)
        return kErrUnexpectedMailbox;
    // The library's shape: the failure becomes the result, for callers that
    // go on whatever it was.
    try {
        return sdoDownload(slave, index, subindex, QByteArray(static_cast<const char *>(p), psize), timeoutMs);
    } catch (const EthercatError &failure) {
        if (failure.hasCode())
            qCDebug(lcEthercat, "%s: %s (0x%08x)", qUtf8Printable(failure.request()), failure.what(), failure.code());
        else
            qCDebug(lcEthercat, "%s: %s", qUtf8Printable(failure.request()), failure.what());
        return failure.result();
    }
}

int EcMaster::ec_FOEwrite(quint16 slave, const char *filename, quint32 password, int psize, const void *p,
                          int timeoutMs, const std::function<void(int)> &progress)
{
    FoeTransfer transfer(*this, slave, timeoutMs);
    transfer.setProgress(progress);
    const int wkc = transfer.write(QByteArray(filename ? filename : ""), password,
                                   static_cast<const char *>(p), psize);
    m_foeStopped = transfer.stopped();
    return wkc;
}

} // namespace ethercat
