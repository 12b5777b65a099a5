#pragma once

#include "ethercat/ec_frame.h"
#include "ethercat/ec_link.h"
#include "ethercat/ethercat_timing.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <functional>
#include <memory>

// Our EtherCAT master on one network card. One object is one master context:
// the card and the slave table live in it, so each run has its own and
// nothing of a run outlives it. The calls keep the names the update sequence
// is written in; slave numbers count from 1, as in the slave table ec_slave.
// Every time-out is in milliseconds.
//
// The master does single exchanges: one datagram (sent again while lost,
// within its bound), one register programming step, or one mailbox written
// and one answer taken. It never sleeps and holds no stop flag; waiting for
// a state and the loop over a transfer's segments live above it (the update
// run, ethercat/foe_transfer.h).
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
    quint16 state = 0;        // requested state, as ec_writestate sent it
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

    // Opens the card; 1 on success, 0 on failure (reason in lastError()).
    int ec_init(const char *ifname);
    // Releases the card and forgets the slaves.
    void ec_close();
    QString lastError() const { return m_lastError; }

    // Counts the slaves, gives each its station address and reads its identity and
    // mailbox settings from the SII. Returns the number of slaves (0 for none).
    // Changes no slave's state.
    int ec_config_init();

    // The slave table as the calls here keep it: slaves 1..ec_slavecount().
    int ec_slavecount() const { return m_slaveCount; }
    // The entry of `slave`; an empty one for a number outside the table.
    const ec_slavet &ec_slave(quint16 slave) const;

    // One read of the AL status of `slave`, kept as its ALstatus. False when
    // nothing answered within `timeoutMs`.
    bool readState(quint16 slave, int timeoutMs);
    // One read of the AL status code of `slave`, kept as its ALstatuscode.
    bool readStatusCode(quint16 slave, int timeoutMs);
    // Keeps `state` as the slave's requested state and writes it to its AL
    // control register, acknowledge bit clear; returns the working counter.
    int ec_writestate(quint16 slave, quint16 state);

    // Reads 32 bits of the SII at word address `eeproma` through the ESC's EEPROM
    // interface; 0 on failure.
    quint32 ec_readeeprom(quint16 slave, quint16 eeproma, int timeoutMs);

    // Writes the slave's stored SM0 and SM1 into its sync manager registers,
    // each datagram within `timeoutMs`. Both are switched off first: an ESC
    // takes a new configuration only for a sync manager that is not active.
    void writeMailboxSyncManagers(quint16 slave, int timeoutMs);
    // Points the slave's stored SM0/SM1 at the bootstrap mailbox its SII
    // announces (the words at sii::kBootstrapReceiveMailbox and
    // kBootstrapSendMailbox: offset in the low, length in the high 16 bits),
    // and writes them unless the slave's sync managers hold them already.
    // Nothing when either word names no mailbox.
    void useBootstrapMailbox(quint16 slave, quint32 receive, quint32 send, int timeoutMs);

    // CoE SDO download, expedited (1 to 4 bytes). Throws SdoAbort, MailboxFailure
    // or TimeoutException; returns the working counter of the confirmation. The
    // wait for the answer ends early when `giveUp` answers true.
    int sdoDownload(quint16 slave, quint16 index, quint8 subindex, const QByteArray &data, int timeoutMs,
                    const std::function<bool()> &giveUp = {});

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
    // and at once when `giveUp` answers true between two reads.
    bool mailboxReceive(quint16 slave, QByteArray *mailbox, int timeoutMs, const std::function<bool()> &giveUp = {});
    // The service data of a mailbox answer of protocol `type`; throws
    // MailboxFailure, naming `request`, for anything else.
    static QByteArray mailboxService(const QByteArray &answer, quint8 type, const QString &request);

private:
    bool validSlave(quint16 slave) const { return slave >= 1 && slave <= m_slaveCount; }
    bool transceive(QVector<Datagram> &datagrams, int timeoutMs);
    int single(quint8 command, quint16 adp, quint16 ado, QByteArray &data, int timeoutMs);
    int writeRegister(quint8 command, quint16 adp, quint16 ado, const QByteArray &value, int timeoutMs);
    bool readWord(quint16 slave, quint16 ado, int timeoutMs, quint16 ec_slavet::*field);
    bool readMailboxSyncManagers(quint16 station, ec_smt sm[2], int timeoutMs);
    bool readSii(quint16 station, quint16 wordAddress, int timeoutMs, quint32 *value);
    bool readMailbox(quint16 slave, QByteArray *mailbox, int timeoutMs);

    EthercatTiming m_timing;
    LinkOpener m_opener;
    std::unique_ptr<EcLink> m_link;
    QString m_lastError;
    quint8 m_nextIndex = 0;
    // Slot 0 is unused; slaves are 1..m_slaveCount.
    std::array<ec_slavet, EC_MAXSLAVE + 1> m_slaves{};
    int m_slaveCount = 0;
};

} // namespace ethercat
