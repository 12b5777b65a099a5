// The CANopen coupler simulator seen from the port: request frames are built
// byte by byte here from the frame tables and CiA 301, answers are checked byte
// by byte, so the simulator cannot agree with a client that shares its mistakes.

#include "sim/canopen_simulator.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

// baseConfig() hands both keys to the simulator. The devsim test repeats them as text, on the
// command line and in lower case in its output check, so a change here has to be made there too.
constexpr quint32 kCommandKey = 0x4B1D2C3E;
constexpr quint32 kProgrammingKey = 0x9A8B7C6D;
// Gives request COB-ID 0x605, answer 0x585 and boot-up 0x705. busTraffic() compares against 0x585
// as a literal and uses nodes 2, 3 and 6 as the others on the bus, so a new value must stay clear
// of those and be carried over there.
constexpr quint8 kNode = 5;

// How long an answer that is not coming is waited for, and one that is.
constexpr int kNoAnswerMs = 200;
// A read ends as soon as its bytes are in, so this generous limit costs time only when something
// is missing. kNoAnswerMs is the opposite: a passing silence check waits it out in full, so
// raising it slows the whole run.
constexpr int kAnswerMs = 3000;

// Takes int so that callers can pass sums and shifts in braces without a narrowing error. char(v)
// keeps the low 8 bits and drops the rest without a word, so a value above 0xFF has to be split by
// the caller.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// Low byte first, as CANopen puts numbers on the wire: 0x00008000 becomes 00 80 00 00. The top
// byte needs no mask because v is unsigned and 32 bits wide.
QByteArray le32(quint32 v)
{
    return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// kRequests as the adapter carries them: COB-ID 0x600 + node, length 8, SDO.
QByteArray sdoRequest(quint8 node, quint8 command, quint16 index, quint8 sub, const QByteArray &data)
{
    // Seven bytes of header and `data`, which must be four bytes long to make the stated length of
    // 8 true; the whole frame is then 11 bytes. Writing the value 1 to 0x5102 sub-index 3 of node
    // 5 gives 05 06 08 23 02 51 03 01 00 00 00.
    return bytes({node, 0x06, 0x08, command, index & 0xFF, index >> 8, sub}) + data;
}
QByteArray download(quint16 index, quint8 sub, quint32 value, quint8 node = kNode)
{
    // 0x23 is the expedited download with its size given as four bytes, so the value travels in
    // this one frame.
    return sdoRequest(node, 0x23, index, sub, le32(value));
}
QByteArray upload(quint16 index, quint8 sub, quint8 node = kNode)
{
    // 0x40 asks for an upload; the four data bytes carry nothing in a request and are sent as
    // zero.
    return sdoRequest(node, 0x40, index, sub, le32(0));
}

// Answers: COB-ID 0x580 + node.
QByteArray sdoAnswer(quint8 command, quint16 index, quint8 sub, const QByteArray &data, quint8 node = kNode)
{
    // The node is added to the low COB-ID byte alone. That works up to node 127, where 0x80 + 127
    // is 0xFF; one more would need a carry into the high byte.
    return bytes({0x80 + node, 0x05, 0x08, command, index & 0xFF, index >> 8, sub}) + data;
}
QByteArray downloadDone(quint16 index, quint8 sub, quint8 node = kNode)
{
    // 0x60 confirms a download. The confirmation repeats index and sub-index but not the value
    // written, so a test that cares about the value has to look at the window or the flash.
    return sdoAnswer(0x60, index, sub, le32(0), node);
}
QByteArray uploaded(quint16 index, quint8 sub, const QByteArray &four, quint8 node = kNode)
{
    // 0x43 is an expedited upload answer that states four data bytes. Shorter objects come with
    // another command byte, so they are built with sdoAnswer() directly.
    return sdoAnswer(0x43, index, sub, four, node);
}
QByteArray aborted(quint16 index, quint8 sub, quint32 code, quint8 node = kNode)
{
    // An abort has the same 11 bytes as a confirmation, with the code where the data would be.
    // exchange() can therefore read either one without knowing which will come.
    return sdoAnswer(0x80, index, sub, le32(code), node);
}
QByteArray bootUp(quint8 node = kNode)
{
    // Length 1 and state 0, so four bytes in all. Tests read exactly 4 for it, not the 11 of an
    // SDO answer.
    return bytes({node, 0x07, 0x01, 0x00});
}

// Both tags are in wire order, low byte first. BootTag is the number 0x626F6F74, the value the
// refusal table tries to write to the mode object.
const QByteArray BootTag = bytes({0x74, 0x6F, 0x6F, 0x62});
const QByteArray UserTag = bytes({0x6D, 0x72, 0x6F, 0x6E});

// 31 is odd, so the 256 bytes are all different and a shifted or swapped word shows up in a
// comparison. Another seed moves the whole pattern by 7 per step: block 1 starts 08 27 46 65,
// block 2 starts 0F 2E 4D 6C, and the two differ at every offset.
QByteArray blockData(int seed)
{
    QByteArray data(256, '\0');
    for (int i = 0; i < 256; ++i)
        data[i] = char((i * 31 + seed * 7 + 1) & 0xFF);
    return data;
}

// The tool's end of the serial line: the pty's slave side.
class Port
{
public:
    // A failed open leaves the descriptor at -1, so tests that depend on it check isOpen().
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_CLOEXEC keeps it
    // out of programs the test starts, which would otherwise count as further users of the port.
    explicit Port(const QString &path, bool raw = true)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0 && raw) {
            // Raw mode turns off echo, line buffering, CR/LF translation, signal characters and
            // XON/XOFF, any of which would alter or hold back binary frames. With raw = false the
            // settings stay as the port's owner left them.
            termios tio{};
            ::tcgetattr(m_fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    // The simulator can tell when its last client has gone, so the moment a Port leaves its scope
    // is part of some tests.
    ~Port()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // True only when the whole frame went out in one call; a short write counts as a failure and
    // is not continued.
    bool write(const QByteArray &frame)
    {
        return ::write(m_fd, frame.constData(), size_t(frame.size())) == frame.size();
    }

    // Up to `n` bytes, each read call waiting at most `timeoutMs`; the pieces as they came.
    QList<QByteArray> readPieces(int n, int timeoutMs)
    {
        // The limit starts anew for each piece, so the whole call may last longer than timeoutMs.
        // On a timeout the pieces received so far are returned, and the caller sees the shortfall
        // in their total length.
        QList<QByteArray> pieces;
        int have = 0;
        while (have < n) {
            pollfd p{m_fd, POLLIN, 0};
            // Zero is a timeout and -1 an error; both end the read in the same way.
            if (::poll(&p, 1, timeoutMs) != 1)
                break;
            // Asks for no more than is still missing, so the first bytes of a following frame stay
            // in the line for the next read.
            QByteArray piece(n - have, '\0');
            const ssize_t got = ::read(m_fd, piece.data(), size_t(piece.size()));
            // End of file or an error such as a hang-up on the other side. What came before it is
            // kept.
            if (got <= 0)
                break;
            piece.truncate(int(got));
            pieces.append(piece);
            have += int(got);
        }
        return pieces;
    }
    QByteArray read(int n, int timeoutMs = kAnswerMs) { return readPieces(n, timeoutMs).join(); }

    // A byte that does arrive is consumed here, which leaves the stream one byte out of step. Use
    // it where a failure ends the test, as inside QVERIFY.
    bool silentFor(int ms) { return read(1, ms).isEmpty(); }

    // One request and its whole answer.
    QByteArray exchange(const QByteArray &request, int answerLength = 11)
    {
        // The result of the write is not looked at: a request that did not go out shows as a short
        // or empty answer after the timeout. The default length of 11 is COB-ID (2), length (1)
        // and eight data bytes; a frame of another size needs its own.
        write(request);
        return read(answerLength);
    }

private:
    // Owned by this object and closed with it; -1 stands for an open that failed. The helpers
    // below take the Port by reference so that the descriptor keeps a single owner.
    int m_fd = -1;
};

// A coupler without faults, bus traffic, link or state folder of the test's choosing; tests change
// the copy they get back before they build the simulator from it. The flag picks the boot loader
// instead of the firmware as the starting program.
CanopenSimulatorConfig baseConfig(bool boot = false)
{
    CanopenSimulatorConfig c;
    c.nodeId = kNode;
    c.commandKey = kCommandKey;
    c.programmingKey = kProgrammingKey;
    c.startInBootMode = boot;
    return c;
}

// Fills the window with `data` and programs it at `address`; true when every answer was a confirmation.
bool program(Port &port, quint32 address, const QByteArray &data)
{
    // `data` must hold 256 bytes, and the coupler must be in its boot loader with the programming
    // key already sent, or the last command is refused and the result is false.
    bool ok = true;
    for (int k = 0; k < 64; ++k) {
        // The reverse of le32(): bytes 08 27 46 65 become 0x65462708. Going through quint8 keeps
        // bytes above 0x7F from being sign-extended, and the top one is widened to quint32 first
        // because shifting it by 24 could reach the sign bit of an int.
        const quint32 word = quint8(data[4 * k]) | quint8(data[4 * k + 1]) << 8 | quint8(data[4 * k + 2]) << 16
                             | quint32(quint8(data[4 * k + 3])) << 24;
        // `ok` stands last on purpose: with it first, && would skip the exchange after one failure
        // and leave the remaining words unsent.
        ok = port.exchange(download(canopen_object::kWindow, quint8(k), word)) == downloadDone(canopen_object::kWindow, quint8(k)) && ok;
    }
    // Sub-index 6 programs the window at the address. It is sent even when a window write failed,
    // because the exchange is the left operand; the result is false all the same.
    return port.exchange(download(canopen_object::kCommand, 6, address)) == downloadDone(canopen_object::kCommand, 6) && ok;
}

// Fills the window from `address` and uploads it; empty when the fill was refused.
QByteArray readBlock(Port &port, quint32 address)
{
    // Sub-index 7 copies a flash block into the window, so whatever the window held before is
    // lost. An answer other than the confirmation gives an empty array, which cannot be equal to a
    // block of 256 bytes.
    if (port.exchange(download(canopen_object::kCommand, 7, address)) != downloadDone(canopen_object::kCommand, 7))
        return QByteArray();
    QByteArray data;
    // Offset 7 skips COB-ID (2), length (1), command (1), index (2) and sub-index (1). The command
    // byte is not checked here: an abort would contribute its code as data, and a missing answer
    // nothing, so the caller finds out by comparing the whole block.
    for (int k = 0; k < 64; ++k)
        data += port.exchange(upload(canopen_object::kWindow, quint8(k))).mid(7, 4);
    return data;
}

QString binary(const QString &name)
{
    // The variable must name the folder with the built programs. Without it the path is just "/"
    // and the name, and the devsim tests fail when they try to start the program.
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + name;
}

} // namespace

// QFETCH and addColumn carry values through QVariant, which needs both types registered. The macro
// has to stand outside the unnamed namespace, at global scope.
Q_DECLARE_METATYPE(CanopenFaults)
Q_DECLARE_METATYPE(CanopenFrameRecord::Outcome)

class TestCanopenSim : public QObject
{
    Q_OBJECT

private slots:
    // Three grounds for staying quiet: OtherFrame for a COB-ID that is not this node's request,
    // BadLength for the right COB-ID without eight data bytes, and Malformed for a length that CAN
    // does not allow.
    void framesNotForThisNodeGoUnanswered_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<CanopenFrameRecord::Outcome>("outcome");
        using O = CanopenFrameRecord::Outcome;
        QTest::newRow("SDO to node 6") << upload(canopen_object::kMode, 0, 6) << O::OtherFrame;
        // COB-ID 0x585 contains this node's number but is the direction from coupler to client, so
        // a coupler that looked at the node bits alone would fall for it.
        QTest::newRow("SDO answer COB-ID of this node")
            << sdoAnswer(0x40, canopen_object::kMode, 0, le32(0)) << O::OtherFrame;
        QTest::newRow("NMT start all nodes") << bytes({0x00, 0x00, 0x02, 0x01, 0x00}) << O::OtherFrame;
        QTest::newRow("boot-up of this node's COB-ID") << bootUp() << O::OtherFrame;
        // The frame is complete for its stated length, 3 + 7 = 10 bytes. The simulator must take
        // exactly those ten and not wait for an eleventh.
        QTest::newRow("SDO to this node with 7 data bytes")
            << bytes({kNode, 0x06, 0x07, 0x40, 0x01, 0x51, 0x00, 0, 0, 0}) << O::BadLength;
        QTest::newRow("empty frame to this node") << bytes({kNode, 0x06, 0x00}) << O::BadLength;
        // Only the three header bytes are sent. If the simulator waited for nine data bytes it
        // would swallow most of the 11-byte request that follows, and the check of the next answer
        // would fail.
        QTest::newRow("length above 8") << bytes({kNode, 0x06, 0x09}) << O::Malformed;
    }

    void framesNotForThisNodeGoUnanswered()
    {
        QFETCH(QByteArray, frame);
        QFETCH(CanopenFrameRecord::Outcome, outcome);
        CanopenSimulator sim(baseConfig());
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        Port port(sim.slavePath());
        QVERIFY(port.isOpen());

        QVERIFY(port.write(frame));
        QVERIFY(port.silentFor(kNoAnswerMs));
        // The stream is still in step: the next request is answered.
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, UserTag));

        // Frames that get no answer are recorded as well, with the reason in `outcome`; that is
        // how silence for the right reason is told from silence by accident.
        const QVector<CanopenFrameRecord> record = sim.requests();
        QCOMPARE(record.size(), 2);
        QCOMPARE(record[0].bytes, frame);
        QCOMPARE(record[0].outcome, outcome);
        QVERIFY(record[0].answer.isEmpty());
        QCOMPARE(record[1].outcome, CanopenFrameRecord::Outcome::Answered);
    }

    void modeTagFollowsTheRunningProgram_data()
    {
        QTest::addColumn<bool>("boot");
        QTest::addColumn<QByteArray>("tag");
        QTest::newRow("firmware") << false << UserTag;
        QTest::newRow("boot loader") << true << BootTag;
    }

    void modeTagFollowsTheRunningProgram()
    {
        QFETCH(bool, boot);
        QFETCH(QByteArray, tag);
        CanopenSimulator sim(baseConfig(boot));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, tag));
        // This object reads the same in both rows, unlike the mode tag: 0x191 goes out as 91 01 00
        // 00.
        QCOMPARE(port.exchange(upload(canopen_object::kDeviceType, 0)), uploaded(canopen_object::kDeviceType, 0, le32(0x191)));
        // A one-byte object answers with the size in the command byte (CiA 301: 0x4F).
        QCOMPARE(port.exchange(upload(canopen_object::kErrorRegister, 0)),
                 sdoAnswer(0x4F, canopen_object::kErrorRegister, 0, le32(0)));
    }

    void windowProgramsAndReadsBackFlash()
    {
        CanopenSimulator sim(baseConfig(true));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        // Sub-index 8 takes the programming key. One unlock covers every block programmed below,
        // including the one after the commit.
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));
        QVERIFY(sim.programmingUnlocked());
        QVERIFY(program(port, 0x8000, blockData(1)));
        QVERIFY(program(port, 0x8100, blockData(2)));
        // The window is not cleared by programming, so it still holds the block written last.
        QCOMPARE(sim.window(), blockData(2));

        // Read back after both blocks are in, so a second program command that disturbed the first
        // block would show here.
        QCOMPARE(readBlock(port, 0x8000), blockData(1));
        QCOMPARE(readBlock(port, 0x8100), blockData(2));
        const QByteArray flash = sim.flash();
        QCOMPARE(flash.size(), CanopenSimulator::kFlashSize);
        QCOMPARE(flash.left(512), blockData(1) + blockData(2));
        // Bytes that were not programmed read as erased flash, 0xFF.
        QCOMPARE(flash.mid(512), QByteArray(CanopenSimulator::kFlashSize - 512, char(0xFF)));
        // Counted from the start of the flash to the end of the highest block written. Two blocks
        // give 512; the block at 0x27F00 further down raises it to the full flash size although
        // everything between is still erased.
        QCOMPARE(sim.writtenExtent(), 512);

        // The last block of the flash; programming clears an earlier commit.
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 4, kCommandKey)), downloadDone(canopen_object::kCommand, 4));
        QVERIFY(sim.committed());
        QVERIFY(program(port, 0x27F00, blockData(3)));
        QVERIFY(!sim.committed());
        QCOMPARE(readBlock(port, 0x27F00), blockData(3));
        QCOMPARE(sim.writtenExtent(), CanopenSimulator::kFlashSize);
    }

    void flashRangeIsEnforced_data()
    {
        // The flash covers 0x8000 up to but not including 0x28000, and a block is 256 bytes, so
        // 0x27F00 is the last address accepted.
        QTest::addColumn<quint32>("address");
        QTest::addColumn<quint32>("abortCode"); // 0: accepted
        QTest::newRow("first block") << 0x8000u << 0u;
        QTest::newRow("last block") << 0x27F00u << 0u;
        // This block ends at 0x7FFF, directly below the flash, so not one of its bytes would be
        // valid.
        QTest::newRow("block below the flash") << 0x7F00u << canopen_abort::kValueTooLow;
        QTest::newRow("address 0") << 0x0u << canopen_abort::kValueTooLow;
        QTest::newRow("first block past the flash") << 0x28000u << canopen_abort::kValueTooHigh;
        // Also not a multiple of 256, yet the expected code is the one for a value too high: the
        // range is judged before the alignment. The block would end at 0x28080, 0x80 bytes past
        // the flash.
        QTest::newRow("last block overhanging the end") << 0x27F80u << canopen_abort::kValueTooHigh;
        // Address plus 256 wraps to 0 in 32 bits, so a range check that adds the block size in
        // 32-bit arithmetic would let this row through.
        QTest::newRow("top of the address space") << 0xFFFFFF00u << canopen_abort::kValueTooHigh;
        // Inside the range at both ends, so alignment is the only ground for refusing it.
        QTest::newRow("unaligned") << 0x8004u << canopen_abort::kInvalidValue;
    }

    void flashRangeIsEnforced()
    {
        QFETCH(quint32, address);
        QFETCH(quint32, abortCode);
        CanopenSimulator sim(baseConfig(true));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));
        // The words must contain no 0xFF byte, because the accepted rows count the erased bytes
        // below. They don't: the last word, for k = 63, is 0x01020304 * 64 = 0x4080C100, and no
        // byte on the way there reaches 0xFF.
        for (int k = 0; k < 64; ++k)
            port.exchange(download(canopen_object::kWindow, quint8(k), 0x01020304u * quint32(k + 1)));

        // Programming has to come before reading. Sub-index 7 refills the window from flash, so in
        // the other order the pattern would be replaced by erased bytes before it was programmed.
        for (quint8 sub : {quint8(6), quint8(7)}) {
            const QByteArray expected = abortCode ? aborted(canopen_object::kCommand, sub, abortCode)
                                                  : downloadDone(canopen_object::kCommand, sub);
            QCOMPARE(port.exchange(download(canopen_object::kCommand, sub, address)), expected);
        }
        // A refused address must leave the whole flash erased. An accepted one must change its own
        // 256 bytes and no others, which the count of 0xFF bytes proves without looking at the
        // position of each.
        const QByteArray flash = sim.flash();
        if (abortCode) {
            QCOMPARE(flash, QByteArray(CanopenSimulator::kFlashSize, char(0xFF)));
            QCOMPARE(sim.writtenExtent(), 0);
        } else {
            QCOMPARE(flash.mid(int(address - 0x8000), 256), sim.window());
            QCOMPARE(flash.count(char(0xFF)), CanopenSimulator::kFlashSize - 256);
        }
    }

    void refusalsAreAbortFrames_data()
    {
        QTest::addColumn<bool>("boot");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        // The abort codes in these rows are literals from CiA 301 and not the simulator's own
        // constants, so a wrong constant there cannot make the test pass.
        const quint16 C = canopen_object::kCommand, M = canopen_object::kMode, W = canopen_object::kWindow;
        QTest::newRow("unknown object") << false << upload(0x2000, 0) << aborted(0x2000, 0, 0x06020000);
        QTest::newRow("write to unknown object")
            << true << download(0x6000, 1, 0) << aborted(0x6000, 1, 0x06020000);
        QTest::newRow("mode tag sub-index 1") << false << upload(M, 1) << aborted(M, 1, 0x06090011);
        QTest::newRow("write the mode tag") << true << download(M, 0, 0x626F6F74) << aborted(M, 0, 0x06010002);
        QTest::newRow("read a command") << true << upload(C, 6) << aborted(C, 6, 0x06010001);
        // 5 is a gap inside the command object's range and 9 lies just past its end. The correct
        // key is sent along, so the sub-index is what gets refused.
        QTest::newRow("command sub-index 5") << true << download(C, 5, kCommandKey) << aborted(C, 5, 0x06090011);
        QTest::newRow("command sub-index 9") << true << download(C, 9, kCommandKey) << aborted(C, 9, 0x06090011);
        QTest::newRow("window sub-index 0x40") << true << upload(W, 0x40) << aborted(W, 0x40, 0x06090011);
        QTest::newRow("window write in the firmware") << false << download(W, 0, 1) << aborted(W, 0, 0x08000022);
        QTest::newRow("window read in the firmware") << false << upload(W, 0) << aborted(W, 0, 0x08000022);
        QTest::newRow("program in the firmware") << false << download(C, 6, 0x8000) << aborted(C, 6, 0x08000022);
        // The boot loader is running, so the missing unlock alone causes the refusal. The code is
        // the same as for the wrong mode.
        QTest::newRow("program without the programming key")
            << true << download(C, 6, 0x8000) << aborted(C, 6, 0x08000022);
        QTest::newRow("programming key in the firmware")
            << false << download(C, 8, kProgrammingKey) << aborted(C, 8, 0x08000022);
        // The command key is a valid key in the wrong place: the two must not be interchangeable.
        // The row for the second entry step tries it the other way round.
        QTest::newRow("wrong programming key") << true << download(C, 8, kCommandKey) << aborted(C, 8, 0x06090030);
        QTest::newRow("boot entry from the boot loader")
            << true << download(C, 1, kCommandKey) << aborted(C, 1, 0x08000022);
        // One bit off, so a comparison of part of the key would be caught.
        QTest::newRow("boot entry with a wrong key")
            << false << download(C, 1, kCommandKey ^ 1) << aborted(C, 1, 0x06090030);
        QTest::newRow("second entry step in the firmware")
            << false << download(C, 2, kCommandKey) << aborted(C, 2, 0x08000022);
        QTest::newRow("second entry step with a wrong key")
            << true << download(C, 2, kProgrammingKey) << aborted(C, 2, 0x06090030);
        QTest::newRow("restart into the firmware from the firmware")
            << false << download(C, 3, kCommandKey) << aborted(C, 3, 0x08000022);
        QTest::newRow("restart into the firmware with a wrong key")
            << true << download(C, 3, 0) << aborted(C, 3, 0x06090030);
        QTest::newRow("commit with a wrong key") << true << download(C, 4, 0) << aborted(C, 4, 0x06090030);
        // 0x2F announces a single data byte, while the window takes four at a time. It is refused
        // for its length and not padded.
        QTest::newRow("one byte into a 4-byte object")
            << true << sdoRequest(kNode, 0x2F, W, 0, le32(0x55)) << aborted(W, 0, 0x06070010);
        // 0x21 opens a segmented download and gives the total size, here 4, in the data bytes. The
        // simulator serves expedited transfers only, so it refuses the command itself, as it does
        // the block upload 0xA0.
        QTest::newRow("segmented download") << true << sdoRequest(kNode, 0x21, W, 0, le32(4))
                                            << aborted(W, 0, 0x05040001);
        QTest::newRow("block upload") << true << sdoRequest(kNode, 0xA0, W, 0, le32(0))
                                      << aborted(W, 0, 0x05040001);
    }

    void refusalsAreAbortFrames()
    {
        QFETCH(bool, boot);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        CanopenSimulator sim(baseConfig(boot));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QCOMPARE(port.exchange(request), answer);
        // Refused means nothing changed: same mode, no restart, nothing unlocked or written.
        QVERIFY(port.silentFor(kNoAnswerMs));
        QCOMPARE(sim.mode(), boot ? CanopenMode::Boot : CanopenMode::User);
        // The program the coupler starts with is the first entry, so a size of 1 means there was
        // no restart.
        QCOMPARE(sim.modeChanges().size(), 1);
        QVERIFY(!sim.programmingUnlocked());
        QVERIFY(!sim.committed());
        QCOMPARE(sim.writtenExtent(), 0);
        const QVector<CanopenFrameRecord> record = sim.requests();
        QCOMPARE(record.size(), 1);
        QCOMPARE(record[0].outcome, CanopenFrameRecord::Outcome::Aborted);
        // Bytes 7 to 10 of the answer hold the code, low byte first. This ties the number in the
        // record to what went over the line.
        QCOMPARE(le32(record[0].abortCode), answer.mid(7, 4));
    }

    void clientAbortIsNotAnswered()
    {
        CanopenSimulator sim(baseConfig(true));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        // An abort ends a transfer and is not confirmed in CiA 301. A coupler that answered it
        // would leave an extra frame in the line, and the client would take it for the answer to
        // its next request.
        QVERIFY(port.write(sdoRequest(kNode, 0x80, canopen_object::kWindow, 0, le32(0x05040000))));
        QVERIFY(port.silentFor(kNoAnswerMs));
        // value(0) yields a default record when the list is empty, so a missing frame fails the
        // comparison instead of ending the program with an assertion.
        QCOMPARE(sim.requests().value(0).outcome, CanopenFrameRecord::Outcome::NoAnswerDue);
    }

    void enteringTheBootLoader_data()
    {
        QTest::addColumn<CanopenFaults>("faults");
        QTest::addColumn<QByteArray>("secondStepAnswer");
        QTest::addColumn<QByteArray>("tag");
        QTest::newRow("normal") << CanopenFaults() << downloadDone(canopen_object::kCommand, 2) << BootTag;
        CanopenFaults fails;
        // The coupler restarts but comes up in the firmware again, where the second step is
        // refused because of the device state. The client learns of it there, since the first step
        // has no answer.
        fails.bootEntryFails = true;
        QTest::newRow("back in the firmware after the restart")
            << fails << aborted(canopen_object::kCommand, 2, 0x08000022) << UserTag;
        CanopenFaults tag;
        // The coupler does reach the boot loader; what it reports as its mode is wrong. This gives
        // a client a tag it has to treat as unknown.
        tag.modeTag = 0x12345678;
        QTest::newRow("mode tag of neither mode") << tag << downloadDone(canopen_object::kCommand, 2) << le32(0x12345678);
    }

    void enteringTheBootLoader()
    {
        QFETCH(CanopenFaults, faults);
        QFETCH(QByteArray, secondStepAnswer);
        QFETCH(QByteArray, tag);
        CanopenSimulatorConfig config = baseConfig();
        config.faults = faults;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());

        // The first step restarts the coupler: no answer, and no boot-up frame from the boot loader.
        QVERIFY(port.write(download(canopen_object::kCommand, 1, kCommandKey)));
        // This also leaves the restart time to finish: a frame that arrives during it is lost, as
        // framesDuringARestartAreLost() shows, and the second step would then go unanswered.
        QVERIFY(port.silentFor(kNoAnswerMs));
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 2, kCommandKey)), secondStepAnswer);
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, tag));
        QCOMPARE(sim.bootUpFrames(), 0);

        const QVector<CanopenModeChange> changes = sim.modeChanges();
        // Entry 0 is the mode at the start, entry 1 the restart. The restart is listed even when
        // it ends in the same mode.
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes[1].mode, faults.bootEntryFails ? CanopenMode::User : CanopenMode::Boot);
        // The position of the frame that caused the change, counted from 0: the first step was the
        // first request.
        QCOMPARE(changes[1].request, 0);
        QVERIFY(!changes[1].bootUpSent);
        QCOMPARE(sim.requests().value(0).outcome, CanopenFrameRecord::Outcome::NoAnswerDue);
    }

    void framesDuringARestartAreLost()
    {
        CanopenSimulatorConfig config = baseConfig();
        // Much longer than the 200 ms silence check, so the second frame falls inside the restart
        // and the silence is seen while it is still going on.
        config.restartMs = 1500;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QVERIFY(port.write(download(canopen_object::kCommand, 1, kCommandKey)));
        QVERIFY(port.write(upload(canopen_object::kMode, 0)));
        // Waits until the simulator has taken both frames. Without this the silence could merely
        // mean that the second one had not been read yet.
        QVERIFY(sim.waitForRequests(2, kAnswerMs));
        QVERIFY(port.silentFor(kNoAnswerMs));
        QCOMPARE(sim.requests().value(1).outcome, CanopenFrameRecord::Outcome::Restarting);
        QTRY_VERIFY_WITH_TIMEOUT(!sim.restarting(), 10000);
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, BootTag));
    }

    void restartingIntoTheFirmware_data()
    {
        QTest::addColumn<CanopenFaults>("faults");
        QTest::addColumn<QByteArray>("afterRestart");
        QTest::addColumn<QByteArray>("tag");
        QTest::newRow("normal") << CanopenFaults() << bootUp() << UserTag;
        CanopenFaults silentBoot;
        silentBoot.noBootUp = true;
        QTest::newRow("no boot-up frame") << silentBoot << QByteArray() << UserTag;
        CanopenFaults stay;
        // The boot-up frame is sent although the coupler lands in the boot loader again, so the
        // frame alone is no proof that the firmware is running; a client has to read the mode tag.
        stay.stayInBootAfterRestart = true;
        QTest::newRow("back in the boot loader") << stay << bootUp() << BootTag;
    }

    void restartingIntoTheFirmware()
    {
        QFETCH(CanopenFaults, faults);
        QFETCH(QByteArray, afterRestart);
        QFETCH(QByteArray, tag);
        CanopenSimulatorConfig config = baseConfig(true);
        config.faults = faults;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        // Unlocks programming first, so that the check at the end has something to find locked
        // again.
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));

        // No answer to the restart itself; at most the one boot-up frame, then nothing.
        QVERIFY(port.write(download(canopen_object::kCommand, 3, kCommandKey)));
        // With no frame expected the read has to time out, so it gets the short limit; the other
        // rows use the long one and return as soon as four bytes are in.
        QCOMPARE(port.read(4, afterRestart.isEmpty() ? kNoAnswerMs : kAnswerMs), afterRestart);
        QVERIFY(port.silentFor(kNoAnswerMs));
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, tag));
        QCOMPARE(sim.bootUpFrames(), afterRestart.isEmpty() ? 0 : 1);
        QCOMPARE(sim.modeChanges().last().bootUpSent, !afterRestart.isEmpty());
        // A restart locks programming again, even into the boot loader.
        QVERIFY(!sim.programmingUnlocked());
    }

    void answersInPiecesArriveWhole()
    {
        CanopenSimulatorConfig config = baseConfig(true);
        // The 11 bytes leave as 5, a pause of 300 ms, then 6. The pause is long enough for poll()
        // to report the first part by itself and far below kAnswerMs, so the read carries on to
        // the end.
        config.faults.splitAnswers = true;
        config.faults.splitAt = 5;
        config.faults.splitPauseMs = 300;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QVERIFY(port.write(upload(canopen_object::kMode, 0)));
        const QList<QByteArray> pieces = port.readPieces(11, kAnswerMs);
        QCOMPARE(pieces.join(), uploaded(canopen_object::kMode, 0, BootTag));
        // At least two and not exactly two: the pty may hand over the remainder in more than one
        // read. The first piece is then checked to end at the split.
        QVERIFY2(pieces.size() >= 2, "the answer left in one write");
        QCOMPARE(pieces.first(), uploaded(canopen_object::kMode, 0, BootTag).left(5));

        // The boot-up frame is shorter than the first piece; nothing overtakes it.
        QVERIFY(port.write(download(canopen_object::kCommand, 3, kCommandKey)));
        QCOMPARE(port.read(4), bootUp());
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, UserTag));
    }

    void slowAndSilentDevices_data()
    {
        QTest::addColumn<CanopenFaults>("faults");
        QTest::addColumn<int>("answered"); // of the requests below, before the coupler falls silent
        // 400 ms lies between the two limits: longer than the wait for silence, well within the
        // wait for an answer. It therefore counts as slow and not as silent.
        CanopenFaults slow;
        slow.answerDelayMs = 400;
        QTest::newRow("slow answers") << slow << 3;
        CanopenFaults silent;
        silent.silent = true;
        QTest::newRow("silent") << silent << 0;
        CanopenFaults gone;
        gone.silentAfterRequests = 2;
        QTest::newRow("silent after two answers") << gone << 2;
    }

    void slowAndSilentDevices()
    {
        QFETCH(CanopenFaults, faults);
        QFETCH(int, answered);
        CanopenSimulatorConfig config = baseConfig(true);
        config.faults = faults;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        // The third request reads back what the second one wrote, so its answer also shows that
        // the write took effect and that the answers come in order.
        const QByteArray requests[] = {upload(canopen_object::kMode, 0), download(canopen_object::kWindow, 0, 1),
                                       upload(canopen_object::kWindow, 0)};
        const QByteArray answers[] = {uploaded(canopen_object::kMode, 0, BootTag), downloadDone(canopen_object::kWindow, 0),
                                      uploaded(canopen_object::kWindow, 0, le32(1))};
        for (int i = 0; i < 3; ++i) {
            QVERIFY(port.write(requests[i]));
            if (i < answered)
                QCOMPARE(port.read(11), answers[i]);
            else
                QVERIFY(port.silentFor(kNoAnswerMs));
        }
        // Requests to a silent coupler still arrive and are recorded; Silenced marks the ones it
        // left unanswered.
        const QVector<CanopenFrameRecord> record = sim.requests();
        QCOMPARE(record.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(record[i].outcome, i < answered ? CanopenFrameRecord::Outcome::Answered
                                                     : CanopenFrameRecord::Outcome::Silenced);
    }

    void answersWaitForASlowReader()
    {
        // More answers than the pty holds: the coupler writes them as the reader makes room.
        CanopenSimulator sim(baseConfig(true));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        // Nothing is read until all requests are recorded, so the answers back up. The simulator
        // must go on reading meanwhile: if it stopped while its output was blocked, the request
        // side would fill up too and the write below would hang.
        constexpr int kRequests = 8000; // 88000 bytes of answers
        QByteArray expected;
        for (int i = 0; i < kRequests; ++i) {
            // The window has 64 words, so the remainder stays within the valid sub-indexes 0 to
            // 63.
            const quint8 sub = quint8(i % 64);
            QVERIFY(port.write(download(canopen_object::kWindow, sub, quint32(i))));
            expected += downloadDone(canopen_object::kWindow, sub);
        }
        QVERIFY(sim.waitForRequests(kRequests, 30000));
        QCOMPARE(port.read(expected.size()), expected);
        QVERIFY(port.silentFor(kNoAnswerMs));
    }

    void flippedReadBackByte()
    {
        CanopenSimulatorConfig config = baseConfig(true);
        // Offset 5 in the second block, so the first block has to come back unchanged. The mask
        // flips bits 0 and 5: the byte 0xAA of blockData(2) travels as 0x8B.
        config.faults.flipAddress = 0x8105;
        config.faults.flipMask = 0x21;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey));
        QVERIFY(program(port, 0x8000, blockData(1)));
        QVERIFY(program(port, 0x8100, blockData(2)));

        QCOMPARE(readBlock(port, 0x8000), blockData(1));
        QByteArray expected = blockData(2);
        expected[5] = char(quint8(expected[5]) ^ 0x21);
        QCOMPARE(readBlock(port, 0x8100), expected);
        // Only what travels is wrong: the flash and the window hold the right byte.
        QCOMPARE(sim.flash().mid(0x100, 256), blockData(2));
        QCOMPARE(sim.window(), blockData(2));
    }

    void everyByteValuePassesUnaltered_data()
    {
        QTest::addColumn<bool>("clientRaw");
        QTest::newRow("port put in raw mode by the client") << true;
        // The simulator puts the line in raw mode itself, so a client that forgets still gets every byte.
        QTest::newRow("port as the simulator left it") << false;
    }

    void everyByteValuePassesUnaltered()
    {
        QFETCH(bool, clientRaw);
        // kNode 0x11 puts XON into every request's COB-ID and 0x91 into every answer's.
        CanopenSimulatorConfig config = baseConfig(true);
        // baseConfig() sets kNode; the node is replaced here, so the helpers below get 0x11 passed
        // to them explicitly.
        config.nodeId = 0x11;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath(), clientRaw);
        QVERIFY(port.isOpen());

        // Every byte value once, four to a window word. In a line that is not raw, some would be
        // translated, such as carriage return, some would raise a signal, such as 0x03, and 0x13
        // would stop the output.
        QByteArray all(256, '\0');
        for (int i = 0; i < 256; ++i)
            all[i] = char(i);
        QByteArray sent;
        for (int k = 0; k < 64; ++k) {
            const QByteArray request = sdoRequest(0x11, 0x23, canopen_object::kWindow, quint8(k), all.mid(4 * k, 4));
            sent += request;
            QVERIFY(port.write(request));
            QCOMPARE(port.read(11), downloadDone(canopen_object::kWindow, quint8(k), 0x11));
        }
        QCOMPARE(sim.window(), all);
        // The recorded bytes are compared with the sent ones frame by frame in a row, so a byte
        // lost, added or changed on the way is caught in the headers as well as in the data.
        QByteArray received;
        for (const CanopenFrameRecord &r : sim.requests())
            received += r.bytes;
        QCOMPARE(received, sent);

        // The same values in the other direction: the loop above proved the path to the coupler,
        // this one proves the path back.
        for (int k = 0; k < 64; ++k)
            QCOMPARE(port.exchange(upload(canopen_object::kWindow, quint8(k), 0x11)),
                     uploaded(canopen_object::kWindow, quint8(k), all.mid(4 * k, 4), 0x11));
    }

    void recordsFramesInOrderWithoutKeys()
    {
        CanopenSimulator sim(baseConfig());
        QVector<CanopenFrameRecord> observed;
        // Guards `observed`, which the observer fills from the simulator's side while the test
        // reads it. The observer is set before start() so that no frame can slip by before it is
        // in place.
        std::mutex observedMutex;
        sim.setFrameObserver([&](const CanopenFrameRecord &r) {
            std::lock_guard<std::mutex> lock(observedMutex);
            observed.push_back(r);
        });
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        const QByteArray frames[] = {upload(canopen_object::kMode, 0), download(canopen_object::kCommand, 1, kCommandKey),
                                     download(canopen_object::kCommand, 2, kCommandKey), upload(canopen_object::kMode, 0)};
        // Four frames back to back, without waiting for the restart that the second one causes.
        // This relies on baseConfig() leaving the restart time at its default; with a long one the
        // last two frames would be lost.
        for (const QByteArray &f : frames)
            QVERIFY(port.write(f));
        QVERIFY(sim.waitForRequests(4, kAnswerMs));

        const QVector<CanopenFrameRecord> record = sim.requests();
        QCOMPARE(record.size(), 4);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(record[i].bytes, frames[i]);
        // The first and third frames lie on either side of the restart, so the mode in a record is
        // the one in force for that frame and not the one at the time of asking.
        QCOMPARE(record[0].mode, CanopenMode::User);
        QCOMPARE(record[2].mode, CanopenMode::Boot);
        QCOMPARE(record[1].index, canopen_object::kCommand);
        QCOMPARE(record[1].subIndex, quint8(1));
        QCOMPARE(record[1].data, kCommandKey);
        QCOMPARE(record[2].answer, downloadDone(canopen_object::kCommand, 2));
        QCOMPARE(sim.count(canopen_object::kMode, 0), 2);
        QCOMPARE(sim.count(canopen_object::kCommand, 1), 1);
        // Retried because a frame may be in the record shortly before the observer has been called
        // for it. The lock is taken anew on each try, so the observer can get in between.
        QTRY_COMPARE([&] {
            std::lock_guard<std::mutex> lock(observedMutex);
            return observed.size();
        }(), 4);

        // Keys never reach a log line.
        const QString keyText = QString::number(kCommandKey, 16);
        // The key is searched for without "0x" and without regard to case, so no hexadecimal
        // spelling of it passes. The text "(key)" must stand in its place.
        for (const CanopenFrameRecord &r : record)
            QVERIFY2(!describeCanopenFrame(r).contains(keyText, Qt::CaseInsensitive), qPrintable(describeCanopenFrame(r)));
        QVERIFY(describeCanopenFrame(record[1]).contains(QLatin1String("(key)")));

        // Clears the record of frames and not the coupler: it stays in the boot loader the frames
        // above brought it to.
        sim.clearRecord();
        QCOMPARE(sim.requestCount(), 0);
        QCOMPARE(sim.mode(), CanopenMode::Boot);
    }

    void symlinkToThePort()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("ttyCOP"));
        // A dangling symlink, as a run that was killed would leave. start() has to replace it and
        // not fail because the name is taken.
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/stale"), link)); // left over from an earlier run
        CanopenSimulatorConfig config = baseConfig();
        config.linkPath = link;
        CanopenSimulator sim(config);
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        QCOMPARE(sim.portPath(), link);
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.slavePath());
        {
            // The inner scope closes the port before it is opened again below.
            Port port(link);
            QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, UserTag));
        }
        // The client may close and reopen the port between runs.
        {
            Port port(link);
            QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, UserTag));
        }
        sim.stop();
        // exists() follows the link and is false for a dangling one too, so isSymLink() is needed
        // to prove that the link itself is gone.
        QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
        QVERIFY(sim.slavePath().isEmpty());

        // Something that is not a symlink is never replaced.
        QFile plain(link);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        CanopenSimulator other(config);
        // The refusal must come through start() and errorString(), and the plain file must still
        // be there afterwards.
        QVERIFY(!other.start());
        QVERIFY(other.errorString().contains(QLatin1String("not a symlink")));
        QVERIFY(QFileInfo(link).isFile());
    }

    void heldPortRefusesAnotherOwner()
    {
        CanopenSimulatorConfig config = baseConfig();
        config.faults.portHeld = true;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        // TIOCEXCL refuses the open; a privileged process gets past that, but not past the lock.
        const int fd = ::open(QFile::encodeName(sim.slavePath()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Saved at once, because a later call may overwrite errno. The lock error below is kept
        // from the close() in the same way.
        const int openError = errno;
        if (fd >= 0) {
            // flock() belongs to the open file, so this separate open competes with the
            // simulator's lock even within one process. LOCK_NB turns the wait into EWOULDBLOCK.
            const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
            const int lockError = errno;
            ::close(fd);
            QCOMPARE(locked, -1);
            QCOMPARE(lockError, EWOULDBLOCK);
        } else {
            QCOMPARE(openError, EBUSY);
        }
    }

    // The boot loader starts the firmware after a power cycle only when the
    // last programmed block was followed by the commit.
    void bootRule_data()
    {
        QTest::addColumn<bool>("startInBoot");
        QTest::addColumn<bool>("programs");
        QTest::addColumn<bool>("commits");
        QTest::addColumn<bool>("programsAfterCommit");
        QTest::addColumn<bool>("firmware");
        QTest::newRow("untouched firmware") << false << false << false << false << true;
        // Nothing is programmed here, yet the firmware does not start: a coupler that was in its
        // boot loader when the power went returns to it unless there is a commit.
        QTest::newRow("left in the boot loader") << true << false << false << false << false;
        QTest::newRow("committed") << false << true << true << false << true;
        QTest::newRow("never committed") << false << true << false << false << false;
        // The commit comes before the second block, and programming clears it. The flash holds a
        // complete first block, but the boot loader no longer accepts the contents.
        QTest::newRow("programmed after the commit") << false << true << true << true << false;
    }

    void bootRule()
    {
        QFETCH(bool, startInBoot);
        QFETCH(bool, programs);
        QFETCH(bool, commits);
        QFETCH(bool, programsAfterCommit);
        QFETCH(bool, firmware);
        CanopenSimulator sim(baseConfig(startInBoot));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        if (programs) {
            QVERIFY(port.write(download(canopen_object::kCommand, 1, kCommandKey)));
            // Besides proving that the first step has no answer, this lets the restart end before
            // the key is sent.
            QVERIFY(port.silentFor(kNoAnswerMs));
            QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));
            QVERIFY(program(port, CanopenSimulator::kFlashBase, blockData(1)));
            if (commits)
                QCOMPARE(port.exchange(download(canopen_object::kCommand, 4, kCommandKey)), downloadDone(canopen_object::kCommand, 4));
            if (programsAfterCommit)
                QVERIFY(program(port, CanopenSimulator::kFlashBase + 256, blockData(2)));
        }
        // Taken before the power cycle for comparison afterwards: the flash must survive it, and
        // boot-up frames are counted from here, so only the one from the power-up matters.
        const QByteArray flash = sim.flash();
        const int bootUps = sim.bootUpFrames();

        sim.powerCycle();
        QVERIFY(sim.powered());
        QCOMPARE(sim.mode(), firmware ? CanopenMode::User : CanopenMode::Boot);
        QCOMPARE(sim.bootUpFrames(), bootUps + (firmware ? 1 : 0));
        // The boot-up frame must be read out first; left in the line it would break the silence
        // check and be taken for part of the next answer.
        if (firmware)
            QCOMPARE(port.read(4), bootUp());
        QVERIFY(port.silentFor(kNoAnswerMs));
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, firmware ? UserTag : BootTag));
        QCOMPARE(sim.flash(), flash);
        QVERIFY(!sim.programmingUnlocked()); // RAM is gone
    }

    // The cut comes right after the answer to the n-th programmed block; from
    // then on the coupler is dark, and it powers up in its boot loader.
    void powerOffAfterProgrammedBlocks()
    {
        CanopenSimulatorConfig config = baseConfig(true);
        config.faults.powerOffAfterProgrammedBlocks = 2;
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));
        QVERIFY(program(port, CanopenSimulator::kFlashBase, blockData(1)));
        // Still true: the confirmation of the second block reaches the client before the power
        // goes. The client learns of the cut only from the request after it.
        QVERIFY(program(port, CanopenSimulator::kFlashBase + 256, blockData(2)));
        QVERIFY(port.write(download(canopen_object::kWindow, 0, 0x11223344)));
        QVERIFY(port.silentFor(kNoAnswerMs));
        QVERIFY(!sim.powered());
        QCOMPARE(sim.requests().last().outcome, CanopenFrameRecord::Outcome::PoweredOff);
        // Both blocks are complete, so the cut falls between blocks and does not damage one.
        QCOMPARE(sim.flash().left(512), blockData(1) + blockData(2));

        // No commit was sent, so the coupler comes up in the boot loader, which sends no boot-up
        // frame.
        sim.powerOn();
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, BootTag));
        QCOMPARE(sim.bootUpFrames(), 0);
    }

    // A pulled cable: nothing either way, the coupler keeps its state.
    void silentLink()
    {
        CanopenSimulator sim(baseConfig(true));
        QVERIFY(sim.start());
        Port port(sim.slavePath());
        QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));
        sim.setLinkUp(false);
        QVERIFY(!sim.linkUp());
        QVERIFY(port.write(upload(canopen_object::kMode, 0)));
        QVERIFY(port.silentFor(kNoAnswerMs));
        // The frame is recorded with its own outcome, apart from PoweredOff: here the coupler is
        // running and merely cannot be reached.
        QCOMPARE(sim.requests().last().outcome, CanopenFrameRecord::Outcome::LinkDown);
        sim.setLinkUp(true);
        // Programming works without sending the key again. A restart or a power cycle would have
        // locked it.
        QVERIFY(program(port, CanopenSimulator::kFlashBase, blockData(3))); // still unlocked
        QCOMPARE(sim.flash().left(256), blockData(3));
    }

    void stateFolderKeepsFlashAndMode()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CanopenSimulatorConfig config = baseConfig();
        config.stateFolder = dir.path();
        {
            // The scope ends the first simulator before the second one starts from the same
            // folder, so what the second one knows can only come from the saved state.
            CanopenSimulator sim(config);
            QVERIFY(sim.start());
            Port port(sim.slavePath());
            QVERIFY(port.write(download(canopen_object::kCommand, 1, kCommandKey)));
            QVERIFY(port.silentFor(kNoAnswerMs));
            QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey)), downloadDone(canopen_object::kCommand, 8));
            QVERIFY(program(port, CanopenSimulator::kFlashBase + 512, blockData(4)));
        }
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("cop.state"))));
        CanopenSimulator sim(config);
        QVERIFY(sim.start());
        // `config` asks for the firmware, so the saved mode takes precedence over the configured
        // one.
        QCOMPARE(sim.mode(), CanopenMode::Boot);
        QVERIFY(!sim.commitValid());
        // The block lies at offset 512 and is 256 long, which gives 768; the erased bytes below it
        // count as well.
        QCOMPARE(sim.writtenExtent(), 768);
        QCOMPARE(sim.flash().mid(512, 256), blockData(4));
        Port port(sim.slavePath());
        QCOMPARE(port.exchange(upload(canopen_object::kMode, 0)), uploaded(canopen_object::kMode, 0, BootTag));
    }

    // A USB adapter forgets TIOCEXCL with its last user; the pty would keep a
    // killed client's flag for as long as the simulator holds the other side.
    void exclusiveFlagGoesWithTheLastClient_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("closed without clearing it") << false;
        QTest::newRow("client killed") << true;
    }

    void exclusiveFlagGoesWithTheLastClient()
    {
        QFETCH(bool, kill);
        CanopenSimulator sim(baseConfig());
        QVERIFY(sim.start());
        const QByteArray path = QFile::encodeName(sim.slavePath());
        // Returns 1 or 0 for the flag and -1 when it cannot be read, so a failed ioctl matches
        // neither expected value.
        const auto exclusive = [](int fd) {
            int flag = -1;
            return ::ioctl(fd, TIOCGEXCL, &flag) == 0 ? flag : -1;
        };
        int first = -1;
        pid_t child = -1;
        if (kill) {
            // The pipe tells the parent when the child has set the flag; without it the parent
            // could test the port too early.
            int ready[2];
            QCOMPARE(::pipe(ready), 0);
            child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // A client of its own, holding nothing of this process's but the pipe.
                for (int fd = 3; fd < 1024; ++fd)
                    if (fd != ready[1])
                        ::close(fd);
                const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY);
                ::ioctl(fd, TIOCEXCL);
                const char byte = 1;
                ssize_t ignored = ::write(ready[1], &byte, 1);
                (void)ignored;
                // Waits to be killed. The child must not return from here, or a second copy of the
                // test run would carry on in it.
                for (;;)
                    ::pause();
            }
            ::close(ready[1]);
            char byte = 0;
            // Blocks until the child has opened the port and made its ioctl call.
            QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
            ::close(ready[0]);
        } else {
            first = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(first >= 0);
            QCOMPARE(::ioctl(first, TIOCEXCL), 0);
        }
        // Another user coming and going leaves the flag to the one who set it
        // (root may open past it).
        {
            // An unprivileged open fails here because of TIOCEXCL, and the block is skipped; a
            // privileged one succeeds and can then look at the flag from a second descriptor.
            const int second = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (second >= 0) {
                QCOMPARE(exclusive(second), 1);
                ::close(second);
                // Waits until the simulator has noticed the second user leaving, so that the check
                // below is made with the first user alone on the port.
                QTRY_COMPARE(sim.portClients(), 1);
            }
        }
        if (!kill)
            QCOMPARE(exclusive(first), 1);

        if (kill) {
            ::kill(child, SIGKILL);
            // After this the child is gone and its descriptors are closed, so the release that
            // follows is due to its death. It also keeps a zombie from staying behind.
            QCOMPARE(::waitpid(child, nullptr, 0), child);
        } else {
            ::close(first);
        }
        QVERIFY(sim.waitForPortReleased(5000));
        // The open itself is part of the proof: with the flag still set, an unprivileged process
        // would be refused.
        const int again = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(again >= 0);
        QCOMPARE(exclusive(again), 0);
        ::close(again);
    }

    void refusesNodeIdOutsideRange_data()
    {
        QTest::addColumn<int>("node");
        // Valid node IDs run from 1 to 127, and these are the neighbours on both sides. With 128
        // the answer COB-ID 0x580 + 128 would be 0x600, in the range of the requests.
        QTest::newRow("0") << 0;
        QTest::newRow("128") << 128;
    }

    void refusesNodeIdOutsideRange()
    {
        QFETCH(int, node);
        CanopenSimulatorConfig config = baseConfig();
        config.nodeId = quint8(node);
        CanopenSimulator sim(config);
        QVERIFY(!sim.start());
        QVERIFY(sim.errorString().contains(QLatin1String("node ID")));
    }

    void devsimServesUntilTerminated()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("ttyCOP"));
        const QString dump = dir.filePath(QStringLiteral("flash.bin"));
        QProcess devsim;
        devsim.start(binary(QStringLiteral("fenlowe-devsim")),
                     {QStringLiteral("cop"), QStringLiteral("--link"), link, QStringLiteral("--node-id"),
                      QStringLiteral("9"), QStringLiteral("--command-key"), QStringLiteral("0x4B1D2C3E"),
                      QStringLiteral("--programming-key"), QStringLiteral("0x9A8B7C6D"), QStringLiteral("--boot-mode"),
                      QStringLiteral("--verbose"), QStringLiteral("--dump-flash"), dump});
        QVERIFY(devsim.waitForStarted(5000));
        QByteArray out;
        // The first line announces that the port is ready, so opening the link has to wait for it.
        // What is read here is kept, because the line count at the end covers the whole output.
        while (!out.contains('\n') && devsim.waitForReadyRead(10000))
            out += devsim.readAllStandardOutput();
        QCOMPARE(out, QStringLiteral("cop simulator on %1 (node 9)\n").arg(link).toLocal8Bit());

        {
            Port port(link);
            QVERIFY(port.isOpen());
            QCOMPARE(port.exchange(download(canopen_object::kCommand, 8, kProgrammingKey, 9)),
                     downloadDone(canopen_object::kCommand, 8, 9));
            for (int k = 0; k < 64; ++k)
                QCOMPARE(port.exchange(download(canopen_object::kWindow, quint8(k), 0xA5A5A5A5u, 9)),
                         downloadDone(canopen_object::kWindow, quint8(k), 9));
            QCOMPARE(port.exchange(download(canopen_object::kCommand, 6, 0x8000, 9)), downloadDone(canopen_object::kCommand, 6, 9));
            // The restart is not confirmed by an answer; the boot-up frame read next shows that it
            // was carried out.
            QVERIFY(port.write(download(canopen_object::kCommand, 3, kCommandKey, 9)));
            QCOMPARE(port.read(4), bootUp(9));
        }

        // Sends SIGTERM, which the program has to catch: the summary, the flash dump and the
        // removal of the link below all depend on an orderly end with exit code 0.
        devsim.terminate();
        QVERIFY(devsim.waitForFinished(10000));
        QCOMPARE(devsim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(devsim.exitCode(), 0);
        out += devsim.readAllStandardOutput();
        const QList<QByteArray> lines = out.split('\n');
        // The 67 frames are one key, 64 window writes, one program command and one restart. With
        // the ready line before them the summary is at position 68, and the final newline adds an
        // empty entry at 69.
        QCOMPARE(lines.size(), 70); // ready, 67 frames, summary, and the final newline
        QVERIFY2(lines[1].startsWith("SDO download 0x5100:08 (key), boot mode: answered"), lines[1].constData());
        QVERIFY2(lines[2].startsWith("SDO download 0x5102:00 0xa5a5a5a5"), lines[2].constData());
        QVERIFY2(lines[68].startsWith("cop simulator stopped: 67 frames, 64 window writes, 1 blocks programmed, "
                                      "0 blocks read, 256 bytes written, not committed, user mode, 1 boot-up frames"),
                 lines[68].constData());
        QVERIFY(!out.contains("4b1d2c3e") && !out.contains("9a8b7c6d"));
        QVERIFY(!QFileInfo(link).isSymLink());

        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The dump ends with the highest byte written, 256 here, and does not include the erased
        // remainder of the flash.
        QCOMPARE(file.readAll(), QByteArray(256, char(0xA5)));
    }

    void devsimRefusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // Valid keys, so that each row that uses them has one thing wrong with it and the message
        // can be tied to that option.
        const QStringList keys{"--command-key", "1", "--programming-key", "2"};
        QTest::newRow("no link") << QStringList{"cop"} + keys << "--link";
        QTest::newRow("node 0") << QStringList{"cop", "--link", "/tmp/x", "--node-id", "0"} + keys << "--node-id";
        QTest::newRow("node 128") << QStringList{"cop", "--link", "/tmp/x", "--node-id", "128"} + keys << "--node-id";
        // 33 bits wide. Cut to 32 bits it would become a valid key without notice, so it has to be
        // refused.
        QTest::newRow("key too wide")
            << QStringList{"cop", "--link", "/tmp/x", "--command-key", "0x1FFFFFFFF", "--programming-key", "2"}
            << "--command-key";
        // 0x100 lies below the start of the flash at 0x8000, so the flip could not affect any
        // byte.
        QTest::newRow("flip address outside the flash")
            << QStringList{"cop", "--link", "/tmp/x", "--flip-address", "0x100"} + keys << "--flip-address";
    }

    void devsimRefusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess devsim;
        devsim.start(binary(QStringLiteral("fenlowe-devsim")), arguments);
        QVERIFY(devsim.waitForFinished(10000));
        // Exit code 2 sets bad arguments apart from the 0 of a normal end, and the message must
        // name the option at fault.
        QCOMPARE(devsim.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(devsim.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(!error.contains(QLatin1String("1FFFFFFFF"), Qt::CaseInsensitive)); // a key is never echoed
        QVERIFY(devsim.readAllStandardOutput().isEmpty());
    }

    // Other nodes on the bus, as CiA 301 frames them: heartbeats 0x700 + node
    // with the operational state, an emergency 0x080 + node, a TPDO1 0x180 +
    // node, and another node's upload answer 0x580 + node just before ours.
    void busTraffic()
    {
        CanopenSimulatorConfig config = baseConfig();
        config.traffic.heartbeatNodes = {2, 3};
        config.traffic.heartbeatMs = 10;
        config.traffic.emergencyMs = 30;
        config.traffic.pdoMs = 20;
        // This node's answer has the same index and sub-index as ours and differs in COB-ID and
        // value, so a client that matches on the object alone would take the wrong tag.
        config.traffic.otherSdoNode = 6;
        config.traffic.otherSdoValue = 0x11223344;
        CanopenSimulator sim(config);
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        Port port(sim.slavePath());
        QVERIFY(port.isOpen());
        // Lets the cyclic frames get going, so the request goes out into a bus that is already
        // busy.
        QTest::qWait(100);
        QVERIFY(port.write(upload(canopen_object::kMode, 0)));

        QSet<quint16> seen;
        bool ownAnswer = false;
        QByteArray previous;
        QByteArray stream;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kAnswerMs) {
            // One byte at a time, since frame boundaries are not known in advance; `stream`
            // collects them until a whole frame is there.
            stream += port.read(1, kAnswerMs);
            // Whole frames only: COB-ID, length, data.
            while (stream.size() >= 3 && stream.size() >= 3 + quint8(stream[2])) {
                // The third byte gives the number of data bytes: a heartbeat is 3 + 1 = 4 bytes
                // long, an SDO answer 3 + 8 = 11.
                const QByteArray frame = stream.left(3 + quint8(stream[2]));
                stream.remove(0, frame.size());
                // Low byte first: 85 05 is 0x585.
                const quint16 cob = quint16(quint8(frame[0]) | quint8(frame[1]) << 8);
                seen.insert(cob);
                // From offset 2 on a heartbeat is its length 01 and the state 05, operational. The
                // comparison is made in hex so that a failure prints readable bytes.
                if (cob == 0x702 || cob == 0x703)
                    QCOMPARE(frame.mid(2).toHex(), QByteArray("0105"));
                else if (cob == 0x082 || cob == 0x182)
                    QCOMPARE(int(quint8(frame[2])), 8);
                else if (cob == 0x585) {
                    QCOMPARE(frame.toHex(), uploaded(canopen_object::kMode, 0, UserTag).toHex());
                    // `previous` must be node 6's answer, with no heartbeat, emergency or PDO in
                    // between: that order is what makes the case hard for a client.
                    QCOMPARE(previous.toHex(), uploaded(canopen_object::kMode, 0, le32(0x11223344), 6).toHex());
                    ownAnswer = true;
                } else if (cob != 0x586)
                    QFAIL(qPrintable(QStringLiteral("unexpected frame %1").arg(QString::fromLatin1(frame.toHex()))));
                previous = frame;
            }
            // Stops as soon as our answer and one frame of each cyclic kind have been seen. If one
            // is missing the loop runs until the clock ends it, and the checks below say so.
            if (ownAnswer && seen.contains(0x082) && seen.contains(0x182) && seen.contains(0x702) && seen.contains(0x703))
                break;
        }
        QVERIFY(ownAnswer);
        QVERIFY(seen.contains(0x082) && seen.contains(0x182) && seen.contains(0x702) && seen.contains(0x703));
        QVERIFY(sim.trafficFrames() > 0);
    }

    void abortSwitch_data()
    {
        QTest::addColumn<int>("sub"); // -1: every sub-index of 0x5102
        QTest::addColumn<int>("asked");
        QTest::addColumn<bool>("refused");
        // The three rows cover a match, a sub-index next to the chosen one that must still work,
        // and the -1 that applies to the whole object, tried at its last sub-index, 0x3F.
        QTest::newRow("the object's one sub-index") << 7 << 7 << true;
        QTest::newRow("another sub-index") << 7 << 8 << false;
        QTest::newRow("every sub-index") << -1 << 0x3F << true;
    }
    void abortSwitch()
    {
        QFETCH(int, sub);
        QFETCH(int, asked);
        QFETCH(bool, refused);
        CanopenSimulatorConfig config = baseConfig(true);
        config.faults.abortIndex = canopen_object::kWindow;
        config.faults.abortSubIndex = sub;
        config.faults.abortCode = 0x08000020;
        CanopenSimulator sim(config);
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        Port port(sim.slavePath());
        QVERIFY(port.isOpen());
        // The value has no 0xFF byte, so a word that was written after all cannot be mistaken for
        // erased bytes below.
        const QByteArray answer = port.exchange(download(canopen_object::kWindow, quint8(asked), 0xA1B2C3D4));
        if (refused) {
            QCOMPARE(answer.toHex(), aborted(canopen_object::kWindow, quint8(asked), 0x08000020).toHex());
            // Refused means not done: the window keeps its erased bytes.
            QCOMPARE(sim.window().mid(4 * asked, 4).toHex(), QByteArray("ffffffff"));
        } else {
            QCOMPARE(answer.toHex(), downloadDone(canopen_object::kWindow, quint8(asked)).toHex());
        }
    }
};

// Runs on QCoreApplication, so no display is needed. The moc file has to be included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCanopenSim)
#include "tst_canopen_sim.moc"
