// The coupler simulator seen from the wire: requests are built byte by byte
// here, replies are checked byte by byte, so the simulator cannot agree with a
// client that shares its mistakes.

#include "sim/coupler_simulator.h"
#include "test_net.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// QTest columns hold their cells through QMetaType, so faultyReplies_data can only have a
// CouplerFaults column because of this registration. The macro has to stand at global scope,
// outside the anonymous namespace below.
Q_DECLARE_METATYPE(CouplerFaults)

namespace {

// Every address of this suite comes from a loopback host claim.
const LoopbackHost simHost, foreignHost, clientHost, devsimHost, modbusHost;
// The arrays own the characters that the kSimIp group of pointers refers to. Initialisation within
// one translation unit follows declaration order, so hosts, texts and pointers have to stay in
// this sequence.
const QByteArray simIpText = simHost.latin1(), foreignIpText = foreignHost.latin1(),
                 clientIpText = clientHost.latin1(), devsimIpText = devsimHost.latin1(),
                 modbusIpText = modbusHost.latin1();
// These pointers stay valid for the whole run because the arrays behind them are const and are not
// reallocated. They are plain char pointers so that inet_pton and the default arguments of send()
// and connectModbus() can take them directly.
const char *const kSimIp = simIpText.constData();
const char *const kForeignIp = foreignIpText.constData();
const char *const kClientIp = clientIpText.constData();
const char *const kDevsimIp = devsimIpText.constData();
const char *const kModbusIp = modbusIpText.constData();
// Some expected texts further down spell ports out as literals: devsimRunsUntilTerminated looks
// for "udp 42076, modbus 42503" and ":42022". Changing a number here means changing it there too.
constexpr quint16 kSimUdpPort = 42075;
constexpr quint16 kSimModbusPort = 42502;
constexpr quint16 kClientPort = 42022;
// Differs from kClientPort in the low byte alone: 42022 is A4 26 on the wire and 42023 is A4 27.
constexpr quint16 kOtherClientPort = 42023;
constexpr quint16 kDevsimUdpPort = 42076;
constexpr quint16 kDevsimModbusPort = 42503;
constexpr quint16 kPymodbusPort = 42504;

// How long a reply that is not coming is waited for: the client's own window.
constexpr int kNoReplyMs = 150;
// An upper bound, not a delay: receive() returns as soon as a datagram is there, so a generous
// value costs time only when a test is failing. The shorter window above is spent in full by every
// passing silence check.
constexpr int kReplyMs = 3000;

// One received datagram with its sender. The address is kept as text and the port in host byte
// order, so both compare directly with the constants above.
struct Datagram
{
    QByteArray bytes;
    QString from;
    quint16 fromPort = 0;
};

// A blocking UDP endpoint on a loopback address, standing in for the tool.
class Peer
{
public:
    // A failed bind is only recorded, for bound() to report. A QVERIFY in here would return from
    // the constructor and let the test run on.
    Peer(const char *ip, quint16 port) : m_port(port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip, &addr.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    // Closing frees the port at once, which the next test needs because it binds the same address
    // and port again. Unread datagrams are dropped with the socket and cannot leak into that test.
    ~Peer() { ::close(m_fd); }
    bool bound() const { return m_bound; }
    quint16 port() const { return m_port; }

    // The defaults aim at the simulator running inside this process; the tests that launch the
    // separate program pass its address and port instead.
    void send(const QByteArray &bytes, const char *ip = kSimIp, quint16 port = kSimUdpPort)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, ip, &to.sin_addr);
        ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    // Waits for one datagram and fills d. On a timeout or an error it returns false and leaves d
    // as it was, so a caller that reuses d must look at the result before the contents.
    bool receive(Datagram &d, int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        // Larger than any reply expected here: the longest is a read reply of 6 + 1 + 2 + 2 + 256
        // = 267 bytes. recvfrom cuts a datagram that does not fit without reporting it, so the
        // buffer must stay well above that size for an overlong reply to be noticed.
        char buffer[2048];
        sockaddr_in from{};
        // Read and written by recvfrom: it has to hold the size of the buffer on entry and holds
        // the size of the address afterwards.
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            return false;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        d = {QByteArray(buffer, int(n)), QString::fromLatin1(text), ntohs(from.sin_port)};
        return true;
    }

    // True when nothing arrives during the whole time. Whatever is waiting in the socket counts,
    // including an unread reply to an earlier request, and a datagram that breaks the silence is
    // consumed.
    bool silentFor(int ms)
    {
        Datagram d;
        return !receive(d, ms);
    }

private:
    int m_fd = -1;
    quint16 m_port;
    bool m_bound = false;
};

// The nine bytes each request starts with: six of magic, the command code, then the port for the
// reply with its high byte first. header(0xAA, 42022) ends in AA A4 26.
QByteArray header(quint8 code, quint16 listenPort)
{
    QByteArray b("Vk-COP");
    b.append(char(code));
    b.append(char(listenPort >> 8));
    b.append(char(listenPort & 0xFF));
    return b;
}

// High byte first; bits above the low sixteen are dropped. Page 0x0A5C becomes 0A 5C, page 256
// becomes 01 00.
QByteArray be16(int value)
{
    return QByteArray(1, char((value >> 8) & 0xFF)) + QByteArray(1, char(value & 0xFF));
}

// A test pattern that shows shifted, swapped or misplaced data. As 7 is odd, each of the 256 byte
// values occurs once in a page, and the page number moves the starting value: page 256 begins with
// 0, page 257 with 13. Pages whose numbers differ by a multiple of 256 get the same pattern.
QByteArray pageData(int page)
{
    QByteArray data(256, '\0');
    for (int i = 0; i < 256; ++i)
        data[i] = char((i * 7 + page * 13) & 0xFF);
    return data;
}

// In all these builders the port is what the request claims as its listen port. It need not be the
// port of the sending socket, which is what replyGoesToListenPort makes use of.
QByteArray enterBoot(quint16 port = kClientPort) { return header(0xAA, port); }
QByteArray confirm(quint16 port = kClientPort) { return header(0x00, port); }
QByteArray runUser(quint16 port = kClientPort) { return header(0x04, port); }
QByteArray stepOne(quint16 port = kClientPort) { return header(0x06, port); }
QByteArray stepTwo(const QByteArray &value, quint16 port = kClientPort) { return header(0x05, port) + value; }
// A complete request has 9 + 2 + 256 = 267 bytes. The data is appended as given, so its length is
// up to the caller.
QByteArray writePage(int page, const QByteArray &data, quint16 port = kClientPort)
{
    return header(0x02, port) + be16(page) + data;
}
QByteArray readPage(int page, quint16 port = kClientPort) { return header(0x01, port) + be16(page); }

// Replies as the wire tables give them.
QByteArray confirmReply(int mode) { return header(0x00, 0).left(7) + QByteArray(1, char(mode)); }
// The same bytes as the first eleven of the write request: header with the port echoed, then the
// page.
QByteArray writeReply(int page, quint16 port = kClientPort) { return header(0x02, port) + be16(page); }
QByteArray readReply(int page, const QByteArray &data, quint16 port = kClientPort)
{
    return header(0x01, port) + be16(page) + data;
}
// left(7) keeps the magic and the command code and cuts off the two port bytes. The four value
// bytes therefore start at offset 7, where the Step 1 reply carries its value as well.
QByteArray stepTwoReply(const QByteArray &value) { return header(0x05, 0).left(7) + value; }

// Every test starts from this and changes just the fields it is about, so the defaults of
// CouplerSimulatorConfig matter: confirmReportsMode, for one, expects a device that starts in user
// mode.
CouplerSimulatorConfig baseConfig()
{
    CouplerSimulatorConfig c;
    c.ip = QString::fromLatin1(kSimIp);
    c.udpPort = kSimUdpPort;
    c.modbusPort = kSimModbusPort;
    return c;
}

// A connection to the Modbus TCP port: the descriptor, or minus errno.
int connectModbus(const char *ip = kSimIp, quint16 port = kSimModbusPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    // A blocking connect succeeds once the kernel has completed the handshake with a listening
    // socket, whether or not the application ever serves the connection. powerOffGoesDark depends
    // on that difference.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        // Saved before close(), which may overwrite errno. The negated value cannot be confused
        // with a descriptor, so callers can compare the result with -ECONNREFUSED.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// Read holding register 3004, transaction `id`.
QByteArray readProductCode(quint8 id)
{
    // Twelve bytes, the length the send calls below pass: transaction id, protocol 0, a length of
    // 6, unit 1, function 3, address 0x0BBC = 3004 and a count of 1. The length counts the bytes
    // that follow it.
    return QByteArray::fromHex("00") + char(id) + QByteArray::fromHex("0000000601030BBC0001");
}

// The response on `fd` within `ms`: empty when none came, "closed" when the
// connection ended.
QByteArray modbusAnswer(int fd, int ms)
{
    // poll also reports a descriptor as ready when the other side has closed or reset the
    // connection. An empty result therefore means real silence on a connection that is still open.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return {};
    // 260 bytes is the largest Modbus TCP frame.
    char buffer[260];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly end gives 0 and a reset gives -1; both count as "closed".
    return n > 0 ? QByteArray(buffer, int(n)) : QByteArray("closed");
}

// The build has to set FENLOWE_BIN_DIR. Without it the path becomes "/" plus the name, and the
// tests that launch the program fail at starting or finishing it.
QString binary(const QString &name)
{
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + name;
}

} // namespace

// Each slot builds its own simulator and peers, and a slot with a _data partner does so for each
// row. The ports are fixed, so everything must be released before the next slot or row starts;
// keep these objects local to the test. Peers are declared after the simulator they talk to and so
// go away first.
class TestCouplerSim : public QObject
{
    Q_OBJECT

private:
    // Sends and returns the reply; fails the test when none comes.
    Datagram exchange(Peer &peer, const QByteArray &request)
    {
        peer.send(request);
        Datagram d;
        // QVERIFY returns without a value and cannot be used in a function that returns one. qFail
        // marks the test as failed but does not leave it: the caller gets an empty Datagram and
        // runs on to its own comparison.
        if (!peer.receive(d, kReplyMs))
            QTest::qFail("no reply", __FILE__, __LINE__);
        return d;
    }

private slots:
    void confirmReportsMode()
    {
        CouplerSimulator sim(baseConfig());
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        Peer peer(kClientIp, kClientPort);
        QVERIFY(peer.bound());

        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(0));
        peer.send(enterBoot());
        // ENTER BOOT MODE has no reply to wait for. The silence window checks that and also gives
        // the simulator's thread time to act before bootMode() is read.
        QVERIFY(peer.silentFor(kNoReplyMs));
        QVERIFY(sim.bootMode());
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1));
        peer.send(runUser());
        QVERIFY(peer.silentFor(kNoReplyMs));
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(0));
        QVERIFY(!sim.bootMode());

        using O = CouplerCommandRecord::Outcome;
        const auto record = sim.commands();
        // One record per datagram in order of arrival, including the two that get no reply.
        QCOMPARE(record.size(), 5);
        const quint8 codes[] = {0x00, 0xAA, 0x00, 0x04, 0x00};
        const O outcomes[] = {O::Replied, O::NoReplyDue, O::Replied, O::NoReplyDue, O::Replied};
        // The mode recorded is the one in which the command arrived, before it took effect: 0xAA
        // is listed with false and 0x04 with true.
        const bool modes[] = {false, false, true, true, false};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(record[i].code, codes[i]);
            QCOMPARE(record[i].outcome, outcomes[i]);
            QCOMPARE(record[i].bootMode, modes[i]);
            // Magic 6, code 1 and listen port 2: none of these commands carries anything else.
            QCOMPARE(record[i].length, 9);
            QCOMPARE(record[i].sourceAddress, QString::fromLatin1(kClientIp));
            QCOMPARE(record[i].sourcePort, kClientPort);
        }
        QCOMPARE(sim.count(0x00), 3);
        QCOMPARE(sim.count(0xAA), 1);
    }

    void writeThenReadRoundTrips_data()
    {
        QTest::addColumn<int>("page");
        QTest::newRow("first page") << 256;
        // 0x0101 reads the same with its bytes swapped, so this row says nothing about byte order;
        // the next one does, as 0x5C0A would lie beyond the flash.
        QTest::newRow("second page") << 257;
        QTest::newRow("high byte and low byte differ") << 0x0A5C;
        // The offset is (4351 - 256) * 256 = 1048320, and the page ends exactly at 1048576.
        QTest::newRow("last page of 1 MiB") << 4351;
    }

    void writeThenReadRoundTrips()
    {
        QFETCH(int, page);
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        peer.send(enterBoot());
        // The mode command is not answered, so the command record is the sign that it has arrived
        // before the write is sent.
        QVERIFY(sim.waitForCommands(1, kReplyMs));

        const QByteArray data = pageData(page);
        const Datagram written = exchange(peer, writePage(page, data));
        QCOMPARE(written.bytes, writeReply(page));
        QCOMPARE(written.from, QString::fromLatin1(kSimIp));
        QCOMPARE(written.fromPort, kSimUdpPort);
        QCOMPARE(exchange(peer, readPage(page)).bytes, readReply(page, data));

        // Page numbers start at 256, the first page of the flash: page 257 maps to offset 256,
        // page 0x0A5C to 2396 * 256 = 613376.
        const int offset = (page - 256) * 256;
        const QByteArray flash = sim.flash();
        // 1 MiB is 4096 pages of 256 bytes, which makes 256 to 4351 the valid page numbers.
        QCOMPARE(flash.size(), 1 << 20);
        QCOMPARE(flash.mid(offset, 256), data);
        // Everything before and after the page must still be erased, so a write that spills over
        // or lands twice is caught.
        QCOMPARE(flash.left(offset), QByteArray(offset, char(0xFF)));
        QCOMPARE(flash.mid(offset + 256), QByteArray(flash.size() - offset - 256, char(0xFF)));
        // The extent runs from the start of the flash to the end of the highest written page, gaps
        // included: 613632 for page 0x0A5C although one page was written.
        QCOMPARE(sim.writtenExtent(), offset + 256);
        // Record 0 is the mode command, record 1 the write, record 2 the read.
        QCOMPARE(sim.commands().at(1).page, page);
    }

    void replyGoesToListenPort_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        // The listen port as the request carries it is echoed in bytes 7-8 of
        // the data replies; these go to the other socket, not the sender's.
        QTest::newRow("confirm") << confirm(kOtherClientPort) << confirmReply(1);
        QTest::newRow("write data") << writePage(300, pageData(300), kOtherClientPort)
                                    << writeReply(300, kOtherClientPort);
        // Nothing has been written in this test when the read is sent, so the page comes back
        // erased.
        QTest::newRow("read data") << readPage(256, kOtherClientPort)
                                   << readReply(256, QByteArray(256, char(0xFF)), kOtherClientPort);
        // A literal without a zero byte may be converted directly. One with a zero inside needs an
        // explicit length, as in checksumCommits.
        QTest::newRow("checksum step 2") << stepTwo("\x01\x02\x03\x04", kOtherClientPort)
                                         << stepTwoReply("\x01\x02\x03\x04");
    }

    void replyGoesToListenPort()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer sender(kClientIp, kClientPort);
        Peer listener(kClientIp, kOtherClientPort);
        QVERIFY(listener.bound());
        // This puts kClientPort in the header, but the command has no reply, so neither socket has
        // anything queued when the request goes out.
        sender.send(enterBoot());
        QVERIFY(sim.waitForCommands(1, kReplyMs));

        sender.send(request);
        Datagram d;
        QVERIFY(listener.receive(d, kReplyMs));
        QCOMPARE(d.bytes, reply);
        // Without this a simulator that answered both ports would pass.
        QVERIFY(sender.silentFor(kNoReplyMs));
        // The port the datagram came from and the port it names are recorded separately.
        const CouplerCommandRecord r = sim.commands().last();
        QCOMPARE(r.sourcePort, kClientPort);
        QCOMPARE(r.listenPort, kOtherClientPort);
    }

    void checksumCommits_data()
    {
        QTest::addColumn<bool>("echoStepOne");
        QTest::addColumn<bool>("writeAfterCommit");
        QTest::addColumn<bool>("committed");
        // The last column is what checksumCommitted() reports at the end of the test, after a
        // possible late write. The third row commits correctly and loses the commit to the page
        // written afterwards.
        QTest::newRow("step 1 value echoed") << true << false << true;
        QTest::newRow("other value sent") << false << false << false;
        QTest::newRow("page written after the commit") << true << true << false;
    }

    void checksumCommits()
    {
        QFETCH(bool, echoStepOne);
        QFETCH(bool, writeAfterCommit);
        QFETCH(bool, committed);
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        peer.send(enterBoot());
        for (int page = 256; page < 259; ++page)
            exchange(peer, writePage(page, pageData(page)));

        const QByteArray one = exchange(peer, stepOne()).bytes;
        // Magic 6, code 1, value 4: like the Step 2 reply, this one carries no port.
        QCOMPARE(one.size(), 11);
        QCOMPARE(one.left(6), QByteArray("Vk-COP"));
        const QByteArray value = one.mid(7, 4);
        const quint32 expected = sim.stepOneChecksum();
        // Most significant byte first: 0x12345678 would travel as 12 34 56 78. Each char
        // conversion keeps the low eight bits of the shifted value.
        QCOMPARE(value, QByteArray(1, char(expected >> 24)) + char(expected >> 16) + char(expected >> 8) + char(expected));

        // The length is given because the third byte is zero; built from the bare literal the
        // array would end after two bytes.
        const QByteArray sent = echoStepOne ? value : QByteArray("\x5A\xA5\x00\xFF", 4);
        // Step 2 echoes what it was sent, right or wrong. The wire does not tell whether the
        // commit was accepted, so that is asked of the simulator itself.
        QCOMPARE(exchange(peer, stepTwo(sent)).bytes, stepTwoReply(sent));
        // The pattern for 999 starts with 0xBB where the one for 256 starts with 0x00, so page 256
        // really changes and the checksum has something to react to.
        if (writeAfterCommit)
            exchange(peer, writePage(256, pageData(999)));
        QCOMPARE(sim.checksumCommitted(), committed);
        // The value covers the written flash, so a changed page changes it.
        if (writeAfterCommit)
            QVERIFY(sim.stepOneChecksum() != expected);
    }

    void ignoredRequests_data()
    {
        using O = CouplerCommandRecord::Outcome;
        QTest::addColumn<bool>("bootMode");
        QTest::addColumn<QByteArray>("request");
        // An int because Outcome is not registered with QMetaType; the test casts the recorded
        // value in the same way.
        QTest::addColumn<int>("outcome");
        QByteArray badMagic = confirm();
        badMagic[2] = '_';
        QTest::newRow("wrong magic") << true << badMagic << int(O::BadMagic);
        // Too short for the magic and for any command: the magic is judged first, so this counts
        // as BadMagic and not as BadLength.
        QTest::newRow("shorter than the magic") << true << QByteArray("Vk-C") << int(O::BadMagic);
        // 266 bytes instead of 267, with everything before the missing byte correct.
        QTest::newRow("write data one byte short")
            << true << writePage(256, pageData(256)).chopped(1) << int(O::BadLength);
        QTest::newRow("confirm with a trailing byte") << true << confirm() + '\0' << int(O::BadLength);
        QTest::newRow("unknown command") << true << header(0x07, kClientPort) << int(O::UnknownCommand);
        // The three requests in user mode are valid in every other respect, so the mode alone must
        // be what rejects them.
        QTest::newRow("write data in user mode") << false << writePage(256, pageData(256)) << int(O::NotInBootMode);
        QTest::newRow("read data in user mode") << false << readPage(256) << int(O::NotInBootMode);
        QTest::newRow("checksum in user mode") << false << stepOne() << int(O::NotInBootMode);
        // 255 and 4352 are the nearest numbers outside the range on either side. Taken as offsets
        // they would be -256 and 1048576, before and just past the flash.
        QTest::newRow("page below the flash") << true << writePage(255, pageData(255)) << int(O::PageOutOfRange);
        QTest::newRow("page above the flash") << true << readPage(4352) << int(O::PageOutOfRange);
    }

    void ignoredRequests()
    {
        QFETCH(bool, bootMode);
        QFETCH(QByteArray, request);
        QFETCH(int, outcome);
        CouplerSimulatorConfig config = baseConfig();
        // Starting in boot mode saves the mode command, so the request under test is the first
        // record and waitForCommands(1) refers to it.
        config.startInBootMode = bootMode;
        CouplerSimulator sim(config);
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);

        peer.send(request);
        QVERIFY(peer.silentFor(kNoReplyMs));
        // Silence alone would also hold if the datagram had been lost. The record shows that it
        // arrived and why it was turned down.
        QVERIFY(sim.waitForCommands(1, kReplyMs));
        const CouplerCommandRecord r = sim.commands().first();
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(r.length, request.size());
        // A refused write must not have touched the flash either.
        QCOMPARE(sim.flash(), QByteArray(1 << 20, char(0xFF)));
        QCOMPARE(sim.bootMode(), bootMode);
        // Still alive afterwards.
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(bootMode ? 1 : 0));
    }

    void faultyReplies_data()
    {
        QTest::addColumn<CouplerFaults>("faults");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply"); // empty: none at all

        // Pages 256 and 257 are written before the fault is switched on.
        const QByteArray data256 = pageData(256);
        const QByteArray data258 = pageData(258);
        QByteArray flipped = data256;
        // This is the corruption expected when just flipPage is set: with the default offset and
        // mask the first byte is inverted, here from 0x00 to 0xFF.
        flipped[0] = char(flipped[0] ^ 0xFF);
        QByteArray flippedMid = data256;
        // Byte 200 of this page is 200 * 7 mod 256 = 0x78, and with bit 0x10 flipped it becomes
        // 0x68.
        flippedMid[200] = char(flippedMid[200] ^ 0x10);
        CouplerFaults f;

        // Resetting f before each group keeps the faults apart. Where the reset is missing, the
        // row deliberately builds on the one before. Each row stores its own copy, so later
        // changes to f do not reach it.
        f = {};
        f.silentCommand = 0x02;
        QTest::newRow("silent on write data") << f << writePage(258, data258) << QByteArray();
        QTest::newRow("silence spares other commands") << f << readPage(256) << readReply(256, data256);
        f = {};
        // 0x00 is a real command here, so zero cannot stand for "no command" in this field.
        f.silentCommand = 0x00;
        QTest::newRow("silent on confirm") << f << confirm() << QByteArray();
        f = {};
        f.wrongPageEchoWrite = true;
        QTest::newRow("write echoes page + 1") << f << writePage(258, data258) << writeReply(259);
        QTest::newRow("write echo fault spares read") << f << readPage(256) << readReply(256, data256);
        // Added to the write fault, so this row has both echo faults on while the reply is still
        // the plain page + 1.
        f.wrongPageEchoRead = true;
        QTest::newRow("read echoes page + 1") << f << readPage(256) << readReply(257, data256);
        f = {};
        f.lengthFaultCommand = 0x02;
        // The delta is left at its default, which adds one byte, and the extra byte is zero.
        QTest::newRow("write reply one byte long") << f << writePage(258, data258) << writeReply(258) + '\0';
        f.lengthFaultCommand = 0x01;
        f.lengthFaultDelta = -1;
        QTest::newRow("read reply one byte short") << f << readPage(256) << readReply(256, data256).chopped(1);
        f = {};
        f.flipPage = 256;
        QTest::newRow("flipped first byte") << f << readPage(256) << readReply(256, flipped);
        QTest::newRow("flip spares other pages") << f << readPage(257) << readReply(257, pageData(257));
        f.flipOffset = 200;
        f.flipMask = 0x10;
        QTest::newRow("flipped bit mid-page") << f << readPage(256) << readReply(256, flippedMid);
        f = {};
        f.confirmModeByte = 2;
        QTest::newRow("confirm byte 7 = 2") << f << confirm() << confirmReply(2);
        f = {};
        f.wrongStep2Echo = true;
        // Each value byte comes back inverted: 0x10 becomes 0xEF and 0x40 becomes 0xBF.
        QTest::newRow("step 2 echo altered") << f << stepTwo("\x10\x20\x30\x40")
                                             << stepTwoReply("\xEF\xDF\xCF\xBF");
        f = {};
        // The count includes pages written before the fault was set. Two have been written by
        // then, so with 2 the device is already gone, while with 3 it still answers one more
        // write.
        f.goneAfterWritePages = 2;
        QTest::newRow("gone after two pages") << f << confirm() << QByteArray();
        f.goneAfterWritePages = 3;
        QTest::newRow("third page still answered") << f << writePage(258, data258) << writeReply(258);
    }

    void faultyReplies()
    {
        QFETCH(CouplerFaults, faults);
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        peer.send(enterBoot());
        exchange(peer, writePage(256, pageData(256)));
        exchange(peer, writePage(257, pageData(257)));

        // Switched on after the setup, so that the mode command and the two writes run
        // undisturbed.
        sim.setFaults(faults);
        peer.send(request);
        Datagram d;
        if (reply.isEmpty()) {
            QVERIFY(!peer.receive(d, kNoReplyMs));
            // Four records: the mode command, two writes and the request. The request must have
            // been seen and left unanswered, not merely have gone missing.
            QVERIFY(sim.waitForCommands(4, kReplyMs));
            QVERIFY(sim.commands().last().outcome != CouplerCommandRecord::Outcome::Replied);
        } else {
            QVERIFY(peer.receive(d, kReplyMs));
            QCOMPARE(d.bytes, reply);
            QVERIFY(peer.silentFor(kNoReplyMs)); // exactly one reply
        }
    }

    void lateReply()
    {
        CouplerSimulatorConfig config = baseConfig();
        config.startInBootMode = true;
        // 400 ms lies between the two windows: past the 150 ms a client waits, well inside the
        // 3000 ms allowed for the second receive.
        config.faults.replyDelayMs = 400;
        config.faults.delayCommand = 0x01;
        CouplerSimulator sim(config);
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);

        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1)); // not delayed
        peer.send(readPage(256));
        Datagram d;
        // The request is not repeated. The next line picks up the reply to this same request,
        // which a real client would by then have given up on.
        QVERIFY(!peer.receive(d, kNoReplyMs));
        QVERIFY(peer.receive(d, kReplyMs));
        QCOMPARE(d.bytes, readReply(256, QByteArray(256, char(0xFF))));
    }

    void quietWhileSwitchingMode()
    {
        CouplerSimulatorConfig config = baseConfig();
        // Long enough that the confirm sent right behind the mode command falls inside the switch,
        // and that the silence window ends before the switch does.
        config.modeSwitchMs = 1000;
        CouplerSimulator sim(config);
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);

        peer.send(enterBoot());
        peer.send(confirm());
        QVERIFY(peer.silentFor(kNoReplyMs));
        QVERIFY(sim.waitForCommands(2, kReplyMs));
        QCOMPARE(sim.commands().at(1).outcome, CouplerCommandRecord::Outcome::Rebooting);
        // Together with the silence window already spent, this waits at least 1150 ms from the
        // mode command, so the 1000 ms switch is over.
        QTest::qWait(config.modeSwitchMs);
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1));
    }

    void replyFromAnotherAddress_data()
    {
        QTest::addColumn<bool>("decoy");
        QTest::newRow("reply from the foreign address only") << false;
        QTest::newRow("decoy first, then the real reply") << true;
    }

    void replyFromAnotherAddress()
    {
        QFETCH(bool, decoy);
        CouplerSimulatorConfig config = baseConfig();
        config.foreignAddress = QString::fromLatin1(kForeignIp);
        // Exactly one of the two faults is on: either the one reply comes from the foreign
        // address, or a copy from there precedes the real one.
        config.faults.replyFromForeign = !decoy;
        config.faults.decoyFromForeign = decoy;
        CouplerSimulator sim(config);
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        Peer peer(kClientIp, kClientPort);

        peer.send(confirm());
        Datagram first;
        QVERIFY(peer.receive(first, kReplyMs));
        QCOMPARE(first.from, QString::fromLatin1(kForeignIp));
        // Port and contents are those of a genuine reply; the address is the one thing by which a
        // client can tell the difference.
        QCOMPARE(first.fromPort, kSimUdpPort);
        QCOMPARE(first.bytes, confirmReply(0));
        Datagram second;
        // The expected result is decoy itself: with a decoy a second datagram must come and gets
        // the long limit, without one the short window must pass empty.
        QCOMPARE(peer.receive(second, decoy ? kReplyMs : kNoReplyMs), decoy);
        if (decoy) {
            QCOMPARE(second.from, QString::fromLatin1(kSimIp));
            QCOMPARE(second.bytes, confirmReply(0));
        }
    }

    void startRefusesBadAddresses_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("foreign");
        QTest::addColumn<bool>("foreignFault");
        QTest::newRow("outside loopback") << "192.168.1.10" << QString() << false;
        // A host name is refused even if it would resolve to loopback; a numeric address is
        // required.
        QTest::newRow("not an address") << "localhost" << QString() << false;
        // The foreign address is checked even though no fault uses it here.
        QTest::newRow("foreign outside loopback") << kSimIp << "10.0.0.1" << false;
        QTest::newRow("foreign fault without address") << kSimIp << QString() << true;
        QTest::newRow("foreign equals own") << kSimIp << kSimIp << true;
    }

    void startRefusesBadAddresses()
    {
        QFETCH(QString, ip);
        QFETCH(QString, foreign);
        QFETCH(bool, foreignFault);
        CouplerSimulatorConfig config = baseConfig();
        config.ip = ip;
        config.foreignAddress = foreign;
        config.faults.decoyFromForeign = foreignFault;
        CouplerSimulator sim(config);
        QVERIFY(!sim.start());
        QVERIFY(!sim.isRunning());
        QVERIFY(!sim.errorString().isEmpty());
    }

    void startFailsOnBusyPort()
    {
        CouplerSimulator first(baseConfig());
        QVERIFY(first.start());
        CouplerSimulatorConfig config = baseConfig();
        // With Modbus off the UDP port is the one thing the two simulators can collide on, so the
        // error text has to name that port.
        config.modbusEnabled = false;
        CouplerSimulator second(config);
        QVERIFY(!second.start());
        QVERIFY2(second.errorString().contains(QString::number(kSimUdpPort)), qPrintable(second.errorString()));
    }

    // What the boot loader does after a power cycle, or on RUN USER MODE: the
    // firmware runs only over a valid commit of the flash as it stands.
    void bootRule_data()
    {
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("commit"); // 0 none, 1 the Step 1 value, 2 another value
        QTest::addColumn<bool>("writeAfterCommit");
        QTest::addColumn<bool>("powerCycle"); // else RUN USER MODE
        QTest::addColumn<bool>("firmware");
        // A flash that was never written counts as runnable without any commit. It is the first
        // write that makes a commit necessary.
        QTest::newRow("untouched device, power") << false << 0 << false << true << true;
        QTest::newRow("committed, power") << true << 1 << false << true << true;
        QTest::newRow("committed, run user mode") << true << 1 << false << false << true;
        // Here and in the next row the right value was committed, but the flash changed
        // afterwards. Both ways of restarting must notice.
        QTest::newRow("write after the commit, power") << true << 1 << true << true << false;
        QTest::newRow("write after the commit, run user mode") << true << 1 << true << false << false;
        QTest::newRow("never committed, power") << true << 0 << false << true << false;
        QTest::newRow("never committed, run user mode") << true << 0 << false << false << false;
        QTest::newRow("wrong value committed, power") << true << 2 << false << true << false;
    }

    void bootRule()
    {
        QFETCH(bool, write);
        QFETCH(int, commit);
        QFETCH(bool, writeAfterCommit);
        QFETCH(bool, powerCycle);
        QFETCH(bool, firmware);
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        peer.send(enterBoot());
        // The reply shows that the mode has changed, so the refusal checked next does not depend
        // on timing.
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1));
        QCOMPARE(connectModbus(), -ECONNREFUSED); // nothing listens in the boot loader
        if (write)
            for (int page = 256; page < 258; ++page)
                exchange(peer, writePage(page, pageData(page)));
        if (commit > 0) {
            const QByteArray value = exchange(peer, stepOne()).bytes.mid(7, 4);
            exchange(peer, stepTwo(commit == 1 ? value : QByteArray("\x01\x02\x03\x04", 4)));
        }
        // Page 258 lies behind the two committed pages. Adding to the flash voids the commit just
        // as overwriting does.
        if (writeAfterCommit)
            exchange(peer, writePage(258, pageData(258)));
        // Taken before the restart: neither way of restarting may alter the flash, whichever
        // program ends up running.
        const QByteArray flash = sim.flash();

        if (powerCycle) {
            sim.powerCycle();
        } else {
            peer.send(runUser());
            QVERIFY(peer.silentFor(kNoReplyMs));
        }
        QVERIFY(sim.powered());
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(firmware ? 0 : 1));
        QCOMPARE(sim.bootMode(), !firmware);
        QCOMPARE(sim.flash(), flash);
        // Modbus is served by the firmware and not by the boot loader, so the TCP port confirms
        // independently what the mode byte says.
        const int fd = connectModbus();
        if (firmware) {
            QVERIFY2(fd >= 0, std::strerror(-fd));
            ::send(fd, readProductCode(1).constData(), 12, MSG_NOSIGNAL);
            // The length field 5 covers unit, function, byte count and two data bytes. The value
            // is 0x0702, the product code when the configuration sets none; its last byte is
            // appended separately.
            QCOMPARE(modbusAnswer(fd, kReplyMs), QByteArray::fromHex("00010000000501030207") + char(0x02));
            ::close(fd);
        } else {
            QCOMPARE(fd, -ECONNREFUSED);
        }
    }

    // Power off: nothing answers and nothing is refused; power on: connections
    // from before are gone, the flash and the commit are not.
    void powerOffGoesDark()
    {
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        const int before = connectModbus();
        QVERIFY(before >= 0);
        ::send(before, readProductCode(1).constData(), 12, MSG_NOSIGNAL);
        // Shows that the connection worked before the cut, so the later silence can be put down to
        // the power.
        QVERIFY(!modbusAnswer(before, kReplyMs).isEmpty());

        sim.powerOff();
        QVERIFY(!sim.powered());
        peer.send(confirm());
        QVERIFY(peer.silentFor(kNoReplyMs));
        ::send(before, readProductCode(2).constData(), 12, MSG_NOSIGNAL);
        QVERIFY(modbusAnswer(before, kNoReplyMs).isEmpty()); // no answer, no reset
        // The connection is accepted although the device is dark. A refusal would be an answer,
        // and an unpowered device cannot give one.
        const int during = connectModbus();
        QVERIFY2(during >= 0, "a dark device refuses nothing");
        ::send(during, readProductCode(3).constData(), 12, MSG_NOSIGNAL);
        QVERIFY(modbusAnswer(during, kNoReplyMs).isEmpty());
        // Datagrams are still recorded while the power is off, so a test can tell "sent into the
        // dark" from "not sent".
        QCOMPARE(int(sim.commands().last().outcome), int(CouplerCommandRecord::Outcome::PoweredOff));

        sim.powerOn();
        // The requests sent in the dark are not answered late: switching on ends both connections.
        // A restored link behaves differently, see silentLinkHoldsModbusRequests.
        QCOMPARE(modbusAnswer(before, kReplyMs), QByteArray("closed"));
        QCOMPARE(modbusAnswer(during, kReplyMs), QByteArray("closed"));
        ::close(before);
        ::close(during);
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(0));
    }

    // The cut comes on the simulator's thread right after the reply to the
    // n-th page: what follows is lost, the pages before stay in flash.
    void powerOffAfterWritePages()
    {
        CouplerSimulatorConfig config = baseConfig();
        config.faults.powerOffAfterWritePages = 3;
        CouplerSimulator sim(config);
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        peer.send(enterBoot());
        // The reply to the third page still has to arrive, because the cut follows it.
        for (int page = 256; page < 259; ++page)
            QCOMPARE(exchange(peer, writePage(page, pageData(page))).bytes, writeReply(page));
        peer.send(writePage(259, pageData(259)));
        QVERIFY(peer.silentFor(kNoReplyMs));
        QVERIFY(!sim.powered());
        QCOMPARE(int(sim.commands().last().outcome), int(CouplerCommandRecord::Outcome::PoweredOff));
        // Four pages are compared: the three written ones, then the page sent after the cut, which
        // must still be erased.
        QCOMPARE(sim.flash().left(4 * 256), pageData(256) + pageData(257) + pageData(258) + QByteArray(256, char(0xFF)));

        sim.powerOn();
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1)); // a half-written flash is not started
        // Fires once: the next run writes on.
        QCOMPARE(exchange(peer, writePage(259, pageData(259))).bytes, writeReply(259));
    }

    // A pulled cable: silence both ways, state kept; what the Modbus TCP client
    // sent meanwhile is answered once the cable is back.
    void silentLink()
    {
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        Peer peer(kClientIp, kClientPort);
        // Opened while the firmware runs, to show that the port is served before the mode command
        // and refused after it.
        const int fd = connectModbus();
        QVERIFY(fd >= 0);
        peer.send(enterBoot());
        exchange(peer, writePage(256, pageData(256)));
        QCOMPARE(connectModbus(), -ECONNREFUSED);
        ::close(fd);
        peer.send(runUser()); // not committed: back in the boot loader
        QVERIFY(peer.silentFor(kNoReplyMs));

        sim.setLinkUp(false);
        QVERIFY(!sim.linkUp());
        peer.send(confirm());
        QVERIFY(peer.silentFor(kNoReplyMs));
        peer.send(writePage(257, pageData(257)));
        QVERIFY(peer.silentFor(kNoReplyMs));
        // As with the power off, datagrams lost to the link are recorded, with an outcome of their
        // own.
        QCOMPARE(int(sim.commands().last().outcome), int(CouplerCommandRecord::Outcome::LinkDown));

        sim.setLinkUp(true);
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1));
        // The page sent while the link was down was lost for good and is not written once the link
        // returns.
        QCOMPARE(sim.flash().left(512), pageData(256) + QByteArray(256, char(0xFF)));
    }

    void silentLinkHoldsModbusRequests()
    {
        CouplerSimulator sim(baseConfig());
        QVERIFY(sim.start());
        const int fd = connectModbus();
        QVERIFY(fd >= 0);
        sim.setLinkUp(false);
        ::send(fd, readProductCode(7).constData(), 12, MSG_NOSIGNAL);
        QVERIFY(modbusAnswer(fd, kNoReplyMs).isEmpty());
        sim.setLinkUp(true);
        // Transaction 7 comes back, so this is the answer to the request held during the break;
        // nothing was sent again.
        QCOMPARE(modbusAnswer(fd, kReplyMs), QByteArray::fromHex("00070000000501030207") + char(0x02));
        ::close(fd);
    }

    // Flash, commit and mode outlive the simulator object.
    void stateFolderKeepsFlashAndMode()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CouplerSimulatorConfig config = baseConfig();
        config.stateFolder = dir.path();
        {
            // The inner block ends the first simulator and its peer before the second ones are
            // created. Both pairs use the same addresses and ports, and the state has to pass
            // through the folder alone.
            CouplerSimulator sim(config);
            QVERIFY(sim.start());
            Peer peer(kClientIp, kClientPort);
            peer.send(enterBoot());
            exchange(peer, writePage(300, pageData(300)));
            sim.stop();
        }
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("coupler.state"))));
        CouplerSimulator sim(config);
        QVERIFY(sim.start());
        QVERIFY(sim.bootMode());
        // A page was written and no Step 2 followed, so the restored flash has no commit to go
        // with it.
        QVERIFY(!sim.commitValid());
        // Page 300 is the 45th page, 300 - 256 + 1, and the extent counts the 44 unwritten ones
        // before it.
        QCOMPARE(sim.writtenExtent(), 45 * 256);
        Peer peer(kClientIp, kClientPort);
        QCOMPARE(exchange(peer, readPage(300)).bytes, readReply(300, pageData(300)));
        // A restart of the device itself finds no commit either.
        sim.powerCycle();
        QCOMPARE(exchange(peer, confirm()).bytes, confirmReply(1));
    }

    void modbusOffRefusesConnections()
    {
        CouplerSimulatorConfig config = baseConfig();
        config.modbusEnabled = false;
        CouplerSimulator sim(config);
        // Running without Modbus is a valid configuration, so the refusal below comes from a port
        // nobody listens on and not from a failed start.
        QVERIFY(sim.start());

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kSimModbusPort);
        inet_pton(AF_INET, kSimIp, &to.sin_addr);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        const int error = errno;
        ::close(fd);
        QCOMPARE(rc, -1);
        QCOMPARE(error, ECONNREFUSED);
    }

    // An independent Modbus implementation reads the identity registers, one
    // connection per register, as the tool connects once per update.
    void modbusRegistersReadByPymodbus()
    {
        CouplerSimulatorConfig config = baseConfig();
        config.ip = QString::fromLatin1(kModbusIp);
        config.modbusPort = kPymodbusPort;
        config.productCode = 0x703;
        config.firmwareVersion = 0x1234;
        CouplerSimulator sim(config);
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        // Set after start(), so this also covers a register changed while the simulator is
        // serving.
        sim.setHoldingRegister(3005, 0xBEEF);

        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {qEnvironmentVariable("FENLOWE_SOURCE_DIR") + QStringLiteral("/tests/pymodbus_check.py"),
                      QString::fromLatin1(kModbusIp), QString::number(kPymodbusPort),
                      QStringLiteral("3004"), QStringLiteral("3006"), QStringLiteral("3005")});
        if (!python.waitForStarted(5000))
            QSKIP("/usr/bin/python3 cannot be started");
        QVERIFY(python.waitForFinished(30000));
        // The script's exit code 77 means that its import failed. That skips the test, while any
        // other code but 0 fails it.
        if (python.exitCode() == 77)
            QSKIP("pymodbus cannot be imported by /usr/bin/python3");
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QString out = QString::fromLatin1(python.readAllStandardOutput());
        // The script prints values in decimal in the order of its arguments, starting with
        // 3004=1795. SkipEmptyParts drops the empty piece after the last newline.
        QCOMPARE(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList({QStringLiteral("3004=%1").arg(0x703), QStringLiteral("3006=%1").arg(0x1234),
                              QStringLiteral("3005=%1").arg(0xBEEF)}));
        // Three registers, three connections, three requests: nothing was batched or repeated.
        QCOMPARE(sim.modbusConnections(), 3);
        QCOMPARE(sim.modbusRequests(), 3);
    }

    void devsimRunsUntilTerminated()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString dump = dir.filePath(QStringLiteral("flash.bin"));
        QProcess devsim;
        devsim.start(binary(QStringLiteral("fenlowe-devsim")),
                     {QStringLiteral("coupler"), QStringLiteral("--ip"), QString::fromLatin1(kDevsimIp),
                      QStringLiteral("--udp-port"), QString::number(kDevsimUdpPort),
                      QStringLiteral("--modbus-port"), QString::number(kDevsimModbusPort),
                      QStringLiteral("--confirm-byte"), QStringLiteral("0x02"),
                      QStringLiteral("--verbose"), QStringLiteral("--dump-flash"), dump});
        QVERIFY(devsim.waitForStarted(5000));
        QByteArray out;
        // The ready line tells that the sockets are open; a datagram sent earlier could be lost.
        // Output can arrive in pieces, hence the loop, which also ends when 10 seconds pass
        // without any.
        while (!out.contains('\n') && devsim.waitForReadyRead(10000))
            out += devsim.readAllStandardOutput();
        QCOMPARE(out, "coupler simulator on " + devsimIpText + " (udp 42076, modbus 42503)\n");

        Peer peer(kClientIp, kClientPort);
        Datagram d;
        peer.send(confirm(), kDevsimIp, kDevsimUdpPort);
        QVERIFY(peer.receive(d, kReplyMs));
        QCOMPARE(d.bytes, confirmReply(2));
        peer.send(enterBoot(), kDevsimIp, kDevsimUdpPort);
        for (int page : {256, 257}) {
            peer.send(writePage(page, pageData(page)), kDevsimIp, kDevsimUdpPort);
            QVERIFY(peer.receive(d, kReplyMs));
            QCOMPARE(d.bytes, writeReply(page));
        }

        // terminate() sends SIGTERM. A process killed by the signal would report CrashExit, so
        // NormalExit with code 0 shows that it was caught and the program shut down in order.
        devsim.terminate();
        QVERIFY(devsim.waitForFinished(10000));
        QCOMPARE(devsim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(devsim.exitCode(), 0);
        out += devsim.readAllStandardOutput();
        const QList<QByteArray> lines = out.split('\n');
        QCOMPARE(lines.size(), 7); // ready, four datagrams, summary, and the final newline
        QVERIFY2(lines[1].startsWith("CONFIRM BOOT MODE, 9 bytes from " + clientIpText + ":42022"), lines[1].constData());
        QVERIFY(lines[2].startsWith("ENTER BOOT MODE"));
        QVERIFY(lines[4].startsWith("WRITE DATA page 257"));
        QVERIFY2(lines[5].startsWith("coupler simulator stopped: 4 datagrams, 2 WRITE DATA"), lines[5].constData());

        QFile file(dump);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The dump stops at the end of the written part: two pages, 512 bytes, and not the whole 1
        // MiB.
        QCOMPARE(file.readAll(), pageData(256) + pageData(257));
    }

    // SIGUSR1 power-cycles, SIGUSR2 pulls and restores the cable; --state
    // keeps the flash and the mode for the next run.
    void devsimPowerSignalsAndState()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList arguments{QStringLiteral("coupler"), QStringLiteral("--ip"), QString::fromLatin1(kDevsimIp),
                                    QStringLiteral("--udp-port"), QString::number(kDevsimUdpPort),
                                    QStringLiteral("--modbus-port"), QString::number(kDevsimModbusPort),
                                    QStringLiteral("--state"), dir.path()};
        Peer peer(kClientIp, kClientPort);
        Datagram d;
        // Returns the reply, or an empty array when none came. An expected silence thus takes the
        // full kReplyMs, as in the link-down check below.
        const auto ask = [&](const QByteArray &request) {
            peer.send(request, kDevsimIp, kDevsimUdpPort);
            return peer.receive(d, kReplyMs) ? d.bytes : QByteArray();
        };
        QByteArray out;
        QProcess devsim;
        // Takes one line off the front of out and leaves the rest for the next call, since several
        // lines may arrive in one read.
        const auto nextLine = [&] {
            while (!out.contains('\n') && devsim.waitForReadyRead(10000))
                out += devsim.readAllStandardOutput();
            const int end = out.indexOf('\n');
            const QByteArray line = out.left(end);
            out.remove(0, end + 1);
            return line;
        };
        const auto signal = [&](int number) { ::kill(pid_t(devsim.processId()), number); };

        devsim.start(binary(QStringLiteral("fenlowe-devsim")), arguments);
        QVERIFY(devsim.waitForStarted(5000));
        QVERIFY(nextLine().startsWith("coupler simulator on"));
        peer.send(enterBoot(), kDevsimIp, kDevsimUdpPort);
        QCOMPARE(ask(writePage(256, pageData(256))), writeReply(256));
        // A signal is handled asynchronously. Waiting for the line the program prints about it
        // makes sure the change has happened before the next request is sent.
        signal(SIGUSR1);
        // Page 256 was written without a commit, so after the power cycle the boot loader does not
        // start the firmware.
        QCOMPARE(nextLine(), QByteArray("coupler simulator: power cycled, held in its boot loader"));
        QCOMPARE(ask(confirm()), confirmReply(1));
        signal(SIGUSR2);
        QCOMPARE(nextLine(), QByteArray("coupler simulator: link down (silent)"));
        QVERIFY(ask(confirm()).isEmpty());
        signal(SIGUSR2);
        QCOMPARE(nextLine(), QByteArray("coupler simulator: link up"));
        devsim.terminate();
        QVERIFY(devsim.waitForFinished(10000));
        QCOMPARE(devsim.exitCode(), 0);

        // Drops what is left over from the first run, which would otherwise be taken for the ready
        // line of the second.
        out.clear();
        devsim.start(binary(QStringLiteral("fenlowe-devsim")), arguments);
        QVERIFY(devsim.waitForStarted(5000));
        QVERIFY(nextLine().startsWith("coupler simulator on"));
        // No mode command was sent in this run: the boot mode and the page read next come from the
        // state folder.
        QCOMPARE(ask(confirm()), confirmReply(1));
        QCOMPARE(ask(readPage(256)), readReply(256, pageData(256)));
        devsim.terminate();
        QVERIFY(devsim.waitForFinished(10000));
    }

    void devsimRefusesBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("address outside loopback")
            << QStringList{"coupler", "--ip", "192.168.0.10"} << "127.0.0.0/8";
        QTest::newRow("foreign address outside loopback")
            << QStringList{"coupler", "--ip", kDevsimIp, "--foreign-address", "10.1.2.3"} << "127.0.0.0/8";
        QTest::newRow("no address") << QStringList{"coupler"} << "--ip";
        // Ports end at 65535, so the value must be rejected and not cut down to sixteen bits. The
        // message has to name the option at fault.
        QTest::newRow("port out of range")
            << QStringList{"coupler", "--ip", kDevsimIp, "--udp-port", "70000"} << "--udp-port";
        QTest::newRow("decoy without foreign address")
            << QStringList{"coupler", "--ip", kDevsimIp, "--decoy"} << "--foreign-address";
        QTest::newRow("unknown device") << QStringList{"toaster"} << "unknown device";
        QTest::newRow("no device") << QStringList{} << "usage";
    }

    void devsimRefusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess devsim;
        devsim.start(binary(QStringLiteral("fenlowe-devsim")), arguments);
        // No request for termination here: the program must give up on its own, and a run that
        // kept going would time out.
        QVERIFY(devsim.waitForFinished(10000));
        QCOMPARE(devsim.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(devsim.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(devsim.readAllStandardOutput().isEmpty()); // never claimed to be listening
    }
};

// Creates a QCoreApplication, so no display is needed, while QProcess and qWait still have the
// event dispatcher they rely on. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCouplerSim)
#include "tst_coupler_sim.moc"
