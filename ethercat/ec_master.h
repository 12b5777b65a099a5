#pragma once

#include "ethercat/ec_link.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// Our EtherCAT master: one process-wide context on one network card, as the
// sequence expects. The calls keep the names the update sequence is written
// in; slave numbers count from 1, as in the slave table ec_slave.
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

// Set by whoever wants an FoE write to end after the segment in flight.
extern std::atomic<bool> stopTransfer;

// Slot 0 is unused; slaves are 1..ec_slavecount.
extern ec_slavet ec_slave[EC_MAXSLAVE + 1];
extern int ec_slavecount;

// How ec_init opens a card. The default opens it through libpcap; tests put an
// in-process segment here. An empty opener restores the default.
using LinkOpener = std::function<std::unique_ptr<EcLink>(const QByteArray &ifname, QString *error)>;
void ec_setLinkOpener(LinkOpener opener);

// How long one frame may stay away before it is sent again, and the pause
// between AL status reads in ec_statecheck.
void ec_setFrameTiming(int frameReturnUs, int statePollUs);

// Why the last ec_init failed (the capture library's text).
QString ec_lastError();

// Opens the card; 1 on success, 0 on failure.
int ec_init(const char *ifname);
// Releases the card and forgets the slaves.
void ec_close();

// Counts the slaves, gives each its station address and reads its identity and
// mailbox settings from the SII. Returns the number of slaves (0 for none).
// Changes no slave's state.
int ec_config_init(bool usetable);

// Polls the AL status of `slave` until its state is `reqstate` or `timeout` µs
// have passed; returns the state last read (0 when nothing answered).
quint16 ec_statecheck(quint16 slave, quint16 reqstate, int timeout);
// Writes ec_slave[slave].state to the AL control register; returns the working counter.
int ec_writestate(quint16 slave);

// Reads 32 bits of the SII at word address `eeproma` through the ESC's EEPROM
// interface; 0 on failure.
quint32 ec_readeeprom(quint16 slave, quint16 eeproma, int timeout);

// Single datagrams; each returns the working counter (0 when nothing came back
// within `timeout` µs).
int ec_FPWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeout);
int ec_FPRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout);
int ec_APWR(quint16 ADP, quint16 ADO, quint16 length, const void *data, int timeout);
int ec_APRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout);
int ec_BRD(quint16 ADP, quint16 ADO, quint16 length, void *data, int timeout);

// CoE SDO download; expedited transfers of 1 to 4 bytes. Returns the working
// counter of the confirmation (> 0), 0 on time-out, or a negative code.
int ec_SDOwrite(quint16 slave, quint16 index, quint8 subindex, bool CA, int psize, const void *p, int timeout);

// FoE write of `psize` bytes. `timeout` bounds each answer of the slave.
// Returns the working counter of the last exchange (> 0) on success, 0 on a
// time-out, or a negative code. Between data segments it looks at
// `stopTransfer` and, when set, ends after the segment just sent.
int ec_FOEwrite(quint16 slave, const char *filename, quint32 password, int psize, const void *p, int timeout);

// The FoE error code of the last FoE ERROR answer.
quint32 ec_lastFoeErrorCode();
// Whether the last FoE write ended because stopTransfer was set.
bool ec_FOEwasStopped();

} // namespace ethercat
