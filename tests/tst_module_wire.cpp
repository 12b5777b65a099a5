// The ISP tunnel: exact request bytes, reply framing and the reply parsers, and
// single exchanges against a scripted Modbus TCP peer on a claimed loopback host.

#include "module/isp_tunnel.h"
#include "test_net.h"

#include <QtTest>

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace module;

namespace {

// Takes ints because values above 0x7F in a braced list of char would be a narrowing error where
// char is signed; the cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// A Modbus TCP response: MBAP with transaction 0, unit 01, then `pdu`.
QByteArray response(const QByteArray &pdu)
{
    // The length field counts the unit identifier as well, hence size + 1, high byte first. The
    // two-byte confirmation 6D 01 gives 00 03 and a response of 9 bytes in all.
    QByteArray out = bytes({0, 0, 0, 0, int(pdu.size() + 1) >> 8, int(pdu.size() + 1) & 0xFF, 0x01});
    return out + pdu;
}

// A pass-through response carrying the module's answer from offset 11.
QByteArray answer(const QByteArray &text)
{
    // Seven header bytes and these four put the text at offset 11. The last of the four is the
    // text length, a single byte, so a text may have at most 255 bytes.
    return response(bytes({0x6D, 0x00, 0x02, int(text.size())}) + text);
}

// What the peer does with one request: writes, each after its pause.
struct Write
{
    // One step of a script. A null byte array closes the connection instead of writing, and an
    // empty list of steps leaves the request unanswered.
    int pauseMs;
    QByteArray bytes;
};

// A coupler stand-in that answers each request as the test's script says and
// keeps every request it received (from the unit identifier on).
class ScriptedPeer
{
public:
    using Script = std::function<QVector<Write>(int index, const QByteArray &pdu)>;

    // The socket is already listening when the constructor returns, so a client can connect at
    // once even if the thread has not reached accept yet. Failure to listen ends the program
    // through qFatal().
    ScriptedPeer(const QString &address, Script script) : m_script(std::move(script))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it
        // was.
        sa.sin_port = 0;
        ::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(m_listen, 1) != 0)
            qFatal("scripted peer cannot listen");
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        // Started last, because serve() uses the listening socket and the script from its first
        // line on.
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedPeer()
    {
        // The order matters: set the flag, shut the sockets down so that a blocked accept or recv
        // returns, join, and only then close. Closing earlier could let a descriptor number be
        // reused while the thread still works with it. A pause in a running script is waited out
        // by the join.
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
        if (m_client >= 0)
            ::close(m_client);
    }

    int port() const { return m_port; }
    QVector<QByteArray> requests() const
    {
        // The serving thread appends while a test reads, so a copy is made under the lock. The
        // same index in requests() and headers() belongs to the same request.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    QVector<QByteArray> headers() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_headers;
    }

private:
    // TCP may deliver fewer bytes than asked for, so it reads on until the size is reached. False
    // means that the connection ended or failed before that.
    bool readExactly(char *into, int size)
    {
        int got = 0;
        while (got < size) {
            const ssize_t n = ::recv(m_client, into + got, size_t(size - got), 0);
            if (n <= 0)
                return false;
            got += int(n);
        }
        return true;
    }

    void serve()
    {
        // One client per peer: after this connection ends there is no second accept.
        m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_client < 0)
            return;
        for (int index = 0; !m_stop; ++index) {
            char header[6];
            if (!readExactly(header, 6))
                return;
            // Without the quint8 casts a length byte such as 0xC9 would be negative where char is
            // signed. The length counts from the unit identifier, so pdu.at(0) is the unit and
            // pdu.at(3) tells control, pass-through and finish requests apart.
            const int length = quint8(header[4]) << 8 | quint8(header[5]);
            QByteArray pdu(length, '\0');
            if (!readExactly(pdu.data(), length))
                return;
            {
                // Recorded before the script answers, so once a client has a reply its request is
                // in the list. The lock is released before the script's pauses, and requests()
                // does not have to wait for them.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests << pdu;
                m_headers << QByteArray(header, 6);
            }
            // The next request is read only after all writes for this one. A request sent in the
            // meantime waits in the socket, so answers leave in the order of the requests.
            for (const Write &w : m_script(index, pdu)) {
                if (w.pauseMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(w.pauseMs));
                // Only shuts down; the descriptor is closed by the destructor after the join.
                // Returning ends the thread, so later requests are neither recorded nor answered.
                if (w.bytes.isNull()) { // the script's way to hang up
                    ::shutdown(m_client, SHUT_RDWR);
                    return;
                }
                ::send(m_client, w.bytes.constData(), size_t(w.bytes.size()), MSG_NOSIGNAL);
            }
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_client = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    // Mutable, because the const getters have to lock it too.
    mutable std::mutex m_mutex;
    QVector<QByteArray> m_requests;
    QVector<QByteArray> m_headers;
    std::thread m_thread;
};

// A connected libmodbus client for one test.
struct Client
{
    modbus_t *context = nullptr;
    Client(const QString &address, int port)
    {
        context = modbus_new_tcp(address.toLatin1().constData(), port);
        if (!context || modbus_connect(context) == -1)
            qFatal("cannot connect to the scripted peer");
        // Half a second. Some rows of exchangeTakesItsOwnReply_data() answer later than this on
        // purpose.
        modbus_set_response_timeout(context, 0, 500000);
    }
    ~Client()
    {
        modbus_close(context);
        modbus_free(context);
    }
};

// Copies only the first "size" bytes, the valid part of the buffer, so that replies can be
// compared as byte arrays.
QByteArray replyBytes(const ReplyBuffer &reply)
{
    return QByteArray(reinterpret_cast<const char *>(reply.bytes.data()), reply.size);
}

} // namespace

class TestModuleWire : public QObject
{
    Q_OBJECT

private slots:
    void requestBytes_data();
    void requestBytes();
    void payloadOutOfRange_data();
    void payloadOutOfRange();
    void responseLength_data();
    void responseLength();
    void responseStream_data();
    void responseStream();
    void replyContents_data();
    void replyContents();
    void returnCode_data();
    void returnCode();
    void slotRegisters();

    void exchangeTakesItsOwnReply_data();
    void exchangeTakesItsOwnReply();
    void replyPastTheBoundIsNothingAndNeverTheNextOnes();
    void requestsLeaveFramedWithUnit1();
    void closedConnectionBreaksTheTunnel();

private:
    // Shared by the tests of this class, which run one after the other; each peer gets its own
    // port on it.
    LoopbackHost m_host;
};

void TestModuleWire::requestBytes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    // The expected bytes are written out, not computed: unit 01, function 6D, a 0, the kind of
    // request, and then either two parameters or a length byte with the payload.
    QTest::newRow("control 0/AA") << controlRequest(kControl, 0, kModeSelect) << bytes({0x01, 0x6D, 0, 0x01, 0, 0xAA});
    QTest::newRow("control 16/AA") << controlRequest(kControl, 16, kModeSelect)
                                   << bytes({0x01, 0x6D, 0, 0x01, 0x10, 0xAA});
    QTest::newRow("control 1/55") << controlRequest(kControl, 1, kModeRelease)
                                  << bytes({0x01, 0x6D, 0, 0x01, 0x01, 0x55});
    QTest::newRow("finish") << controlRequest(kFinish, 0x55, 0xAA) << bytes({0x01, 0x6D, 0, 0x03, 0x55, 0xAA});
    QTest::newRow("sync request has no line end")
        << passThroughRequest("?") << bytes({0x01, 0x6D, 0, 0x02, 0x01, 0x3F});
    // The line has 14 characters plus CR and LF, 16 in all, hence the length byte 0x10. With the
    // five bytes before it the request is 21 bytes long.
    QTest::newRow("first write line of a block: 21 bytes")
        << passThroughRequest("W 33555200 128\r\n")
        << bytes({0x01, 0x6D, 0, 0x02, 0x10}) + QByteArray("W 33555200 128\r\n");
    const QByteArray piece = QByteArray(128, char(0xA5));
    // 128 bytes is the largest payload allowed; 129 appears in payloadOutOfRange_data() as
    // refused.
    QTest::newRow("128 data bytes: 133 bytes, byte 4 0x80")
        << passThroughRequest(piece) << bytes({0x01, 0x6D, 0, 0x02, 0x80}) + piece;
    // 24 bytes followed by the five of "A 1" with its line end make 29, which is 0x1D; five bytes
    // in front give 34.
    const QByteArray start = bytes({0x04, 0x4C, 0x26, 0x68, 0x65, 0x68, 0x30, 0x46, 0x80, 0xF3, 0x08, 0x88,
                                    0x00, 0xBF, 0xBF, 0xF3, 0x6F, 0x8F, 0xA8, 0x47, 0, 0, 0, 0})
        + "A 1\r\n";
    QTest::newRow("start program: 34 bytes, byte 4 0x1D")
        << passThroughRequest(start) << bytes({0x01, 0x6D, 0, 0x02, 0x1D}) + start;
    // The payload is carried by its size, so a zero byte must not end it.
    QTest::newRow("zero bytes travel as they are")
        << passThroughRequest(QByteArray(3, '\0')) << bytes({0x01, 0x6D, 0, 0x02, 0x03, 0, 0, 0});
}

void TestModuleWire::requestBytes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    // Compared as spaced hex text, so a failure shows the bytes readably.
    QCOMPARE(request.toHex(' '), expected.toHex(' '));
}

void TestModuleWire::payloadOutOfRange_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("129 bytes") << 129;
    QTest::newRow("256 bytes: would wrap the length byte to 0") << 256;
}

void TestModuleWire::payloadOutOfRange()
{
    QFETCH(int, size);
    // Sizes outside 1 to 128 must throw while the request is being built, so no request with a
    // wrong length byte comes into being.
    QVERIFY_EXCEPTION_THROWN(passThroughRequest(QByteArray(size, 'x')), RequestError);
}

// The result is the length of the whole response, 6 plus the length field: 3 gives 9 and 0xC9
// gives 207. 0 means that fewer than seven bytes are there to judge, and -1 that the bytes cannot
// be a response header.
void TestModuleWire::responseLength_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");

    QTest::newRow("nothing yet") << QByteArray() << 0;
    QTest::newRow("six header bytes") << bytes({0, 0, 0, 0, 0, 3}) << 0;
    QTest::newRow("control confirmation") << bytes({0, 0, 0, 0, 0, 3, 1}) << 9;
    QTest::newRow("only the header of a long one") << bytes({0, 7, 0, 0, 0, 0xC9, 1}) << 207;
    QTest::newRow("largest Modbus TCP response") << bytes({0, 0, 0, 0, 0, 254, 1}) << 260;
    // 6 + 255 is 261, one more than the 260 bytes a Modbus TCP response may have.
    QTest::newRow("one byte too long") << bytes({0, 0, 0, 0, 0, 255, 1}) << -1;
    // The length counts the unit identifier, so 1 would leave no room for a function code.
    QTest::newRow("length without function code") << bytes({0, 0, 0, 0, 0, 1, 1}) << -1;
    QTest::newRow("protocol identifier not 0") << bytes({0, 0, 0, 1, 0, 3, 1}) << -1;
    // Bytes 2 and 3, the protocol identifier, are a line feed and the digit 5 here. They are not
    // 0, which is how stray text is recognised.
    QTest::newRow("ASCII where a header belongs") << QByteArray("0\r\n5449\r\n") << -1;
}

void TestModuleWire::responseLength()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    // The qualification is needed: inside this class the plain name finds the test slot, not the
    // function under test.
    QCOMPARE(module::responseLength(reinterpret_cast<const quint8 *>(bytes.constData()), bytes.size()), length);
}

void TestModuleWire::responseStream_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");   // as TCP delivered them
    QTest::addColumn<QList<QByteArray>>("responses"); // taken after the last chunk
    QTest::addColumn<int>("left");                    // bytes still pending
    QTest::addColumn<bool>("outOfStep");

    // a is 206 bytes long (7 + 4 + 3 + 192) and b is 9. The first cut in the three-segment row
    // falls after two bytes, within the header, where the length is not known yet.
    const QByteArray a = answer("0\r\n" + QByteArray(192, char(0x11)));
    const QByteArray b = response(bytes({0x6D, 0x01}));
    QTest::newRow("two responses in one segment") << QList<QByteArray>{a + b} << QList<QByteArray>{a, b} << 0 << false;
    QTest::newRow("one response in three segments")
        << QList<QByteArray>{a.left(2), a.mid(2, 100), a.mid(102)} << QList<QByteArray>{a} << 0 << false;
    QTest::newRow("a whole one and the start of the next")
        << QList<QByteArray>{b + a.left(20)} << QList<QByteArray>{b} << 20 << false;
    // The valid response before the text is still handed out. The 14 bytes of text fail as a
    // header and stay pending, which must be reported as out of step and not as incomplete.
    QTest::newRow("text where a header belongs")
        << QList<QByteArray>{b + QByteArray("0\r\n544997376\r\n")} << QList<QByteArray>{b} << 14 << true;
}

void TestModuleWire::responseStream()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, responses);
    QFETCH(int, left);
    QFETCH(bool, outOfStep);

    ResponseStream stream;
    QList<QByteArray> taken;
    ResponseStream::Take last = ResponseStream::Take::Incomplete;
    for (const QByteArray &chunk : chunks) {
        stream.append(chunk.constData(), chunk.size());
        QByteArray one;
        // Takes everything complete after each chunk. The loop ends on a result other than
        // Response, so "last" tells whether the stream waits for more or has lost its place.
        while ((last = stream.take(one)) == ResponseStream::Take::Response)
            taken << one;
    }
    QCOMPARE(taken, responses);
    QCOMPARE(stream.pendingSize(), left);
    QCOMPARE(last == ResponseStream::Take::OutOfStep, outOfStep);
}

void TestModuleWire::replyContents_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("synchronized");
    QTest::addColumn<bool>("large");
    QTest::addColumn<int>("dataCount"); // the largest count replyCarriesData accepts; -1 none

    QTest::newRow("Synchronized") << answer("Synchronized\r\n") << true << false << -1;
    QTest::newRow("Synchronized cut short") << answer("Synchroniz") << false << false << -1;
    // After the return code line come nine digits and a line end, 11 bytes of data. The large
    // layout is recognised by the number's beginning: 5449 counts, 5448 does not, and three digits
    // are not enough.
    QTest::newRow("part 5449...") << answer("0\r\n544997376\r\n") << false << true << 11;
    QTest::newRow("part 5448...") << answer("0\r\n544866304\r\n") << false << false << 11;
    QTest::newRow("part id cut after 3 digits") << answer("0\r\n544") << false << false << 3;
    QTest::newRow("192 read bytes") << answer("0\r\n" + QByteArray(192, char(0xEE))) << false << false << 192;
    // The eight bytes after the code do not count as data, because the return code is 19 and not
    // 0.
    QTest::newRow("error return code") << answer("19\r\n" + QByteArray(8, 'x')) << false << false << -1;
    QTest::newRow("confirmation only") << response(bytes({0x6D, 0x01})) << false << false << -1;
}

void TestModuleWire::replyContents()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, synchronized);
    QFETCH(bool, large);
    QFETCH(int, dataCount);
    const auto *data = reinterpret_cast<const quint8 *>(reply.constData());
    QCOMPARE(replySynchronized(data, reply.size()), synchronized);
    QCOMPARE(replyLargeLayout(data, reply.size()), large);
    // Accepting dataCount and refusing one more pins down the exact limit. Rows with -1 must be
    // refused even for a count of 0, since they hold no success line at all.
    if (dataCount >= 0) {
        QVERIFY(replyCarriesData(data, reply.size(), dataCount));
        QVERIFY(!replyCarriesData(data, reply.size(), dataCount + 1));
    } else {
        QVERIFY(!replyCarriesData(data, reply.size(), 0));
    }
}

void TestModuleWire::returnCode_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");

    QTest::newRow("success") << QByteArray("U 23130\r\n") << answer("0\r\n") << 0;
    QTest::newRow("refusal") << QByteArray("E 0 63\r\n") << answer("9\r\n") << 9;
    QTest::newRow("two digits, data after") << QByteArray("R 0 192\r\n") << answer("19\r\n" + QByteArray(8, '7')) << 19;
    // A first line equal to the command sent is its echo and is skipped, so the code is the 15
    // after it and not the command.
    QTest::newRow("after the echo") << QByteArray("A 0\r\n") << answer("A 0\r\n15\r\n") << 15;
    // The sent line is itself "0", so the first line is the echo and not a success code. What
    // follows is OK, which is no number, hence -1.
    QTest::newRow("handshake OK after the echo") << QByteArray("0\r\n") << answer("0\r\nOK\r\n") << -1;
    QTest::newRow("Synchronized") << QByteArray("?") << answer("Synchronized\r\n") << -1;
    // Without the line end the "1" might be the first digit of a longer code such as 15, so no
    // code is reported yet.
    QTest::newRow("line without its end") << QByteArray("C 0 33555200 1024\r\n") << answer("1") << -1;
    QTest::newRow("number too long for a code") << QByteArray("J\r\n") << answer("5449\r\n") << -1;
    QTest::newRow("confirmation only") << QByteArray("W 33555200 128\r\n") << response(bytes({0x6D, 0x01})) << -1;
}

// The code is read from the answer's first line, never from data after it.
void TestModuleWire::returnCode()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    QCOMPARE(replyReturnCode(reinterpret_cast<const quint8 *>(reply.constData()), reply.size(), line), code);
}

void TestModuleWire::slotRegisters()
{
    // Each slot takes 100 registers, product code first and firmware version next: slot 3 starts
    // at 30000 + 2 * 100 = 30200.
    QCOMPARE(productCodeRegister(1), 30000);
    QCOMPARE(firmwareVersionRegister(1), 30001);
    QCOMPARE(productCodeRegister(3), 30200);
    QCOMPARE(firmwareVersionRegister(3), 30201);
    QCOMPARE(productCodeRegister(16), 31500);
    QCOMPARE(firmwareVersionRegister(16), 31501);
}

void TestModuleWire::exchangeTakesItsOwnReply_data()
{
    QTest::addColumn<QByteArray>("firstAnswer");
    QTest::addColumn<int>("splitAt"); // 0: one write
    QTest::addColumn<int>("firstPauseMs");
    QTest::addColumn<int>("secondPauseMs");

    const QByteArray read = "0\r\n" + QByteArray(192, char(0x5A));
    QTest::newRow("whole and prompt") << read << 0 << 0 << 0;
    // Four bytes end just before the length field, so the tunnel cannot know yet how much is to
    // come. With 40 bytes the length is known, but the rest is outstanding.
    QTest::newRow("split inside the header") << read << 4 << 0 << 150;
    QTest::newRow("split inside the answer") << read << 40 << 0 << 300;
    QTest::newRow("slower than the 0.5 s response timeout") << read << 0 << 900 << 0;
    QTest::newRow("slow erase") << QByteArray("0\r\n") << 0 << 1500 << 0;
    QTest::newRow("slow and split") << read << 100 << 700 << 400;
}

// Each reply is taken whole by the exchange that caused it, never by the next.
void TestModuleWire::exchangeTakesItsOwnReply()
{
    QFETCH(QByteArray, firstAnswer);
    QFETCH(int, splitAt);
    QFETCH(int, firstPauseMs);
    QFETCH(int, secondPauseMs);

    const QByteArray first = answer(firstAnswer);
    const QByteArray second = answer("0\r\n");
    // The script runs in the peer's thread and uses these locals by reference. They are declared
    // before the peer, so they outlive it, and the peer's destructor joins the thread first.
    ScriptedPeer peer(m_host.address(), [&](int index, const QByteArray &) -> QVector<Write> {
        if (index > 0)
            return {{0, second}};
        if (splitAt == 0)
            return {{firstPauseMs, first}};
        return {{firstPauseMs, first.left(splitAt)}, {secondPauseMs, first.mid(splitAt)}};
    });
    Client client(m_host.address(), peer.port());
    IspTunnel tunnel(client.context);

    ReplyBuffer reply;
    QVERIFY(tunnel.sendIspLine("R 0 192\r\n", reply, 5000));
    QCOMPARE(replyBytes(reply).toHex(' '), first.toHex(' '));
    // Any rest of the first reply left in the connection would turn up here in front of the short
    // second one.
    QVERIFY(tunnel.sendIspLine("U 23130\r\n", reply, 5000));
    QCOMPARE(replyBytes(reply).toHex(' '), second.toHex(' '));
    QCOMPARE(tunnel.lateResponses(), 0);
    QVERIFY(!tunnel.broken());
}

// A reply that does not complete within its bound counts as nothing: the buffer
// keeps the previous reply. When it does arrive, it is dropped, so the next
// exchange still reads its own reply.
void TestModuleWire::replyPastTheBoundIsNothingAndNeverTheNextOnes()
{
    const QByteArray previous = answer("0\r\n");
    const QByteArray late = answer("Synchronized\r\n");
    const QByteArray own = answer("0\r\n544997376\r\n");
    ScriptedPeer peer(m_host.address(), [&](int index, const QByteArray &) -> QVector<Write> {
        switch (index) {
        case 0:
            return {{0, previous}};
        case 1: // data bytes: the coupler answers nothing
            return {};
        case 2: // arrives after its exchange gave up, half of it before the next request
            // Sent 700 ms after the request, well past the 400 ms its exchange allows, and
            // completed 600 ms later. The first nine bytes end within the four bytes before the
            // text.
            return {{700, late.left(9)}, {600, late.mid(9)}};
        default:
            return {{0, own}};
        }
    });
    Client client(m_host.address(), peer.port());
    ModuleTiming timing;
    timing.responseTimeoutMs = 100;
    IspTunnel tunnel(client.context, timing);

    ReplyBuffer reply;
    QVERIFY(tunnel.sendIspLine("A 0\r\n", reply, 2000));
    const quint8 data[4] = {1, 2, 3, 4};
    tunnel.sendIspData(data, 4);
    QVERIFY(!tunnel.receiveReply(reply, 300)); // nothing for data
    // Data gets no answer, and the failed wait must leave the reply to the "A 0" line in the
    // buffer.
    QCOMPARE(replyBytes(reply), previous);

    // Gives up after 400 ms. With the 800 ms wait below the next request leaves at about 1200 ms,
    // between the two halves at 700 and 1300 ms.
    QVERIFY(!tunnel.sendIspLine("?", reply, 400));
    QCOMPARE(replyBytes(reply), previous);
    QVERIFY(!reply.synchronized());

    // Half of the late reply is here when the next request goes out.
    QTest::qWait(800);
    QVERIFY(tunnel.sendIspLine("J\r\n", reply, 2000));
    QCOMPARE(replyBytes(reply), own);
    QVERIFY(reply.largeLayout());
    // One late response, although it came in two pieces. Dropping it leaves the tunnel usable.
    QCOMPARE(tunnel.lateResponses(), 1);
    QVERIFY(!tunnel.broken());
}

void TestModuleWire::requestsLeaveFramedWithUnit1()
{
    ScriptedPeer peer(m_host.address(), [](int, const QByteArray &pdu) -> QVector<Write> {
        // Only a full 128-byte data piece stays unanswered; the command line has the same kind
        // byte 0x02 but is 21 bytes long. Everything else is confirmed with its own kind byte.
        if (pdu.at(3) == 0x02 && pdu.size() == 5 + 128)
            return {};
        return {{0, response(bytes({0x6D, pdu.at(3)}))}};
    });
    Client client(m_host.address(), peer.port());
    IspTunnel tunnel(client.context);
    ReplyBuffer reply;
    tunnel.sendControl(kControl, 3, kModeSelect, reply, 2000);
    QCOMPARE(replyBytes(reply), response(bytes({0x6D, 0x01})));
    tunnel.sendIspLine("W 33555200 128\r\n", reply, 2000);
    const QByteArray piece(128, char(0xFF));
    tunnel.sendIspData(reinterpret_cast<const quint8 *>(piece.constData()), piece.size());
    tunnel.sendControl(kFinish, 0x55, 0xAA, reply, 2000);

    // The reply to the finish request has been received, and the peer records before it answers,
    // so all four requests are in the list by now.
    const QVector<QByteArray> requests = peer.requests();
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests[0], controlRequest(kControl, 3, kModeSelect));
    QCOMPARE(requests[1], passThroughRequest("W 33555200 128\r\n"));
    QCOMPARE(requests[2], passThroughRequest(piece));
    QCOMPARE(requests[3], controlRequest(kFinish, 0x55, 0xAA));
    for (const QByteArray &header : peer.headers()) {
        QCOMPARE(header.mid(2, 2), bytes({0, 0})); // protocol identifier
        // The transaction a response must carry to count as ours.
        QCOMPARE(quint16(quint8(header[0]) << 8 | quint8(header[1])), kRequestTransaction);
    }
}

void TestModuleWire::closedConnectionBreaksTheTunnel()
{
    ScriptedPeer peer(m_host.address(), [](int index, const QByteArray &) -> QVector<Write> {
        if (index == 0)
            return {{0, answer("0\r\n")}};
        // The null array makes the peer hang up on the second request instead of answering it.
        return {{0, QByteArray()}};
    });
    Client client(m_host.address(), peer.port());
    IspTunnel tunnel(client.context);
    ReplyBuffer reply;
    QVERIFY(tunnel.sendIspLine("U 23130\r\n", reply, 2000));
    QElapsedTimer timer;
    timer.start();
    // Allowed to wait 5 s, but it has to notice the closed connection. The timer covers both
    // failing calls, and together they must stay below 4 s.
    QVERIFY(!tunnel.sendIspLine("R 0 192\r\n", reply, 5000));
    QVERIFY(tunnel.broken());
    QVERIFY(!tunnel.sendIspLine("R 192 192\r\n", reply, 5000));
    QVERIFY2(timer.elapsed() < 4000, "a closed connection is not waited for");
    // The failed exchanges must leave the last good reply in the buffer.
    QCOMPARE(replyBytes(reply), answer("0\r\n"));
    QCOMPARE(peer.requests().size(), 2);
}

// No widgets are used, so an application object without a GUI is enough; it also serves the event
// loop behind qWait().
QTEST_GUILESS_MAIN(TestModuleWire)
#include "tst_module_wire.moc"
