/*
 * Plays a Modbus TCP coupler with modules behind it on a loopback address. run() accepts
 * connections and gives each its own thread in serve(), which reads one frame at a time, waits
 * until power and link are up, lets handleRequest() work out the reply and then sends it.
 * Pass-through payloads go to the selected ModuleSlotState, which answers as a boot ROM through
 * receive(), handleLine() and execute(). m_mutex guards slots, records and settings,
 * m_connectionsMutex guards the list of connections, and files, sleeps and socket traffic are
 * handled with m_mutex released. Slots are built on the first start() and outlive stop(), so flash
 * and records carry over to the next start().
 */
#include "sim/module_simulator.h"
#include "sim/sim_state.h"

#include <QLoggingCategory>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One line per request is too much for test output unless asked for.
Q_LOGGING_CATEGORY(lcModuleSim, "fenlowe.sim.module", QtInfoMsg)

namespace {

// Transaction, protocol and length take two bytes each and the unit one, so the function code sits
// at index 7 of a frame.
constexpr int kMbapLength = 7;
constexpr int kMaxAdu = 260;
// Comes to 260 - 7 - 4 = 249, which also fits the single length byte in front of a pass-through
// answer.
constexpr int kMaxAnswer = kMaxAdu - kMbapLength - 4; // function, 00, sub-command, length
constexpr quint8 kFunctionReadHolding = 0x03;
constexpr quint8 kFunctionTunnel = 0x6D;
constexpr quint8 kSubControl = 0x01;
constexpr quint8 kSubPassThrough = 0x02;
constexpr quint8 kSubFinish = 0x03;
constexpr quint8 kExceptionIllegalFunction = 0x01;
constexpr quint8 kExceptionIllegalAddress = 0x02;
constexpr quint8 kExceptionIllegalValue = 0x03;
constexpr quint8 kExceptionServerFailure = 0x04;
constexpr int kLineLimit = 256; // a line longer than this is noise, as for a real receive buffer

bool parseLoopback(const QString &text, quint32 &hostOrder)
{
    in_addr addr{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &addr) != 1)
        return false;
    hostOrder = ntohl(addr.s_addr);
    return (hostOrder >> 24) == 127;
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Decimal only, as the ISP command handler takes its parameters.
bool parseDecimal(const QByteArray &text, quint32 &value)
{
    // Ten digits are enough for 4294967295 and keep the 64-bit sum below from overflowing. The
    // range check after the loop then refuses values such as 4294967296.
    if (text.isEmpty() || text.size() > 10)
        return false;
    quint64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + quint64(c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    value = quint32(v);
    return true;
}

QByteArray codeLine(int code)
{
    return QByteArray::number(code) + "\r\n";
}

// Keeps the low 16 bits of `value`. The caller sees to it that `at` and `at + 1` lie inside the
// array.
void putBe16(QByteArray &bytes, int at, int value)
{
    bytes[at] = char((value >> 8) & 0xFF);
    bytes[at + 1] = char(value & 0xFF);
}

int be16(const QByteArray &bytes, int at)
{
    // Without the quint8 casts a byte of 0x80 or more could be sign-extended and spoil the high
    // half.
    return (quint8(bytes[at]) << 8) | quint8(bytes[at + 1]);
}

// A response with the request's transaction and unit; `pdu` starts at the function code.
QByteArray response(const QByteArray &request, const QByteArray &pdu)
{
    QByteArray r(kMbapLength, '\0');
    r[0] = request[0];
    r[1] = request[1];
    // The MBAP length counts the unit byte as well as the PDU, hence the extra one: a 2-byte
    // exception is sent with length 3. Bytes 2 and 3 stay zero as the protocol identifier.
    putBe16(r, 4, pdu.size() + 1);
    r[6] = request[6];
    return r + pdu;
}

// Marks the refusal by setting the top bit of the function code, so 0x03 comes back as 0x83 and
// 0x6D as 0xED. The request must reach at least to its function code at index 7.
QByteArray exception(const QByteArray &request, quint8 code)
{
    QByteArray pdu(2, '\0');
    pdu[0] = char(quint8(request[7]) | 0x80);
    pdu[1] = char(code);
    return response(request, pdu);
}

// Blocks until `length` bytes are in, since TCP may deliver a frame in pieces. End of stream and
// errors both give false, and that is how the shutdown() in closeAll() gets a waiting connection
// thread to leave.
bool readFull(int fd, char *into, int length)
{
    int done = 0;
    while (done < length) {
        const ssize_t n = ::recv(fd, into + done, size_t(length - done), 0);
        if (n > 0)
            done += int(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

bool writeFull(int fd, const char *from, int length)
{
    int done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, from + done, size_t(length - done), MSG_NOSIGNAL);
        if (n > 0)
            done += int(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

// Gives one readable line per recorded request. The recorded bytes start at the unit identifier,
// not at the function code, so the register address is at 2, the control selector and mode at 4
// and 5, and a pass-through payload begins at 5. Short records of refused or odd requests are
// covered by the size checks.
QString describeModuleRequest(const ModuleRequestRecord &r)
{
    using K = ModuleRequestRecord::Kind;
    // ISP lines are ASCII; anything else in a payload is image data.
    const auto text = [](const QByteArray &bytes) -> QString {
        QString out;
        for (char c : bytes) {
            if (c == '\r')
                out += QStringLiteral("\\r");
            else if (c == '\n')
                out += QStringLiteral("\\n");
            else if (c >= 0x20 && c < 0x7F)
                out += QLatin1Char(c);
            else
                return QStringLiteral("%1 data bytes").arg(bytes.size());
        }
        return QLatin1Char('"') + out + QLatin1Char('"');
    };
    QString line;
    switch (r.kind) {
    case K::ReadRegisters:
        line = r.pdu.size() >= 6 ? QStringLiteral("read registers %1 count %2")
                                       .arg(be16(r.pdu, 2)).arg(be16(r.pdu, 4))
                                 : QStringLiteral("read registers");
        break;
    case K::Control:
        // The selector is shown in decimal and the mode in hexadecimal, so bytes 03 AA read as
        // "control 3/AA".
        line = QStringLiteral("control %1/%2")
                   .arg(r.pdu.size() > 4 ? quint8(r.pdu[4]) : 0)
                   .arg(QString::number(r.pdu.size() > 5 ? quint8(r.pdu[5]) : 0, 16).toUpper());
        break;
    case K::Finish:
        line = QStringLiteral("finish");
        break;
    case K::PassThrough:
        line = QStringLiteral("pass-through %1").arg(text(r.pdu.mid(5)));
        break;
    case K::Refused:
        line = QStringLiteral("refused %1").arg(hex(r.pdu));
        break;
    }
    if (r.slot > 0)
        line += QStringLiteral(", module %1").arg(r.slot);
    if (r.kind == K::PassThrough && !r.answered) {
        line += QStringLiteral(" -> no answer");
    } else if (r.kind == K::PassThrough) {
        // A read answers with its return code line and then raw bytes.
        const int end = r.answer.indexOf('\n') + 1;
        const QString head = text(r.answer.left(end > 0 ? end : r.answer.size()));
        line += QStringLiteral(" -> %1").arg(head);
        if (end > 0 && end < r.answer.size())
            line += QStringLiteral(" + %1").arg(text(r.answer.mid(end)));
    }
    return line;
}

// One module: its boot ROM's state and what it received.
struct ModuleSlotState
{
    // The handshake runs through these in order: '?' is answered with "Synchronized", the client
    // sends that word back, then a decimal frequency, and from Ready on lines are commands. A
    // wrong sync word leads back to AwaitQuestion, while an unreadable frequency leaves the state
    // as it is.
    enum class Sync { AwaitQuestion, AwaitSyncWord, AwaitFrequency, Ready };

    ModuleSlotConfig config;
    int sectorSize = 4096;
    QByteArray flash;
    QByteArray ram = QByteArray(ModuleSimulator::kRamSize, '\0');
    // One flag per sector, set by "P" and used up by a successful erase or copy, so each of those
    // needs its own "P" first.
    std::vector<bool> prepared;

    Sync sync = Sync::AwaitQuestion;
    bool echo = true;
    bool unlocked = false;
    bool running = false; // left the boot ROM with "G"
    bool firmwareRunning = true; // runs its firmware, not the boot ROM
    bool identityShown = true;   // the coupler learned its identity: it ran its firmware when last seen
    QByteArray line;
    quint32 dataAddress = 0;
    // Bytes of a "W" still to come. While it is above zero, receive() takes its input as raw data
    // and not as lines.
    int dataRemaining = 0;
    bool dataIsStartProgram = false;
    // Counts the requests sent to this slot for silentAfterPassThrough. Neither enterIsp() nor
    // clearRecord() sets it back.
    int passThroughs = 0;
    int syncTries = 0;

    QVector<IspEvent> dialogue;
    QVector<FlashCopy> copies;
    int erases = 0;
    bool started = false;
    bool unknownCode = false;
    QByteArray startRequest;

    int sectors() const { return config.layout == FlashLayout::Large ? 64 : 16; }
    // A configured value of 0 means the default for the slot's flash layout.
    quint32 partId() const
    {
        if (config.partId != 0)
            return config.partId;
        return config.layout == FlashLayout::Large ? ModuleSimulator::kLargePartId : ModuleSimulator::kSmallPartId;
    }
    // The end is added up in 64 bits because a 32-bit sum could wrap: 0xFFFFFFFC plus 8 would come
    // out as 4 and look small enough.
    bool inRam(quint32 address, quint32 count) const
    {
        return address >= ModuleSimulator::kRamBase
               && quint64(address) + count <= quint64(ModuleSimulator::kRamBase) + ModuleSimulator::kRamSize;
    }
    // Flash is mapped from address 0, so an address doubles as an index into `flash`.
    bool inFlash(quint32 address, quint32 count) const { return quint64(address) + count <= quint64(flash.size()); }

    // The reset into the boot ROM that control n/AA causes.
    void enterIsp()
    {
        // What belongs to a running session goes back to its first state, RAM included, so a
        // client has to unlock, prepare and upload again. Flash, the recorded dialogue and the
        // erase and copy records stay. identityShown also keeps its value, so register reads still
        // give an identity learned earlier.
        sync = Sync::AwaitQuestion;
        echo = true;
        unlocked = false;
        running = false;
        firmwareRunning = false;
        line.clear();
        dataRemaining = 0;
        dataIsStartProgram = false;
        syncTries = 0;
        std::fill(prepared.begin(), prepared.end(), false);
        ram.fill('\0');
    }

    // Feeds the module's serial line; returns what it sends back. `delayMs`
    // grows by the time its commands take.
    QByteArray receive(const QByteArray &payload, const ModuleCouplerFaults &faults, int &delayMs)
    {
        QByteArray answer;
        int at = 0;
        while (at < payload.size()) {
            // Data is taken before anything else, without echo and without looking at its values,
            // so a newline or '?' inside an image cannot be mistaken for text. One payload may
            // finish the data and go on with a command line; 512 bytes sent in payloads of 200
            // arrive as 200, 200 and 112.
            if (dataRemaining > 0) {
                const int n = qMin(dataRemaining, payload.size() - at);
                const QByteArray data = payload.mid(at, n);
                // The copy has no bounds check of its own. It relies on "W" having checked the
                // full range with inRam(), and on dataAddress and dataRemaining moving by the same
                // `n`.
                std::memcpy(ram.data() + (dataAddress - ModuleSimulator::kRamBase), data.constData(), size_t(n));
                dialogue.push_back({IspEvent::Kind::Data, data, -1});
                // Keeps the whole pass-through payload and not just the part that is data. When
                // the start program comes in several requests, the last one is what remains.
                if (dataIsStartProgram)
                    startRequest = payload;
                dataAddress += quint32(n);
                dataRemaining -= n;
                at += n;
                continue;
            }
            const char c = payload[at++];
            // Counts as a sync attempt in this state alone; later a '?' is an ordinary character
            // of a line.
            if (sync == Sync::AwaitQuestion && c == '?') {
                ++syncTries;
                dialogue.push_back({IspEvent::Kind::Line, QByteArray("?"), -1});
                // With syncOnTry at 3 the first two attempts get silence and the third gets the
                // reply. Zero or less means that the module does not synchronize at all.
                if (config.syncOnTry > 0 && syncTries >= config.syncOnTry) {
                    answer += "Synchronized\r\n";
                    sync = Sync::AwaitSyncWord;
                    addDelay(faults, '?', delayMs);
                }
                continue;
            }
            // Before autobaud the module answers nothing; its lines are kept for the record.
            if (echo && sync != Sync::AwaitQuestion)
                answer += c;
            line += c;
            if (c != '\n') {
                // Drops what has been gathered so far and stays in the same state, so input
                // without a newline cannot grow the buffer without end.
                if (line.size() > kLineLimit)
                    line.clear();
                continue;
            }
            const QByteArray received = line;
            line.clear();
            // The echo of the line is already in `answer`, so the reply follows it. This also
            // means that "A 0" is still echoed in full and silence starts with the next line.
            answer += handleLine(received, faults, delayMs);
        }
        return answer;
    }

    // Adds to the reply's delay without sleeping, because this runs with m_mutex held; serve()
    // does the waiting later. A delayCommand of 0 matches every command. The handshake steps pass
    // '?', 'S' and the first digit of the frequency in place of a command letter.
    void addDelay(const ModuleCouplerFaults &faults, char command, int &delayMs) const
    {
        if (faults.replyDelayMs > 0 && (faults.delayCommand == 0 || faults.delayCommand == command))
            delayMs += faults.replyDelayMs;
    }

    // Expects a complete line ending in '\n' and gives back the reply, empty where the module
    // stays silent. The line is recorded before it is judged, so lines sent before synchronization
    // appear in the dialogue too, with -1 as their return code.
    QByteArray handleLine(const QByteArray &received, const ModuleCouplerFaults &faults, int &delayMs)
    {
        QByteArray text = received;
        text.chop(1);
        if (text.endsWith('\r'))
            text.chop(1);
        dialogue.push_back({IspEvent::Kind::Line, received, -1});
        // A reference into the vector, good until the next append to `dialogue`. Nothing between
        // here and the line that stores the return code may add an event.
        IspEvent &event = dialogue.last();

        switch (sync) {
        case Sync::AwaitQuestion:
            return {};
        case Sync::AwaitSyncWord:
            if (text != "Synchronized") {
                // syncTries is not set back, so with the same settings the next '?' is answered at
                // once.
                sync = Sync::AwaitQuestion; // back to autobaud
                return {};
            }
            sync = Sync::AwaitFrequency;
            addDelay(faults, 'S', delayMs);
            return "OK\r\n";
        case Sync::AwaitFrequency: {
            quint32 kHz = 0;
            if (!parseDecimal(text, kHz))
                return {};
            sync = Sync::Ready;
            // parseDecimal() refuses empty text, so there is a first character here.
            addDelay(faults, text.at(0), delayMs);
            return "OK\r\n";
        }
        case Sync::Ready:
            break;
        }
        if (text.isEmpty())
            return {};

        // Splits at every single space. Two spaces in a row give an empty word, which
        // parseDecimal() refuses, so the line fails its parameter check.
        const QList<QByteArray> words = text.split(' ');
        const QByteArray command = words.first();
        QVector<quint32> args;
        bool numeric = true;
        for (int i = 1; i < words.size(); ++i) {
            quint32 v = 0;
            // After the first unreadable word the rest are stored as 0 without being parsed.
            // `args` still has one entry per word, and commands that need numbers look at
            // `numeric` as well as at the size.
            numeric = numeric && parseDecimal(words[i], v);
            args.push_back(v);
        }
        QByteArray data;
        int code = isp_return::kCmdSuccess;
        if (command.size() != 1) {
            code = isp_return::kInvalidCommand;
        } else if (config.failCommand != 0 && command[0] == config.failCommand) {
            // A forced failure skips execute(), so the command leaves RAM, flash and the sector
            // flags untouched.
            code = config.failCode;
        } else {
            code = execute(command[0], words, args, numeric, data, delayMs);
        }
        event.returnCode = code;
        if (command.size() == 1)
            addDelay(faults, command[0], delayMs);
        // The return code line goes first and the data after it, so a client can tell a refusal
        // before it expects any bytes.
        return codeLine(code) + data;
    }

    // Checks `args` against [first, last] sectors; 0 when they are fine.
    int sectorRange(const QVector<quint32> &args) const
    {
        // Needs two arguments, which callers check first. As last is not below first and lies
        // inside the flash, first does too: with 16 sectors, "14 16" and "5 4" are both refused.
        if (args[1] < args[0] || args[1] >= quint32(sectors()))
            return isp_return::kInvalidSector;
        return isp_return::kCmdSuccess;
    }

    bool allPrepared(int first, int last) const
    {
        for (int s = first; s <= last; ++s)
            if (!prepared[size_t(s)])
                return false;
        return true;
    }

    // Carries out one command and gives its return code, with result bytes in `data`. The checks
    // run in a fixed order and the first that fails decides the code, so their order is visible to
    // clients. A command that is refused has changed nothing, because state is touched after the
    // last check.
    int execute(char command, const QList<QByteArray> &words, const QVector<quint32> &args, bool numeric,
                QByteArray &data, int &delayMs)
    {
        using namespace isp_return;
        const auto wants = [&](int count) { return args.size() == count && numeric; };
        switch (command) {
        case 'U':
            if (!wants(1))
                return kParamError;
            if (args[0] != quint32(ModuleSimulator::kUnlockCode))
                return kInvalidCode;
            unlocked = true;
            return kCmdSuccess;
        case 'A':
            if (!wants(1) || args[0] > 1)
                return kParamError;
            echo = args[0] == 1;
            return kCmdSuccess;
        case 'J':
            if (!args.isEmpty())
                return kParamError;
            data = QByteArray::number(partId()) + "\r\n";
            return kCmdSuccess;
        case 'P':
            if (!wants(2))
                return kParamError;
            if (const int rc = sectorRange(args))
                return rc;
            for (quint32 s = args[0]; s <= args[1]; ++s)
                prepared[s] = true;
            return kCmdSuccess;
        case 'E': {
            if (!wants(2))
                return kParamError;
            if (!unlocked)
                return kCmdLocked;
            if (const int rc = sectorRange(args))
                return rc;
            if (!allPrepared(int(args[0]), int(args[1])))
                return kSectorNotPrepared;
            // Sectors 1 to 2 at 4096 bytes each start at offset 4096 and cover 8192 bytes. The
            // range check above keeps this inside `flash`.
            const int from = int(args[0]) * sectorSize;
            const int length = int(args[1] - args[0] + 1) * sectorSize;
            std::memset(flash.data() + from, 0xFF, size_t(length));
            // An erase uses up the preparation, so a copy into the same sectors needs another "P".
            for (quint32 s = args[0]; s <= args[1]; ++s)
                prepared[s] = false;
            ++erases;
            delayMs += qMax(0, config.eraseMs);
            return kCmdSuccess;
        }
        case 'W':
            if (!wants(2))
                return kParamError;
            if (args[0] % 4 != 0)
                return kAddrError;
            if (args[1] % 4 != 0)
                return kCountError;
            if (!inRam(args[0], args[1]))
                return kAddrNotMapped;
            // The bytes themselves follow the reply; these fields tell receive() where to put
            // them. With a count of 0 nothing is awaited and the next input is a line again.
            dataAddress = args[0];
            dataRemaining = int(args[1]);
            // Address and length together mark a likely upload of the start program, so that its
            // request can be kept. The content is compared later, by "G".
            dataIsStartProgram = args[0] == ModuleSimulator::kStartProgramAddress
                                 && args[1] == quint32(ModuleSimulator::startProgram().size());
            return kCmdSuccess;
        case 'C': {
            if (!wants(3))
                return kParamError;
            if (!unlocked)
                return kCmdLocked;
            const quint32 dst = args[0], src = args[1], count = args[2];
            if (dst % 256 != 0)
                return kDstAddrError;
            if (src % 4 != 0)
                return kSrcAddrError;
            if (count != 256 && count != 512 && count != 1024 && count != 4096)
                return kCountError;
            if (!inFlash(dst, count))
                return kDstAddrNotMapped;
            if (!inRam(src, count))
                return kSrcAddrNotMapped;
            // A copy may cross a sector border, and then both sectors must be prepared. With
            // 4096-byte sectors, 512 bytes to 7936 end at 8447 and so touch sectors 1 and 2.
            const int first = int(dst) / sectorSize;
            const int last = int(dst + count - 1) / sectorSize;
            if (!allPrepared(first, last))
                return kSectorNotPrepared;
            // NOR flash: programming can only clear bits.
            bool erased = true;
            // A byte of 0xFF takes on any value, but 0x0F programmed with 0xF0 ends as 0x00. The
            // old byte has to be looked at before it is overwritten, as `erased` records whether
            // the whole target was blank.
            const char *from = ram.constData() + (src - ModuleSimulator::kRamBase);
            char *to = flash.data() + dst;
            for (quint32 i = 0; i < count; ++i) {
                erased = erased && quint8(to[i]) == 0xFF;
                to[i] = char(quint8(to[i]) & quint8(from[i]));
            }
            for (int s = first; s <= last; ++s)
                prepared[size_t(s)] = false;
            copies.push_back({int(dst), int(src), int(count), erased});
            return kCmdSuccess;
        }
        case 'R': {
            if (!wants(2))
                return kParamError;
            const quint32 address = args[0], count = args[1];
            if (address % 4 != 0)
                return kAddrError;
            if (count % 4 != 0)
                return kCountError;
            if (inFlash(address, count)) {
                data = flash.mid(int(address), int(count));
                // Alters the answer and leaves the stored flash as it is. For flipAddress 0x104
                // and a read of 8 bytes from 0x100, index 4 is changed; a negative flipAddress
                // turns this off.
                const qint64 flip = qint64(config.flipAddress) - address;
                if (config.flipAddress >= 0 && flip >= 0 && flip < qint64(count))
                    data[int(flip)] = char(quint8(data[int(flip)]) ^ config.flipMask);
            } else if (inRam(address, count)) {
                data = ram.mid(int(address - ModuleSimulator::kRamBase), int(count));
            } else {
                return kAddrNotMapped;
            }
            return kCmdSuccess;
        }
        case 'G': {
            quint32 address = 0;
            // Works on the words themselves, since the mode is a letter and `numeric` is therefore
            // false for a well-formed "G".
            if (words.size() != 3 || !parseDecimal(words[1], address))
                return kParamError;
            const QByteArray mode = words[2];
            if (mode != "T" && mode != "A")
                return kParamError;
            if (!unlocked)
                return kCmdLocked;
            if (address % 4 != 0)
                return kAddrError;
            if (!inRam(address, 4) && !inFlash(address, 4))
                return kAddrNotMapped;
            const QByteArray program = ModuleSimulator::startProgram();
            // Counts as documented when mode and address fit and RAM holds the start program byte
            // for byte. The address comparison comes first, so the offset into `ram` is worked out
            // for an address known to be right.
            const bool documented = mode == "T" && address == ModuleSimulator::kStartProgramAddress
                                    && ram.mid(int(address - ModuleSimulator::kRamBase), program.size()) == program;
            started = started || documented;
            unknownCode = unknownCode || !documented;
            // Set for unknown code as well: either way the boot ROM is gone, and later
            // pass-through requests get no answer until enterIsp() or a power cycle to an invalid
            // vector table. The firmware itself counts as running when the vector table is valid
            // too.
            running = true;
            firmwareRunning = documented && ModuleSimulator::vectorTableValid(flash);
            identityShown = firmwareRunning;
            return kCmdSuccess;
        }
        default:
            return kInvalidCommand;
        }
    }
};

// One accepted client. `epoch` is the power epoch at the time it was accepted, by which
// awaitService() notices a restart in between. The thread sets `done` as its last step, and the
// descriptor is closed after the join, so its number cannot be reused while another thread still
// holds it.
struct ModuleSimulator::Connection
{
    int fd = -1;
    int epoch = 0;
    std::thread thread;
    std::atomic<bool> done{false};
};

ModuleSimulator::ModuleSimulator(const ModuleSimulatorConfig &config)
    : m_config(config)
{
}

ModuleSimulator::~ModuleSimulator()
{
    stop();
}

// The first eight little-endian words must add up to 0 modulo 2^32. If the first seven add up to
// 0x12345678, word 7 has to be 0xEDCBA988. Erased flash fails, as eight words of 0xFFFFFFFF add up
// to 0xFFFFFFF8, so a module cut off after erasing its first sector does not start.
bool ModuleSimulator::vectorTableValid(const QByteArray &flash)
{
    if (flash.size() < 32)
        return false;
    quint32 sum = 0;
    for (int i = 0; i < 32; i += 4)
        sum += quint32(quint8(flash[i])) | quint32(quint8(flash[i + 1])) << 8 | quint32(quint8(flash[i + 2])) << 16
               | quint32(quint8(flash[i + 3])) << 24;
    return sum == 0;
}

QByteArray ModuleSimulator::oldFirmware(int size)
{
    QByteArray bytes(qMax(0, size), '\0');
    char *out = bytes.data();
    // The i / 255 term shifts the pattern by one after every 255 bytes: offset 0 holds 0 and
    // offset 255 holds 1. Data written to the wrong block therefore shows up in a comparison.
    for (int i = 0; i < bytes.size(); ++i)
        out[i] = char((i * 7 + i / 255) % 255); // 0x00 to 0xFE, never erased-looking
    if (bytes.size() < 32)
        return bytes;
    // Word 7 makes the vector table valid; byte 24 moves until that word has no 0xFF byte.
    for (int tweak = 0; tweak < 255; ++tweak) {
        // Byte 24 is the lowest byte of word 6, so each step raises the sum by one and lowers the
        // balancing word by one.
        out[24] = char(tweak);
        std::memset(out + 28, 0, 4);
        quint32 sum = 0;
        for (int i = 0; i < 28; i += 4)
            sum += quint32(quint8(out[i])) | quint32(quint8(out[i + 1])) << 8 | quint32(quint8(out[i + 2])) << 16
                   | quint32(quint8(out[i + 3])) << 24;
        const quint32 word = 0u - sum;
        bool clean = true;
        for (int k = 0; k < 4; ++k)
            clean = clean && ((word >> (8 * k)) & 0xFF) != 0xFF;
        if (!clean)
            continue;
        for (int k = 0; k < 4; ++k)
            out[28 + k] = char((word >> (8 * k)) & 0xFF);
        break;
    }
    return bytes;
}

// These bytes are the yardstick for an upload: "W" compares the length and "G" the content in RAM.
// A client whose start program differs in one byte is recorded as having run unknown code.
QByteArray ModuleSimulator::startProgram()
{
    static const unsigned char code[24] = {0x04, 0x4C, 0x26, 0x68, 0x65, 0x68, 0x30, 0x46, 0x80, 0xF3, 0x08, 0x88,
                                           0x00, 0xBF, 0xBF, 0xF3, 0x6F, 0x8F, 0xA8, 0x47, 0x00, 0x00, 0x00, 0x00};
    return QByteArray(reinterpret_cast<const char *>(code), sizeof code);
}

QString ModuleSimulator::layoutName(FlashLayout layout)
{
    return layout == FlashLayout::Large ? QStringLiteral("large (sectors 0-63)") : QStringLiteral("small (sectors 0-15)");
}

void ModuleSimulator::prepareSlots()
{
    // A later start() keeps the slots, and with them flash, records and counters. start() calls
    // this with m_mutex held.
    if (!m_slots.empty())
        return;
    const int sectorSize = qMax(256, m_config.sectorSize);
    for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n) {
        auto state = std::make_unique<ModuleSlotState>();
        state->config = m_config.slot(n);
        state->sectorSize = sectorSize;
        state->flash = oldFirmware(state->sectors() * sectorSize);
        state->prepared.assign(size_t(state->sectors()), false);
        m_slots.push_back(std::move(state));
    }
    loadSlots();
}

void ModuleSimulator::loadSlots()
{
    if (m_config.stateFolder.isEmpty())
        return;
    for (size_t i = 0; i < m_slots.size(); ++i) {
        ModuleSlotState &s = *m_slots[i];
        sim_state::Entries e;
        if (!s.config.present
            || !sim_state::load(m_config.stateFolder, QStringLiteral("module-slot-%1.state").arg(i + 1), e))
            continue;
        // Erase, copy and the sector checks rely on flash being sectors() * sectorSize long. A
        // file saved with another sector size or layout, say 16384 bytes where 65536 are expected,
        // is passed over and the generated image stays.
        if (e.value("flash").size() == s.flash.size())
            s.flash = e.value("flash");
        s.firmwareRunning = sim_state::flag(e, "running-firmware", ModuleSimulator::vectorTableValid(s.flash));
        // A module that runs its firmware does not answer pass-through requests until a control
        // request puts it into the boot ROM.
        s.running = s.firmwareRunning;
        s.identityShown = s.firmwareRunning;
    }
}

// Bit n - 1 of `mask` stands for slot n. The contents are copied under the lock and written after
// it is released, so slow file access does not hold up other requests. Callers must not hold
// m_mutex, which is not recursive.
void ModuleSimulator::saveSlots(quint32 mask)
{
    if (m_config.stateFolder.isEmpty() || mask == 0)
        return;
    std::vector<std::pair<int, sim_state::Entries>> files;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_slots.size(); ++i) {
            const ModuleSlotState &s = *m_slots[i];
            if (!(mask & (1u << i)) || !s.config.present)
                continue;
            sim_state::Entries e;
            e.insert("flash", s.flash);
            e.insert("running-firmware", sim_state::flag(s.firmwareRunning));
            files.emplace_back(int(i + 1), e);
        }
    }
    for (const auto &f : files)
        sim_state::save(m_config.stateFolder, QStringLiteral("module-slot-%1.state").arg(f.first), f.second);
}

// There are two kinds of sleepers to wake: connection threads wait on the condition variable,
// while run() sits in poll() and needs a byte in the pipe to look again at whether it should
// accept. Callers change the state under the lock before they come here. Before start() the
// descriptor is -1 and the write is left out.
void ModuleSimulator::notifyPower()
{
    m_stopSignal.notify_all();
    const char byte = 0;
    if (m_wake[1] >= 0) {
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        Q_UNUSED(ignored);
    }
}

// Called with the lock held.
void ModuleSimulator::powerOffLocked()
{
    // The power epoch does not change here. Connections wait in awaitService() while the station
    // is dark and are ended when powerOn() raises the epoch.
    m_powered = false;
    m_cutDue = false;
    m_tunnelSlot = 0;
    for (auto &s : m_slots) {
        s->enterIsp(); // clears what RAM held
        s->firmwareRunning = false;
    }
}

void ModuleSimulator::powerOff()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_powered)
            return;
        powerOffLocked();
    }
    qCDebug(lcModuleSim) << "module simulator: power off";
    // The lock is released by now, as saveSlots() takes it itself.
    saveSlots(0xFFFFu);
    notifyPower();
}

void ModuleSimulator::powerOn()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_powered)
            return;
        m_powered = true;
        // Connections made before the restart carry the old number, so awaitService() ends them
        // and the client has to connect again.
        ++m_powerEpoch;
        m_dialogueSlot = 0;
        // The boot ROM's rule: only a valid vector table is started.
        for (auto &s : m_slots) {
            // A module with an invalid table stays in the boot ROM: it reads as identity 0 and can
            // be synchronized after a control request selects it.
            s->firmwareRunning = vectorTableValid(s->flash);
            s->running = s->firmwareRunning;
            s->identityShown = s->firmwareRunning;
        }
    }
    qCDebug(lcModuleSim) << "module simulator: power on";
    notifyPower();
}

// From the off state powerOff() returns early and this just switches on.
void ModuleSimulator::powerCycle()
{
    powerOff();
    powerOn();
}

bool ModuleSimulator::powered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_powered;
}

void ModuleSimulator::setLinkUp(bool up)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Leaves the power epoch alone, so existing connections survive a pulled cable and their
        // waiting requests are served afterwards.
        m_linkUp = up;
    }
    notifyPower();
}

bool ModuleSimulator::linkUp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkUp;
}

// Blocks while the station is dark or its link is down; false when the
// connection is to end (stopping, or the station restarted since it was made).
bool ModuleSimulator::awaitService(const Connection *connection)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The epoch is part of the condition so that a thread asleep through a power cycle wakes to
    // end its connection. It must not serve an old request in the restarted station.
    m_stopSignal.wait(lock, [&] {
        return m_stopping || connection->epoch != m_powerEpoch || (m_powered && m_linkUp);
    });
    return !m_stopping && connection->epoch == m_powerEpoch;
}

QString ModuleSimulator::errorString() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

quint16 ModuleSimulator::modbusPort() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boundPort;
}

bool ModuleSimulator::start()
{
    if (isRunning())
        return true;
    // Gives back whatever was opened up to the failure, so a later start() begins afresh. The
    // message is put together before the call, so closing descriptors cannot disturb the errno it
    // reports.
    const auto fail = [&](const QString &text) {
        closeAll();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = text;
        qCWarning(lcModuleSim).noquote() << text;
        return false;
    };

    quint32 ip = 0;
    if (!parseLoopback(m_config.ip, ip))
        return fail(QStringLiteral("%1 is not an address in 127.0.0.0/8").arg(m_config.ip));
    // "C" takes destinations in steps of 256 bytes, so sectors have to start on such a step.
    if (m_config.sectorSize < 256 || m_config.sectorSize % 256 != 0)
        return fail(QStringLiteral("sector size %1 is not a multiple of 256").arg(m_config.sectorSize));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        prepareSlots();
    }
    // run() empties the pipe by reading until nothing is left; on a blocking pipe that last read
    // would hang the thread.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail(QStringLiteral("pipe: %1").arg(errnoText(errno)));

    quint16 bound = 0;
    if (m_config.modbusEnabled) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0)
            return fail(QStringLiteral("TCP socket: %1").arg(errnoText(errno)));
        // Lets a restart bind the same port while old connections on it are still in TIME_WAIT.
        const int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_config.modbusPort);
        addr.sin_addr.s_addr = htonl(ip);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0) {
            // Saved at once, because later calls may change errno.
            const int code = errno;
            QString text = QStringLiteral("cannot listen on TCP %1:%2: %3")
                               .arg(m_config.ip).arg(m_config.modbusPort).arg(errnoText(code));
            if (code == EACCES && m_config.modbusPort < 1024)
                text += QStringLiteral(" (ports below 1024 need privileges; choose another Modbus port)");
            return fail(text);
        }
        socklen_t length = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &length);
        // With a configured port of 0 the system picks a free one, and this is how the chosen
        // number is learned.
        bound = ntohs(addr.sin_port);
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boundPort = bound;
        m_error.clear();
    }
    // A previous stop() leaves this set, so it has to be cleared before the thread looks at it.
    m_stopping = false;
    m_thread = std::thread(&ModuleSimulator::run, this);
    qCDebug(lcModuleSim).noquote() << "module simulator on" << m_config.ip << "modbus"
                                   << (m_config.modbusEnabled ? QString::number(bound) : QStringLiteral("off"));
    return true;
}

void ModuleSimulator::stop()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the lock so that a thread between checking its condition and falling
            // asleep cannot miss the notification.
            m_stopping = true;
        }
        m_stopSignal.notify_all();
        const char byte = 0;
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        Q_UNUSED(ignored);
        // The accepting thread has to be gone before closeAll() takes the list, or it could add a
        // connection that is not joined.
        m_thread.join();
        saveSlots(0xFFFFu);
    }
    closeAll();
}

// Connections are shut down first, which ends their blocked reads, then joined, and closed last.
// The list is swapped out so that the joins happen without m_connectionsMutex. Descriptors are set
// to -1, so a second call finds nothing to close.
void ModuleSimulator::closeAll()
{
    std::vector<std::unique_ptr<Connection>> clients;
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        clients.swap(m_clients);
    }
    for (auto &c : clients)
        ::shutdown(c->fd, SHUT_RDWR);
    for (auto &c : clients) {
        if (c->thread.joinable())
            c->thread.join();
        ::close(c->fd);
    }
    for (int *fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Waits on the condition variable and not in a plain sleep, so stop() cuts a long delay short.
// False means that the simulator is stopping and the caller should give up its reply. A power
// change wakes the wait but does not end it.
bool ModuleSimulator::pause(int ms) const
{
    if (ms <= 0)
        return !m_stopping;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping.load(); });
    return !m_stopping;
}

void ModuleSimulator::run()
{
    while (!m_stopping) {
        bool serving = true;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            serving = m_powered && m_linkUp;
        }
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        // While the station is dark or unplugged the listener is left out of the poll, so new
        // clients wait in the kernel's queue. notifyPower() ends the endless wait when that
        // changes. With Modbus switched off the pipe alone is watched.
        const nfds_t count = m_listen >= 0 && serving ? 2 : 1;
        const int ready = ::poll(fds, count, -1);
        if (ready < 0 && errno != EINTR) {
            qCWarning(lcModuleSim) << "poll failed:" << std::strerror(errno);
            break;
        }
        if (m_stopping)
            break;
        if (fds[0].revents & POLLIN) {
            char drain[16];
            // Bytes left in the pipe would make the next poll() return at once, and the loop would
            // spin.
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (count < 2 || !(fds[1].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Each write of a response is its own segment, so a split reply really arrives in pieces.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_connections;
        }
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        // Finished connections are let go here, so a long run does not collect threads.
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                ::close((*it)->fd);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        {
            // Taken while m_connectionsMutex is held. Code that needs both has to keep this order,
            // or two threads could block each other.
            std::lock_guard<std::mutex> lock(m_mutex);
            connection->epoch = m_powerEpoch;
        }
        // The thread gets a plain pointer. It stays good when the owner moves into the vector, and
        // the object is destroyed after the thread has been joined.
        Connection *raw = connection.get();
        connection->thread = std::thread(&ModuleSimulator::serve, this, raw);
        m_clients.push_back(std::move(connection));
    }
}

void ModuleSimulator::serve(Connection *connection)
{
    int served = 0;
    for (;;) {
        QByteArray adu(kMbapLength, '\0');
        if (!readFull(connection->fd, adu.data(), kMbapLength))
            break;
        const int protocol = be16(adu, 2);
        const int length = be16(adu, 4);
        // The length counts the unit byte and the PDU: at least 2 for unit and function code, at
        // most 260 - 7 + 1 = 254. The lower bound is also what lets handleRequest() read the
        // function code unchecked.
        if (protocol != 0 || length < 2 || length > kMaxAdu - kMbapLength + 1) {
            // No way to find the next frame in the stream: a server drops the connection.
            qCDebug(lcModuleSim).noquote() << "dropping connection after a bad MBAP header" << hex(adu);
            break;
        }
        // The unit byte is already in the 7-byte header. A length of 6 makes a frame of 12 bytes,
        // of which 5 are still to be read.
        adu.resize(kMbapLength - 1 + length);
        if (!readFull(connection->fd, adu.data() + kMbapLength, length - 1))
            break;
        // What arrives while the station is dark is never answered; across a
        // pulled cable it waits and is served once the link is back.
        if (!awaitService(connection))
            break;

        ModuleRequestRecord record;
        int delayMs = 0;
        ModuleCouplerFaults faults;
        std::function<void(const ModuleRequestRecord &)> observer;
        QByteArray reply;
        bool cut = false;
        quint32 save = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reply = handleRequest(adu, record, delayMs);
            // Settings and observer are copied under the same lock as the request is handled, so
            // the reply can be delayed and sent without holding up other connections.
            faults = m_config.faults;
            observer = m_observer;
            // Swapping takes each mark and clears it in one step, so a single connection acts on
            // it.
            std::swap(cut, m_cutDue);
            std::swap(save, m_saveDue);
        }
        // Happens before the reply goes out, so a client that has its answer to an erase or copy
        // finds the state already handed over for saving.
        saveSlots(save);
        m_recorded.notify_all();
        qCDebug(lcModuleSim).noquote() << "request" << hex(record.pdu) << "->"
                                       << (reply.isEmpty() ? QStringLiteral("no response") : hex(reply));
        // Runs on the connection's thread without m_mutex, so an observer may call the simulator's
        // getters. It comes before the reply, which a slow observer holds back. It must not call
        // stop(), which would make this thread wait for itself.
        if (observer)
            observer(record);

        // Modbus TCP: a response echoes its request's transaction identifier;
        // this one does not.
        QByteArray foreign;
        // Index 5 is the first payload byte, that is the command letter of an ISP line.
        if (faults.foreignCommand != 0 && record.kind == ModuleRequestRecord::Kind::PassThrough
            && record.pdu.size() > 5 && record.pdu[5] == faults.foreignCommand && !reply.isEmpty()) {
            foreign = reply;
            // The mask makes transaction 0xFFFF go on to 0. With foreignBeforeAnswer the true
            // reply follows this one; otherwise the swap sends this one in its place and the true
            // reply is not sent.
            putBe16(foreign, 0, (be16(reply, 0) + 1) & 0xFFFF);
            if (!faults.foreignBeforeAnswer)
                reply.swap(foreign);
        }
        if (!reply.isEmpty()) {
            if (!pause(delayMs))
                break;
            if (faults.foreignBeforeAnswer && !foreign.isEmpty()
                && !writeFull(connection->fd, foreign.constData(), foreign.size()))
                break;
            if (faults.splitReplies && reply.size() > 1) {
                // The cap leaves at least one byte for the second piece, however large splitAt is.
                // Without a splitAt, 15 bytes go out as 7 and 8.
                const int first = faults.splitAt > 0 ? qMin(faults.splitAt, reply.size() - 1) : reply.size() / 2;
                if (!writeFull(connection->fd, reply.constData(), first) || !pause(faults.splitPauseMs)
                    || !writeFull(connection->fd, reply.constData() + first, reply.size() - first))
                    break;
            } else if (!writeFull(connection->fd, reply.constData(), reply.size())) {
                break;
            }
        }
        // Comes after the write, so the client still gets the answer to the request that brought
        // on the power cut.
        if (cut)
            powerOff();
        // A negative value switches this off. With 2, the connection ends once the second request
        // is done, whether or not it was answered.
        if (faults.closeAfterRequests >= 0 && ++served >= faults.closeAfterRequests)
            break;
    }
    // The descriptor is closed by whoever joins this thread.
    ::shutdown(connection->fd, SHUT_RDWR);
    connection->done = true;
}

// Works out the reply to one frame and fills `record`; an empty result means that nothing is sent.
// Runs with m_mutex held, so it adds waiting time to `delayMs` and leaves marks in m_saveDue and
// m_cutDue for serve() to act on after the lock is released.
QByteArray ModuleSimulator::handleRequest(const QByteArray &adu, ModuleRequestRecord &record, int &delayMs)
{
    using K = ModuleRequestRecord::Kind;
    const quint8 function = quint8(adu[7]);
    ++m_functionCounts[function];
    // Starts at the unit identifier, one byte before the function code. describeModuleRequest()
    // counts its offsets from there.
    record.pdu = adu.mid(6);
    record.transaction = quint16(be16(adu, 0));
    record.slot = m_tunnelSlot;
    const int pduLength = adu.size() - kMbapLength; // from the function code on

    const auto refuse = [&](quint8 code) {
        record.kind = K::Refused;
        record.answered = true;
        m_requests.push_back(record);
        return exception(adu, code);
    };
    // A control or finish request belongs to the dialogue of the module it concerns.
    const auto addControl = [&](int slot) {
        // Slot 0 means that no module has been chosen yet. Such events are kept apart and put in
        // front of the dialogue of the module selected next.
        const IspEvent event{IspEvent::Kind::Control, record.pdu, -1};
        if (slot > 0)
            m_slots[size_t(slot - 1)]->dialogue.push_back(event);
        else
            m_unattributed.push_back(event);
        m_controls.push_back(record.pdu);
    };

    if (function == kFunctionReadHolding) {
        if (pduLength != 5)
            return refuse(kExceptionIllegalValue);
        const int address = be16(adu, 8);
        const int quantity = be16(adu, 10);
        // 125 registers make 250 data bytes, which still fit the one-byte count.
        if (quantity < 1 || quantity > 125)
            return refuse(kExceptionIllegalValue);
        QByteArray pdu(2 + 2 * quantity, '\0');
        pdu[0] = char(kFunctionReadHolding);
        pdu[1] = char(2 * quantity);
        for (int i = 0; i < quantity; ++i) {
            const int reg = address + i;
            // Just these two registers exist for the coupler. A read of 3 registers from 3004 is
            // refused, because 3005 falls through to the slot check.
            if (m_config.couplerIdentity && (reg == 3004 || reg == 3006)) {
                putBe16(pdu, 2 + 2 * i, reg == 3004 ? m_config.couplerProductCode : m_config.couplerVersion);
                continue;
            }
            // Each slot has a block of 100 registers from 30000 on, with the product code first
            // and the firmware version second: 30000 is slot 1 offset 0, and 30101 is slot 2
            // offset 1. One register outside this makes the whole read fail.
            const int slot = (reg - 29900) / 100;
            const int offset = (reg - 29900) % 100;
            if (reg < 30000 || slot > ModuleSimulatorConfig::kSlotCount || offset > 1)
                return refuse(kExceptionIllegalAddress);
            const ModuleSlotState &state = *m_slots[size_t(slot - 1)];
            if (!state.config.present)
                return refuse(kExceptionIllegalAddress);
            // A module held in its boot ROM tells the coupler nothing about itself.
            const quint16 value = offset == 0 ? state.config.productCode : state.config.firmwareVersion;
            putBe16(pdu, 2 + 2 * i, state.identityShown ? value : 0);
        }
        record.kind = K::ReadRegisters;
        record.answered = true;
        m_requests.push_back(record);
        return response(adu, pdu);
    }
    if (function != kFunctionTunnel)
        return refuse(kExceptionIllegalFunction);
    if (pduLength < 3 || adu[8] != 0)
        return refuse(kExceptionIllegalValue);

    const quint8 sub = quint8(adu[9]);
    const QByteArray confirmation = response(adu, QByteArray(1, char(kFunctionTunnel)) + char(sub));
    // Checked before the switch, so a refused control or finish leaves the tunnel and the module
    // as they were.
    if ((sub == kSubControl || sub == kSubFinish) && m_config.faults.refuseControl)
        return refuse(kExceptionServerFailure);
    switch (sub) {
    case kSubControl: {
        if (pduLength != 5)
            return refuse(kExceptionIllegalValue);
        const int selector = quint8(adu[10]);
        const quint8 mode = quint8(adu[11]);
        if (mode == 0xAA && selector <= ModuleSimulatorConfig::kSlotCount) {
            m_tunnelSlot = selector;
            // Selector 0 opens a new dialogue: earlier unassigned events are dropped, and
            // addControl() below then keeps this request as the first of the new ones.
            if (selector == 0) {
                m_dialogueSlot = 0;
                m_unattributed.clear();
            } else {
                m_dialogueSlot = selector;
                ModuleSlotState &state = *m_slots[size_t(selector - 1)];
                state.dialogue += m_unattributed;
                m_unattributed.clear();
                // An empty slot can be selected as well; its pass-through requests then get no
                // answer.
                if (state.config.present)
                    state.enterIsp();
            }
        } else if (mode == 0x55) {
            // m_dialogueSlot stays, so this request and a following finish are still recorded with
            // the module they belong to.
            m_tunnelSlot = 0; // the module keeps running whatever it runs
        } else {
            return refuse(kExceptionIllegalValue);
        }
        record.kind = K::Control;
        record.slot = m_dialogueSlot;
        addControl(m_dialogueSlot);
        break;
    }
    case kSubFinish:
        if (pduLength != 5 || quint8(adu[10]) != 0x55 || quint8(adu[11]) != 0xAA)
            return refuse(kExceptionIllegalValue);
        m_tunnelSlot = 0;
        record.kind = K::Finish;
        record.slot = m_dialogueSlot;
        addControl(m_dialogueSlot);
        break;
    case kSubPassThrough: {
        const int n = pduLength >= 4 ? quint8(adu[10]) : -1;
        // The length byte has to match what really came: function, 00, sub-command and length make
        // 4 bytes, plus `n` of payload. A missing length byte gives -1 and is refused too.
        if (n < 1 || pduLength != 4 + n)
            return refuse(kExceptionIllegalValue);
        record.kind = K::PassThrough;
        const QByteArray payload = adu.mid(11);
        QByteArray answer;
        if (m_tunnelSlot > 0) {
            ModuleSlotState &state = *m_slots[size_t(m_tunnelSlot - 1)];
            const int limit = state.config.silentAfterPassThrough;
            // Compared before counting up: with a limit of 3, requests one to three reach the
            // module and the fourth is the first to be lost. A negative limit means no limit.
            const bool gone = limit >= 0 && state.passThroughs >= limit;
            ++state.passThroughs;
            const int erasesBefore = state.erases;
            const int copiesBefore = state.copies.size();
            if (state.config.present && !state.running && !gone)
                answer = state.receive(payload, m_config.faults, delayMs);
            // One payload can hold several commands, so changes to flash are found by comparing
            // counters from before and after. The mark makes serve() save this slot.
            if (state.erases != erasesBefore || state.copies.size() != copiesBefore)
                m_saveDue |= 1u << (m_tunnelSlot - 1);
            const int copies = state.copies.size() - copiesBefore;
            for (int k = 0; k < copies; ++k)
                if (++m_copiesDone == m_config.faults.powerOffAfterCopies)
                    m_cutDue = true;
            // Requests without an answer do not count, as the right-hand side is not evaluated for
            // them.
            if (!answer.isEmpty() && ++m_passThroughsAnswered == m_config.faults.powerOffAfterPassThroughs)
                m_cutDue = true;
        }
        if (answer.size() > kMaxAnswer) {
            qCWarning(lcModuleSim) << "module answer of" << answer.size() << "bytes cut to" << kMaxAnswer;
            answer.truncate(kMaxAnswer);
        }
        record.answer = answer;
        record.answered = !answer.isEmpty();
        m_requests.push_back(record);
        if (answer.isEmpty())
            return {};
        // Byte 1 stays 0, as in the request. This path records and returns by itself; the code
        // after the switch is for control and finish.
        QByteArray pdu(4, '\0');
        pdu[0] = char(kFunctionTunnel);
        pdu[2] = char(kSubPassThrough);
        pdu[3] = char(answer.size());
        return response(adu, pdu + answer);
    }
    default:
        return refuse(kExceptionIllegalValue);
    }
    // With silentControl the request has already taken effect and just its confirmation is held
    // back.
    record.answered = !m_config.faults.silentControl;
    m_requests.push_back(record);
    return record.answered ? confirmation : QByteArray();
}

void ModuleSimulator::setSlotConfig(int slot, const ModuleSlotConfig &config)
{
    if (slot < 1 || slot > ModuleSimulatorConfig::kSlotCount)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ModuleSlotConfig &target = m_config.slot(slot);
    const ModuleSlotConfig before = target;
    target = config;
    // Presence and layout are fixed once set up, because the sizes of `flash` and `prepared`
    // follow from the layout; a larger one would let sector numbers run past their ends. The other
    // settings take effect at once, also in a running simulator.
    target.present = before.present;
    target.layout = before.layout;
    if (!m_slots.empty())
        m_slots[size_t(slot - 1)]->config = target;
}

void ModuleSimulator::setCouplerFaults(const ModuleCouplerFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.faults = faults;
}

void ModuleSimulator::setRequestObserver(std::function<void(const ModuleRequestRecord &)> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A request in progress may have copied the old observer already and can still call it once
    // after this returns.
    m_observer = std::move(observer);
}

QVector<ModuleRequestRecord> ModuleSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int ModuleSimulator::requestCount(quint8 function) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_functionCounts[function];
}

int ModuleSimulator::modbusConnections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

// Makes getters that copy their value under the lock, so the result does not change while the
// module works on. Slot numbers start at 1; one out of range, or a call before the slots are
// built, gives the fallback.
#define MODULE_SIM_SLOT_GETTER(type, name, expression, fallback)          \
    type ModuleSimulator::name(int slot) const                             \
    {                                                                      \
        std::lock_guard<std::mutex> lock(m_mutex);                         \
        if (slot < 1 || slot > int(m_slots.size()))                        \
            return fallback;                                               \
        const ModuleSlotState &s = *m_slots[size_t(slot - 1)];             \
        return expression;                                                 \
    }

MODULE_SIM_SLOT_GETTER(QVector<IspEvent>, dialogue, s.dialogue, {})
MODULE_SIM_SLOT_GETTER(QByteArray, flash, s.flash, {})
MODULE_SIM_SLOT_GETTER(QVector<FlashCopy>, copies, s.copies, {})
MODULE_SIM_SLOT_GETTER(bool, block0CopiedLast, !s.copies.isEmpty() && s.copies.last().flashAddress == 0, false)
MODULE_SIM_SLOT_GETTER(int, eraseCount, s.erases, 0)
MODULE_SIM_SLOT_GETTER(int, syncTries, s.syncTries, 0)
MODULE_SIM_SLOT_GETTER(bool, firmwareStarted, s.started, false)
MODULE_SIM_SLOT_GETTER(bool, runningFirmware, s.firmwareRunning, false)
MODULE_SIM_SLOT_GETTER(bool, ranUnknownCode, s.unknownCode, false)
MODULE_SIM_SLOT_GETTER(QByteArray, startRequest, s.startRequest, {})
#undef MODULE_SIM_SLOT_GETTER

QList<QByteArray> ModuleSimulator::ispLines(int slot) const
{
    QList<QByteArray> lines;
    // dialogue() takes the lock itself, so it must not be held here. The lines come with their
    // line ends, and each '?' of the handshake is listed as one of its own.
    for (const IspEvent &e : dialogue(slot))
        if (e.kind == IspEvent::Kind::Line)
            lines.push_back(e.bytes);
    return lines;
}

QList<QByteArray> ModuleSimulator::controlRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_controls;
}

// Empties the records without touching how the modules behave: flash, boot ROM session, syncTries
// and the count behind silentAfterPassThrough go on. firmwareStarted() and ranUnknownCode() also
// keep what they have seen.
void ModuleSimulator::clearRecord()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_controls.clear();
    m_unattributed.clear();
    std::fill(std::begin(m_functionCounts), std::end(m_functionCounts), 0);
    m_connections = 0;
    for (auto &s : m_slots) {
        s->dialogue.clear();
        s->copies.clear();
        s->erases = 0;
        s->startRequest.clear();
    }
}

// Counts from the last clearRecord() and includes refused and unanswered requests; false means
// that the time ran out. A request is recorded before its reply is sent, so true does not mean
// that the client has its answer.
bool ModuleSimulator::waitForRequests(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}
