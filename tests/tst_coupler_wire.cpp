// Frames and reply checks of the coupler boot loader, and the reply wait on a real socket.

#include "coupler/boot_protocol.h"
#include "test_net.h"

#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace coupler;

namespace {
// Each value keeps only its low byte, so a wider number has to be split by the caller, as reply()
// does with page >> 8 and page & 0xFF.
QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list)
        b.append(char(v));
    return b;
}

// Lays out a coupler reply: magic in bytes 0 to 5, code in byte 6, port 23456 (0x5BA0) in 7 and 8,
// page with the high byte first in 9 and 10, then filler 0x11. The result has exactly the asked
// length: 267 leaves 256 filler bytes after the 11 of the head, 8 cuts the head in the middle of
// the port.
QByteArray reply(int code, int page, int length)
{
    QByteArray r("Vk-COP");
    r.append(char(code));
    r.append(bytes({0x5B, 0xA0, page >> 8, page & 0xFF}));
    // The head alone is 11 bytes, so for a length of 8 the filler count would be negative; left()
    // does the cutting in that case.
    if (length > r.size())
        r.append(QByteArray(length - r.size(), char(0x11)));
    return r.left(length);
}

// A plain UDP socket on a loopback address playing a peer.
struct Peer
{
    int fd = -1;
    // With port 0 the system picks a free port; a fixed one makes the source port of the datagrams
    // known to the test.
    explicit Peer(const char *ip, quint16 port = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // The descriptor belongs to the peer, so its port is given back when the peer goes out of
    // scope.
    ~Peer() { ::close(fd); }
    void sendTo(const QByteArray &data, quint16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(fd, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};
} // namespace

class TestCouplerWire : public QObject
{
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void pagesCarryImageBytes();
    void pageCounts_data();
    void pageCounts();
    void replyChecks_data();
    void replyChecks();
    void failureTexts();
    void replyWait();
};

void TestCouplerWire::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray head("Vk-COP");
    // 23456 is 0x5BA0 and goes out high byte first, right after the command byte.
    QTest::newRow("enter boot mode") << buildRequest(EnterBootMode, 23456) << head + bytes({0xAA, 0x5B, 0xA0});
    QTest::newRow("confirm boot mode") << buildRequest(ConfirmBootMode, 23456) << head + bytes({0x00, 0x5B, 0xA0});
    // A port below 256 still takes two bytes, with a leading 0x00.
    QTest::newRow("run user mode") << buildRequest(RunUserMode, 1) << head + bytes({0x04, 0x00, 0x01});
    QTest::newRow("checksum step 1") << buildRequest(WriteChecksumStep1, 0xFFFF) << head + bytes({0x06, 0xFF, 0xFF});
    QTest::newRow("checksum step 2") << buildChecksumStep2Request(23456, bytes({1, 2, 3, 4}))
                                     << head + bytes({0x05, 0x5B, 0xA0, 1, 2, 3, 4});
    // Page 4351 is 0x10FF; its two bytes differ, so a swapped order would show here.
    QTest::newRow("read data") << buildReadDataRequest(23456, 4351) << head + bytes({0x01, 0x5B, 0xA0, 0x10, 0xFF});
}

void TestCouplerWire::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    // Compared as spaced hex, so that a failure prints readable bytes in place of raw ones.
    QCOMPARE(request.toHex(' '), expected.toHex(' '));
}

void TestCouplerWire::pagesCarryImageBytes()
{
    quint8 page[256];
    // The XOR gives each of the 256 positions a value of its own, so a shifted, repeated or
    // missing byte changes the result.
    for (int i = 0; i < 256; ++i)
        page[i] = quint8(i ^ 0x5A);
    const QByteArray request = buildWriteDataRequest(23456, 257, page);
    // 267 is 6 bytes of magic, 1 of command, 2 of port, 2 of page number and 256 of image.
    QCOMPARE(request.size(), 267);
    QCOMPARE(request.left(11).toHex(' '), (QByteArray("Vk-COP") + bytes({0x02, 0x5B, 0xA0, 0x01, 0x01})).toHex(' '));
    QCOMPARE(request.mid(11), QByteArray(reinterpret_cast<const char *>(page), 256));
}

void TestCouplerWire::pageCounts_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("pages");
    // The count rounds up: 256 bytes fill one page, byte 257 opens a second, and an empty image
    // has no page at all.
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("one page") << 256 << 1;
    QTest::newRow("257") << 257 << 2;
    QTest::newRow("300") << 300 << 2;
    QTest::newRow("1 MiB") << 1048576 << 4096;
}

void TestCouplerWire::pageCounts()
{
    QFETCH(int, length);
    QFETCH(int, pages);
    QCOMPARE(pageCount(length), pages);
}

void TestCouplerWire::replyChecks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("passes");
    // Byte 7 of this 8-byte reply is the mode, 1 for boot and 0 for user. reply() leaves a port
    // byte there, so it has to be set before each use. A row keeps its own copy, and later changes
    // don't reach it.
    QByteArray confirm = reply(0x00, 0, 8);
    confirm[7] = 1;
    QTest::newRow("confirm boot") << "confirm" << confirm << true;
    confirm[7] = 0;
    QTest::newRow("confirm user") << "confirm" << confirm << true;
    confirm[7] = 2;
    QTest::newRow("confirm mode 2") << "confirm" << confirm << false;
    // Back to a valid mode, so that the next rows fail for their length or magic alone.
    confirm[7] = 1;
    QTest::newRow("confirm 9 bytes") << "confirm" << confirm + "x" << false;
    QByteArray badMagic = confirm;
    badMagic[0] = 'v';
    QTest::newRow("confirm bad magic") << "confirm" << badMagic << false;
    QTest::newRow("confirm byte 6 ignored") << "confirm" << QByteArray(confirm).replace(6, 1, "\x7F") << true;

    QTest::newRow("write echo") << "write" << reply(0x02, 256, 11) << true;
    // 257 differs from the expected 256 only in the low page byte, so both bytes must be compared.
    QTest::newRow("write wrong page") << "write" << reply(0x02, 257, 11) << false;
    QTest::newRow("write wrong code") << "write" << reply(0x01, 256, 11) << false;
    QTest::newRow("write 12 bytes") << "write" << reply(0x02, 256, 12) << false;
    QByteArray portIgnored = reply(0x02, 256, 11);
    portIgnored[7] = 0;
    portIgnored[8] = 0;
    QTest::newRow("write port bytes ignored") << "write" << portIgnored << true;

    QTest::newRow("read echo") << "read" << reply(0x01, 256, 267) << true;
    QTest::newRow("read wrong page") << "read" << reply(0x01, 255, 267) << false;
    QTest::newRow("read 266 bytes") << "read" << reply(0x01, 256, 266) << false;
    QTest::newRow("read wrong code") << "read" << reply(0x02, 256, 267) << false;

    // Step 1 is judged by length alone: these bytes hold neither magic nor code.
    QTest::newRow("step 1 any 11 bytes") << "step1" << QByteArray(11, 'z') << true;
    QTest::newRow("step 1 10 bytes") << "step1" << QByteArray(10, 'z') << false;
    // Of the 11 bytes only the last four count, which must repeat the checksum sent; the seven
    // before them may be anything.
    QByteArray step2 = QByteArray(7, 'q') + bytes({1, 2, 3, 4});
    QTest::newRow("step 2 echo") << "step2" << step2 << true;
    QTest::newRow("step 2 other value") << "step2" << QByteArray(7, 'q') + bytes({1, 2, 3, 5}) << false;
    QTest::newRow("step 2 12 bytes") << "step2" << step2 + "x" << false;
}

void TestCouplerWire::replyChecks()
{
    QFETCH(QString, kind);
    // This local hides the helper reply() for the rest of the function.
    QFETCH(QByteArray, reply);
    QFETCH(bool, passes);
    bool result = false;
    // The page 256 and the checksum 1, 2, 3, 4 passed below are what the rows are written against.
    // A kind not named here ends up in the step 2 check.
    if (kind == QLatin1String("confirm"))
        result = checkConfirmReply(reply);
    else if (kind == QLatin1String("write"))
        result = checkWriteDataReply(reply, 256);
    else if (kind == QLatin1String("read"))
        result = checkReadDataReply(reply, 256);
    else if (kind == QLatin1String("step1"))
        result = checkChecksumStep1Reply(reply);
    else
        result = checkChecksumStep2Reply(reply, bytes({1, 2, 3, 4}));
    QCOMPARE(result, passes);
}

void TestCouplerWire::failureTexts()
{
    const SendFailedException send(QStringLiteral("WRITE DATA"), -1, 101);
    // The text is compared byte for byte, so its spelling is part of what must stay unchanged.
    QCOMPARE(send.text(), QByteArray("function:WRITE DATA,bytes_seneded=-1,error=101"));
    QCOMPARE(send.request(), QStringLiteral("WRITE DATA"));
    QCOMPARE(describeReply(bytes({'A', 0x42})), QByteArray(", bytes_received:2, data:[0]=A[1]=B"));
    // Device bytes are kept whole, a 0x00 included.
    QCOMPARE(describeReply(bytes({0x00, 'Z'})), QByteArray(", bytes_received:2, data:[0]=\0[1]=Z", 35));
    // Starts as false, so that true can only come from the check.
    bool boot = false;
    QVERIFY(checkConfirmReply(reply(0, 0, 8).replace(7, 1, "\x01"), &boot));
    QVERIFY(boot);

    // What the person sees of a reply: hex, cut after 32 bytes.
    const UdpEndpoint from{0x7F000005, kBootPort};
    // With no bytes the colon and the hex part are left out.
    QCOMPARE(replyDetail(QStringLiteral("CONFIRM BOOT MODE"), from, QByteArray()),
             QStringLiteral("Reply to CONFIRM BOOT MODE from 127.0.0.5:10275, 0 bytes"));
    QCOMPARE(replyDetail(QStringLiteral("WRITE DATA page 256"), from, bytes({'V', 'k', 0x00, 0xFF})),
             QStringLiteral("Reply to WRITE DATA page 256 from 127.0.0.5:10275, 4 bytes: 56 6B 00 FF"));
    // One expected text serves both sides of the limit: 32 bytes are shown whole, while 267 show
    // the same 32 groups and an ellipsis. The stated length is the real one in both cases.
    QStringList groups;
    for (int i = 0; i < 32; ++i)
        groups << QStringLiteral("AB");
    const QString cut = QStringLiteral("Reply to READ DATA page 300 from 127.0.0.5:10275, %1 bytes: ") + groups.join(' ');
    QCOMPARE(replyDetail(QStringLiteral("READ DATA page 300"), from, QByteArray(32, char(0xAB))), cut.arg(32));
    QCOMPARE(replyDetail(QStringLiteral("READ DATA page 300"), from, QByteArray(267, char(0xAB))),
             cut.arg(267) + QStringLiteral(" \u2026"));
}

// The wait takes the coupler's reply, drops other senders and oversized datagrams,
// and gives up with TimeoutException after its tries.
void TestCouplerWire::replyWait()
{
    const LoopbackHost couplerHost;
    const LoopbackHost strangerHost;
    UdpSocket socket;
    const quint16 listenPort = freeUdpPort();
    QVERIFY(socket.bind(listenPort));
    // Not const, because the loader changes it through its reference once the coupler has
    // answered.
    UdpEndpoint destination{couplerHost.value(), kBootPort};
    CouplerBootLoader boot(socket, destination, listenPort, CouplerTiming());
    quint8 buffer[kReplyBufferSize];

    // The time-out's detail: the request, where it went, how long the run listened, what it met instead.
    const auto timeoutDetail = [&](const char *request, int page) {
        try {
            boot.receiveReply(buffer, request, page);
        } catch (const TimeoutException &timeout) {
            // Only the first line is fixed; the second holds a time that differs from run to run.
            return timeout.deviceDetail().section(QLatin1Char('\n'), 0, 0);
        }
        return QStringLiteral("no time-out");
    };
    // The %1 stays open for the request's name, which includes the page unless that is -1.
    const QString noReply = QStringLiteral("No reply to %1 from ") + couplerHost.address()
        + QStringLiteral(":10275 within 16 tries of up to 10 ms");
    try {
        boot.receiveReply(buffer, "READ DATA", 300);
        QFAIL("no time-out");
    } catch (const TimeoutException &timeout) {
        QCOMPARE(timeout.request(), QStringLiteral("READ DATA page 300"));
        QCOMPARE(timeout.kind(), CouplerError::Kind::Timeout);
        QCOMPARE(timeout.text(), QByteArray());
        QCOMPARE(timeout.deviceDetail().section(QLatin1Char('\n'), 0, 0), noReply.arg(QStringLiteral("READ DATA page 300")));
        // Nothing has answered yet, so the silence is counted from the start of the run; only the
        // ending can be compared.
        QVERIFY2(timeout.deviceDetail().section(QLatin1Char('\n'), 1).endsWith(QLatin1String(" since the run began")),
                 qPrintable(timeout.deviceDetail()));
    }

    // Both peers use port 41002, so only the address separates the coupler from the stranger.
    Peer coupler(couplerHost.latin1().constData(), 41002);
    Peer stranger(strangerHost.latin1().constData(), 41002);
    // The listening socket is already bound, so the datagram waits in its queue until receiveReply
    // runs.
    stranger.sendTo("from elsewhere", listenPort);
    QCOMPARE(timeoutDetail("test", -1),
             noReply.arg(QStringLiteral("test")) + QStringLiteral("; ignored 1 datagram from other addresses"));

    coupler.sendTo(QByteArray(600, 'x'), listenPort); // larger than any reply
    // The stranger's datagram is no longer mentioned: the counts belong to one call.
    QCOMPARE(timeoutDetail("WRITE DATA", 256),
             noReply.arg(QStringLiteral("WRITE DATA page 256")) + QStringLiteral("; dropped 1 datagram longer than 512 bytes"));

    // The decoy is queued first, so the wait has to pass over it to reach the answer.
    stranger.sendTo("decoy", listenPort);
    coupler.sendTo("answer", listenPort);
    QCOMPARE(boot.receiveReply(buffer, "test"), 6);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), 6), QByteArray("answer"));
    // Later requests go where the coupler answered from.
    QCOMPARE(destination.port, quint16(41002));
    // Only the port has moved, from kBootPort to the one the answer came from.
    QCOMPARE(destination.address, couplerHost.value());
    // A later time-out says what the coupler last answered, and since when it has been silent.
    try {
        boot.receiveReply(buffer, "READ DATA", 301);
        QFAIL("no time-out");
    } catch (const TimeoutException &timeout) {
        const QString silence = timeout.deviceDetail().section(QLatin1Char('\n'), 1);
        // The line names the request last answered, "test", and not page 301, which timed out. The
        // address is escaped because its dots would match any character.
        QVERIFY2(QRegularExpression(QStringLiteral("^no answer from %1:41002 for [0-9.]+ s after test$")
                                        .arg(QRegularExpression::escape(couplerHost.address())))
                     .match(silence)
                     .hasMatch(),
                 qPrintable(silence));
    }
}

QTEST_GUILESS_MAIN(TestCouplerWire)
#include "tst_coupler_wire.moc"
