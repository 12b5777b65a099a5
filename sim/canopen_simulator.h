#pragma once

// The CANopen coupler behind its USB serial pass-through adapter, on a
// pseudo-terminal. The adapter carries CAN frames as byte blocks (COB-ID
// little-endian, data length, data); the coupler behind it answers expedited
// SDOs (CiA 301) on COB-ID 0x600 + node with 0x580 + node and sends its boot-up
// frame 0x700 + node after restarting into its firmware.
//
// Usage:
//   CanopenSimulatorConfig config;
//   config.nodeId = 5;
//   config.commandKey = ...;        // the deployment's keys; the device checks them
//   config.programmingKey = ...;
//   config.linkPath = dir + "/ttyCOP"; // optional symlink to the slave side
//   CanopenSimulator sim(config);
//   if (!sim.start()) qFatal("%s", qPrintable(sim.errorString()));
//   open(sim.slavePath()) ... write request frames, read answers ...
//   sim.flash(), sim.requests(), sim.modeChanges() for assertions.
//
// The device thread serves the pty's master side; the simulator keeps one
// descriptor of the slave side open itself so the master never sees a hang-up
// while the client reopens the port. A USB adapter loses its exclusive-open
// flag (TIOCEXCL) when its last user closes it, but a pty keeps it for as long
// as the simulator holds the other side: so the simulator watches the slave
// side's closes (inotify) and clears the flag once no descriptor of it is left
// open anywhere (/proc), killed clients included (see waitForPortReleased()).
//
// Power and link (the coupler behind the adapter; the adapter and the pty stay):
// - powerOff(): the coupler goes dark at once: frames are lost, answers not yet
//   sent are lost, no boot-up frame. RAM (mode, unlock, window, a restart in
//   progress) is lost; flash and the commit flag are kept.
// - powerOn(): the boot loader starts the firmware (boot-up frame, 0x5101
//   reads the user tag) only when the last 0x5100:06 was followed by an
//   accepted 0x5100:04; otherwise the coupler stays in its boot loader (0x5101
//   reads "boot", no boot-up frame). Either takes restartMs.
// - setLinkUp(false): the CAN cable pulled: the coupler keeps its state, but
//   no frame gets through either way until setLinkUp(true).
// powerOff(), powerOn(), powerCycle() and setLinkUp() are safe from any thread,
// the frame observer included.
//
// State file "cop.state" (format in sim_state.h): "flash", "written-extent",
// "commit-valid" (the boot rule's flag), "committed", "boot-mode". Written on
// every programmed block, commit, mode change, power cut and stop().

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace canopen_object {
constexpr quint16 kDeviceType = 0x1000;
constexpr quint16 kErrorRegister = 0x1001;
constexpr quint16 kIdentity = 0x1018;
constexpr quint16 kCommand = 0x5100;  // :01-:04 command key, :06/:07 address, :08 programming key
constexpr quint16 kMode = 0x5101;     // :00 mode tag
constexpr quint16 kWindow = 0x5102;   // :00-:3F, 4 bytes each
} // namespace canopen_object

namespace canopen_abort {
constexpr quint32 CommandSpecifier = 0x05040001;  // unknown or unsupported client command
constexpr quint32 kWriteOnly = 0x06010001;         // attempt to read a write-only object
constexpr quint32 kReadOnly = 0x06010002;          // attempt to write a read-only object
constexpr quint32 kNoObject = 0x06020000;          // object does not exist
constexpr quint32 kLengthMismatch = 0x06070010;    // size indicated does not match the object
constexpr quint32 kNoSubIndex = 0x06090011;        // sub-index does not exist
constexpr quint32 kInvalidValue = 0x06090030;      // value range exceeded: wrong key, unaligned address
constexpr quint32 kValueTooHigh = 0x06090031;      // address past the flash
constexpr quint32 kValueTooLow = 0x06090032;       // address below the flash
constexpr quint32 kDeviceState = 0x08000022;       // not possible in the present mode
} // namespace canopen_abort

// Mode tags as the device answers 0x5101:00 (32-bit values, sent little-endian).
constexpr quint32 kCanopenBootTag = 0x626F6F74;
constexpr quint32 kCanopenUserTag = 0x6E6F726D;

// Switches for the misbehaviour a client must survive. Settable before start,
// or live via setFaults(); -1 means "off" for the numeric selectors.
struct CanopenFaults
{
    bool silent = false;              // the coupler answers nothing (the adapter still takes frames)
    int silentAfterRequests = -1;     // answer nothing once this many SDO requests were answered
    bool bootEntryFails = false;      // after 0x5100:01 it restarts into its firmware again
    qint64 modeTag = -1;              // 0x5101:00 answers this 32-bit value instead of the mode's tag
    qint64 flipAddress = -1;          // the window upload carrying this flash address returns...
    quint8 flipMask = 0xFF;           // ...that byte XORed with this mask (the flash stays right)
    bool noBootUp = false;            // no boot-up frame after restarting into the firmware
    bool stayInBootAfterRestart = false; // 0x5100:03 restarts into the boot loader again (boot-up frame still sent)
    bool splitAnswers = false;        // every frame leaves in two writes...
    int splitAt = 5;                  // ...of this many bytes and the rest...
    int splitPauseMs = 50;            // ...with this pause between them
    int answerDelayMs = 0;            // every answer leaves this long after its request
    bool refuseFill = false;          // 0x5100:07 is refused (abort "device state"), the window stays as it is
    bool portHeld = false;            // the slave side is held exclusively (TIOCEXCL and flock) from start()
    int abortIndex = -1;              // every SDO request to this object...
    int abortSubIndex = -1;           // ...and this sub-index (-1: any) is refused, nothing done...
    quint32 abortCode = 0x08000020;   // ...with this abort code
    // The power fails right after the answer to the 0x5100:06 (program the
    // window into flash) that makes this many answered ones (counted since the
    // simulator was made), on the simulator's thread, once. A delayed or split
    // answer is lost with the power.
    int powerOffAfterProgrammedBlocks = -1;
};

// The other nodes on the bus, all of which the adapter passes to the port
// (CiA 301 predefined connection set). Fixed at start().
struct CanopenBusTraffic
{
    QVector<quint8> heartbeatNodes; // each sends its heartbeat 0x700 + node (state operational)...
    int heartbeatMs = 100;          // ...at this interval
    int emergencyMs = 0;            // the first of them sends an emergency 0x080 + node this often (0: never)
    int pdoMs = 0;                  // the first of them sends its TPDO1 0x180 + node this often (0: never)
    quint8 otherSdoNode = 0;        // when set, that node's SDO upload answers, holding...
    quint32 otherSdoValue = 0x6E6F726D; // ...this value, go out...
    bool otherSdoAfterBootUp = false;   // ...once after each boot-up frame, about 0x5101:00; else just
                                        // before each answer of ours, about the same object
    int backlog = 64;               // frames the adapter holds for a port that is not read; more are lost
};

struct CanopenSimulatorConfig
{
    QString linkPath;               // when set, a symlink to the slave side (a stale symlink is replaced)
    quint8 nodeId = 1;              // 1 to 127
    quint32 commandKey = 0;         // 0x5100:01 to :04
    quint32 programmingKey = 0;     // 0x5100:08
    bool startInBootMode = false;   // e.g. a coupler left in its boot loader by a failed run
    int restartMs = 0;              // frames arriving while it restarts are lost
    quint32 deviceType = 0x00000191; // 0x1000
    quint32 vendorId = 0x00000000;   // 0x1018:01
    quint32 productCode = 0x00000000; // 0x1018:02
    quint32 revision = 0x00010000;    // 0x1018:03
    quint32 serialNumber = 0x00000001; // 0x1018:04
    CanopenFaults faults;
    CanopenBusTraffic traffic;
    // When set, the non-volatile state is read from "cop.state" here at
    // start() and written back as the header says.
    QString stateFolder;
};

enum class CanopenMode { User, Boot };

// One frame the adapter took from the port, and what became of it.
struct CanopenFrameRecord
{
    enum class Outcome {
        Answered,     // SDO answered with its confirmation (or upload data)
        Aborted,      // SDO answered with an abort frame, `abortCode`
        NoAnswerDue,  // 0x5100:01 and :03 accepted (the coupler restarts), or a client abort
        OtherFrame,   // not an SDO request to this node: nothing on the bus answers
        BadLength,    // an SDO request to this node whose data length is not 8: ignored
        Malformed,    // data length above 8: the three header bytes were dropped
        Restarting,   // lost while the coupler restarted
        Silenced,     // the silent faults
        PoweredOff,   // lost: the coupler's power was off
        LinkDown,     // lost: the link was down (setLinkUp(false))
    };

    QByteArray bytes;      // the frame as received
    quint16 cobId = 0;
    quint8 length = 0;     // the data length byte
    quint8 command = 0;    // SDO command byte, 0 for other frames
    quint16 index = 0;
    quint8 subIndex = 0;
    quint32 data = 0;      // SDO data bytes 4-7 as a little-endian value
    CanopenMode mode = CanopenMode::User; // the coupler's mode when it arrived
    Outcome outcome = Outcome::OtherFrame;
    quint32 abortCode = 0;
    QByteArray answer;     // the frame sent back, empty when none
};

struct CanopenModeChange
{
    CanopenMode mode = CanopenMode::User; // the mode it restarted into
    int request = -1;             // index into requests() of the frame that caused it, -1 at start
    bool bootUpSent = false;
};

QString canopenOutcomeName(CanopenFrameRecord::Outcome outcome);
// One line for logs and the verbose devsim output; keys are shown as "(key)".
QString describeCanopenFrame(const CanopenFrameRecord &record);

class CanopenSimulator
{
public:
    static constexpr quint32 kFlashBase = 0x8000;
    static constexpr int kFlashSize = 0x20000; // 0x8000 to 0x27FFF
    static constexpr int kWindowSize = 256;

    explicit CanopenSimulator(const CanopenSimulatorConfig &config = CanopenSimulatorConfig());
    ~CanopenSimulator();
    CanopenSimulator(const CanopenSimulator &) = delete;
    CanopenSimulator &operator=(const CanopenSimulator &) = delete;

    // Only before start().
    CanopenSimulatorConfig &config() { return m_config; }

    // Makes the pseudo-terminal (raw mode), the symlink, and starts the thread.
    // False with errorString() when any of it fails. The device state (flash,
    // mode, record) survives stop() and a later start(); each start makes a new pty.
    bool start();
    // Stops the thread, closes the pty and removes the symlink it made.
    void stop();
    bool isRunning() const { return m_thread.joinable(); }
    QString errorString() const;

    // The slave side (/dev/pts/N) while running, else empty.
    QString slavePath() const;
    // The symlink when one was asked for, else the slave side.
    QString portPath() const;

    // Safe while running; applies to frames that arrive afterwards.
    void setFaults(const CanopenFaults &faults);

    // See "Power and link" above.
    void powerOff();
    void powerOn();
    void powerCycle();
    bool powered() const;
    void setLinkUp(bool up);
    bool linkUp() const;
    bool commitValid() const;  // the boot rule's flag: no programmed block since the last commit

    // Descriptors open on the port now, in any process (the simulator's own
    // hold not counted; other users' processes only when running as root).
    int portClients() const;
    // Blocks until no client has the port open and its exclusive flag is
    // cleared; false on timeout.
    bool waitForPortReleased(int timeoutMs) const;
    // Called on the simulator's thread after each frame, outside its lock.
    void setFrameObserver(std::function<void(const CanopenFrameRecord &)> observer);

    // The record. Each call returns a consistent copy, safe during the run.
    QVector<CanopenFrameRecord> requests() const;
    int requestCount() const;
    // SDO requests to this node for index:subIndex, whatever their outcome.
    int count(quint16 index, quint8 subIndex) const;
    QVector<CanopenModeChange> modeChanges() const;
    QByteArray flash() const;       // kFlashSize bytes, from kFlashBase; erased bytes are 0xFF
    QByteArray window() const;      // the 256-byte window
    int writtenExtent() const;      // end of the highest block ever programmed, from kFlashBase
    CanopenMode mode() const;           // while the power is off: the mode it was in
    bool restarting() const;
    bool programmingUnlocked() const; // 0x5100:08 accepted since entering the boot loader
    bool committed() const;           // 0x5100:04 accepted after the last programmed block
    int bootUpFrames() const;         // boot-up frames sent
    int trafficFrames() const;        // frames of other nodes sent (heartbeats, emergencies, PDOs, SDO answers)
    void clearRecord();               // forgets frames and mode changes, keeps flash and mode

    // Blocks until at least `n` frames were recorded; false on timeout.
    bool waitForRequests(int n, int timeoutMs) const;

private:
    struct Outgoing
    {
        qint64 due;
        QByteArray bytes;
    };
    void run();
    void consumeInput();
    void handleFrame(const QByteArray &frame);
    void handleSdo(CanopenFrameRecord &r, const quint8 *d);
    void queueFrame(const QByteArray &frame, qint64 due);
    void finishRestart();
    void writeDue();
    void sendTraffic(qint64 now);
    void queueTraffic(const QByteArray &frame, qint64 now);
    int pollTimeoutMs(qint64 now) const;
    void closePty();
    void powerOffLocked();
    void wake();
    void saveState();
    void loadState();
    void watchOpens();

    CanopenSimulatorConfig m_config;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    CanopenFaults m_faults;
    std::function<void(const CanopenFrameRecord &)> m_observer;
    QVector<CanopenFrameRecord> m_requests;
    QVector<CanopenModeChange> m_modeChanges;
    QByteArray m_flash;
    QByteArray m_window;
    int m_writtenExtent = 0;
    CanopenMode m_mode = CanopenMode::User;
    bool m_unlocked = false;
    bool m_committed = false;
    bool m_commitValid = true;  // non-volatile: the boot loader may start the firmware
    bool m_powered = true;
    bool m_linkUp = true;
    bool m_cutDue = false;      // the power-off fault fired; cut once its answer is out
    bool m_saveDue = false;
    int m_programmedAnswered = 0;
    int m_changesRequested = 0; // power and link changes asked for...
    int m_changesApplied = 0;   // ...and those the thread has put into effect
    int m_answeredSdo = 0;
    int m_bootUps = 0;
    int m_trafficSent = 0;
    qint64 m_nextHeartbeat = -1;      // only touched by the thread, like the two below
    qint64 m_nextEmergency = -1;
    qint64 m_nextPdo = -1;
    quint16 m_pdoCounter = 0;
    qint64 m_restartUntilMs = -1;     // >= 0 while restarting
    CanopenMode m_restartInto = CanopenMode::User;
    qint64 m_windowAddress = -1;      // flash address the window was last filled from
    bool m_restartBootUp = false;
    QString m_error;
    QString m_slavePath;
    QString m_linkMade;

    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    int m_wake[2] = {-1, -1};
    int m_master = -1;
    int m_slaveHold = -1;
    int m_inotify = -1;
    QByteArray m_input;                  // only touched by the thread
    std::deque<Outgoing> m_outgoing;     // only touched by the thread
};
