#pragma once

// The IO modules behind an Ethernet coupler, as the updater meets them: the
// coupler's Modbus TCP server (function 3 for the per-slot identity registers,
// function 0x6D for the ISP tunnel) and, behind it, one LPC-style ISP boot ROM
// per slot. Real sockets on a loopback address; the server runs its own
// threads, so a test can drive a blocking client on its own thread.
//
// How a test uses it:
//
//     LoopbackHost host;
//     ModuleSimulatorConfig config;
//     config.ip = host.address();
//     config.modbusPort = 0;                       // any free port; read it back
//     config.slot(2).productCode = 0x1234;         // per-slot identity and faults
//     config.slot(3).syncOnTry = 15;
//     ModuleSimulator sim(config);
//     QVERIFY2(sim.start(), qPrintable(sim.errorString()));
//     ... run the client against host.address() : sim.modbusPort() ...
//     QCOMPARE(sim.flash(2).left(image.size()), image);
//     QVERIFY(sim.block0CopiedLast(2));
//     QVERIFY(sim.firmwareStarted(2));
//     QCOMPARE(sim.ispLines(2).first(), QByteArray("?"));
//
// Wire behaviour of the coupler (choices where the tunnel's tables leave it open):
// - Control (01 6D 00 01 sel mode) and finish (01 6D 00 03 55 AA) are answered
//   with 9 bytes: MBAP (length 3), unit 01, function 6D, the sub-command.
//   That is exactly what a confirmation receive takes for a user-defined
//   function code, so nothing is left behind on the connection.
//   Control 0/AA opens the tunnel with no module on it; control n/AA (n 1..16)
//   resets module n into its boot ROM and connects it to the tunnel; mode 0x55
//   closes the tunnel (the module keeps running what it runs); finish ends it.
// - Pass-through (01 6D 00 02 N payload) hands the payload to the connected
//   module. When the module answers, the response is MBAP, unit 01, 6D, 00,
//   02, answer length, answer (the answer from offset 11). When it answers
//   nothing (raw data bytes, a module that is not synchronised, no module),
//   there is no response at all.
// - A wrong length, a byte 2 other than 0 or an unknown sub-command gets
//   exception 03; other function codes exception 01; registers outside the
//   slot registers, or of an empty slot, exception 02.
//
// Boot ROM behaviour follows the public LPC UART ISP description, with raw
// (not UU-encoded) data and no checksum lines: "?" -> "Synchronized\r\n", then
// "Synchronized\r\n" and the frequency line answered with echo + "OK\r\n";
// echo on until "A 0"; U, P, E, W, C, R, G, J, A and the LPC return codes.
// Flash: 64 (large) or 16 (small) sectors of sectorSize bytes from address 0;
// RAM: kRamSize bytes from kRamBase. Flash starts holding "old firmware"
// (oldFirmware()), so a missed erase shows; a copy onto flash that was not
// erased can only clear bits, as NOR flash does. "G" counts as starting the new
// firmware only for "G 33555200 T" over exactly the documented 24-byte start
// program in RAM. Module state is made at the first start(), so the per-slot
// record reads empty before it.
//
// Power and link (the whole station: the coupler and its modules):
// - powerOff(): everything goes dark at once. Requests on open connections
//   get no answer and no reset; the listening socket stays bound, so nothing
//   is refused either. The modules' RAM, ISP state and the tunnel are lost;
//   their flash is kept.
// - powerOn(): each module's boot ROM starts its firmware only when the
//   vector table in sector 0 is valid (the 32-bit sum of the first 8 words of
//   flash, little-endian, is 0); otherwise the module is held in its boot ROM,
//   and the coupler reports product code 0 and version 0 for its slot. Control
//   n/AA still takes it into ISP. Connections from before the cut are closed
//   when the client next uses them (its request is not answered); one made
//   while the station was dark is served once it is back.
// - "G" of the start program: the module counts as running its firmware (and
//   the coupler shows its identity again) only when the vector table is valid;
//   either way it leaves the ISP dialogue, as before.
// - setLinkUp(false): a pulled cable. The connections stay open but nothing is
//   answered and nothing is lost: requests sent meanwhile are served once the
//   link is back, as TCP retransmission would deliver them.
// powerOff(), powerOn(), powerCycle() and setLinkUp() are safe from any thread,
// the request observer included.
//
// State files "module-slot-N.state" (N = 1..16, format in sim_state.h), one per
// present slot: "flash" and "running-firmware". Written on every successful
// erase and copy, on a power cut and on stop().

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace isp_return {
constexpr int kCmdSuccess = 0;
constexpr int kInvalidCommand = 1;
constexpr int kSrcAddrError = 2;
constexpr int kDstAddrError = 3;
constexpr int kSrcAddrNotMapped = 4;
constexpr int kDstAddrNotMapped = 5;
constexpr int kCountError = 6;
constexpr int kInvalidSector = 7;
constexpr int kSectorNotBlank = 8;
constexpr int kSectorNotPrepared = 9;
constexpr int kCompareError = 10;
constexpr int kBusy = 11;
constexpr int kParamError = 12;
constexpr int kAddrError = 13;
constexpr int kAddrNotMapped = 14;
constexpr int kCmdLocked = 15;
constexpr int kInvalidCode = 16;
constexpr int kInvalidBaudRate = 17;
constexpr int kInvalidStopBit = 18;
constexpr int kCodeReadProtectionEnabled = 19;
} // namespace isp_return

enum class FlashLayout {
    Large, // sectors 0 to 63
    Small, // sectors 0 to 15
};

// One slot behind the coupler: the module's identity and the faults it shows.
struct ModuleSlotConfig
{
    bool present = true;             // false: empty slot; registers refused, nothing answers the tunnel
    quint16 productCode = 0x3101;    // register 100 * n + 29900
    quint16 firmwareVersion = 0x1000; // register 100 * n + 29901
    FlashLayout layout = FlashLayout::Large;
    quint32 partId = 0;              // answer to "J"; 0: the layout's own (kLargePartId / kSmallPartId)
    int syncOnTry = 1;               // answer "?" only on this try after entering ISP; 0: never
    int eraseMs = 20;                // how long "E" takes before its return code comes
    int flipAddress = -1;            // "R" returns this flash byte corrupted (flash itself stays right)
    quint8 flipMask = 0xFF;          // XORed into it
    int silentAfterPassThrough = -1; // after this many pass-through requests the module answers nothing
    char failCommand = 0;            // this ISP command letter always fails...
    int failCode = isp_return::kBusy;  // ...with this return code, doing nothing
};

// Faults of the coupler itself, the same for every slot.
struct ModuleCouplerFaults
{
    bool splitReplies = false;       // every response leaves in two writes...
    int splitAt = -1;                // ...the first this many bytes (-1: half)...
    int splitPauseMs = 50;           // ...with this pause between them
    int replyDelayMs = 0;            // module answers to ISP lines leave this much later...
    char delayCommand = 0;           // ...only those to this command letter ('?' for sync); 0: all
    int closeAfterRequests = -1;     // the coupler drops a connection after this many requests on it
    bool silentControl = false;      // control and finish requests act but get no confirmation
    bool refuseControl = false;      // control and finish requests get exception 04 and do nothing
    char foreignCommand = 0;         // responses to this ISP command letter ('?' for sync) carry a
                                     // transaction identifier other than the request's (the next one)...
    bool foreignBeforeAnswer = false; // ...in an extra response sent just before the right one, not in its place
    // The station's power fails right after the response to the request that
    // makes this many answered pass-through requests, or this many successful
    // "C" copies (either counted over all slots since the simulator was made),
    // has left: on the connection's thread, at that exact point, once.
    int powerOffAfterPassThroughs = -1;
    int powerOffAfterCopies = -1;
};

struct ModuleSimulatorConfig
{
    static constexpr int kSlotCount = 16;

    QString ip = QStringLiteral("127.0.0.1"); // must lie in 127.0.0.0/8
    quint16 modbusPort = 502;        // 0: any free port, see ModuleSimulator::modbusPort()
    bool modbusEnabled = true;       // false: nothing listens, connections are refused
    int sectorSize = 4096;           // bytes per flash sector, both layouts
    // The coupler's own identity registers 3004 (product code) and 3006
    // (version); off: they are refused like any register outside the slots.
    bool couplerIdentity = false;
    quint16 couplerProductCode = 0x702;
    quint16 couplerVersion = 0x1000;
    std::array<ModuleSlotConfig, kSlotCount> modules{}; // slot n is modules[n - 1]; see slot(n)
    ModuleCouplerFaults faults;
    // When set, each module's flash is read from here at the first start() and
    // written back as the header says.
    QString stateFolder;

    ModuleSlotConfig &slot(int n) { return modules[size_t(n - 1)]; }
    const ModuleSlotConfig &slot(int n) const { return modules[size_t(n - 1)]; }
};

// One Modbus TCP request as the coupler received it.
struct ModuleRequestRecord
{
    enum class Kind {
        ReadRegisters, // function 3
        Control,       // 6D sub-command 1
        PassThrough,   // 6D sub-command 2
        Finish,        // 6D sub-command 3
        Refused,       // answered with a Modbus exception
    };
    Kind kind = Kind::Refused;
    QByteArray pdu;      // from the unit identifier on: what the client handed to its raw send
    quint16 transaction = 0;
    int slot = 0;        // module on the tunnel when it arrived (after it, for control n/AA); 0: none
    bool answered = false;
    QByteArray answer;   // pass-through: the module's serial answer; empty when none
};

// One line for logs and the verbose devsim output: the request, the module on
// the tunnel, and what came back (ISP text shown escaped, raw data as a count).
QString describeModuleRequest(const ModuleRequestRecord &record);

// One item of a module's dialogue, in the order it happened.
struct IspEvent
{
    enum class Kind {
        Control, // a control or finish request while this module was on the tunnel
        Line,    // an ISP command line ("?" has no line end; others end in "\r\n")
        Data,    // raw bytes taken by a "W" command
    };
    Kind kind = Kind::Line;
    QByteArray bytes;    // the request's 6 bytes, the line as received, or the data
    int returnCode = -1; // the LPC return code the line got; -1: none (sync lines, data, control)
};

// One "C" command that reached the flash.
struct FlashCopy
{
    int flashAddress = 0;
    int ramAddress = 0;
    int count = 0;
    bool ontoErased = true; // every target byte was 0xFF before
};

struct ModuleSlotState;

class ModuleSimulator
{
public:
    static constexpr quint32 kRamBase = 0x02000000;
    static constexpr int kRamSize = 0x8000;
    static constexpr quint32 kStartProgramAddress = 33555200; // 0x02000300
    static constexpr quint32 kLargePartId = 0x207C0000;  // decimal 544997376, begins "5449"
    static constexpr quint32 kSmallPartId = 0x207A0000;  // decimal 544866304, begins "5448"
    static constexpr int kUnlockCode = 23130;

    explicit ModuleSimulator(const ModuleSimulatorConfig &config = ModuleSimulatorConfig());
    ~ModuleSimulator();
    ModuleSimulator(const ModuleSimulator &) = delete;
    ModuleSimulator &operator=(const ModuleSimulator &) = delete;

    // Only before the first start().
    ModuleSimulatorConfig &config() { return m_config; }

    // Binds and starts the server thread. False with errorString() when the
    // address is outside loopback or the port cannot be bound. Module state
    // (flash, record) survives stop() and a later start().
    bool start();
    void stop();
    bool isRunning() const { return m_thread.joinable(); }
    QString errorString() const;
    quint16 modbusPort() const; // the bound port (the configured one, or the kernel's pick for 0)

    // Safe while running: identity and faults of a slot (its layout and
    // presence stay as they were at the first start).
    void setSlotConfig(int slot, const ModuleSlotConfig &config);
    void setCouplerFaults(const ModuleCouplerFaults &faults);

    // See "Power and link" above.
    void powerOff();
    void powerOn();
    void powerCycle();
    bool powered() const;
    void setLinkUp(bool up);
    bool linkUp() const;
    // Called on a server thread after each request, outside the lock.
    void setRequestObserver(std::function<void(const ModuleRequestRecord &)> observer);

    // The record; each call returns a consistent copy, safe during the run.
    QVector<ModuleRequestRecord> requests() const;
    int requestCount(quint8 function) const;      // Modbus requests with this function code, answered or not
    int modbusConnections() const;                // accepted so far
    QVector<IspEvent> dialogue(int slot) const;   // control requests, lines and data, in order
    QList<QByteArray> ispLines(int slot) const;   // the Line events only
    QList<QByteArray> controlRequests() const;    // every control and finish request's 6 bytes, in order
    QByteArray flash(int slot) const;             // the whole flash of the slot's layout
    QVector<FlashCopy> copies(int slot) const;    // successful "C" commands, in order
    bool block0CopiedLast(int slot) const;        // the last successful "C" wrote flash address 0
    int eraseCount(int slot) const;               // successful "E" commands
    int syncTries(int slot) const;                // "?" received since the module last entered ISP
    bool firmwareStarted(int slot) const;         // "G 33555200 T" ran the documented start program
    bool runningFirmware(int slot) const;         // the module runs its firmware, not its boot ROM
    static bool vectorTableValid(const QByteArray &flash); // the boot ROM's test of sector 0
    bool ranUnknownCode(int slot) const;          // "G" ran anything else
    QByteArray startRequest(int slot) const;      // payload of the pass-through that carried the start program
    void clearRecord();                           // forgets requests and dialogues, keeps flash

    // The "old firmware" every flash holds at start: no byte is 0xFF, and its
    // vector table is valid, so the module runs it.
    static QByteArray oldFirmware(int size);
    // The 24 bytes of Thumb code that start the new firmware from its vector table.
    static QByteArray startProgram();
    static QString layoutName(FlashLayout layout);

    // Blocks until at least `n` requests were recorded; false on timeout.
    bool waitForRequests(int n, int timeoutMs) const;

private:
    struct Connection;
    void run();
    void serve(Connection *connection);
    bool pause(int ms) const;
    void prepareSlots();
    QByteArray handleRequest(const QByteArray &adu, ModuleRequestRecord &record, int &answerDelayMs);
    QByteArray feedModule(int slot, const QByteArray &payload, int &answerDelayMs);
    void sendResponse(Connection *connection, const QByteArray &response);
    void closeAll();
    bool awaitService(const Connection *connection);
    void notifyPower();
    void powerOffLocked();
    void saveSlots(quint32 mask);
    void loadSlots();

    ModuleSimulatorConfig m_config;
    quint16 m_boundPort = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    mutable std::condition_variable m_stopSignal;
    std::function<void(const ModuleRequestRecord &)> m_observer;
    QVector<ModuleRequestRecord> m_requests;
    QList<QByteArray> m_controls;
    QVector<IspEvent> m_unattributed; // control requests before any module was on the tunnel
    int m_functionCounts[256] = {};
    int m_connections = 0;
    int m_tunnelSlot = 0;   // module whose serial line the tunnel reaches now
    int m_dialogueSlot = 0; // module the control requests belong to
    std::vector<std::unique_ptr<ModuleSlotState>> m_slots;
    bool m_powered = true;
    bool m_linkUp = true;
    int m_powerEpoch = 0;        // counts power-ups; connections of an older one are closed
    int m_passThroughsAnswered = 0;
    int m_copiesDone = 0;
    bool m_cutDue = false;       // a power-off fault fired; cut once its response is out
    quint32 m_saveDue = 0;       // bit n - 1: slot n's flash changed
    QString m_error;

    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    int m_wake[2] = {-1, -1};
    int m_listen = -1;
    std::mutex m_connectionsMutex;
    std::vector<std::unique_ptr<Connection>> m_clients;
};
