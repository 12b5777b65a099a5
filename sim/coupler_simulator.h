#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The Ethernet coupler as seen from the network: its UDP boot loader and its
// Modbus TCP identity registers, on real sockets bound to a loopback address.
// It runs its own thread, so a test can drive a blocking client on its own.

namespace coupler_code {
constexpr quint8 kConfirmBootMode = 0x00;
constexpr quint8 kReadData = 0x01;
constexpr quint8 kWriteData = 0x02;
constexpr quint8 kRunUserMode = 0x04;
constexpr quint8 kWriteChecksumStep2 = 0x05;
constexpr quint8 kWriteChecksumStep1 = 0x06;
constexpr quint8 kEnterBootMode = 0xAA;
} // namespace coupler_code

// Switches for the misbehaviour a client must survive. -1 means "off" for the
// command and page selectors. Settable before start, or live via setFaults().
struct CouplerFaults
{
    int silentCommand = -1;        // drop this command unprocessed, as if it got lost
    int replyDelayMs = 0;          // hold every reply back this long...
    int delayCommand = -1;         // ...or only the replies to this command
    bool wrongPageEchoWrite = false; // WRITE DATA reply echoes page + 1
    bool wrongPageEchoRead = false;  // READ DATA reply echoes page + 1
    int lengthFaultCommand = -1;   // the reply to this command has the wrong length:
    int lengthFaultDelta = 1;      // +1 appends a 0x00 byte, -1 drops the last byte
    int flipPage = -1;             // READ DATA of this page returns one corrupted byte
    int flipOffset = 0;            // which of its 256 bytes
    quint8 flipMask = 0xFF;        // XORed into that byte
    bool replyFromForeign = false; // replies leave from the foreign address only
    bool decoyFromForeign = false; // each reply is preceded by a copy from the foreign address
    int confirmModeByte = -1;      // byte 7 of the CONFIRM BOOT MODE reply, instead of the mode
    bool wrongStep2Echo = false;   // WRITE CHECKSUM Step 2 echoes altered bytes
    int goneAfterWritePages = -1;  // after this many answered WRITE DATA pages, answer nothing
    // Power fails right after the reply to the WRITE DATA page that makes this
    // many answered pages (counted since the simulator was made, power cycles
    // included) has left, on the simulator's thread: fires once, at that exact
    // point. A delayed reply (replyDelayMs) is lost with the power.
    int powerOffAfterWritePages = -1;
};

struct CouplerSimulatorConfig
{
    QString ip = QStringLiteral("127.0.0.1"); // must lie in 127.0.0.0/8
    quint16 udpPort = 10275;
    quint16 modbusPort = 502;
    bool modbusEnabled = true;     // false: nothing listens, so connections are refused
    quint16 productCode = 0x702;   // holding register 3004
    quint16 firmwareVersion = 0x1000; // holding register 3006
    bool startInBootMode = false;  // e.g. a device left in its boot loader by a failed run: no valid commit
    int modeSwitchMs = 0;          // after a mode change the device answers nothing this long
    // Second loopback address for the "reply from another address" faults, bound
    // (same UDP port as the real one) whenever it is set, so they can be switched on live.
    QString foreignAddress;
    CouplerFaults faults;
    // When set, the non-volatile state (flash, commit, and the mode the device
    // was left in) is read from "coupler.state" here at start() and written back on
    // every checksum commit, mode change, power cut and stop().
    QString stateFolder;
};

// One datagram the boot loader received, and what became of it.
struct CouplerCommandRecord
{
    enum class Outcome {
        Replied,        // answered (possibly late or faulty, as the faults say)
        NoReplyDue,     // ENTER BOOT MODE and RUN USER MODE: acted on, never answered
        BadMagic,       // shorter than 7 bytes or not "Vk-COP"
        BadLength,      // length does not match the command
        UnknownCommand,
        NotInBootMode,  // data and checksum commands in user mode are ignored
        PageOutOfRange, // page number outside 256..4351
        Silenced,       // silentCommand fault
        Gone,           // goneAfterWritePages fault
        Rebooting,      // inside modeSwitchMs after a mode change
        PoweredOff,     // arrived while the power was off
        LinkDown,       // arrived while the link was down (setLinkUp(false))
    };

    quint8 code = 0;       // byte 6, 0 when the datagram is too short
    int page = -1;         // bytes 9-10 for READ DATA and WRITE DATA, else -1
    int length = 0;
    QString sourceAddress;
    quint16 sourcePort = 0;
    quint16 listenPort = 0; // bytes 7-8, where the reply goes
    bool bootMode = false;  // the device's mode when it arrived
    Outcome outcome = Outcome::Replied;
};

// "WRITE DATA", "CONFIRM BOOT MODE", ...; "0xNN" for codes outside the table.
QString couplerCommandName(quint8 code);
QString couplerOutcomeName(CouplerCommandRecord::Outcome outcome);
// One line for logs and the verbose devsim output.
QString describeCouplerCommand(const CouplerCommandRecord &record);

struct _modbus;
struct _modbus_mapping_t;

// Power and link:
// - powerOff(): the device goes dark at once. Datagrams are lost, replies not
//   yet sent are lost, open Modbus TCP connections get no answer and no reset,
//   and the sockets stay bound, so nothing is refused either. RAM (mode,
//   Step 1 value) is lost; flash and the commit are kept.
// - powerOn(): the boot loader starts the firmware (user mode, Modbus TCP
//   identity answering) only when the committed checksum matches the flash:
//   a Step 2 that carried the Step 1 value, with no WRITE DATA since. Else it
//   stays in boot mode. Modbus TCP connections from before the cut (and those
//   the kernel took while it was dark) are reset as it comes back.
// - RUN USER MODE follows the same rule: without a valid commit the coupler
//   restarts into its boot loader again.
// - In boot mode no Modbus TCP server listens: connections are refused.
// - setLinkUp(false): a pulled cable. The device keeps running and its state,
//   but nothing gets through either way (no reply, no reset, no refusal);
//   requests the Modbus TCP clients send meanwhile wait in the connection and
//   are answered once the link is back, as TCP retransmission would deliver.
// powerOff(), powerOn(), powerCycle() and setLinkUp() are safe from any thread,
// the command observer included.
//
// State file "coupler.state" (format in sim_state.h): "flash" (1 MiB),
// "written-extent", "commit-valid" (the boot rule's flag), "committed",
// "boot-mode".

class CouplerSimulator
{
public:
    static constexpr int kFlashSize = 1 << 20;
    static constexpr int kPageSize = 256;
    static constexpr int kFirstPage = 256;
    static constexpr quint16 kProductCodeRegister = 3004;
    static constexpr quint16 kFirmwareVersionRegister = 3006;

    explicit CouplerSimulator(const CouplerSimulatorConfig &config = CouplerSimulatorConfig());
    ~CouplerSimulator();
    CouplerSimulator(const CouplerSimulator &) = delete;
    CouplerSimulator &operator=(const CouplerSimulator &) = delete;

    // Only before start().
    CouplerSimulatorConfig &config() { return m_config; }

    // Binds the sockets and starts the thread. False with errorString() when an
    // address is outside loopback or a socket cannot be bound. The device state
    // (flash, mode, record) survives stop() and a later start().
    bool start();
    void stop();
    bool isRunning() const { return m_thread.joinable(); }
    QString errorString() const;

    // Safe while running; applies to datagrams that arrive afterwards.
    void setFaults(const CouplerFaults &faults);

    // See "Power and link" above.
    void powerOff();
    void powerOn();
    void powerCycle();
    bool powered() const;
    void setLinkUp(bool up);
    bool linkUp() const;
    // The boot rule's flag: a valid commit of the flash as it stands.
    bool commitValid() const;
    // Holding registers 0 to 4095. start() loads 3004 and 3006 from the config,
    // so change those after start.
    void setHoldingRegister(quint16 address, quint16 value);
    // Called on the simulator's thread after each datagram, outside its lock.
    void setCommandObserver(std::function<void(const CouplerCommandRecord &)> observer);

    // The record. Each call returns a consistent copy, safe during the run.
    QVector<CouplerCommandRecord> commands() const;
    int commandCount() const;
    int count(quint8 code) const;  // datagrams with the magic and byte 6 = `code`, whatever their outcome
    QByteArray flash() const;      // all 1 MiB
    int writtenExtent() const;     // end of the highest page ever written, in bytes
    bool bootMode() const;         // the boot loader runs (the mode the device was left in while off)
    bool checksumCommitted() const; // last Step 2 carried the last Step 1 value, no write since
    quint32 stepOneChecksum() const; // the value the next Step 1 reply would carry
    int modbusConnections() const;  // accepted so far
    int modbusRequests() const;     // answered so far
    void clearRecord();             // forgets commands and counts, keeps flash and mode

    // Blocks until at least `n` datagrams were recorded; false on timeout.
    bool waitForCommands(int n, int timeoutMs) const;

private:
    // A reply waiting for its time; most are due at once.
    struct Pending
    {
        qint64 due;
        int fd;
        quint32 ip;
        quint16 port;
        QByteArray bytes;
    };
    void run();
    void handleDatagram(const quint8 *data, int length, quint32 sourceIp, quint16 sourcePort);
    void handleModbus(int fd);
    void queueReply(QByteArray reply, quint32 destIp, quint16 destPort, quint8 code);
    void sendDue();
    int pollTimeoutMs() const;
    void closeSockets();
    void syncModbusListener();
    bool stillServing() const;
    void powerOffLocked();
    void wake();
    void applyPowerChange();
    void saveState();
    bool loadState();

    CouplerSimulatorConfig m_config;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    CouplerFaults m_faults;
    std::function<void(const CouplerCommandRecord &)> m_observer;
    QVector<CouplerCommandRecord> m_commands;
    int m_counts[256] = {};
    QByteArray m_flash;
    int m_writtenExtent = 0;
    bool m_bootMode = false;
    bool m_committed = false;
    bool m_commitValid = true;  // non-volatile: the boot loader may start the firmware
    bool m_powered = true;
    bool m_linkUp = true;
    int m_powerEpoch = 0;       // counts power-ups; connections of an older one are reset
    bool m_cutDue = false;      // the power-off fault fired; cut once its reply is out
    bool m_saveDue = false;
    int m_changesRequested = 0; // power and link changes asked for...
    int m_changesApplied = 0;   // ...and those the thread has put into effect
    bool m_haveStepOne = false;
    quint32 m_stepOneValue = 0;
    int m_answeredWritePages = 0;
    qint64 m_quietUntilMs = 0;
    int m_modbusConnections = 0;
    int m_modbusRequests = 0;
    QString m_error;

    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    int m_wake[2] = {-1, -1};
    int m_udp = -1;
    int m_foreign = -1;
    int m_modbusListen = -1;
    _modbus *m_modbus = nullptr;
    _modbus_mapping_t *m_mapping = nullptr;
    std::vector<Pending> m_pending; // only touched by the thread
    // The record's text of the last source address: a client sends thousands of
    // datagrams from one address. Only touched by the thread.
    quint32 m_sourceIp = 0;
    QString m_sourceText;
    struct Client
    {
        int fd;
        int epoch;
    };
    std::vector<Client> m_clients; // only touched by the thread
    int m_servedEpoch = 0;         // only touched by the thread
};
