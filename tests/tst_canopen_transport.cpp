// The CANopen serial transport: request frames and answers as bytes, and the
// port itself on a pseudo-terminal whose master side plays the adapter.

#include "canopen/usb_pass_through_canopen_comm.h"
#include "sim/canopen_simulator.h"

#include <QElapsedTimer>
#include <QtTest>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace canopen;

Q_DECLARE_METATYPE(canopen::SdoData)

namespace {

// A pty pair with the slave side left in the system's default (cooked, echoing)
// mode, so only the transport's own settings can make the line raw.
struct Pty
{
    int master = -1;
    // Kept open for as long as the Pty lives. On Linux the master's reads fail once no slave is
    // open, and the open descriptor also lets a test read the line settings after the transport
    // has closed its own.
    int slave = -1;
    QByteArray path;

    // If openpty fails, both descriptors stay at -1. The destructor then closes nothing and ok()
    // reports the failure, which is why the tests ask ok() first.
    Pty()
    {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
    bool ok() const { return master >= 0 && slave >= 0; }

    // Everything the transport wrote, waiting up to `ms` for each piece.
    QByteArray drain(int want, int ms = 2000)
    {
        QByteArray out;
        // Each round waits afresh for up to ms, so a slow line may take longer than that in total.
        // The result is shorter than want after a time-out or an error, and can be longer, since
        // one read takes whatever is there.
        while (out.size() < want) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, int(n));
        }
        return out;
    }
    // True only if a single write took all the bytes. A partial write counts as a failure and the
    // rest is not sent.
    bool send(const QByteArray &bytes) { return ::write(master, bytes.constData(), size_t(bytes.size())) == bytes.size(); }
};

// QByteArray::fromHex skips characters that are not hex digits, so blanks may stand anywhere, even
// inside a byte: "025 13F" is read as 02 51 3F.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

// The first groups of tests call the free frame functions on fixed bytes. The later ones open the
// transport on a Pty, where the test writes and reads the adapter's side, and the last one uses
// the simulator. There is no per-test cleanup, so a test that changes the environment has to
// restore it itself.
class TestCanopenTransport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requestFrames_data();
    void requestFrames();
    void answers_data();
    void answers();
    void timeoutMessage_data();
    void timeoutMessage();
    void frameCutting_data();
    void frameCutting();
    void answerMatching_data();
    void answerMatching();
    void refusalDetail_data();
    void refusalDetail();
    void passesOverOtherFrames_data();
    void passesOverOtherFrames();
    void frameCutWhenThePortOpened_data();
    void frameCutWhenThePortOpened();
    void requestsOnTheWire();
    void answerInPieces_data();
    void answerInPieces();
    void silentDevice_data();
    void silentDevice();
    void everyByteValueBothWays();
    void stalledAdapterEndsTheWrite();
    void portCannotBeOpened_data();
    void portCannotBeOpened();
    void portHeldByAnotherProgram_data();
    void portHeldByAnotherProgram();
    void simulatorAnswers();
};

void TestCanopenTransport::initTestCase()
{
    // A line per frame, thousands of frames: QT_LOGGING_RULES can still turn them on.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
}

// A request is 11 bytes: identifier 0x600 plus node, low byte first, the length 8, the command,
// index, sub-index and four data bytes. For node 5 the identifier 0x605 is sent as 05 06, index
// 0x5100 as 00 51 and value 0x8100 as 00 81 00 00. The command byte is 23 for a download and 40
// for an upload.
void TestCanopenTransport::requestFrames_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("node");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("sub");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("block address to node 5") << false << 5 << 0x5100 << 6 << quint32(0x8100)
                                            << hex("0506082300510600810000");
    QTest::newRow("window upload from node 127") << true << 127 << 0x5102 << 0x3F << quint32(0)
                                                << hex("7F0608400251 3F00000000");
    QTest::newRow("mode upload from node 1") << true << 1 << 0x5101 << 0 << quint32(0)
                                            << hex("0106084001510000000000");
    QTest::newRow("window word, every data byte in order") << false << 0x7F << 0x5102 << 0x3F << quint32(0xFEDCBA98)
                                                          << hex("7F06082302513F98BADCFE");
    // The largest node number gives 0x600 + 0xFF = 0x6FF, so the addition does not carry into the
    // high byte.
    QTest::newRow("node 255 still has the high byte 0x06") << false << 255 << 0x1234 << 0xFF << quint32(1)
                                                          << hex("FF0608233412FF01000000");
}

void TestCanopenTransport::requestFrames()
{
    QFETCH(bool, upload);
    QFETCH(int, node);
    QFETCH(int, index);
    QFETCH(int, sub);
    QFETCH(quint32, value);
    QFETCH(QByteArray, frame);
    // An upload request has no value to send. The value column is ignored for those rows and the
    // frame ends in four zero bytes.
    const QByteArray built = upload ? uploadRequestFrame(quint8(node), quint16(index), quint8(sub))
                                    : downloadRequestFrame(quint8(node), quint16(index), quint8(sub), sdoData(value));
    QCOMPARE(built.toHex(' '), frame.toHex(' '));
}

// Data bytes travel low byte first, so 74 6F 6F 62 reads as 0x626F6F74. Frames of 0, 10 and 12
// bytes are refused: an answer has to be exactly 11 bytes long.
void TestCanopenTransport::answers_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<bool>("abort");
    QTest::newRow("upload answer with the boot tag") << hex("8505084301510074 6F6F62") << true << quint32(0x626F6F74)
                                                     << false;
    QTest::newRow("download confirmation") << hex("8505086000510600000000") << true << quint32(0) << false;
    // An abort is handed back like data: the run judges answers by their data alone.
    QTest::newRow("abort answer") << hex("8505088002510000000206") << true << quint32(0x06020000) << true;
    QTest::newRow("ten bytes") << hex("85050860005106000000") << false << quint32(0) << false;
    QTest::newRow("twelve bytes") << hex("850508600051060000000000") << false << quint32(0) << false;
    QTest::newRow("nothing") << QByteArray() << false << quint32(0) << false;
}

void TestCanopenTransport::answers()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, accepted);
    QFETCH(quint32, value);
    QFETCH(bool, abort);
    SdoData data{};
    QCOMPARE(sdoAnswerData(frame, data), accepted);
    if (accepted)
        QCOMPARE(sdoValue(data), value);
    // Starts as true so that the function has to write false itself for a frame that is no abort.
    // The code it returns must be 0 in that case, also for frames of the wrong length.
    bool isAbort = true;
    QCOMPARE(sdoAbortCode(frame, isAbort), abort ? value : 0u);
    QCOMPARE(isAbort, abort);
}

// Both numbers are lower-case hex, padded on the left with blanks to four and two places. Index
// 0x1A thus gets two blanks besides the one after the colon, and sub-index 0xA gets one.
void TestCanopenTransport::timeoutMessage_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("sub");
    QTest::addColumn<QString>("message");
    QTest::newRow("mode object") << 0x5101 << 0 << QStringLiteral("Index: 5101, SubIndex:  0");
    QTest::newRow("last window word") << 0x5102 << 0x3F << QStringLiteral("Index: 5102, SubIndex: 3f");
    QTest::newRow("short index") << 0x1A << 0xA << QStringLiteral("Index:   1a, SubIndex:  a");
}

void TestCanopenTransport::timeoutMessage()
{
    QFETCH(int, index);
    QFETCH(int, sub);
    QFETCH(QString, message);
    // The namespace has to be written out, because the test slot of the same name hides the
    // function inside this class.
    QCOMPARE(canopen::timeoutMessage(quint16(index), quint8(sub)), message);
}

// A frame is two identifier bytes, a length and that many data bytes. In the row with 01 02 0F 0A
// 0B 0C the third byte announces 15, so 01 is dropped. The next tries read 10, 11 and 12 as
// lengths and drop one byte each. After four drops 0B 0C is left, too short for a header, and
// waits for more.
void TestCanopenTransport::frameCutting_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<QByteArray>("rest");
    QTest::newRow("heartbeat, then an SDO answer")
        << hex("0207 01 05 8505 08 4301510074 6F6F62")
        << QList<QByteArray>{hex("02070105"), hex("8505084301510074 6F6F62")} << 0 << QByteArray();
    QTest::newRow("no data bytes, then a PDO of 8")
        << hex("0000 00 8201 08 0102030405060708")
        << QList<QByteArray>{hex("000000"), hex("8201080102030405060708")} << 0 << QByteArray();
    // The second header announces eight data bytes and one is there. Those four bytes must stay in
    // the stream untouched, because the rest may come with the next read.
    QTest::newRow("an emergency and part of the next frame")
        << hex("8200 08 2081110000000000 8505 08 43")
        << QList<QByteArray>{hex("8200082081110000000000")} << 0 << hex("85050843");
    QTest::newRow("only part of a header") << hex("8505") << QList<QByteArray>{} << 0 << hex("8505");
    // No CAN frame carries more than 8 bytes: the search moves on byte by byte.
    QTest::newRow("lengths above 8 are dropped a byte at a time")
        << hex("0102 0F 0A0B0C") << QList<QByteArray>{} << 4 << hex("0B0C");
    QTest::newRow("garbage only") << hex("FFFFFFFF") << QList<QByteArray>{} << 2 << hex("FFFF");
}

void TestCanopenTransport::frameCutting()
{
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(int, dropped);
    QFETCH(QByteArray, rest);
    QList<QByteArray> cut;
    int droppedBytes = 0;
    QByteArray frame;
    // Each call takes one frame off the front of stream and adds to droppedBytes. When it returns
    // false, stream holds what cannot be cut yet.
    while (takeCanFrame(stream, frame, droppedBytes))
        cut << frame;
    QCOMPARE(cut, frames);
    QCOMPARE(droppedBytes, dropped);
    QCOMPARE(stream.toHex(' '), rest.toHex(' '));
}

// Near misses around one question, node 5 and object 0x5101:00. An answer must fit in identifier,
// length, index and sub-index alike, while its command byte may be data or an abort. The echoed
// request has the right object but identifier 0x605 where an answer has 0x585.
void TestCanopenTransport::answerMatching_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("answer"); // node 5's answer about 0x5101:00
    QTest::addColumn<bool>("guard");  // node 5's boot-up
    QTest::newRow("the answer") << hex("8505084301510074 6F6F62") << true << false;
    QTest::newRow("its abort") << hex("8505088001510000000208") << true << false;
    QTest::newRow("node 6's answer") << hex("860508430151006D726F6E") << false << false;
    QTest::newRow("node 5, another sub-index") << hex("8505084301510174 6F6F62") << false << false;
    QTest::newRow("node 5, another index") << hex("8505084302510074 6F6F62") << false << false;
    QTest::newRow("our own request echoed") << hex("0506084001510000000000") << false << false;
    QTest::newRow("node 5's answer with 7 data bytes") << hex("85050743015100746F6F") << false << false;
    // The guard identifier is 0x700 plus the node with exactly one data byte. The value of that
    // byte does not matter: 00 and 7F are both accepted.
    QTest::newRow("node 5's boot-up") << hex("05070100") << false << true;
    QTest::newRow("node 5's heartbeat") << hex("0507017F") << false << true;
    QTest::newRow("node 6's boot-up") << hex("06070100") << false << false;
    QTest::newRow("node 5's emergency") << hex("8500082081110000000000") << false << false;
    QTest::newRow("0x705 with 2 bytes") << hex("0507020000") << false << false;
}

void TestCanopenTransport::answerMatching()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, answer);
    QFETCH(bool, guard);
    QCOMPARE(isSdoAnswerTo(frame, 5, 0x5101, 0), answer);
    QCOMPARE(isGuardFrom(frame, 5), guard);
}

// The code is sent low byte first, so 20 00 00 08 is 0x08000020. A code the table does not know is
// still reported by its number, just without a text after it.
void TestCanopenTransport::refusalDetail_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("detail"); // empty: no abort of node 5
    QTest::newRow("known code") << hex("8505088000510620000008")
                                << "SDO 0x5100:06 aborted 0x08000020 Data cannot be transferred or stored to the application";
    QTest::newRow("code the table lacks") << hex("8505088002513F78563412") << "SDO 0x5102:3F aborted 0x12345678";
    QTest::newRow("node 6's abort") << hex("8605088000510620000008") << QString();
    QTest::newRow("a confirmation") << hex("8505086000510600000000") << QString();
}

void TestCanopenTransport::refusalDetail()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, detail);
    SdoAbort abort;
    // The abort is looked for from node 5 only, so the same refusal with node 6's identifier must
    // be left alone.
    QCOMPARE(sdoAbortFrom(frame, 5, abort), !detail.isEmpty());
    if (!detail.isEmpty())
        QCOMPARE(abortDetail(abort), detail);
}

void TestCanopenTransport::passesOverOtherFrames_data()
{
    QTest::addColumn<bool>("inPieces");
    QTest::newRow("whole frames") << false;
    QTest::newRow("three bytes at a time") << true;
}

// The transport shares the line with the traffic of other nodes. A read has to skip frames that do
// not answer its question without losing its place in the stream, even when a piece ends in the
// middle of a header.
void TestCanopenTransport::passesOverOtherFrames()
{
    QFETCH(bool, inPieces);
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(2000);
    // The port is opened before the adapter thread starts, because opening discards what is
    // already waiting in the line.
    comm.openDevice(pty.path);
    // Before node 5's answer about 0x5101:00: heartbeats of nodes 2 and 3, an
    // emergency, a PDO, node 6's answer about the same object, node 5's answer
    // about another object and its late refusal of 0x5100:01.
    const QByteArray traffic = hex("02070105 03070105 8200082081110000000000 820108 0102030405060708"
                                   "860508430151006D726F6E 8505084302510011223344 8505088000510120000008");
    const QByteArray answer = hex("8505084301510074 6F6F62");
    // The boot-up frame comes last, so receiveGuard has to find it among the bytes left over after
    // the answer was taken.
    const QByteArray stream = traffic + answer + hex("0507 0100");
    std::thread adapter([&] {
        for (int at = 0; at < stream.size(); at += inPieces ? 3 : stream.size()) {
            // Three bytes at a time means that the first piece, 02 07 01, is a complete header
            // without its data byte.
            pty.send(stream.mid(at, inPieces ? 3 : stream.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(inPieces ? 2 : 0));
        }
    });
    SdoData data{};
    bool ok = false;
    try {
        ok = comm.sdoUploadResponse(5, 0x5101, 0, data);
        comm.receiveGuard(5);
    } catch (const timeout_exception &e) {
        // The thread has to be joined before QFAIL returns from the test. Destroying a thread that
        // is still joinable ends the whole program.
        adapter.join();
        QFAIL(e.what());
    }
    adapter.join();
    QVERIFY(ok);
    QCOMPARE(sdoValue(data), 0x626F6F74u);
    // The refusal of the request whose answer was never read is kept for the run.
    SdoAbort refusal;
    QVERIFY(comm.takeRefusal(refusal));
    QCOMPARE(abortDetail(refusal),
             QStringLiteral("SDO 0x5100:01 aborted 0x08000020 Data cannot be transferred or stored to the application"));
    // Nothing of it is left for the next read.
    QVERIFY_EXCEPTION_THROWN(
        [&] {
            // Shortened because this read is meant to fail; with the 2000 ms set above the test
            // would only take longer.
            comm.setReadTimeout(100);
            comm.sdoDownloadResponse(5, 0x5100, 6, data);
        }(),
        timeout_exception);
}

// Each tail is the end of a frame whose start was lost, and none of them can be told from a header
// by its length byte. Cut blindly, 81 11 00 and 00 00 00 pass as empty frames; the last 00 then
// joins 85 05 into a header that announces five bytes and eats into the answer.
void TestCanopenTransport::frameCutWhenThePortOpened_data()
{
    QTest::addColumn<QByteArray>("tail");
    // Read as a header, these three bytes announce three data bytes and would
    // take the first three bytes of the answer with them.
    QTest::newRow("tail that reads as a header") << hex("010203");
    QTest::newRow("tail of an emergency") << hex("81110000000000");
    QTest::newRow("tail of a PDO") << hex("03010301030103");
    // These 14 bytes read as two complete frames, 02 03 04 with four data bytes each, and are
    // longer than the 11 bytes of an answer.
    QTest::newRow("tail longer than an answer") << hex("0203040506070802030405060708");
}

// The transport must find the true frame border by itself after opening. The second answer, behind
// a heartbeat, shows that it also stays in step afterwards.
void TestCanopenTransport::frameCutWhenThePortOpened()
{
    QFETCH(QByteArray, tail);
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(2000);
    // The tail is sent only after the open. Sent earlier, it could be discarded with the rest of
    // the input and the case would not be tested.
    comm.openDevice(pty.path);
    // What the adapter delivers after the purge: the rest of a frame begun
    // before it, node 5's answer, a heartbeat of node 2 and a second answer.
    QVERIFY(pty.send(tail + hex("8505084301510074 6F6F62") + hex("02070105")
                     + hex("8505086000510600000000")));
    SdoData data{};
    bool first = false;
    bool second = false;
    try {
        first = comm.sdoUploadResponse(5, 0x5101, 0, data);
        QCOMPARE(sdoValue(data), 0x626F6F74u);
        second = comm.sdoDownloadResponse(5, 0x5100, 6, data);
    } catch (const timeout_exception &e) {
        QFAIL(e.what());
    }
    QVERIFY(first);
    QVERIFY(second);
    SdoAbort refusal;
    // Bytes of the tail must not have been taken for a refusal by node 5.
    QVERIFY(!comm.takeRefusal(refusal));
}

// Two requests of 11 bytes make the 22 bytes asked for. The Pty starts in cooked mode, which may
// change bytes such as CR and LF on the way, so an exact match depends on the transport having
// made the line raw.
void TestCanopenTransport::requestsOnTheWire()
{
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.openDevice(pty.path);
    QVERIFY(comm.isOpen());
    QVERIFY(comm.sdoDownloadRequest(5, 0x5100, 6, sdoData(0x8100)));
    QVERIFY(comm.sdoUploadRequest(127, 0x5102, 0x3F));
    // One frame after the other, nothing added, nothing echoed back into the line.
    QCOMPARE(pty.drain(22).toHex(' '), hex("0506082300510600810000 7F060840025 13F00000000").toHex(' '));
}

void TestCanopenTransport::answerInPieces_data()
{
    QTest::addColumn<QList<int>>("pieces");
    QTest::addColumn<int>("pauseMs");
    // The pause comes before each piece, the first one included, and has to stay below the 300 ms
    // time-out for the read to succeed.
    QTest::newRow("5 then 6 bytes") << QList<int>{5, 6} << 100;
    // Each read call has its own time-out, so the whole frame may take longer.
    QTest::newRow("3, 3 and 5 bytes, slower than one time-out in total") << QList<int>{3, 3, 5} << 200;
    // Three pauses of 200 ms add up to 600 ms in the row above, twice the time-out, though no
    // single gap reaches it. Here eleven pauses of 20 ms give about 220 ms.
    QTest::newRow("one byte at a time") << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1} << 20;
}

void TestCanopenTransport::answerInPieces()
{
    QFETCH(QList<int>, pieces);
    QFETCH(int, pauseMs);
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(300);
    comm.openDevice(pty.path);
    const QByteArray answer = hex("8505084302510011223344");
    std::thread adapter([&] {
        int at = 0;
        for (int piece : pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            pty.send(answer.mid(at, piece));
            at += piece;
        }
    });
    SdoData data{};
    bool ok = false;
    try {
        ok = comm.sdoUploadResponse(5, 0x5102, 0, data);
    } catch (const timeout_exception &e) {
        // Joined here as well, so that the thread is finished before the failed test leaves the
        // function.
        adapter.join();
        QFAIL(e.what());
    }
    adapter.join();
    QVERIFY(ok);
    // The data bytes 11 22 33 44 arrive low byte first and make 0x44332211.
    QCOMPARE(sdoValue(data), 0x44332211u);
}

void TestCanopenTransport::silentDevice_data()
{
    QTest::addColumn<int>("which"); // 0 upload, 1 download, 2 guard
    QTest::addColumn<QString>("message");
    QTest::newRow("upload of the mode") << 0 << QStringLiteral("Index: 5101, SubIndex:  0");
    QTest::newRow("download to the window") << 1 << QStringLiteral("Index: 5102, SubIndex: 3f");
    QTest::newRow("guard frame") << 2 << QStringLiteral("Receive Guard");
}

// The three reading calls share one kind of time-out but name what they waited for. The SDO reads
// give index and sub-index, the guard read a fixed text.
void TestCanopenTransport::silentDevice()
{
    QFETCH(int, which);
    QFETCH(QString, message);
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(250);
    comm.openDevice(pty.path);
    // A piece of a frame followed by silence is still a time-out; the piece is dropped.
    pty.send(hex("850508"));
    // Started after the piece has been sent, so the time measured is that of the read call.
    QElapsedTimer clock;
    clock.start();
    QString caught;
    try {
        SdoData data{};
        if (which == 0)
            comm.sdoUploadResponse(5, 0x5101, 0, data);
        else if (which == 1)
            comm.sdoDownloadResponse(5, 0x5102, 0x3F, data);
        else
            comm.receiveGuard(5);
    } catch (const timeout_exception &e) {
        caught = QString::fromLatin1(e.text());
    }
    QCOMPARE(caught, message);
    // The limit is 10 ms under the time-out set above, which leaves room for rounding in the
    // clocks. A read that gave up as soon as it saw the broken frame would come in far below it.
    QVERIFY2(clock.elapsed() >= 240, "the read waited for the time-out");
}

// A terminal in its default mode changes, swallows or acts on certain byte values. Sending all 256
// through the line in both directions shows that none of that processing is left on.
void TestCanopenTransport::everyByteValueBothWays()
{
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.openDevice(pty.path);

    // Out: 64 window words carry 0x00 to 0xFF, CR, LF, XON, XOFF, ^C and DEL among them.
    QByteArray expected;
    for (int k = 0; k < 64; ++k) {
        // Word k carries the values 4k to 4k + 3. Word 3 is 0C 0D 0E 0F with CR in it, and word 4
        // is 10 11 12 13 with XON and XOFF.
        const SdoData word{quint8(4 * k), quint8(4 * k + 1), quint8(4 * k + 2), quint8(4 * k + 3)};
        QVERIFY(comm.sdoDownloadRequest(1, 0x5102, quint8(k), word));
        expected += downloadRequestFrame(1, 0x5102, quint8(k), word);
    }
    QCOMPARE(pty.drain(expected.size()).toHex(), expected.toHex());

    // In: the same values as answers of node 0x13 (XOFF), CR and LF among the sub-indices.
    for (int k = 0; k < 64; ++k) {
        // The identifier is 0x580 + 0x13 = 0x593, sent as 93 05. The sub-index k is appended
        // below, so rounds 10 and 13 place LF and CR outside the data too.
        QByteArray frame = hex("930508430251");
        frame.append(char(k));
        for (int i = 0; i < 4; ++i)
            frame.append(char(4 * k + i));
        QVERIFY(pty.send(frame));
        SdoData data{};
        // Each answer is read before the next is sent, and the sub-index has to match, so a byte
        // lost in one round shows up in that round.
        QVERIFY(comm.sdoUploadResponse(0x13, 0x5102, quint8(k), data));
        QCOMPARE(data, (SdoData{quint8(4 * k), quint8(4 * k + 1), quint8(4 * k + 2), quint8(4 * k + 3)}));
    }
    // Nothing came back at the adapter: no echo of what it sent.
    QCOMPARE(pty.drain(1, 100), QByteArray());

    // Closed, the line is as the system held it.
    termios before{}, after{};
    // Closing has to put back the settings the transport replaced. They can still be read through
    // pty.slave, which is open all along.
    comm.closePort();
    QCOMPARE(::tcgetattr(pty.slave, &after), 0);
    // No copy of the settings was taken before the port was opened, so a new pair stands in for
    // it: it has the defaults the first one started with. The input, output and local flags are
    // compared.
    Pty fresh;
    QCOMPARE(::tcgetattr(fresh.slave, &before), 0);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
}

void TestCanopenTransport::stalledAdapterEndsTheWrite()
{
    // An adapter that takes nothing more: once the line's buffer is full a request
    // reports failure after the time-out instead of blocking the run for good.
    Pty pty;
    QVERIFY(pty.ok());
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(200);
    comm.openDevice(pty.path);
    int written = 0;
    QElapsedTimer clock;
    clock.start();
    // Nobody reads the master side, so requests succeed until the line's buffer is full and the
    // next one returns false. The clock is only a limit that keeps the loop from running on if
    // that never happens.
    while (comm.sdoDownloadRequest(1, 0x5102, 0, sdoData(0)) && clock.elapsed() < 60000)
        ++written;
    QVERIFY(written > 0);
    QVERIFY(clock.elapsed() < 60000);
}

// The cases fail at different points: the path does not exist, /dev/null opens but is no terminal,
// and number 7 belongs to no port. The caller gets the same exception text for each.
void TestCanopenTransport::portCannotBeOpened_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("no such device") << QStringLiteral("path");
    QTest::newRow("not a terminal") << QStringLiteral("file");
    QTest::newRow("COM number not present") << QStringLiteral("number");
}

void TestCanopenTransport::portCannotBeOpened()
{
    QFETCH(QString, how);
    QTemporaryDir root;
    // With an empty serial root and an empty port list, the lookup of COM 7 cannot find a real
    // port of the machine that runs the test.
    qputenv("FENLOWE_SERIAL_ROOT", QFile::encodeName(root.path()));
    qputenv("FENLOWE_COM_PORTS", QByteArray());
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(2000);
    QString message;
    try {
        if (how == QLatin1String("path"))
            comm.openDevice(QFile::encodeName(root.filePath(QStringLiteral("ttyUSB9"))));
        else if (how == QLatin1String("file"))
            comm.openDevice("/dev/null");
        else
            comm.openPort(7);
    } catch (const open_exception &e) {
        message = QString::fromUtf8(e.text());
    }
    // Removed before the first check, because a failed check returns at once and would leave the
    // variables set for the tests that follow.
    qunsetenv("FENLOWE_SERIAL_ROOT");
    qunsetenv("FENLOWE_COM_PORTS");
    QCOMPARE(message, QStringLiteral("Does there has other application lock the COM port?"));
    QVERIFY(!comm.isOpen());
    // Closing a port that was never opened must do no harm, and the object has to stay usable for
    // the calls below.
    comm.closePort();
    // Still usable: writes fail and the first read ends at once with its time-out.
    QVERIFY(!comm.sdoUploadRequest(1, 0x5101, 0));
    QElapsedTimer clock;
    clock.start();
    SdoData data{};
    QVERIFY_EXCEPTION_THROWN(comm.sdoUploadResponse(1, 0x5101, 0, data), timeout_exception);
    // The time-out is 2000 ms, so a result within one second shows that the read did not wait on a
    // port that is not there.
    QVERIFY(clock.elapsed() < 1000);
}

void TestCanopenTransport::portHeldByAnotherProgram_data()
{
    QTest::addColumn<QString>("hold");
    QTest::newRow("lock") << QStringLiteral("flock");
    QTest::newRow("exclusive mode") << QStringLiteral("TIOCEXCL");
    QTest::newRow("this program, a second time") << QStringLiteral("ours");
}

// A flock is advisory: the system lets a second open through, so the transport has to ask for the
// lock itself to notice it. TIOCEXCL is a mode of the terminal. In the third case the transport
// has to hold the port so that a second object in the same program is refused too.
void TestCanopenTransport::portHeldByAnotherProgram()
{
    QFETCH(QString, hold);
    Pty pty;
    QVERIFY(pty.ok());
    std::unique_ptr<USBPassThroughCANopenCOMM> first;
    int other = -1;
    if (hold == QLatin1String("ours")) {
        first = std::make_unique<USBPassThroughCANopenCOMM>();
        first->openDevice(pty.path);
    } else {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // program.
        other = ::open(pty.path.constData(), O_RDWR | O_NOCTTY);
        QVERIFY(other >= 0);
        QCOMPARE(hold == QLatin1String("flock") ? ::flock(other, LOCK_EX) : ::ioctl(other, TIOCEXCL), 0);
    }

    USBPassThroughCANopenCOMM comm;
    QVERIFY_EXCEPTION_THROWN(comm.openDevice(pty.path), open_exception);
    QVERIFY(!comm.isOpen());

    // Released, the port opens.
    if (first)
        first->closePort();
    // Exclusive mode belongs to the terminal and not to the descriptor, and pty.slave keeps the
    // terminal alive. It must be switched off explicitly, while closing the descriptor is enough
    // to release a flock.
    if (other >= 0) {
        ::ioctl(other, TIOCNXCL);
        ::close(other);
    }
    // The same object that was refused is used again, so a failed open must leave nothing behind
    // that stops the next one.
    comm.openDevice(pty.path);
    QVERIFY(comm.isOpen());
}

void TestCanopenTransport::simulatorAnswers()
{
    // The same exchanges against the simulated adapter, its answers split in two.
    CanopenSimulatorConfig config;
    config.nodeId = 9;
    config.faults.splitAnswers = true;
    // An 11-byte answer is sent as 5 bytes and, 30 ms later, the other 6, so the first piece ends
    // inside the index field.
    config.faults.splitAt = 5;
    config.faults.splitPauseMs = 30;
    CanopenSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    USBPassThroughCANopenCOMM comm;
    comm.setReadTimeout(2000);
    comm.openDevice(QFile::encodeName(sim.slavePath()));
    SdoData data{};
    QVERIFY(comm.sdoUploadRequest(9, 0x5101, 0));
    QVERIFY(comm.sdoUploadResponse(9, 0x5101, 0, data));
    // The simulator starts in user mode, so the mode object gives the user tag without any command
    // before it.
    QCOMPARE(sdoValue(data), kCanopenUserTag);
    // An object the coupler does not have: the answer is a refusal, its abort
    // code handed back as data.
    QVERIFY(comm.sdoUploadRequest(9, 0x2345, 1));
    // The transport returns false for a refusal but still fills in data, here with the abort code.
    // Callers have to look at the result before they use the value as an object's content.
    QVERIFY(!comm.sdoUploadResponse(9, 0x2345, 1, data));
    QCOMPARE(sdoValue(data), canopen_abort::kNoObject);
    SdoAbort refusal;
    QVERIFY(comm.takeRefusal(refusal));
    QCOMPARE(abortDetail(refusal), QStringLiteral("SDO 0x2345:01 aborted 0x06020000 Object does not exist in the object dictionary"));
    // Taking a refusal also clears it, so the second call finds none and an old refusal cannot be
    // reported for a later request.
    QVERIFY(!comm.takeRefusal(refusal));
    QCOMPARE(sim.requestCount(), 2);
}

// This main creates a QCoreApplication without any GUI, so the transport tests run without a
// display.
QTEST_GUILESS_MAIN(TestCanopenTransport)
#include "tst_canopen_transport.moc"
