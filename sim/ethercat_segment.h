#pragma once

// A segment of EtherCAT slaves with no I/O: hand process() one Ethernet frame
// as a master sent it and get back the frame as it returns from the last
// slave, or nothing when the segment lost it.
//
//   EthercatSegmentConfig config;            // one coupler + one IO slave by default;
//                                        // unlock value and FoE password are the build's
//   EthercatSegment segment(config);
//   QByteArray back = segment.process(frame);   // empty: lost
//   segment.receivedFile(); segment.stateRequests(1); segment.ioSlaveTouched();
//
// Slave position 1 is the coupler: application firmware (INIT, PRE-OP,
// SAFE-OP, OP) with a CoE object 0x5000:03 that takes the unlock value; after
// that a BOOT request hands it to its boot loader, which receives a file by
// FoE. Its boot loader leaves BOOT for INIT only, as the state machine has
// it: a PRE-OP request there is refused with AL status code 0x0011. Positions
// 2 and up are plain IO slaves without a mailbox. Logical addressing (LRD,
// LWR, LRW) maps nothing: no FMMU is ever set up for process data here.
//
// process() may be called from one thread at a time; the record accessors and
// setFaults() from any thread, also while frames are being processed.
//
// Power and link (the whole segment, fed from one supply):
// - powerOff(): every frame is lost from then on; the slaves' memory, states
//   and mailboxes are gone. The coupler's flash (the file of the last FoE
//   download, as far as it came) and whether that download completed are kept.
// - powerOn(): the slaves start afresh (INIT, no station addresses). The
//   coupler boots its application only when the last FoE download completed
//   (its short last DATA was stored); otherwise it powers up in BOOT with no
//   application to leave for, as with startInBoot. The record is kept.
// - setLinkUp(false): the cable to the master pulled: frames are lost both
//   ways, the slaves keep their states; setLinkUp(true) restores it.
// All safe from any thread, the event observer included (it runs under the
// segment's lock, so from there only the fault below cuts at an exact point).
//
// State file "ecat.state" (format in sim_state.h): "file" (the coupler's
// flash), "file-name", "application-valid". Read when the segment is made,
// written on every accepted WRQ, completed download and power cut, and by
// EthercatSimulator::stop().

#include "build_values.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ethercat_state {
constexpr quint8 kInit = 0x01;
constexpr quint8 kPreOp = 0x02;
constexpr quint8 kBoot = 0x03;
constexpr quint8 kSafeOp = 0x04;
constexpr quint8 kOp = 0x08;
constexpr quint8 kErrorFlag = 0x10; // AL status: error indication; AL control: acknowledge
} // namespace ethercat_state

// Switches for the misbehaviour a master must survive. Segment numbers are FoE
// packet numbers (the first DATA is 1); -1 and 0 mean "off".
struct EthercatFaults
{
    bool unlockIgnored = false;  // the unlock SDO is answered but never unlocks: BOOT is refused
    quint32 unlockAbortCode = 0; // a download to 0x5000:03 is aborted with this code (0: off)
    quint16 bootRefusedCode = 0; // every BOOT request is refused with this AL status code (0: off)
    int slowBootMs = 0;          // a granted BOOT request shows in AL status only this much later
    int foeErrorSegment = -1;    // DATA k is answered with FoE ERR foeErrorCode, transfer ends
    quint32 foeErrorCode = 0x8000; // "not defined"
    quint32 foeWriteRequestError = 0; // every WRQ is answered with FoE ERR of this code (0: off)
    QByteArray foeErrorText;     // the error text every FoE ERR of the slave carries (empty: none)
    int foeBusySegment = -1;     // DATA k is answered once with BUSY and not stored; the master resends it
    int foeBusyForeverSegment = -1; // DATA k is answered with BUSY every time it comes: a slave that never gets ready
    bool foeBusyWriteRequest = false; // every WRQ is answered with BUSY and the file never opened
    int foeSilentSegment = -1;   // DATA k is taken from the mailbox and left unanswered once
    int foeWrongAckSegment = -1; // DATA k is acknowledged with packet number k + 1
    int foeUnexpectedSegment = -1; // DATA k is answered once with a CoE emergency instead of FoE
    int dropEveryNthFrame = 0;   // every n-th frame is lost before any slave sees it
    bool dropOnReturn = false;   // ...or after every slave processed it (the answer is lost)
    // The power fails once the frame that carried DATA k (stored, its ACK
    // waiting in the mailbox) has returned: the master never reads that ACK.
    // Fires once; -1 and 0 mean off.
    int powerOffAfterFoeSegment = -1;
};

struct EthercatSegmentConfig
{
    // Slaves on the segment, the coupler included. 0 is a silent segment: no
    // slave, so every frame is lost, as on a cable to nowhere; with
    // loopWithoutSlaves it comes back byte for byte unchanged (a loopback
    // plug: working counters 0, source address untouched).
    int slaveCount = 2;
    bool loopWithoutSlaves = false;

    // The coupler's SII identity.
    quint32 vendorId = 0x00000A55;
    quint32 productCode = 0x00ECA701;
    quint32 revision = 0x00010000;
    quint32 serial = 0x00000001;
    // IO slaves' identity.
    quint32 ioVendorId = 0x00000A55;
    quint32 ioProductCode = 0x000010D8;

    // The coupler's mailboxes as its SII announces them (offsets in ESC memory,
    // sizes in bytes). PRE-OP needs SM0/SM1 set to the standard pair; BOOT
    // takes the standard or the bootstrap pair.
    quint16 mailboxOutOffset = 0x1000;   // SM0, master to slave
    quint16 mailboxOutSize = 128;
    quint16 mailboxInOffset = 0x1080;    // SM1, slave to master
    quint16 mailboxInSize = 128;
    quint16 bootMailboxOutOffset = 0x1000;
    quint16 bootMailboxOutSize = 512;
    quint16 bootMailboxInOffset = 0x1200;
    quint16 bootMailboxInSize = 512;

    // The device family's constants, as the build supplies them.
    quint32 unlockValue = build_values::ethercatUnlockValue; // expected at 0x5000:03
    quint32 foePassword = build_values::ethercatFoePassword; // expected in FoE WRQ
    // When not empty, FoE WRQ must carry this name (or its start, when the
    // master shortened it to the room of the mailbox), else FoE ERR "not found".
    QByteArray expectedFileName;
    int maxFileSize = 16 * 1024 * 1024;  // more: FoE ERR "disk full"

    // Power up in the boot loader with no application to leave for: BOOT
    // holds through INIT requests until a file has been received.
    bool startInBoot = false;
    bool eepromReads8Bytes = false;      // the ESC's EEPROM read size (0x0502 bit 6)
    EthercatFaults faults;
    // When set, the coupler's non-volatile state lives in "ecat.state" here.
    QString stateFolder;
};

// One AL control write that reached a slave.
struct EthercatStateRequest
{
    int position = 0;        // 1 = the coupler
    quint8 state = 0;        // requested state, acknowledge bit stripped
    bool acknowledge = false;
    bool broadcast = false;  // arrived by BWR/BRW/ARMW-style writes to every slave
    quint8 stateBefore = 0;  // AL status state bits when it arrived
};

// One CoE SDO download the coupler answered.
struct EthercatSdoDownload
{
    quint16 index = 0;
    quint8 subIndex = 0;
    QByteArray data;
    quint32 abortCode = 0;   // 0: answered 0x60 (accepted)
};

// FoE outcome as the boot loader saw it.
struct EthercatFoeRecord
{
    int writeRequests = 0;   // WRQs seen, whatever became of them
    QByteArray fileName;     // of the last WRQ
    quint32 password = 0;    // of the last WRQ; secret: never print it
    QByteArray file;         // bytes stored by the last accepted WRQ so far
    int segments = 0;        // DATA packets stored
    bool complete = false;   // the short last DATA arrived
    quint32 errorSent = 0;   // last FoE ERR code the slave sent, 0 none
    quint32 errorReceived = 0; // FoE ERR the master sent, 0 none
    int busyAnswers = 0;     // FoE BUSY answers the slave sent
};

class EthercatSegment
{
public:
    static constexpr quint16 kEtherType = 0x88A4;

    explicit EthercatSegment(const EthercatSegmentConfig &config = EthercatSegmentConfig());
    ~EthercatSegment();
    EthercatSegment(const EthercatSegment &) = delete;
    EthercatSegment &operator=(const EthercatSegment &) = delete;

    const EthercatSegmentConfig &config() const { return m_config; }
    int slaveCount() const { return m_config.slaveCount; }

    // One frame in, the returned frame out; empty when lost. Frames of another
    // kEtherType, or not EtherCAT commands, pass unchanged (source bit set).
    QByteArray process(const QByteArray &ethernetFrame);

    // Live switch; applies to frames processed afterwards.
    void setFaults(const EthercatFaults &faults);
    // A new device: memory, states, flash and the record start afresh.
    void reset();

    // See "Power and link" above.
    void powerOff();
    void powerOn();
    void powerCycle();
    bool powered() const;
    void setLinkUp(bool up);
    bool linkUp() const;
    bool applicationValid() const;   // the last FoE download completed: the coupler boots it
    void saveState() const;          // to stateFolder, when set
    // Called inside process() for each notable event (state change, SDO,
    // FoE step, touch of an IO slave). Keep it short; it runs under the lock.
    void setEventObserver(std::function<void(const QString &)> observer);

    // The record; each call returns a consistent copy. Each list keeps its
    // first 100 000 entries, so a simulator left running stays bounded.
    quint8 alState(int position) const;          // AL status state bits, 0 for no such slave
    quint16 alStatusCode(int position) const;
    quint16 stationAddress(int position) const;
    QVector<EthercatStateRequest> stateRequests() const;        // every slave, in arrival order
    QVector<quint8> stateRequests(int position) const;      // one slave's requested states, in order
    QVector<EthercatSdoDownload> sdoDownloads() const;
    bool unlocked() const;                        // the right unlock value reached 0x5000:03
    EthercatFoeRecord foe() const;
    QByteArray receivedFile() const;              // foe().file
    QByteArray receivedFileName() const;
    bool fileComplete() const;
    // Touching an IO slave is anything beyond discovery: a write into its
    // process memory (0x1000 and up), a request for BOOT, SAFE-OP or OP, a
    // sync manager enabled, an SII write. Reads, station addresses, INIT and
    // PRE-OP requests, EEPROM reads and clearing writes are discovery.
    bool ioSlaveTouched() const;
    QStringList ioSlaveTouches() const;           // what touched them, one line each
    QVector<quint16> eepromReads(int position) const; // SII word addresses read, in order
    int framesSeen() const;
    int framesLost() const;
    int mailboxWrites(int position) const;        // complete SM0 mailboxes taken by the slave
    // What reached one slave, in order, one token each (FoE DATA left out):
    //   "AL INIT", "AL BOOT ack", "AL PRE-OP broadcast"   AL control writes
    //   "SII 0x0014"                                     EEPROM read commands
    //   "SM1 0x1080 128 0x22 0x01"                       SM0/SM1 after a write to their registers
    //                                                    (start, length, control, activate)
    //   "SDO 0x5000:03 ok", "SDO 0x6000:01 abort 0x06020000"
    //   "FoE WRQ", "FoE complete", "FoE ERR 0x800A", "FoE ERR from master"
    // Secrets (the unlock value, the password) never appear.
    QStringList trace(int position) const;

private:
    struct Slave;
    struct Datagram;
    void processDatagram(Datagram &datagram);
    void advanceClocks();
    void note(const QString &text);
    void makeSlaves();
    void loadState();
    void saveStateLocked(bool locked) const;

    EthercatSegmentConfig m_config;
    mutable std::mutex m_mutex;
    EthercatFaults m_faults;
    std::function<void(const QString &)> m_observer;
    std::vector<std::unique_ptr<Slave>> m_slaves;
    QVector<EthercatStateRequest> m_stateRequests;
    QVector<EthercatSdoDownload> m_sdo;
    EthercatFoeRecord m_foe;
    QStringList m_touches;
    qint64 m_frames = 0; // a simulator may run for days
    qint64 m_lost = 0;
    bool m_powered = true;
    bool m_linkUp = true;
    bool m_applicationValid = true; // non-volatile
    bool m_cutDue = false;
    bool m_saveDue = false;
    bool m_cutFired = false;
};
