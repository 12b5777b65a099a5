#pragma once

#include "ethercat/ec_frame.h"
#include "ethercat/ec_link.h"
#include "ethercat/ethercat_timing.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

// Our EtherCAT master on one network card. One object is one master context:
// the card, the slave table, the transfer buffer and the stop check live in
// it, so each run has its own and nothing of a run outlives it. The calls keep
// the names the update sequence is written in; slave numbers count from 1, as
// in the slave table ec_slave. Every time-out is in milliseconds.
//
// The master does single exchanges: one datagram (sent again while lost,
// within its bound), or one mailbox written and one answer taken. Loops over
// a transfer's segments live above it (ethercat/foe_transfer.h).
namespace ethercat {

// AL states (register values).
constexpr quint16 EC_STATE_NONE = 0x00;
constexpr quint16 EC_STATE_INIT = 0x01;
constexpr quint16 EC_STATE_PRE_OP = 0x02;
constexpr quint16 EC_STATE_BOOT = 0x03;
constexpr quint16 EC_STATE_SAFE_OP = 0x04;
constexpr quint16 EC_STATE_OPERATIONAL = 0x08;
constexpr quint16 EC_STATE_ERROR = 0x10;

constexpr int EC_MAXSLAVE = 200;
constexpr quint16 kStationAddressBase = 0x1000;

// Failure codes of the mailbox calls (0 means no answer within the time-out).
constexpr int kErrMailboxTooSmall = -2;   // no mailbox, or the request does not fit it
constexpr int kErrMailboxSendFailed = -3; // the slave never took the request
constexpr int kErrUnexpectedMailbox = -4; // an answer of the wrong protocol or service
constexpr int kErrMailboxError = -5;      // the slave answered with a mailbox error
constexpr int kErrSdoAbort = -6;          // SDO abort
constexpr int kErrFoeError = -7;          // FoE ERROR from the slave
constexpr int kErrFoePacketNumber = -8;   // acknowledge of another packet
constexpr int kErrNoLink = -9;            // no card open

constexpr int kFirmwareBufferSize = 8 * 1024 * 1024;

// A sync manager's 8 register bytes as start address, length and the 32 bits of
// control, status, activate and PDI control.
struct ec_smt
{
    quint16 StartAddr = 0;
    quint16 SMlength = 0;
    quint32 SMflags = 0;
};

struct ec_slavet
{
    quint16 state = 0;        // requested state, sent by ec_writestate
    quint16 ALstatus = 0;     // last AL status read
    quint16 ALstatuscode = 0;
    quint16 configadr = 0;    // configured station address
    quint32 eep_man = 0;
    quint32 eep_id = 0;
    quint16 mbx_proto = 0;    // supported mailbox protocols (SII)
    ec_smt SM[2];             // mailbox: SM0 master to slave, SM1 slave to master
    quint8 mbx_cnt = 0;       // last mailbox counter used
    bool mbx_started = false; // a mailbox went out in this run
};

// How ec_init opens a card. Empty opens it with openCardLink(); tests put an
// in-process segment here.
using LinkOpener = std::function<std::unique_ptr<EcLink>(const QByteArray &ifname, QString *error)>;

// One mailbox written into the slave's SM0, with SM1 read in the same frame.
struct MailboxExchange
{
    int sendWkc = 0;       // working counter of the write into the receive mailbox
    bool answered = false; // the send mailbox was read in the same frame
    QByteArray answer;
};

class EcMaster
{
public:
    explicit EcMaster(const EthercatTiming &timing = EthercatTiming(), LinkOpener opener = {});
    ~EcMaster();
    EcMaster(const EcMaster &) = delete;
    EcMaster &operator=(const EcMaster &) = delete;

    const EthercatTiming &timing() const { return m_timing; }

    // Whoever wants the run to end early answers true here (an atomic flag
    // read on the master's thread). The FoE transfer and the waits look at it.
    void setStopCheck(std::function<bool()> check) { m_stopCheck = std::move(check); }
    bool stopRequested() const { return m_stopCheck && m_stopCheck(); }

    // Opens the card; 1 on success, 0 on failure (reason in lastError()).
    int ec_init(const char *ifname);
    // Releases the card and forgets the slaves.
    void ec_close();
    QString lastError() const { return m_lastError; }

    // Counts the slaves, gives each its station address and reads its identity and
    // mailbox settings from the SII. Returns the number of slaves (0 for none).
    // Changes no slave's state.
    int ec_config_init(bool usetable);

    // Polls the AL status of `slave` until its state is `reqstate` or `timeoutMs`
    // have passed; returns the state last read (0 when nothing answered).
    quint16 ec_statecheck(quint16 slave, quint16 reqstate, int timeoutMs);
    // Writes ec_slave[slave].state to the AL control register; returns the working counter.
    int ec_writestate(quint16 slave);

    // Reads 32 bits of the SII at word address `eeproma` through the ESC's EEPROM
    // interface; 0 on failure.
    quint32 ec_readeeprom(quint16 slave, quint16 eeproma, int timeoutMs);

    // Single datagrams; each returns the working counter (0 when nothing came back
    // within `timeoutMs`).
    int ec_FPWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeoutMs);
    int ec_FPRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeoutMs);
    int ec_APWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeoutMs);
    int ec_APRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeoutMs);
    int ec_BRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeoutMs);

    // CoE SDO download, expedited (1 to 4 bytes). Throws SdoAbort, MailboxFailure
    // or TimeoutError; returns the working counter of the confirmation.
    int sdoDownload(quint16 slave, quint16 index, quint8 subindex, const QByteArray &data, int timeoutMs);
    // The same with the library's integer result, for a caller that does not
    // examine it: > 0 confirmed, 0 time-out, or a negative code.
    int ec_SDOwrite(quint16 slave, quint16 index, quint8 subindex, bool CA, int psize, const void *p, int timeoutMs);

    // FoE write of `psize` bytes through an FoeTransfer (see there for BUSY and
    // the stop check). Returns the working counter of the last exchange (> 0);
    // throws an EthercatError when the write fails. `progress` hears the bytes the
    // slave has acknowledged.
    int ec_FOEwrite(quint16 slave, const char *filename, quint32 password, int psize, const void *p, int timeoutMs,
                    const std::function<void(int bytes)> &progress = {});
    // Whether the last FoE write ended because the stop check answered true.
    bool ec_FOEwasStopped() const { return m_foeStopped; }

    // ---- Mailbox: single exchanges ----

    // Both mailboxes are configured and larger than a mailbox header.
    bool mailboxUsable(quint16 slave) const;
    // The counter for the next mailbox to `slave`: 0 for the first of a run,
    // which a slave never takes for a repeat of what an earlier run left.
    quint8 takeMailboxCounter(quint16 slave);
    // Throws away whatever the slave left in its send mailbox.
    void flushMailbox(quint16 slave);
    // Writes one mailbox into SM0 (again while the slave has not taken the
    // previous one, within `timeoutMs`) and reads SM1 in the same frame.
    MailboxExchange mailboxSend(quint16 slave, const QByteArray &mailbox, int timeoutMs);
    // Waits up to `timeoutMs` for the slave's answer in SM1. False on time-out,
    // and at once when the stop check answers true.
    bool mailboxReceive(quint16 slave, QByteArray *mailbox, int timeoutMs);
    // The service data of a mailbox answer of protocol `type`; throws
    // MailboxFailure, naming `request`, for anything else.
    static QByteArray mailboxService(const QByteArray &answer, quint8 type, const QString &request);

    // The transfer buffer of this master: 8 MiB, allocated on first use.
    quint8 *firmwareBuffer();

    // Slot 0 is unused; slaves are 1..ec_slavecount.
    ec_slavet ec_slave[EC_MAXSLAVE + 1];
    int ec_slavecount = 0;

private:
    bool validSlave(quint16 slave) const { return slave >= 1 && slave <= ec_slavecount; }
    bool transceive(QVector<Datagram> &datagrams, int timeoutMs);
    int single(quint8 command, quint16 adp, quint16 ado, QByteArray &data, int timeoutMs);
    int writeRegister(quint8 command, quint16 adp, quint16 ado, const QByteArray &value, int timeoutMs);
    int readInto(quint8 command, quint16 adp, quint16 ado, quint16 length, void *data, int timeoutMs);
    bool readSii(quint8 readCommand, quint16 adp, quint16 wordAddress, int timeoutMs, quint32 *value);
    bool readMailbox(quint16 slave, QByteArray *mailbox, int timeoutMs);

    EthercatTiming m_timing;
    LinkOpener m_opener;
    std::unique_ptr<EcLink> m_link;
    QString m_lastError;
    std::function<bool()> m_stopCheck;
    quint8 m_nextIndex = 0;
    bool m_foeStopped = false;
    std::vector<quint8> m_firmwareBuffer;
};

} // namespace ethercat
