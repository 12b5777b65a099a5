// The module simulator seen from the wire: every request is built byte by byte
// here from the tunnel's tables and sent with the Modbus library's raw calls;
// replies are checked byte by byte, so the simulator cannot agree with a client
// that shares its mistakes.

#include "sim/module_simulator.h"
#include "test_net.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Drives a simulated fieldbus coupler and its modules over real loopback TCP and compares both the
// reply bytes and the simulator's own record with hand-written expectations. The byte helpers
// build requests and the tail of each expected reply, Tunnel carries them over one connection, and
// most tests configure a ModuleSimulator from baseConfig(), start it, connect to the port it
// reports and replay a boot loader dialogue. That dialogue has a fixed order: control 0/AA,
// control n/AA, "?", the handshake lines, then commands. Tests share only the loopback host, so a
// row cannot inherit flash or records from another. The metatype declarations let QTest carry
// these types in data columns.
Q_DECLARE_METATYPE(FlashLayout)
Q_DECLARE_METATYPE(ModuleSlotConfig)
Q_DECLARE_METATYPE(ModuleCouplerFaults)

namespace {

// Generous: only rows that expect silence wait for nothing, and they wait short.
constexpr int kReplyMs = 10000;
// How long a test listens before it calls the line silent. It has to stay longer than an ordinary
// reply takes, otherwise a late answer would pass as no answer.
constexpr int kSilenceMs = 300;
// Where pieces are written in RAM before a copy, and where the start program is placed. It is a
// multiple of 4, which the W and G commands insist on: 33555202 is refused with code 13 in
// returnCodes.
const quint32 Ram = 33555200;

// Takes ints so that lengths and values above 0x7F can stand in the braces without a narrowing
// error. Each value is cut to its low eight bits, so callers must keep them within 0 to 255.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// Requests start at the unit identifier, followed by the function code. They carry no MBAP header,
// because modbus_send_raw_request puts one in front.
QByteArray controlRequest(int selector, int mode) { return bytes({0x01, 0x6D, 0x00, 0x01, selector, mode}); }
QByteArray finishRequest() { return bytes({0x01, 0x6D, 0x00, 0x03, 0x55, 0xAA}); }
QByteArray passThroughRequest(const QByteArray &payload)
{
    // The length byte counts the payload alone: "J\r\n" gives 01 6D 00 02 03 and then the three
    // bytes. One byte is all there is for it, so a payload must not exceed 255 bytes.
    return bytes({0x01, 0x6D, 0x00, 0x02, int(payload.size())}) + payload;
}

// What the coupler answers, from the protocol identifier on (the transaction
// identifier is the library's).
QByteArray confirmationTail(int sub) { return bytes({0x00, 0x00, 0x00, 0x03, 0x01, 0x6D, sub}); }
// The MBAP length counts what follows it: unit, function, 00, 02 and the length byte make 5, plus
// the answer. For "0\r\n" that is 8, with 3 in the length byte. With the two transaction bytes in
// front, the answer therefore begins at offset 11 of a whole response.
QByteArray answerTail(const QByteArray &answer)
{
    return bytes({0x00, 0x00, 0x00, 5 + int(answer.size()), 0x01, 0x6D, 0x00, 0x02, int(answer.size())}) + answer;
}
// An exception repeats the request's function with the top bit set, so 0x6D comes back as 0xED.
// Like a confirmation it is 9 bytes long in all, 7 of them in this tail.
QByteArray exceptionTail(int unit, int function, int code)
{
    return bytes({0x00, 0x00, 0x00, 0x03, unit, function | 0x80, code});
}

// Repeatable filler that differs by seed and by position. The i * 13 term alone would repeat after
// 256 bytes; i / 7 breaks that, so bytes 128 or 1024 apart differ and a piece or block put in the
// wrong place shows up. With seed 1, byte 0 is 101 and byte 7 is 91 + 101 + 1 = 193.
QByteArray imageBytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 13 + seed * 101 + i / 7) & 0xFF);
    return b;
}

// `image` with word 7 set so that the first 8 words sum to 0: a valid vector table.
QByteArray withValidVectors(QByteArray image)
{
    // Adds words 0 to 6 in little-endian order, wrapping modulo 2^32. Going through quint8 first
    // matters where char is signed: a byte such as 0xF0 would otherwise be sign-extended and spoil
    // the upper bits. The image must hold at least 32 bytes.
    quint32 sum = 0;
    for (int i = 0; i < 28; i += 4)
        sum += quint32(quint8(image[i])) | quint32(quint8(image[i + 1])) << 8 | quint32(quint8(image[i + 2])) << 16
               | quint32(quint8(image[i + 3])) << 24;
    // The two's complement of the sum brings the total of eight words to 0. If the first seven add
    // up to 0xFFFFFFF0, word 7 becomes 0x00000010. It is stored low byte first at offsets 28 to
    // 31.
    const quint32 word = 0u - sum;
    for (int k = 0; k < 4; ++k)
        image[28 + k] = char((word >> (8 * k)) & 0xFF);
    return image;
}

QString binary(const QString &name)
{
    // FENLOWE_BIN_DIR has to be set by whoever runs the tests. When it is not, the path becomes
    // "/" plus the name and the process fails to start, which the calling tests report.
    return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + name;
}

// The updater's side of the coupler connection, as bare as the tunnel allows:
// the library frames and sends; whole responses are taken off the socket here
// by the MBAP length, because the library cannot frame a user-defined function.
class Tunnel
{
public:
    // Does not fail by itself: a missing context or a refused connection leaves m_connected false
    // for the test to check. The timeout is passed in whole seconds, so 10000 ms becomes 10 s; a
    // kReplyMs under 1000 would come out as 0, which the library rejects.
    Tunnel(const QString &ip, quint16 port)
    {
        m_ctx = modbus_new_tcp(ip.toLatin1().constData(), port);
        m_connected = m_ctx && modbus_connect(m_ctx) == 0;
        if (m_ctx)
            modbus_set_response_timeout(m_ctx, kReplyMs / 1000, 0);
    }
    // The object alone owns the context, so it must not be copied. Leaving its scope closes the
    // connection, and some tests use a pair of braces for just that before they restart or cut the
    // power of the simulator.
    ~Tunnel()
    {
        if (m_ctx) {
            modbus_close(m_ctx);
            modbus_free(m_ctx);
        }
    }
    bool connected() const { return m_connected; }
    modbus_t *context() const { return m_ctx; }

    bool send(const QByteArray &request)
    {
        // The library is handed a writable pointer, so it gets the buffer of a private copy and
        // the caller's request cannot change. A false result means that nothing was sent.
        QByteArray copy = request;
        return modbus_send_raw_request(m_ctx, reinterpret_cast<quint8 *>(copy.data()), copy.size()) > 0;
    }

    // Control and finish: the library's own confirmation receive.
    QByteArray confirm(const QByteArray &request)
    {
        // Returns the whole response with its transaction identifier, which is why callers compare
        // from mid(2). A timeout or error gives an empty array, while a failed send gives readable
        // text that turns up in the QCOMPARE output.
        if (!send(request))
            return "send failed";
        quint8 reply[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(m_ctx, reply);
        return n > 0 ? QByteArray(reinterpret_cast<char *>(reply), n) : QByteArray();
    }

    // One whole response, or empty when none completes within `boundMs`.
    QByteArray read(int boundMs = kReplyMs, int *firstChunk = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        QByteArray adu;
        const int fd = modbus_get_socket(m_ctx);
        for (;;) {
            // First aims for the 7 bytes up to the unit identifier, then for 6 plus the length
            // they contain. For the answer "0\r\n" the length is 8, so the target moves from 7 to
            // 14. Asking only for the bytes still missing keeps the start of a following response
            // in the socket for the next call.
            const int want = adu.size() < 7 ? 7 : 6 + ((quint8(adu[4]) << 8) | quint8(adu[5]));
            if (adu.size() >= want)
                return adu;
            // The bound covers the whole response, not each chunk, so a reply that trickles in
            // cannot stretch the wait. When time runs out, the bytes already taken are dropped
            // with the buffer.
            const int left = boundMs - int(timer.elapsed());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) != 1)
                return {};
            char buffer[300];
            const ssize_t n = ::recv(fd, buffer, size_t(want - adu.size()), MSG_DONTWAIT);
            // A connection closed by the other side ends here, because poll reports it as readable
            // and recv then returns 0. The caller gets the same empty result as for silence, only
            // sooner.
            if (n <= 0)
                return {};
            // Records the first recv only. That call asks for at most 7 bytes, so firstChunk
            // cannot exceed 7 however much is waiting; tests that check where a reply was split
            // need a split point within that limit.
            if (adu.isEmpty() && firstChunk)
                *firstChunk = int(n);
            adu.append(buffer, int(n));
        }
    }

    QByteArray line(const QByteArray &payload)
    {
        // Returns the whole response, header included, for tests that check offsets or the frame
        // itself. It waits for an answer, so raw data pieces, which get none, must go through
        // send() instead.
        if (!send(passThroughRequest(payload)))
            return "send failed";
        return read();
    }

    // The module's answer to a line: offset 11 on, after checking the frame.
    QByteArray answer(const QByteArray &payload)
    {
        // Rebuilds the header that the received answer ought to have and compares the nine bytes,
        // so both length fields must agree with what arrived. A bad frame comes back as hex text
        // and shows in the failure message. That includes "send failed" from line(): at 11
        // characters it passes the size test but not the header comparison.
        const QByteArray adu = line(payload);
        if (adu.size() < 11 || adu.mid(2, 9) != answerTail(adu.mid(11)).left(9))
            return "bad frame: " + adu.toHex(' ');
        return adu.mid(11);
    }

    // True when nothing at all arrives for `ms`.
    bool quiet(int ms = kSilenceMs)
    {
        // Only a timeout makes poll return 0. A closed connection also makes the socket readable,
        // so a true result means the connection was not closed either.
        pollfd p{modbus_get_socket(m_ctx), POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    // Control 0/AA, control n/AA, then the handshake up to echo off.
    bool openModule(int slot)
    {
        // The chain stops at the first step that fails, so later lines are not sent to a module in
        // the wrong state. The 9 is the full size of a confirmation: two transaction bytes and the
        // seven of confirmationTail. "A 0" is still echoed because echo is switched off only after
        // it; later answers hold the return code and data alone.
        return confirm(controlRequest(0, 0xAA)).size() == 9 && confirm(controlRequest(slot, 0xAA)).size() == 9
               && answer("?") == "Synchronized\r\n" && answer("Synchronized\r\n") == "Synchronized\r\nOK\r\n"
               && answer("0\r\n") == "0\r\nOK\r\n" && answer("A 0\r\n") == "A 0\r\n0\r\n";
    }

private:
    // Null when the library could not create a context. The destructor copes with that, but the
    // other methods use the pointer directly, so tests check connected() or openModule() first.
    modbus_t *m_ctx = nullptr;
    bool m_connected = false;
};

// Port 0 lets the system choose a free port, so tests must take the real one from sim.modbusPort()
// after start(). Slots count from 1. Erase time is set to 0 to keep answers immediate; a test that
// replaces a whole slot configuration has to set it again.
ModuleSimulatorConfig baseConfig(const LoopbackHost &host)
{
    ModuleSimulatorConfig c;
    c.ip = host.address();
    c.modbusPort = 0;
    for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n)
        c.slot(n).eraseMs = 0;
    return c;
}

} // namespace

// Qt runs the private slots in order of declaration, and a slot named like a test with "_data"
// fills the rows for it. Each row calls the test afresh with its own simulator, so rows can be
// added or moved without affecting others.
class TestModuleSim : public QObject
{
    Q_OBJECT

private:
    // The loopback address used for the simulators and their clients. address() gives it as text;
    // value() gives it in host byte order, as noModbusServer shows by passing it through htonl.
    LoopbackHost m_host;

private slots:
    void handshakeAndPartId_data()
    {
        // A part id of 0 means that none was configured and the layout decides: 544997376 for the
        // large flash, 544866304 for the small one. The last row shows that a configured id wins
        // over the layout.
        QTest::addColumn<FlashLayout>("layout");
        QTest::addColumn<quint32>("partId");
        QTest::addColumn<QByteArray>("idLine");
        QTest::newRow("large layout") << FlashLayout::Large << 0u << QByteArray("544997376\r\n");
        QTest::newRow("small layout") << FlashLayout::Small << 0u << QByteArray("544866304\r\n");
        QTest::newRow("part id given") << FlashLayout::Small << 544912345u << QByteArray("544912345\r\n");
    }

    // Walks through the handshake one step at a time instead of using openModule(), because here
    // each frame is itself under test. Afterwards it checks that the simulator's record tells the
    // same story as the wire.
    void handshakeAndPartId()
    {
        QFETCH(FlashLayout, layout);
        QFETCH(quint32, partId);
        QFETCH(QByteArray, idLine);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(5).layout = layout;
        config.slot(5).partId = partId;
        ModuleSimulator sim(config);
        QVERIFY2(sim.start(), qPrintable(sim.errorString()));
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.connected());

        const QByteArray first = t.confirm(controlRequest(0, 0xAA));
        QCOMPARE(first.mid(2), confirmationTail(0x01));
        // The two bytes left out of the tail comparisons elsewhere: the reply must carry the
        // transaction identifier of the recorded request, high byte first.
        QCOMPARE(first.left(2), QByteArray(1, char(sim.requests().last().transaction >> 8))
                                    + char(sim.requests().last().transaction & 0xFF));
        QCOMPARE(t.confirm(controlRequest(5, 0xAA)).mid(2), confirmationTail(0x01));
        // "?" has no line end and no echo; after it echo is on until "A 0".
        QCOMPARE(t.line("?").mid(2), answerTail("Synchronized\r\n"));
        QCOMPARE(t.answer("Synchronized\r\n"), QByteArray("Synchronized\r\nOK\r\n"));
        QCOMPARE(t.answer("0\r\n"), QByteArray("0\r\nOK\r\n"));
        QCOMPARE(t.answer("A 0\r\n"), QByteArray("A 0\r\n0\r\n"));
        // Taken with line() so that the offsets count from the start of the frame. The answer
        // starts at 11 and "0\r\n" takes three bytes, so the id begins at 14. Its first four
        // digits, "5449" or "5448", are enough to tell the two default ids apart.
        const QByteArray reply = t.line("J\r\n");
        QCOMPARE(reply.mid(11), "0\r\n" + idLine);
        QCOMPARE(reply.mid(14, 4), idLine.left(4)); // where the updater looks
        QCOMPARE(sim.flash(5).size(), (layout == FlashLayout::Large ? 64 : 16) * 4096);

        const QVector<IspEvent> dialogue = sim.dialogue(5);
        // Control 0/AA belongs to module 5's dialogue although it came before the module was
        // selected. Module 1, never selected, must have an empty dialogue.
        const QList<QByteArray> expected = {controlRequest(0, 0xAA), controlRequest(5, 0xAA), "?",
                                            "Synchronized\r\n", "0\r\n", "A 0\r\n", "J\r\n"};
        QCOMPARE(dialogue.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(dialogue[i].bytes, expected[i]);
            QCOMPARE(dialogue[i].kind, i < 2 ? IspEvent::Kind::Control : IspEvent::Kind::Line);
        }
        QCOMPARE(dialogue.last().returnCode, 0);
        QCOMPARE(sim.syncTries(5), 1);
        QVERIFY(sim.dialogue(1).isEmpty());
        // Two controls and five lines ("?", "Synchronized", "0", "A 0", "J") make seven requests
        // with function 0x6D.
        QCOMPARE(sim.requestCount(0x6D), 7);
    }

    // Each row starts synchronised with echo off; `setup` lines are exchanged
    // first and must each succeed, then `line` must get exactly `answer`.
    void returnCodes_data()
    {
        // Most rows break one rule only, with all other conditions met by `setup`, so that the
        // expected code can have a single cause. Keep to that when adding rows; otherwise the
        // result depends on the order in which the simulator checks its rules.
        QTest::addColumn<FlashLayout>("layout");
        QTest::addColumn<ModuleSlotConfig>("slot");
        QTest::addColumn<QList<QByteArray>>("setup");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("answer");
        const auto L = FlashLayout::Large;
        const ModuleSlotConfig plain;
        const QList<QByteArray> none;
        const QList<QByteArray> unlocked = {"U 23130\r\n"};
        const QList<QByteArray> prepared = {"U 23130\r\n", "P 0 63\r\n"};

        QTest::newRow("unlock") << L << plain << none << QByteArray("U 23130\r\n") << QByteArray("0\r\n");
        QTest::newRow("wrong unlock code") << L << plain << none << QByteArray("U 23131\r\n") << QByteArray("16\r\n");
        QTest::newRow("unlock without code") << L << plain << none << QByteArray("U\r\n") << QByteArray("12\r\n");
        QTest::newRow("unknown command") << L << plain << none << QByteArray("X 1\r\n") << QByteArray("1\r\n");
        QTest::newRow("prepare one number") << L << plain << none << QByteArray("P 0\r\n") << QByteArray("12\r\n");
        QTest::newRow("prepare not a number") << L << plain << none << QByteArray("P 0 x\r\n") << QByteArray("12\r\n");
        // Sectors count from 0, so 63 is the last of the large layout and 64 the first one
        // refused. The small layout ends at 15, which is why 63 is refused in the next row.
        QTest::newRow("prepare past the large flash") << L << plain << none << QByteArray("P 0 64\r\n") << QByteArray("7\r\n");
        QTest::newRow("prepare past the small flash")
            << FlashLayout::Small << plain << none << QByteArray("P 0 63\r\n") << QByteArray("7\r\n");
        QTest::newRow("prepare backwards") << L << plain << none << QByteArray("P 5 4\r\n") << QByteArray("7\r\n");
        QTest::newRow("prepare needs no unlock") << L << plain << none << QByteArray("P 0 63\r\n") << QByteArray("0\r\n");
        // The sectors are prepared, so only the missing unlock can explain code 15. The next row
        // turns this round, unlocked but not prepared, and gets 9.
        QTest::newRow("erase while locked") << L << plain << QList<QByteArray>{"P 0 63\r\n"}
                                            << QByteArray("E 0 63\r\n") << QByteArray("15\r\n");
        QTest::newRow("erase without prepare") << L << plain << unlocked << QByteArray("E 0 63\r\n") << QByteArray("9\r\n");
        // Sector 16 exists in the large layout, so the range is valid as such. It fails because
        // only 0 to 15 were prepared.
        QTest::newRow("erase past the prepared sectors")
            << L << plain << QList<QByteArray>{"U 23130\r\n", "P 0 15\r\n"} << QByteArray("E 0 16\r\n") << QByteArray("9\r\n");
        // A successful erase uses up the preparation. This is why the update sequences send P
        // again between erasing and copying.
        QTest::newRow("erase twice needs a second prepare")
            << L << plain << QList<QByteArray>{"U 23130\r\n", "P 0 63\r\n", "E 0 63\r\n"}
            << QByteArray("E 0 63\r\n") << QByteArray("9\r\n");
        QTest::newRow("write to RAM") << L << plain << none << QByteArray("W 33555200 128\r\n") << QByteArray("0\r\n");
        QTest::newRow("write to RAM, unaligned") << L << plain << none << QByteArray("W 33555202 128\r\n") << QByteArray("13\r\n");
        QTest::newRow("write to RAM, odd count") << L << plain << none << QByteArray("W 33555200 127\r\n") << QByteArray("6\r\n");
        QTest::newRow("write outside RAM") << L << plain << none << QByteArray("W 1024 128\r\n") << QByteArray("14\r\n");
        // Address and count are both multiples of 4, so neither 13 nor 6 applies. What counts is
        // where the range ends: 33587196 + 8 = 33587204.
        QTest::newRow("write past the end of RAM")
            << L << plain << none << QByteArray("W 33587196 8\r\n") << QByteArray("14\r\n");
        QTest::newRow("copy while locked") << L << plain << QList<QByteArray>{"P 0 63\r\n"}
                                           << QByteArray("C 0 33555200 1024\r\n") << QByteArray("15\r\n");
        QTest::newRow("copy without prepare") << L << plain << unlocked
                                              << QByteArray("C 0 33555200 1024\r\n") << QByteArray("9\r\n");
        // 384 is three pieces of 128 bytes, what is left in RAM when a block is abandoned part
        // way. Both addresses are aligned and the sectors prepared, so the count alone is refused.
        QTest::newRow("copy of a cancelled block's 384 bytes")
            << L << plain << prepared << QByteArray("C 1024 33555200 384\r\n") << QByteArray("6\r\n");
        QTest::newRow("copy of nothing") << L << plain << prepared << QByteArray("C 0 33555200 0\r\n") << QByteArray("6\r\n");
        // 128 is not a multiple of 256, the alignment a flash address needs here, and gives code
        // 3. The next row breaks the RAM address instead and gets 2, so a client can tell which of
        // the two was wrong.
        QTest::newRow("copy to an unaligned flash address")
            << L << plain << prepared << QByteArray("C 128 33555200 256\r\n") << QByteArray("3\r\n");
        QTest::newRow("copy from an unaligned RAM address")
            << L << plain << prepared << QByteArray("C 0 33555201 256\r\n") << QByteArray("2\r\n");
        // 65536 is 16 * 4096, the first address beyond the small flash. It is a multiple of 256,
        // so the alignment check cannot be what refuses it.
        QTest::newRow("copy past the flash")
            << FlashLayout::Small << plain << QList<QByteArray>{"U 23130\r\n", "P 0 15\r\n"}
            << QByteArray("C 65536 33555200 1024\r\n") << QByteArray("5\r\n");
        QTest::newRow("copy from outside RAM") << L << plain << prepared << QByteArray("C 0 4096 256\r\n") << QByteArray("4\r\n");
        QTest::newRow("read count not a multiple of 4")
            << L << plain << none << QByteArray("R 0 117\r\n") << QByteArray("6\r\n");
        QTest::newRow("read from an unaligned address") << L << plain << none << QByteArray("R 2 4\r\n") << QByteArray("13\r\n");
        // The read starts inside the flash but ends at 65540, four bytes past its end. The whole
        // read is refused; no partial data comes back.
        QTest::newRow("read past the small flash")
            << FlashLayout::Small << plain << none << QByteArray("R 65532 8\r\n") << QByteArray("14\r\n");
        // Eight bytes from 1020 to 1027, four on each side of the 1024 boundary, so an error in
        // the read offset would show.
        QTest::newRow("read old firmware")
            << L << plain << none << QByteArray("R 1020 8\r\n") << "0\r\n" + ModuleSimulator::oldFirmware(1028).mid(1020);
        // The explicit length 7 is needed: three characters of return code and four zero bytes.
        // Without it the literal would end at the first zero.
        QTest::newRow("read RAM") << L << plain << none << QByteArray("R 33555200 4\r\n") << QByteArray("0\r\n\0\0\0\0", 7);
        QTest::newRow("go while locked") << L << plain << none << QByteArray("G 33555200 T\r\n") << QByteArray("15\r\n");
        QTest::newRow("go in an unknown mode") << L << plain << unlocked << QByteArray("G 33555200 X\r\n") << QByteArray("12\r\n");
        QTest::newRow("go to an unaligned address") << L << plain << unlocked << QByteArray("G 33555202 T\r\n") << QByteArray("13\r\n");
        QTest::newRow("go nowhere") << L << plain << unlocked << QByteArray("G 268435456 T\r\n") << QByteArray("14\r\n");
        QTest::newRow("echo with a bad setting") << L << plain << none << QByteArray("A 2\r\n") << QByteArray("12\r\n");
        // Echo is still off when this line arrives, so the answer is the bare code. The new
        // setting counts from the next line, as startProgram shows.
        QTest::newRow("echo back on") << L << plain << none << QByteArray("A 1\r\n") << QByteArray("0\r\n");
        // Makes one command letter fail with a chosen code, 11 on the wire for kBusy. The second
        // row using it checks that other commands still succeed.
        ModuleSlotConfig busy;
        busy.failCommand = 'E';
        busy.failCode = isp_return::kBusy;
        QTest::newRow("failing erase") << L << busy << QList<QByteArray>{"U 23130\r\n", "P 0 63\r\n"}
                                       << QByteArray("E 0 63\r\n") << QByteArray("11\r\n");
        QTest::newRow("failing erase spares prepare") << L << busy << unlocked << QByteArray("P 0 63\r\n") << QByteArray("0\r\n");
    }

    // Replays the setup, sends the one line under test and compares the answer exactly. It then
    // looks behind the wire: the recorded line and return code must match, and a refusal must not
    // have touched the flash.
    void returnCodes()
    {
        QFETCH(FlashLayout, layout);
        QFETCH(ModuleSlotConfig, slot);
        QFETCH(QList<QByteArray>, setup);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, answer);
        ModuleSimulatorConfig config = baseConfig(m_host);
        // The row replaces the whole slot configuration, which discards the zero erase time from
        // baseConfig(). Layout and erase time are therefore set after this assignment, not before
        // it.
        config.slot(2) = slot;
        config.slot(2).layout = layout;
        config.slot(2).eraseMs = 0;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(2));
        for (const QByteArray &s : setup)
            QCOMPARE(t.answer(s), QByteArray("0\r\n"));

        QCOMPARE(t.answer(line), answer);
        QCOMPARE(sim.dialogue(2).last().bytes, line);
        // Compares only the first line of the answer, since reads have data after it. "0\r\n"
        // followed by eight data bytes is cut at the first line feed to "0\r\n".
        QCOMPARE(QByteArray::number(sim.dialogue(2).last().returnCode) + "\r\n", answer.left(answer.indexOf('\n') + 1));
        const QByteArray old = ModuleSimulator::oldFirmware(sim.flash(2).size());
        // Old contents can be expected only if no erase took place, either in the line under test
        // or in the setup, as in the row that erases twice.
        bool erased = line.startsWith('E') && answer == "0\r\n";
        for (const QByteArray &s : setup)
            erased = erased || s.startsWith('E');
        if (!erased)
            QCOMPARE(sim.flash(2), old); // a refused command leaves the flash alone
        QCOMPARE(sim.copies(2).size(), 0);
    }

    // A copy needs erased flash: onto old firmware it can only clear bits.
    void copyOntoFlash_data()
    {
        QTest::addColumn<bool>("erase");
        QTest::newRow("after an erase") << true;
        QTest::newRow("erase missed") << false;
    }

    // Runs the same copy with and without an erase before it. The copy answers 0 both times, so a
    // missed erase can be noticed only by reading back; that is the behaviour a client has to
    // handle.
    void copyOntoFlash()
    {
        QFETCH(bool, erase);
        ModuleSimulator sim(baseConfig(m_host));
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(1));
        QCOMPARE(t.answer("U 23130\r\n"), QByteArray("0\r\n"));
        if (erase) {
            QCOMPARE(t.answer("P 0 63\r\n"), QByteArray("0\r\n"));
            QCOMPARE(t.answer("E 0 63\r\n"), QByteArray("0\r\n"));
        }
        // Block 1 in eight pieces: a write line each, then the raw bytes with no answer.
        const QByteArray block = imageBytes(1024, 1);
        for (int i = 0; i < 8; ++i) {
            // Each piece needs its own write line with the address moved on by 128, or the pieces
            // would overwrite one another. The raw bytes go out with send(), because waiting for
            // an answer to them would run into the full timeout.
            QCOMPARE(t.answer(QByteArray("W ") + QByteArray::number(Ram + 128 * i) + " 128\r\n"), QByteArray("0\r\n"));
            QVERIFY(t.send(passThroughRequest(block.mid(128 * i, 128))));
        }
        // Needed in both rows: without an erase nothing was prepared yet, and with one the
        // preparation has been used up.
        QCOMPARE(t.answer("P 0 63\r\n"), QByteArray("0\r\n"));
        QCOMPARE(t.answer("C 1024 33555200 1024\r\n"), QByteArray("0\r\n"));

        const QByteArray old = ModuleSimulator::oldFirmware(4096);
        // Writing flash can turn a 1 into a 0 but not back, so the result is the AND of old and
        // new: 0x3C written over 0xF0 leaves 0x30. Over erased 0xFF bytes the block arrives
        // unchanged.
        QByteArray expected(1024, '\0');
        for (int i = 0; i < 1024; ++i)
            expected[i] = erase ? block[i] : char(quint8(block[i]) & quint8(old[1024 + i]));
        QCOMPARE(sim.flash(1).mid(1024, 1024), expected);
        QCOMPARE(sim.flash(1).left(1024), erase ? QByteArray(1024, char(0xFF)) : old.left(1024));
        QByteArray readBack;
        // Reads 1024 to 2047 in steps of 192: five full reads make 960 bytes and a last one takes
        // the remaining 64. Both counts are multiples of 4, as R demands. mid(3) removes the
        // "0\r\n" before the data.
        for (int a = 1024; a < 2048; a += 192) {
            const int count = qMin(192, 2048 - a);
            const QByteArray reply = t.answer("R " + QByteArray::number(a) + ' ' + QByteArray::number(count) + "\r\n");
            QVERIFY(reply.startsWith("0\r\n"));
            readBack += reply.mid(3);
        }
        QCOMPARE(readBack, expected);
        QCOMPARE(readBack == block, erase);

        const QVector<FlashCopy> copies = sim.copies(1);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(copies[0].flashAddress, 1024);
        QCOMPARE(copies[0].ramAddress, int(Ram));
        QCOMPARE(copies[0].count, 1024);
        QCOMPARE(copies[0].ontoErased, erase);
        QVERIFY(!sim.block0CopiedLast(1));
        // Counts erase commands, not sectors: one "E 0 63" clears 64 sectors and still counts as
        // 1.
        QCOMPARE(sim.eraseCount(1), erase ? 1 : 0);
        // The raw pieces got no response, so nothing is left waiting on the connection.
        QVERIFY(t.quiet());
    }

    // The read covers addresses 192 to 383. The rows place the flip on its first byte, on its last
    // (383 - 192 = 191) and one past the end, where the reply must come back unchanged.
    void flippedReadBack_data()
    {
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("mask");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("flippedAt"); // index in the data, -1: untouched
        QTest::newRow("first byte of the read") << 192 << 0xFF << QByteArray("R 192 192\r\n") << 0;
        QTest::newRow("last byte of the read") << 383 << 0x01 << QByteArray("R 192 192\r\n") << 191;
        QTest::newRow("just after the read") << 384 << 0xFF << QByteArray("R 192 192\r\n") << -1;
    }

    // Imitates a transfer error: the byte is XORed with the mask in the reply only. The last check
    // reads the flash directly and finds it unaltered, so what the client saw was wrong while the
    // module was not.
    void flippedReadBack()
    {
        QFETCH(int, address);
        QFETCH(int, mask);
        QFETCH(QByteArray, line);
        QFETCH(int, flippedAt);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(3).flipAddress = address;
        config.slot(3).flipMask = quint8(mask);
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(3));
        QByteArray expected = ModuleSimulator::oldFirmware(384).mid(192);
        if (flippedAt >= 0)
            expected[flippedAt] = char(quint8(expected[flippedAt]) ^ mask);
        QCOMPARE(t.answer(line), "0\r\n" + expected);
        QCOMPARE(sim.flash(3).left(4096), ModuleSimulator::oldFirmware(4096)); // the flash itself is right
    }

    // The last steps of an update: the start program and the go command.
    void startProgram_data()
    {
        // `started` and `unknown` are different outcomes and are both false when the go is
        // refused, since nothing ran at all. Only the exact program, entered in Thumb mode with T,
        // counts as started. The expected answers contain the echo, because "A 1" has switched it
        // back on by then.
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QByteArray>("go");
        QTest::addColumn<bool>("unlock");
        QTest::addColumn<QByteArray>("goAnswer");
        QTest::addColumn<bool>("started");
        QTest::addColumn<bool>("unknown");
        const QByteArray documented = ModuleSimulator::startProgram();
        QByteArray altered = documented;
        altered[9] = char(0xF4);
        QTest::newRow("documented program") << documented << QByteArray("G 33555200 T\r\n") << true
                                            << QByteArray("G 33555200 T\r\n0\r\n") << true << false;
        QTest::newRow("one byte different") << altered << QByteArray("G 33555200 T\r\n") << true
                                            << QByteArray("G 33555200 T\r\n0\r\n") << false << true;
        QTest::newRow("ARM mode") << documented << QByteArray("G 33555200 A\r\n") << true
                                  << QByteArray("G 33555200 A\r\n0\r\n") << false << true;
        QTest::newRow("no unlock before go") << documented << QByteArray("G 33555200 T\r\n") << false
                                             << QByteArray("G 33555200 T\r\n15\r\n") << false << false;
    }

    // Covers the hand-over from boot ROM to firmware: load the program, unlock, go, then leave the
    // tunnel. The order matters, because once a go has succeeded the module no longer answers
    // lines.
    void startProgram()
    {
        QFETCH(QByteArray, program);
        QFETCH(QByteArray, go);
        QFETCH(bool, unlock);
        QFETCH(QByteArray, goAnswer);
        QFETCH(bool, started);
        QFETCH(bool, unknown);
        ModuleSimulator sim(baseConfig(m_host));
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(4));

        QCOMPARE(t.answer("W 33555200 24\r\n"), QByteArray("0\r\n"));
        // 24 bytes of code, its zero word included, then "A 1" in the same request.
        const QByteArray payload = program + "A 1\r\n";
        QCOMPARE(payload.size(), 29);
        // One request carries both the last data bytes and a command: 24 + 5 = 29 bytes. The
        // single "0\r\n" belongs to "A 1", as raw data is not answered, and has no echo because
        // echo was still off when it arrived.
        const QByteArray reply = t.line(payload);
        QCOMPARE(reply.mid(2), answerTail("0\r\n"));
        QCOMPARE(sim.startRequest(4), payload);
        if (unlock)
            QCOMPARE(t.answer("U 23130\r\n"), QByteArray("U 23130\r\n0\r\n")); // echo is back on
        QCOMPARE(t.answer(go), goAnswer);
        QCOMPARE(sim.firmwareStarted(4), started);
        QCOMPARE(sim.ranUnknownCode(4), unknown);

        // A module that left its boot ROM answers no more ISP lines.
        QVERIFY(t.send(passThroughRequest("J\r\n")));
        // A successful go must be followed by silence, a refused one by an answer to "J". The line
        // feed in front of the 0 makes sure the whole code is 0; a code of 10 would also end in
        // "0\r\n".
        QCOMPARE(t.read(kSilenceMs).isEmpty(), goAnswer.endsWith("\n0\r\n"));
        QCOMPARE(t.confirm(controlRequest(1, 0x55)).mid(2), confirmationTail(0x01));
        QCOMPARE(t.confirm(finishRequest()).mid(2), confirmationTail(0x03));
        const QList<QByteArray> controls = {controlRequest(0, 0xAA), controlRequest(4, 0xAA), controlRequest(1, 0x55),
                                            finishRequest()};
        QCOMPARE(sim.controlRequests(), controls);
        QCOMPARE(sim.dialogue(4).last().bytes, finishRequest());
    }

    // `syncOnTry` is the "?" that the module answers first, with 0 for a module that never does.
    // The value 6 lies beyond the five tries made here, so to the client it looks the same as
    // never.
    void synchronisation_data()
    {
        QTest::addColumn<int>("syncOnTry");
        QTest::addColumn<int>("answeredTry"); // 0: none of the five
        QTest::newRow("first try") << 1 << 1;
        QTest::newRow("third try") << 3 << 3;
        QTest::newRow("never") << 0 << 0;
        QTest::newRow("later than the tries made") << 6 << 0;
    }

    // Sends "?" up to five times and stops at the first answer, then checks that silent tries
    // leave no late bytes on the connection and that a new control n/AA clears the count.
    void synchronisation()
    {
        QFETCH(int, syncOnTry);
        QFETCH(int, answeredTry);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(7).syncOnTry = syncOnTry;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.confirm(controlRequest(0, 0xAA)).size() == 9);
        QVERIFY(t.confirm(controlRequest(7, 0xAA)).size() == 9);

        int answered = 0;
        for (int i = 1; i <= 5 && answered == 0; ++i) {
            QVERIFY(t.send(passThroughRequest("?")));
            // Two controls are already on record, so try i is request 2 + i. Waiting for the
            // record, not for silence, is quicker, and it has to come first: before that,
            // requests().last() could still be the previous request.
            QVERIFY(sim.waitForRequests(2 + i, kReplyMs));
            if (sim.requests().last().answered) {
                QCOMPARE(t.read().mid(2), answerTail("Synchronized\r\n"));
                answered = i;
            }
        }
        QCOMPARE(answered, answeredTry);
        QCOMPARE(sim.syncTries(7), answeredTry ? answeredTry : 5);
        if (!answered) {
            // Unsynchronised, a line gets no answer, but it is on the record.
            QVERIFY(t.send(passThroughRequest("Synchronized\r\n")));
            // Two controls, five tries and this line make eight requests. The controls are not ISP
            // lines, which leaves six of those in the check below.
            QVERIFY(sim.waitForRequests(8, kReplyMs));
            QVERIFY(!sim.requests().last().answered);
            QCOMPARE(sim.ispLines(7).last(), QByteArray("Synchronized\r\n"));
            QCOMPARE(sim.ispLines(7).size(), 6);
        }
        // Unanswered tries left nothing behind: the next bytes are the confirmation.
        QCOMPARE(t.confirm(controlRequest(1, 0x55)).mid(2), confirmationTail(0x01));
        // Control n/AA resets the boot ROM: counting starts again.
        QVERIFY(t.confirm(controlRequest(7, 0xAA)).size() == 9);
        QCOMPARE(sim.syncTries(7), 0);
    }

    // A module goes quiet here in three ways: after a number of pass-through requests, because the
    // slot is empty, or because no module was ever selected. For `silentAfter`, -1 turns the fault
    // off and 0 means that not even the first "?" is answered.
    void silentModules_data()
    {
        QTest::addColumn<int>("slot");
        QTest::addColumn<int>("silentAfter");
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("answeredLines");
        QTest::newRow("stops after four requests") << 6 << 4 << true << 4;
        QTest::newRow("stops at once") << 6 << 0 << true << 0;
        QTest::newRow("empty slot") << 6 << -1 << false << 0;
        QTest::newRow("no module on the tunnel") << 0 << -1 << true << 0;
    }

    // Sends the same six lines whatever happens and counts the answers. After four answers, "J"
    // and the unlock stay unanswered, yet the coupler still confirms the finish request, so
    // silence can be pinned on the module and not on the connection.
    void silentModules()
    {
        QFETCH(int, slot);
        QFETCH(int, silentAfter);
        QFETCH(bool, present);
        QFETCH(int, answeredLines);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(6).silentAfterPassThrough = silentAfter;
        config.slot(6).present = present;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.confirm(controlRequest(0, 0xAA)).size() == 9);
        if (slot > 0)
            QVERIFY(t.confirm(controlRequest(slot, 0xAA)).size() == 9);

        const QList<QByteArray> lines = {"?", "Synchronized\r\n", "0\r\n", "A 0\r\n", "J\r\n", "U 23130\r\n"};
        int answered = 0;
        for (const QByteArray &line : lines) {
            const int before = sim.requests().size();
            QVERIFY(t.send(passThroughRequest(line)));
            QVERIFY(sim.waitForRequests(before + 1, kReplyMs));
            if (sim.requests().last().answered) {
                QVERIFY(!t.read().isEmpty());
                ++answered;
            }
        }
        QCOMPARE(answered, answeredLines);
        // The coupler itself still answers.
        QCOMPARE(t.confirm(finishRequest()).mid(2), confirmationTail(0x03));
        // Unanswered requests count too. The 2 stands for control 0/AA and the finish; a selected
        // slot adds one and the lines add six, so 9 with slot 6 and 8 without.
        QCOMPARE(sim.requestCount(0x6D), 2 + (slot > 0 ? 1 : 0) + lines.size());
    }

    // Whatever way a response travels, it arrives whole and is the answer to
    // the request that caused it.
    void repliesArriveWhole_data()
    {
        // Each row receives a copy of `f`, so changing it afterwards affects later rows only. The
        // 250 ms pause is below the library's default byte timeout of 500 ms, which confirm()
        // depends on to put a split confirmation together.
        QTest::addColumn<ModuleCouplerFaults>("faults");
        QTest::addColumn<int>("eraseMs");
        QTest::addColumn<bool>("split");
        ModuleCouplerFaults f;
        f.splitReplies = true;
        f.splitAt = 4;
        f.splitPauseMs = 250;
        QTest::newRow("split inside the MBAP header") << f << 0 << true;
        f.splitAt = 7;
        QTest::newRow("split after the MBAP header") << f << 0 << true;
        f.splitAt = -1;
        QTest::newRow("split in half") << f << 0 << true;
        // Clears the split settings, which would otherwise carry over into the delay rows. The 600
        // ms delay is kept for the row after that, where naming a command limits it to the erase.
        f = {};
        f.replyDelayMs = 600;
        QTest::newRow("every answer slower than 0.5 s") << f << 0 << false;
        f.delayCommand = 'E';
        QTest::newRow("erase answer delayed") << f << 0 << false;
        QTest::newRow("slow erase") << ModuleCouplerFaults() << 1500 << false;
    }

    // Runs one short dialogue under each fault and expects the same bytes as without it. The
    // delays must stay below kReplyMs, or a slow reply would be reported as a missing one.
    void repliesArriveWhole()
    {
        QFETCH(ModuleCouplerFaults, faults);
        QFETCH(int, eraseMs);
        QFETCH(bool, split);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.faults = faults;
        config.slot(8).eraseMs = eraseMs;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());

        // The library's own receive assembles a split confirmation.
        QCOMPARE(t.confirm(controlRequest(0, 0xAA)).mid(2), confirmationTail(0x01));
        QCOMPARE(t.confirm(controlRequest(8, 0xAA)).mid(2), confirmationTail(0x01));
        QCOMPARE(t.answer("?"), QByteArray("Synchronized\r\n"));
        QCOMPARE(t.answer("Synchronized\r\n"), QByteArray("Synchronized\r\nOK\r\n"));
        QCOMPARE(t.answer("0\r\n"), QByteArray("0\r\nOK\r\n"));
        QCOMPARE(t.answer("A 0\r\n"), QByteArray("A 0\r\n0\r\n"));
        QCOMPARE(t.answer("U 23130\r\n"), QByteArray("0\r\n"));
        QCOMPARE(t.answer("P 0 63\r\n"), QByteArray("0\r\n"));
        // Sent and read separately, unlike the lines before, to learn the size of the first chunk.
        // The reply "0\r\n" is 14 bytes long, so half of it is 7, just within what the first recv
        // in read() can deliver.
        QVERIFY(t.send(passThroughRequest("E 0 63\r\n")));
        int firstChunk = 0;
        const QByteArray erased = t.read(kReplyMs, &firstChunk);
        QCOMPARE(erased.mid(2), answerTail("0\r\n"));
        if (split)
            QCOMPARE(firstChunk, faults.splitAt > 0 ? faults.splitAt : erased.size() / 2);
        QCOMPARE(t.answer("R 0 192\r\n"), "0\r\n" + QByteArray(192, char(0xFF)));
        QVERIFY(t.quiet());
        // The R line is the last request on record, so the erase is the one before it. Matching
        // its transaction identifier proves that the late or split reply belongs to the erase and
        // not to a neighbour.
        const QVector<ModuleRequestRecord> record = sim.requests();
        QCOMPARE(quint16((quint8(erased[0]) << 8) | quint8(erased[1])), record[record.size() - 2].transaction);
    }

    // The two faults look alike to a careless client but differ in effect. With the confirmations
    // missing, the control is still carried out and the module answers "?"; when it is refused
    // with exception 04, nothing is connected and "?" meets silence.
    void controlFaults_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QByteArray>("reply"); // empty: none
        QTest::addColumn<bool>("connected");   // module n on the tunnel afterwards
        QTest::newRow("confirmations missing") << true << QByteArray() << true;
        QTest::newRow("control refused") << false << exceptionTail(0x01, 0x6D, 0x04) << false;
    }

    void controlFaults()
    {
        QFETCH(bool, silent);
        QFETCH(QByteArray, reply);
        QFETCH(bool, connected);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.faults.silentControl = silent;
        config.faults.refuseControl = !silent;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        // An empty `reply` means that none is expected, so only then is the short bound used.
        // read() returns an empty array, and mid(2) of that is empty too, so one comparison serves
        // both rows.
        for (const QByteArray &request : {controlRequest(0, 0xAA), controlRequest(12, 0xAA)}) {
            QVERIFY(t.send(request));
            QCOMPARE(t.read(reply.isEmpty() ? kSilenceMs : kReplyMs).mid(2), reply);
        }
        QVERIFY(t.send(passThroughRequest("?")));
        QCOMPARE(t.read(connected ? kReplyMs : kSilenceMs).mid(2),
                 connected ? answerTail("Synchronized\r\n") : QByteArray());
        // Refused controls are kept out of controlRequests(), which therefore lists only those
        // that took effect. Both still appear in requests().
        QCOMPARE(sim.controlRequests().size(), connected ? 2 : 0);
        QCOMPARE(sim.requests().first().answered, !silent);
    }

    // Slot n starts at 30000 + 100 * (n - 1), with the product code first and the firmware version
    // next to it; slot 3 is at 30200 and slot 16 at 31500. The last row starts on a mapped
    // register and runs into 30002: one unmapped register is enough to refuse the whole read.
    void registers_data()
    {
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("count");
        QTest::addColumn<QVector<quint16>>("values"); // empty: refused with "illegal data address"
        QTest::newRow("product code of slot 1") << 30000 << 1 << QVector<quint16>{0x3101};
        QTest::newRow("firmware version of slot 1") << 30001 << 1 << QVector<quint16>{0x1000};
        QTest::newRow("slot 3") << 30200 << 2 << QVector<quint16>{0x0303, 0x1303};
        QTest::newRow("slot 16") << 31500 << 2 << QVector<quint16>{0x1616, 0x1FFF};
        QTest::newRow("empty slot 4") << 30300 << 1 << QVector<quint16>();
        QTest::newRow("between slots") << 30002 << 1 << QVector<quint16>();
        QTest::newRow("below slot 1") << 29999 << 1 << QVector<quint16>();
        QTest::newRow("above slot 16") << 31600 << 1 << QVector<quint16>();
        QTest::newRow("across into unmapped") << 30001 << 2 << QVector<quint16>();
    }

    // Uses the library's normal register read, not the raw tunnel, so refusals appear as -1 and an
    // errno value. The request must also count under function 0x03 and leave the tunnel's counter
    // alone.
    void registers()
    {
        QFETCH(int, address);
        QFETCH(int, count);
        QFETCH(QVector<quint16>, values);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(3).productCode = 0x0303;
        config.slot(3).firmwareVersion = 0x1303;
        config.slot(4).present = false;
        config.slot(16).productCode = 0x1616;
        config.slot(16).firmwareVersion = 0x1FFF;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.connected());

        // Filled with a value that no row expects, so registers the library did not write would be
        // noticed. errno is cleared for the same reason: an old value could otherwise look like
        // the expected exception.
        quint16 read[2] = {0xDEAD, 0xDEAD};
        errno = 0;
        const int rc = modbus_read_registers(t.context(), address, count, read);
        if (values.isEmpty()) {
            QCOMPARE(rc, -1);
            QCOMPARE(errno, int(EMBXILADD));
            QCOMPARE(sim.requests().last().kind, ModuleRequestRecord::Kind::Refused);
        } else {
            QCOMPARE(rc, count);
            QCOMPARE(QVector<quint16>(read, read + count), values);
            QCOMPARE(sim.requests().last().kind, ModuleRequestRecord::Kind::ReadRegisters);
        }
        QCOMPARE(sim.requestCount(0x03), 1);
        QCOMPARE(sim.requestCount(0x6D), 0);
    }

    // The boot ROM's rule, at power-up and for the start program: only a valid
    // vector table in sector 0 is run. A module held in its boot ROM shows the
    // coupler no identity, and still goes into ISP.
    void bootRule_data()
    {
        QTest::addColumn<bool>("erase");
        QTest::addColumn<QByteArray>("block0"); // copied to flash address 0 when not empty
        QTest::addColumn<bool>("go");           // the start program, else a power cycle
        QTest::addColumn<bool>("firmware");
        // The two images differ in one bit. Flipping bit 0 of byte 28, the low byte of word 7,
        // moves the sum of the eight words from 0 to 1 or to 0xFFFFFFFF, which is enough to make
        // the table invalid.
        const QByteArray valid = withValidVectors(imageBytes(1024, 3));
        QByteArray invalid = valid;
        invalid[28] = char(quint8(invalid[28]) ^ 0x01);
        QTest::newRow("old firmware, power") << false << QByteArray() << false << true;
        QTest::newRow("sector 0 erased, power") << true << QByteArray() << false << false;
        QTest::newRow("valid vector table, power") << true << valid << false << true;
        QTest::newRow("invalid vector table, power") << true << invalid << false << false;
        QTest::newRow("valid vector table, start program") << true << valid << true << true;
        QTest::newRow("invalid vector table, start program") << true << invalid << true << false;
    }

    // Brings sector 0 into the state of the row, lets the module start either by a power cycle or
    // by the start program, and then asks both the simulator and the wire whether the firmware
    // runs.
    void bootRule()
    {
        QFETCH(bool, erase);
        QFETCH(QByteArray, block0);
        QFETCH(bool, go);
        QFETCH(bool, firmware);
        // Two things the rows build on: the old firmware can boot, and it contains no 0xFF, so it
        // cannot be confused with erased flash.
        QVERIFY(ModuleSimulator::vectorTableValid(ModuleSimulator::oldFirmware(4096)));
        QVERIFY(!ModuleSimulator::oldFirmware(4096).contains(char(0xFF)));
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(2).productCode = 0x0202;
        config.slot(2).firmwareVersion = 0x1202;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        QVERIFY(sim.runningFirmware(2));
        {
            Tunnel t(m_host.address(), sim.modbusPort());
            QVERIFY(t.openModule(2));
            // Selecting the module with control n/AA has already stopped its firmware, before any
            // command was given.
            QVERIFY(!sim.runningFirmware(2));
            for (const QByteArray &line : {QByteArray("U 23130\r\n"), QByteArray("P 0 63\r\n"), QByteArray("E 0 63\r\n")})
                if (erase)
                    QCOMPARE(t.answer(line), QByteArray("0\r\n"));
            if (!block0.isEmpty()) {
                for (int i = 0; i < 8; ++i) {
                    QCOMPARE(t.answer("W " + QByteArray::number(Ram + 128 * i) + " 128\r\n"), QByteArray("0\r\n"));
                    QVERIFY(t.send(passThroughRequest(block0.mid(128 * i, 128))));
                }
                // The block occupies addresses 0 to 1023 and so lies inside sector 0; preparing
                // that one sector is enough. The copy also needs the unlock sent in the loop
                // above, so a row with a block must have `erase` set.
                QCOMPARE(t.answer("P 0 0\r\n"), QByteArray("0\r\n"));
                QCOMPARE(t.answer("C 0 33555200 1024\r\n"), QByteArray("0\r\n"));
            }
            if (go) {
                QCOMPARE(t.answer("W 33555200 24\r\n"), QByteArray("0\r\n"));
                QCOMPARE(t.answer(ModuleSimulator::startProgram() + "A 1\r\n"), QByteArray("0\r\n"));
                QCOMPARE(t.answer("U 23130\r\n"), QByteArray("U 23130\r\n0\r\n"));
                QCOMPARE(t.answer("G 33555200 T\r\n"), QByteArray("G 33555200 T\r\n0\r\n"));
                // firmwareStarted() says that the start program was executed, runningFirmware()
                // that it led to working firmware. With an invalid vector table the first is true
                // and the second false.
                QVERIFY(sim.firmwareStarted(2)); // the start program ran, whatever it found
            }
            QVERIFY(t.confirm(finishRequest()).size() == 9);
        }
        // Taken before the power cycle to show that starting, or failing to start, does not alter
        // the flash. The go rows skip the cycle, since it would hide what the start program itself
        // achieved.
        const QByteArray flash = sim.flash(2);
        if (!go)
            sim.powerCycle();
        QCOMPARE(sim.runningFirmware(2), firmware);
        QCOMPARE(sim.flash(2), flash);

        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.connected());
        quint16 read[2] = {0xDEAD, 0xDEAD};
        // 30100 belongs to slot 2. The read succeeds even for a module held in its boot ROM, but
        // both registers are then 0 and not the configured values.
        QCOMPARE(modbus_read_registers(t.context(), 30100, 2, read), 2);
        QCOMPARE(read[0], quint16(firmware ? 0x0202 : 0));
        QCOMPARE(read[1], quint16(firmware ? 0x1202 : 0));
        // Held or not, control n/AA reaches the boot ROM.
        QVERIFY(t.openModule(2));
        QCOMPARE(t.answer("J\r\n"), QByteArray("0\r\n544997376\r\n"));
    }

    // The station's power: dark at once (no answer, no reset, nothing refused),
    // back with the old connections closed; the cable: held, then answered.
    void powerAndLink()
    {
        // Compares two kinds of silence that look the same from outside. A pulled cable only holds
        // the request, and its answer comes once the link is back. A power cut loses the request
        // and the module's state, and the old connection is closed when power returns.
        ModuleSimulator sim(baseConfig(m_host));
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(5));

        sim.setLinkUp(false);
        QVERIFY(t.send(passThroughRequest("J\r\n")));
        QVERIFY(t.quiet());
        sim.setLinkUp(true);
        QCOMPARE(t.read().mid(11), QByteArray("0\r\n544997376\r\n")); // the module kept its ISP state

        sim.powerOff();
        QVERIFY(!sim.powered());
        QVERIFY(t.send(passThroughRequest("J\r\n")));
        QVERIFY(t.quiet());
        // Even in the dark a new connection is accepted, so a client cannot take a successful
        // connect as proof that the station is alive.
        Tunnel during(m_host.address(), sim.modbusPort());
        QVERIFY(during.connected());
        sim.powerOn();
        QVERIFY(t.send(passThroughRequest("J\r\n")));
        QVERIFY(t.read().isEmpty()); // closed
        // The module lost its ISP state with the power: a new dialogue starts from "?".
        Tunnel after(m_host.address(), sim.modbusPort());
        QVERIFY(after.openModule(5));
        QCOMPARE(sim.syncTries(5), 1);
    }

    // The cut comes right after the answer to the n-th copy; the copies made
    // stay, block 0 never came, so the module stays in its boot ROM.
    void powerOffAfterCopies()
    {
        // Cuts the power at the worst moment: the client has the answer to its second copy and
        // believes all is well. Block 0 is meant to go last, so at this point sector 0 is still
        // erased and no half-written firmware can start.
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.faults.powerOffAfterCopies = 2;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(6));
        for (const QByteArray &line : {QByteArray("U 23130\r\n"), QByteArray("P 0 63\r\n"), QByteArray("E 0 63\r\n")})
            QCOMPARE(t.answer(line), QByteArray("0\r\n"));
        const QByteArray image = imageBytes(3 * 1024, 6);
        for (int w : {1, 2}) {
            // A single write line announces all 1024 bytes, and the data then follows in eight raw
            // pieces of 128. Other tests send one write line for each piece; the simulator accepts
            // both.
            QCOMPARE(t.answer("W 33555200 1024\r\n"), QByteArray("0\r\n"));
            for (int i = 0; i < 8; ++i)
                QVERIFY(t.send(passThroughRequest(image.mid(1024 * w + 128 * i, 128))));
            QCOMPARE(t.answer("P 0 63\r\n"), QByteArray("0\r\n"));
            QCOMPARE(t.answer("C " + QByteArray::number(1024 * w) + " 33555200 1024\r\n"), QByteArray("0\r\n"));
        }
        // The first request after the second copy. It must meet silence, and quiet() also makes
        // sure that the connection is not closed at this point.
        QVERIFY(t.send(passThroughRequest("P 0 63\r\n")));
        QVERIFY(t.quiet());
        QVERIFY(!sim.powered());
        QCOMPARE(sim.flash(6).mid(1024, 2048), image.mid(1024));
        sim.powerOn();
        QVERIFY(!sim.runningFirmware(6));
    }

    // Each module's flash outlives the simulator object.
    void stateFolderKeepsFlash()
    {
        // Erases sector 0 of one module, destroys the simulator and starts a second one from the
        // same folder. The tunnel and the first simulator end with the inner braces, so the two
        // never run side by side on that folder.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.stateFolder = dir.path();
        {
            ModuleSimulator sim(config);
            QVERIFY(sim.start());
            Tunnel t(m_host.address(), sim.modbusPort());
            QVERIFY(t.openModule(3));
            for (const QByteArray &line : {QByteArray("U 23130\r\n"), QByteArray("P 0 0\r\n"), QByteArray("E 0 0\r\n")})
                QCOMPARE(t.answer(line), QByteArray("0\r\n"));
        }
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("module-slot-3.state"))));
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        // Only the 4096 bytes of sector 0 were erased; everything after them must still be the old
        // firmware. Without its vector table module 3 stays in its boot ROM from the start, while
        // module 1 is not affected.
        QCOMPARE(sim.flash(3).left(4096), QByteArray(4096, char(0xFF)));
        QCOMPARE(sim.flash(3).mid(4096), ModuleSimulator::oldFirmware(64 * 4096).mid(4096));
        QVERIFY(!sim.runningFirmware(3));
        QVERIFY(sim.runningFirmware(1));
        sim.powerCycle();
        QVERIFY(!sim.runningFirmware(3));
    }

    // An independent Modbus implementation reads the slot registers.
    void registersReadByPymodbus()
    {
        // Checks the registers with a client that shares no code with the library used by the
        // other tests. Slot 16 keeps its default product code, so the run covers defaults as well
        // as configured values.
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.slot(2).productCode = 0x4242;
        config.slot(2).firmwareVersion = 0x1777;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {qEnvironmentVariable("FENLOWE_SOURCE_DIR") + QStringLiteral("/tests/pymodbus_check.py"),
                      m_host.address(), QString::number(sim.modbusPort()), QStringLiteral("30100"),
                      QStringLiteral("30101"), QStringLiteral("31500")});
        if (!python.waitForStarted(5000))
            QSKIP("/usr/bin/python3 cannot be started");
        QVERIFY(python.waitForFinished(30000));
        // Exit code 77 is how the script says that pymodbus is not installed. That skips the test;
        // any other code except 0 is a failure and prints the script's error output.
        if (python.exitCode() == 77)
            QSKIP("pymodbus cannot be imported by /usr/bin/python3");
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        // The script prints decimal numbers and arg() formats an int the same way: 0x4242 appears
        // as "30100=16962" and 0x1777 as "30101=6007".
        QCOMPARE(QString::fromLatin1(python.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 QStringList({QStringLiteral("30100=%1").arg(0x4242), QStringLiteral("30101=%1").arg(0x1777),
                              QStringLiteral("31500=%1").arg(0x3101)}));
        // One connection and one read request for each of the three registers.
        QCOMPARE(sim.modbusConnections(), 3);
        QCOMPARE(sim.requestCount(0x03), 3);
    }

    void refusedRequests_data()
    {
        // Exception 01 stands for an unknown function, 03 for a known one with bad contents. In
        // the short pass-through row the length byte says 5 but three bytes follow. The last row
        // asks for 0x7E = 126 registers, one above the Modbus limit of 125, and has its unit 0xFF
        // repeated in the reply.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("other function") << bytes({0x01, 0x10, 0x00, 0x01}) << exceptionTail(0x01, 0x10, 0x01);
        QTest::newRow("byte 2 not zero") << bytes({0x01, 0x6D, 0x01, 0x01, 0x00, 0xAA}) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("unknown sub-command") << bytes({0x01, 0x6D, 0x00, 0x04, 0x55, 0xAA}) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("pass-through shorter than its length byte")
            << bytes({0x01, 0x6D, 0x00, 0x02, 0x05, 'J', '\r', '\n'}) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("empty pass-through") << bytes({0x01, 0x6D, 0x00, 0x02, 0x00}) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("selector beyond slot 16") << controlRequest(17, 0xAA) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("unknown mode") << controlRequest(1, 0x12) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("control one byte short") << controlRequest(1, 0xAA).chopped(1) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("finish with other bytes") << bytes({0x01, 0x6D, 0x00, 0x03, 0xAA, 0x55}) << exceptionTail(0x01, 0x6D, 0x03);
        QTest::newRow("read of 126 registers") << bytes({0xFF, 0x03, 0x75, 0x30, 0x00, 0x7E}) << exceptionTail(0xFF, 0x03, 0x03);
    }

    // A refusal is answered, recorded with the request's exact bytes, and has no other effect: it
    // is not listed as a control, and a valid request on the same connection still succeeds.
    void refusedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);
        ModuleSimulator sim(baseConfig(m_host));
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.send(request));
        QCOMPARE(t.read().mid(2), reply);
        QCOMPARE(sim.requests().last().kind, ModuleRequestRecord::Kind::Refused);
        QCOMPARE(sim.requests().last().pdu, request);
        QVERIFY(sim.controlRequests().isEmpty());
        // The connection stays usable.
        QCOMPARE(t.confirm(controlRequest(0, 0xAA)).mid(2), confirmationTail(0x01));
    }

    void connectionDropped_data()
    {
        // The last three headers cannot be answered sensibly, because after a wrong protocol
        // identifier or length there is no telling where the next request begins. In the last row
        // the length bytes 1 and 0 mean 256.
        QTest::addColumn<int>("closeAfter");
        QTest::addColumn<QByteArray>("header"); // MBAP header sent raw; empty: normal requests
        QTest::addColumn<int>("answered");
        QTest::newRow("coupler drops after two requests") << 2 << QByteArray() << 2;
        QTest::newRow("protocol identifier not 0") << -1 << bytes({0, 1, 0, 1, 0, 6}) << 0;
        QTest::newRow("length 0") << -1 << bytes({0, 1, 0, 0, 0, 0}) << 0;
        QTest::newRow("length beyond a Modbus frame") << -1 << bytes({0, 1, 0, 0, 1, 0}) << 0;
    }

    void connectionDropped()
    {
        QFETCH(int, closeAfter);
        QFETCH(QByteArray, header);
        QFETCH(int, answered);
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.faults.closeAfterRequests = closeAfter;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        const int fd = modbus_get_socket(t.context());
        if (!header.isEmpty())
            QCOMPARE(::send(fd, (header + controlRequest(0, 0xAA)).constData(), size_t(header.size() + 6), MSG_NOSIGNAL),
                     ssize_t(header.size() + 6));
        for (int i = 0; i < answered; ++i)
            QCOMPARE(t.confirm(controlRequest(0, 0xAA)).mid(2), confirmationTail(0x01));
        // A closed connection makes the socket readable, and recv then returns 0. Any byte sent
        // before closing would make recv return 1 and fail the next check. The broken request must
        // not be on record either.
        pollfd p{fd, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, kReplyMs), 1);
        char byte = 0;
        QCOMPARE(::recv(fd, &byte, 1, 0), ssize_t(0)); // closed by the coupler
        QCOMPARE(sim.requests().size(), answered);
    }

    // A complete update of two modules as the sequence goes, checked on the
    // simulator's side: flash, copy order, start, and what each module received.
    void wholeUpdate_data()
    {
        // The sizes are chosen for their block counts: (2500 + 1023) / 1024 is 3 and (700 + 1023)
        // / 1024 is 1. Neither fills its last block, so padding is tested too, and with a single
        // block the copy order shrinks to block 0 alone.
        QTest::addColumn<FlashLayout>("layout");
        QTest::addColumn<int>("imageSize");
        QTest::newRow("large layout, 3 blocks") << FlashLayout::Large << 2500;
        QTest::newRow("small layout, block 0 alone") << FlashLayout::Small << 700;
    }

    // Updates slots 9 and 10 one after the other over the same connection, with a different image
    // for each. Data or state leaking from one module to the other would show in the flash, the
    // dialogues or the counts.
    void wholeUpdate()
    {
        QFETCH(FlashLayout, layout);
        QFETCH(int, imageSize);
        ModuleSimulatorConfig config = baseConfig(m_host);
        for (int n : {9, 10})
            config.slot(n).layout = layout;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        Tunnel t(m_host.address(), sim.modbusPort());
        const bool large = layout == FlashLayout::Large;
        const QByteArray prepare = large ? "P 0 63\r\n" : "P 0 15\r\n";
        const QByteArray erase = large ? "E 0 63\r\n" : "E 0 15\r\n";
        const int blocks = (imageSize + 1023) / 1024;

        for (int slot : {9, 10}) {
            // Copies are made in full blocks of 1024, so the rest is filled with 0xFF, the value
            // of erased flash. For 2500 bytes that is 572 bytes of padding, up to 3072.
            const QByteArray image = imageBytes(imageSize, slot) + QByteArray(blocks * 1024 - imageSize, char(0xFF));
            QVERIFY(t.openModule(slot));
            QCOMPARE(t.line("J\r\n").mid(14, 4), large ? QByteArray("5449") : QByteArray("5448"));
            for (const QByteArray &line : {QByteArray("U 23130\r\n"), prepare, erase})
                QCOMPARE(t.answer(line), QByteArray("0\r\n"));
            // Blocks 1 and up go first and block 0 last, 1, 2, 0 for three blocks. The vector
            // table is in block 0, so an update that stops early leaves a module that stays in its
            // boot ROM and can be updated again.
            QList<int> order;
            for (int w = 1; w < blocks; ++w)
                order << w;
            order << 0;
            for (int w : order) {
                QCOMPARE(t.answer("U 23130\r\n"), QByteArray("0\r\n"));
                for (int i = 0; i < 8; ++i) {
                    QCOMPARE(t.answer("W " + QByteArray::number(Ram + 128 * i) + " 128\r\n"), QByteArray("0\r\n"));
                    QVERIFY(t.send(passThroughRequest(image.mid(1024 * w + 128 * i, 128))));
                }
                QCOMPARE(t.answer(prepare), QByteArray("0\r\n"));
                QCOMPARE(t.answer("C " + QByteArray::number(1024 * w) + " 33555200 1024\r\n"), QByteArray("0\r\n"));
            }
            QByteArray readBack;
            for (int a = 0; a < imageSize; a += 192) {
                // Rounds the last count up to a multiple of 4, as R requires. Both sizes here
                // happen to fit, with 4 and 124 bytes left over; a size of 701 would leave 125 and
                // ask for 128. The comparison is cut to the image size, so extra bytes do no harm.
                const int count = (qMin(192, imageSize - a) + 3) / 4 * 4;
                readBack += t.answer("R " + QByteArray::number(a) + ' ' + QByteArray::number(count) + "\r\n").mid(3);
            }
            QCOMPARE(readBack.left(imageSize), image.left(imageSize));
            QCOMPARE(t.answer("W 33555200 24\r\n"), QByteArray("0\r\n"));
            QCOMPARE(t.answer(ModuleSimulator::startProgram() + "A 1\r\n"), QByteArray("0\r\n"));
            QCOMPARE(t.answer("U 23130\r\n"), QByteArray("U 23130\r\n0\r\n"));
            QCOMPARE(t.answer("G 33555200 T\r\n"), QByteArray("G 33555200 T\r\n0\r\n"));
            QVERIFY(t.confirm(controlRequest(1, 0x55)).size() == 9);
            QVERIFY(t.confirm(finishRequest()).size() == 9);

            const QByteArray flash = sim.flash(slot);
            QCOMPARE(flash.size(), (large ? 64 : 16) * 4096);
            QCOMPARE(flash.left(blocks * 1024), image);
            QCOMPARE(flash.mid(blocks * 1024), QByteArray(flash.size() - blocks * 1024, char(0xFF)));
            QVERIFY(sim.block0CopiedLast(slot));
            QCOMPARE(sim.copies(slot).size(), blocks);
            // The image has not been given a valid vector table, so the test asks whether the
            // start program ran and not whether the firmware is running.
            QVERIFY(sim.firmwareStarted(slot));
            QVERIFY(!sim.ranUnknownCode(slot));
            QCOMPARE(sim.eraseCount(slot), 1);
            const QVector<IspEvent> dialogue = sim.dialogue(slot);
            QCOMPARE(dialogue.first().bytes, controlRequest(0, 0xAA));
            QCOMPARE(dialogue.last().bytes, finishRequest());
            QCOMPARE(sim.ispLines(slot).first(), QByteArray("?"));
            QCOMPARE(sim.ispLines(slot).last(), QByteArray("G 33555200 T\r\n"));
        }
        // Each module takes four: 0/AA, n/AA, 1/55 and the finish. Index 4 is therefore the second
        // module's 0/AA, and index 5 selects module 10.
        QCOMPARE(sim.controlRequests().size(), 8);
        QCOMPARE(sim.controlRequests().at(5), controlRequest(10, 0xAA));
        QCOMPARE(sim.flash(1), ModuleSimulator::oldFirmware(sim.flash(1).size())); // untouched slots stay old
        QCOMPARE(sim.modbusConnections(), 1);
    }

    // Identity changes while running; flash and record survive a restart.
    void liveChangesAndRestart()
    {
        ModuleSimulator sim(baseConfig(m_host));
        QVERIFY(sim.start());
        {
            Tunnel t(m_host.address(), sim.modbusPort());
            QVERIFY(t.openModule(11));
            for (const QByteArray &line : {QByteArray("U 23130\r\n"), QByteArray("P 0 63\r\n"), QByteArray("E 0 63\r\n")})
                QCOMPARE(t.answer(line), QByteArray("0\r\n"));
            // Starts from default values, so everything not set here goes back to its default as
            // well. The register read that follows succeeds although `present` is false, which
            // shows that presence did not change.
            ModuleSlotConfig changed;
            changed.productCode = 0x0777;
            changed.present = false; // presence and layout stay as started
            changed.layout = FlashLayout::Small;
            sim.setSlotConfig(11, changed);
            quint16 value = 0;
            QCOMPARE(modbus_read_registers(t.context(), 31000, 1, &value), 1);
            QCOMPARE(value, quint16(0x0777));
        }
        // The record is kept across stop and start: the erase count is still 1, and the connection
        // below is the second. The flash also keeps its 64 sectors, despite the small layout
        // passed in above. clearRecord() then empties the record without touching the flash.
        sim.stop();
        QVERIFY(!sim.isRunning());
        QVERIFY(sim.start());
        QCOMPARE(sim.flash(11), QByteArray(64 * 4096, char(0xFF)));
        QCOMPARE(sim.eraseCount(11), 1);
        Tunnel t(m_host.address(), sim.modbusPort());
        QVERIFY(t.openModule(11));
        QCOMPARE(sim.modbusConnections(), 2);
        sim.clearRecord();
        QVERIFY(sim.dialogue(11).isEmpty());
        QVERIFY(sim.requests().isEmpty());
        QCOMPARE(sim.flash(11), QByteArray(64 * 4096, char(0xFF)));
    }

    void noModbusServer()
    {
        // The port is set on purpose, to show that it is ignored when the server is disabled. The
        // simulator still starts, reports port 0, and nothing listens on 502.
        ModuleSimulatorConfig config = baseConfig(m_host);
        config.modbusEnabled = false;
        config.modbusPort = 502;
        ModuleSimulator sim(config);
        QVERIFY(sim.start());
        QCOMPARE(sim.modbusPort(), quint16(0));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(502);
        to.sin_addr.s_addr = htonl(m_host.value());
        const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        QCOMPARE(rc, -1);
        QCOMPARE(error, ECONNREFUSED);
    }

    void startRefusesBadConfig_data()
    {
        // An empty address keeps the valid one from baseConfig(), so that only the sector size is
        // wrong in that row. 1000 is 3 * 256 + 232 and so not a multiple of 256. `message` is a
        // part of the error text that names the rule.
        QTest::addColumn<QString>("ip");
        QTest::addColumn<int>("sectorSize");
        QTest::addColumn<QString>("message");
        QTest::newRow("outside loopback") << "192.168.1.10" << 4096 << "127.0.0.0/8";
        QTest::newRow("not an address") << "localhost" << 4096 << "127.0.0.0/8";
        QTest::newRow("sector not a multiple of 256") << QString() << 1000 << "256";
    }

    void startRefusesBadConfig()
    {
        QFETCH(QString, ip);
        QFETCH(int, sectorSize);
        QFETCH(QString, message);
        ModuleSimulatorConfig config = baseConfig(m_host);
        if (!ip.isEmpty())
            config.ip = ip;
        config.sectorSize = sectorSize;
        // Constructing the simulator with a bad configuration is allowed; start() is what refuses
        // it. It returns false with the reason in errorString(), and nothing is left running.
        ModuleSimulator sim(config);
        QVERIFY(!sim.start());
        QVERIFY(!sim.isRunning());
        QVERIFY2(sim.errorString().contains(message), qPrintable(sim.errorString()));
    }

    // Runs the command line tool as a script would: wait for the ready line, take the port from
    // it, talk to the simulator, then end the process and check its log and the flash dumps.
    void devsimRunsUntilTerminated()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess devsim;
        devsim.start(binary(QStringLiteral("fenlowe-devsim")),
                     {QStringLiteral("module"), QStringLiteral("--ip"), m_host.address(), QStringLiteral("--modbus-port"),
                      QStringLiteral("0"), QStringLiteral("--slots"), QStringLiteral("2-4,7"),
                      QStringLiteral("--product-code"), QStringLiteral("3=0x0BAD"), QStringLiteral("--small-flash"),
                      QStringLiteral("3"), QStringLiteral("--verbose"), QStringLiteral("--dump-flash"), dir.path()});
        QVERIFY(devsim.waitForStarted(5000));
        QByteArray out;
        while (!out.contains('\n') && devsim.waitForReadyRead(10000))
            out += devsim.readAllStandardOutput();
        // Port 0 was asked for, so the real port is known only from this line. The pattern covers
        // the whole output so far, which proves that nothing was printed before it, and the slot
        // list appears as it was typed.
        const QRegularExpression ready(QStringLiteral("^module simulator on %1 \\(modbus (\\d+), slots 2-4,7\\)\n$")
                                           .arg(QRegularExpression::escape(m_host.address())));
        const QRegularExpressionMatch match = ready.match(QString::fromLatin1(out));
        QVERIFY2(match.hasMatch(), out.constData());
        const quint16 port = quint16(match.captured(1).toUInt());

        {
            Tunnel t(m_host.address(), port);
            QVERIFY(t.connected());
            quint16 values[2] = {};
            QCOMPARE(modbus_read_registers(t.context(), 30200, 2, values), 2);
            QCOMPARE(values[0], quint16(0x0BAD));
            QCOMPARE(modbus_read_registers(t.context(), 30000, 1, values), -1); // slot 1 is empty
            QVERIFY(t.openModule(3));
            QCOMPARE(t.answer("J\r\n"), QByteArray("0\r\n544866304\r\n"));
        }

        // On Unix this sends SIGTERM. A normal exit with code 0 shows that the tool caught the
        // signal and shut down in order; the summary and the flash files are expected after it.
        devsim.terminate();
        QVERIFY(devsim.waitForFinished(10000));
        QCOMPARE(devsim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(devsim.exitCode(), 0);
        out += devsim.readAllStandardOutput();
        const QList<QByteArray> lines = out.split('\n');
        QCOMPARE(lines.size(), 12); // ready, nine requests, summary, final newline
        QCOMPARE(lines[1], QByteArray("read registers 30200 count 2"));
        QCOMPARE(lines[4], QByteArray("control 3/AA, module 3"));
        QCOMPARE(lines[5], QByteArray("pass-through \"?\", module 3 -> \"Synchronized\\r\\n\""));
        QVERIFY2(lines[10].startsWith("module simulator stopped: 9 Modbus requests (2 register reads, 7 tunnel)"),
                 lines[10].constData());
        // Dump files have two-digit slot numbers and the size of the slot's layout, here 16
        // sectors. Nothing was written during the session, so the old firmware is expected. Slots
        // that were not listed get no file.
        QFile slot3(dir.filePath(QStringLiteral("slot-03.bin")));
        QVERIFY(slot3.open(QIODevice::ReadOnly));
        QCOMPARE(slot3.readAll(), ModuleSimulator::oldFirmware(16 * 4096));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("slot-07.bin"))));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("slot-01.bin"))));
    }

    void devsimRefusesBadArguments_data()
    {
        // Each message fragment names the option at fault, so a usage error points to the right
        // argument. 0x10000 is 65536, one more than a 16-bit register can hold.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString ip = m_host.address();
        QTest::newRow("address outside loopback") << QStringList{"module", "--ip", "10.0.0.1"} << "127.0.0.0/8";
        QTest::newRow("no address") << QStringList{"module"} << "--ip";
        QTest::newRow("slot 17") << QStringList{"module", "--ip", ip, "--slots", "1-17"} << "--slots";
        QTest::newRow("backwards range") << QStringList{"module", "--ip", ip, "--never-sync", "5-3"} << "--never-sync";
        QTest::newRow("product code too big")
            << QStringList{"module", "--ip", ip, "--product-code", "2=0x10000"} << "--product-code";
        QTest::newRow("flip without slot") << QStringList{"module", "--ip", ip, "--flip", "100"} << "--flip";
        QTest::newRow("fail without code") << QStringList{"module", "--ip", ip, "--fail", "C"} << "--fail";
        QTest::newRow("odd sector size") << QStringList{"module", "--ip", ip, "--sector-size", "1000"} << "--sector-size";
        QTest::newRow("stray argument") << QStringList{"module", "--ip", ip, "extra"} << "unexpected argument";
    }

    // Bad arguments must end the tool with code 2 and an explanation on standard error. Standard
    // output stays empty because a script waits there for the ready line.
    void devsimRefusesBadArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess devsim;
        devsim.start(binary(QStringLiteral("fenlowe-devsim")), arguments);
        QVERIFY(devsim.waitForFinished(10000));
        QCOMPARE(devsim.exitCode(), 2);
        const QString error = QString::fromLocal8Bit(devsim.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(devsim.readAllStandardOutput().isEmpty()); // never claimed to be listening
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestModuleSim)
#include "tst_module_sim.moc"
