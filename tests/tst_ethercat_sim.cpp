// The EtherCAT slave segment seen from the wire: every frame is built here byte
// by byte from the standard's tables (Ethernet header, EtherCAT header,
// datagrams, ESC registers, SII words, mailbox, CoE and FoE headers), and every
// answer is taken apart the same way, so the simulator cannot agree with a
// master that shares its mistakes.

#include "sim/ethercat_segment.h"
#include "sim/ethercat_simulator.h"
#include "veth_fixture.h"

#include <QDataStream>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Datagram commands.
enum : quint8 { APRD = 1, APWR = 2, APRW = 3, FPRD = 4, FPWR = 5, FPRW = 6, BRD = 7, BWR = 8, BRW = 9,
                // The gap after 10 leaves out commands no test sends by name. The two
                // read-multiple-write codes come last, and the random-frame test adds 0, 15 and
                // 200 to cover codes outside this list.
                LRD = 10, ARMW = 13, FRMW = 14 };

// Slave i, counted from zero, gets this address plus i. The value lies far from the small and
// wrapped-around numbers that auto-increment commands carry (0, 0xFFFF, 0xFFFE), so a mix-up
// between the two kinds of addressing shows up as working counter 0.
constexpr quint16 kFirstStation = 0x1001;
// The first byte must keep bit 0x02 clear. The first slave sets that bit in every frame it passes
// on, and the tests use it to tell an answer from a request that merely came back.
const QByteArray kMasterMac = QByteArray::fromHex("001122334455");

// Lowest byte first, cut off after the given number of bytes: le(0x1234, 2) gives 34 12. Higher
// bits are dropped silently, so a value must fit its field. Negative positions are cast to quint16
// before they get here.
QByteArray le(quint64 value, int bytes)
{
    QByteArray b;
    for (int i = 0; i < bytes; ++i)
        b.append(char((value >> (8 * i)) & 0xFF));
    return b;
}

// The reverse of le(), reading from the highest byte down: bytes 34 12 give 0x12, then 0x12 << 8 |
// 0x34 = 0x1234. The result holds at most four bytes, and offset plus bytes must lie inside the
// array, because at() does no bounds handling in release builds.
quint32 getLe(const QByteArray &b, int offset, int bytes)
{
    quint32 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | quint8(b.at(offset + i));
    return v;
}

// One datagram as the tests see it. The length is not a field of its own: buildFrame() takes it
// from the data size and parseFrame() cuts the data to the length on the wire. The index byte is
// written but not read back.
struct Dg
{
    quint8 cmd = 0;
    // What this means depends on the command: a negated position for auto-increment commands, a
    // station address for configured ones, and a number the slaves count up for broadcasts.
    quint16 adp = 0;
    quint16 ado = 0;
    QByteArray data;
    // Goes out as 0 and comes back raised by the slaves: 1 for a read or a write that reached one
    // slave, 3 for a combined read and write.
    quint16 wkc = 0;
};

// Destination broadcast, a universally administered source, kEtherType 0x88A4,
// EtherCAT header (length, type 1), the datagrams with their "more follows"
// bits, padded to the Ethernet minimum of 60 bytes.
QByteArray buildFrame(const QVector<Dg> &datagrams)
{
    QByteArray body;
    for (int i = 0; i < datagrams.size(); ++i) {
        const Dg &d = datagrams[i];
        body.append(char(d.cmd));
        // The datagram index is its place in the frame, so the first one carries 0. Answers are
        // matched by order, not by this byte.
        body.append(char(i));
        body += le(d.adp, 2) + le(d.ado, 2);
        // The low 11 bits hold the data length, the top bit says that another datagram follows.
        // Two data bytes in a datagram that is not the last give 0x8002; the same in the last one
        // give 0x0002. Data must stay below 2048 bytes or it would spill into the flag bits.
        body += le(quint16(d.data.size() | (i + 1 < datagrams.size() ? 0x8000 : 0)), 2);
        body += le(0, 2); // IRQ
        body += d.data;
        body += le(d.wkc, 2);
    }
    QByteArray frame = QByteArray(6, char(0xFF)) + kMasterMac + QByteArray::fromHex("88a4");
    // The low 11 bits are the length of all datagrams, the top four bits the type. One datagram
    // with two data bytes is 10 + 2 + 2 = 14 bytes, so the field is 0x100E and goes out as 0E 10.
    frame += le(quint16(body.size() | 0x1000), 2) + body;
    // The padding is not counted in the EtherCAT length written above. A single two-byte datagram
    // makes 14 + 2 + 14 = 30 bytes and gets 30 zeros, which a reader must not take for another
    // datagram.
    if (frame.size() < 60)
        frame.append(QByteArray(60 - frame.size(), '\0'));
    return frame;
}

// Walks the datagrams from the length and "more follows" bits alone; the length in the EtherCAT
// header is not consulted. An empty frame gives an empty list, which is why callers use value(0)
// and then see a default datagram with counter 0.
QVector<Dg> parseFrame(const QByteArray &frame)
{
    QVector<Dg> out;
    // Skips 14 bytes of Ethernet header and 2 bytes of EtherCAT header.
    int offset = 16;
    for (;;) {
        // Twelve bytes are the smallest datagram: ten of header, no data, two of working counter.
        // With less than that left the walk ends, even if the previous datagram promised more.
        if (offset + 12 > frame.size())
            return out;
        Dg d;
        d.cmd = quint8(frame.at(offset));
        d.adp = quint16(getLe(frame, offset + 2, 2));
        d.ado = quint16(getLe(frame, offset + 4, 2));
        const quint16 length = quint16(getLe(frame, offset + 6, 2));
        d.data = frame.mid(offset + 10, length & 0x7FF);
        d.wkc = quint16(getLe(frame, offset + 10 + (length & 0x7FF), 2));
        out.append(d);
        // A datagram with two data bytes advances by 14, so a second one in the same frame starts
        // at 16 + 14 = 30.
        offset += 12 + (length & 0x7FF);
        if (!(length & 0x8000))
            return out;
    }
}

// A master just big enough to drive the segment, written from the tables.
class Master
{
public:
    // Only a reference is kept, so the segment must outlive this object. Several tests change
    // faults or power on the segment directly while the master goes on using it.
    explicit Master(EthercatSegment &segment) : m_segment(segment) {}

    QVector<QByteArray> frames; // every request and its answer, for the capture test

    // One datagram out and back; `lost` when the segment dropped the frame.
    Dg exchange(quint8 cmd, quint16 adp, quint16 ado, const QByteArray &data, bool *lost = nullptr)
    {
        Dg d{cmd, adp, ado, data, 0};
        const QByteArray request = buildFrame({d});
        const QByteArray answer = m_segment.process(request);
        frames << request;
        if (lost)
            *lost = answer.isEmpty();
        // A lost frame is reported as the datagram that was sent, with counter 0. Callers that
        // look only at the counter therefore treat "lost" and "nobody answered" alike; those that
        // must tell them apart pass the lost pointer.
        if (answer.isEmpty())
            return Dg{cmd, adp, ado, data, 0};
        frames << answer;
        return parseFrame(answer).value(0);
    }
    // Returns the working counter: 1 when the addressed slave saw the write, 0 when no slave has
    // that address or the frame was lost. A 1 does not prove that the value was taken, as
    // read-only registers show.
    quint16 fpwr(quint16 station, quint16 ado, const QByteArray &data) { return exchange(FPWR, station, ado, data).wkc; }
    // Sends zeros for the slave to overwrite. When nobody answers, the caller gets those zeros
    // back, so a zero result means something only together with the counter.
    QByteArray fprd(quint16 station, quint16 ado, int length, quint16 *wkc = nullptr)
    {
        const Dg d = exchange(FPRD, station, ado, QByteArray(length, '\0'));
        if (wkc)
            *wkc = d.wkc;
        return d.data;
    }
    // The low four bits are the state and 0x10 is the error indication: 0x12 is PRE-OP after a
    // refused request. A lost frame reads as 0, which is no valid state, so comparisons fail
    // rather than pass by chance.
    quint16 alStatus(quint16 station) { return quint16(getLe(fprd(station, 0x0130, 2), 0, 2)); }
    quint16 alStatusCode(quint16 station) { return quint16(getLe(fprd(station, 0x0134, 2), 0, 2)); }
    // The counter is dropped on purpose: a refusal is not visible in the write, only afterwards in
    // alStatus() and alStatusCode(). Adding 0x10 to the state acknowledges an earlier error.
    void requestState(quint16 station, quint16 state) { fpwr(station, 0x0120, le(state, 2)); }

    // Station addresses 0x1001, 0x1002, ... by auto-increment position.
    void assignStations(int slaves)
    {
        // Each slave raises the position by one and the slave that receives 0 takes the write. The
        // values sent are 0, 0xFFFF and 0xFFFE for the first three slaves. One frame goes out per
        // slave, which the tests that count frames depend on.
        for (int i = 0; i < slaves; ++i)
            exchange(APWR, quint16(-i), 0x0010, le(kFirstStation + i, 2));
    }

    // Command "read" (0x0100) and the word address in one write, then the data.
    QByteArray eeprom(quint16 station, quint32 word, int bytes = 4)
    {
        // Control and address registers are adjacent, so one six-byte write sets the address and
        // starts the read together. The data is fetched with the very next frame and no busy
        // polling, so the simulator has to finish the read within the first frame. Costs two
        // frames per call.
        fpwr(station, 0x0502, le(0x0100, 2) + le(word, 4));
        return fprd(station, 0x0508, bytes);
    }

    void setMailbox(quint16 station, quint16 out, quint16 outSize, quint16 in, quint16 inSize)
    {
        // The layout is remembered here because mailboxWrite(), mailboxRead() and segmentSize()
        // work from it. They are meaningful only after this call, and they follow the most recent
        // one whichever station it was for.
        m_out = out;
        m_outSize = outSize;
        m_in = in;
        m_inSize = inSize;
        // start, length, control (mailbox, write / read), status, activate, PDI control
        fpwr(station, 0x0800, le(out, 2) + le(outSize, 2) + QByteArray::fromHex("26000100"));
        // Each sync manager occupies eight bytes, so the second starts at 0x0808. The two are
        // written in separate frames, so one of them can be lost while the other arrives.
        fpwr(station, 0x0808, le(in, 2) + le(inSize, 2) + QByteArray::fromHex("22000100"));
    }
    void setStandardMailbox(quint16 station, const EthercatSegmentConfig &c)
    {
        setMailbox(station, c.mailboxOutOffset, c.mailboxOutSize, c.mailboxInOffset, c.mailboxInSize);
    }

    // Length, address, channel/priority, type | counter << 4, then the service data.
    quint16 mailboxWrite(quint16 station, quint8 type, const QByteArray &payload, int counter = -1)
    {
        // A negative counter means "take the next one". An explicit counter leaves the running one
        // untouched, which lets a test send the same mailbox message twice and check that the
        // slave recognises the repeat.
        if (counter < 0) {
            // Runs 1 to 7 and then starts over at 1: 0 gives 1, 6 gives 7, 7 gives 7 % 7 + 1 = 1.
            // Zero is skipped because in the mailbox protocol it means "no counter", which would
            // switch off the detection of repeats.
            m_counter = quint8(m_counter % 7 + 1);
            counter = m_counter;
        }
        // The length covers the service data only, not these six header bytes. mailboxRead() adds
        // the six back when it cuts an answer.
        QByteArray m = le(quint16(payload.size()), 2) + le(0, 2) + QByteArray(1, '\0');
        // Type 3 with counter 5 becomes 0x53. The counter has to stay below 8, since it has only
        // three bits in the header.
        m.append(char(type | (counter << 4)));
        m += payload;
        // Fills up to the whole mailbox. A sync manager in mailbox mode hands the buffer over when
        // its last byte is written, so a shorter write would leave the message unseen. The payload
        // may be at most the mailbox size less six bytes.
        m.append(QByteArray(m_outSize - m.size(), '\0'));
        return fpwr(station, m_out, m);
    }
    // The slave's answer, or empty when its send mailbox is empty (working counter 0).
    QByteArray mailboxRead(quint16 station)
    {
        // Reads the mailbox in its full size, because the read of the last byte is what frees it
        // for the next answer. A lost frame also gives counter 0 and so looks like an empty
        // mailbox here.
        quint16 wkc = 0;
        const QByteArray m = fprd(station, m_in, m_inSize, &wkc);
        if (wkc != 1)
            return QByteArray();
        // Cuts off the filler behind the message. An answer with ten bytes of service data comes
        // back as 16 bytes, whatever the size of the mailbox.
        return m.left(6 + int(getLe(m, 0, 2)));
    }
    // One write and one read with no waiting in between, so the answer must be ready by the next
    // frame. An empty result means the slave accepted the message and said nothing.
    QByteArray request(quint16 station, quint8 type, const QByteArray &payload)
    {
        // The text keeps a refused write apart from a silent slave. It also fails compareAnswer()
        // at the length check, since its first two letters read as a length of 29303.
        if (mailboxWrite(station, type, payload) != 1)
            return QByteArray("write refused");
        return mailboxRead(station);
    }

    // Builds the ten bytes of an SDO request: CoE service, command, index, sub-index and a
    // four-byte value. The value field is written whole even for command 0x2B, which declares only
    // two valid bytes. Static, so the data tables can use it without a master.
    static QByteArray sdoDownload(quint8 command, quint16 index, quint8 subIndex, quint32 value)
    {
        return le(0x2000, 2) + QByteArray(1, char(command)) + le(index, 2) + QByteArray(1, char(subIndex)) + le(value, 4);
    }
    // Opcode 2 with a reserved byte, the password, then the name without a terminating zero: the
    // mailbox length alone says where the name ends.
    static QByteArray foeWrq(quint32 password, const QByteArray &name) { return QByteArray::fromHex("0200") + le(password, 4) + name; }
    static QByteArray foeData(quint32 packet, const QByteArray &data) { return QByteArray::fromHex("0300") + le(packet, 4) + data; }

    // What the boot sequence does before its FoE write: stations, INIT, the
    // bootstrap words, the standard mailbox, PRE-OP, the unlock, BOOT.
    void toBoot(const EthercatSegmentConfig &c, quint32 unlock)
    {
        // The order matters. PRE-OP is refused until the mailbox is set up, the mailbox is served
        // only once INIT is left, and BOOT is refused until the unlock has arrived through that
        // mailbox. Nothing is checked along the way, so a caller that cares reads the state
        // afterwards.
        assignStations(c.slaveCount);
        requestState(kFirstStation, 0x01);
        // The two words are read for the record, not for their values: the mailbox is set up from
        // the configuration. bootAndFoeDownload() expects exactly these two reads, in this order,
        // in the slave's log.
        eeprom(kFirstStation, 0x0014);
        eeprom(kFirstStation, 0x0016);
        setStandardMailbox(kFirstStation, c);
        requestState(kFirstStation, 0x02);
        request(kFirstStation, 0x03, sdoDownload(0x23, 0x5000, 3, unlock));
        requestState(kFirstStation, 0x03);
    }

    // Largest piece of file one DATA message can carry: the mailbox less six bytes of mailbox
    // header and six of FoE header, so 128 gives 116. Needs a mailbox set up before. A shorter
    // piece ends the file.
    int segmentSize() const { return m_outSize - 12; }

private:
    EthercatSegment &m_segment;
    quint16 m_out = 0, m_outSize = 0, m_in = 0, m_inSize = 0;
    // The last counter handed out automatically; 0 means none yet, so the first message carries 1.
    quint8 m_counter = 0;
};

// Expected mailbox answers, whole: header (length, address 0, channel 0, type
// and any counter) is checked apart from the counter bits.
void compareAnswer(const QByteArray &answer, quint8 type, const QByteArray &payload)
{
    // The size check comes first because the lines below read the header bytes. A failing check
    // returns from this helper only: the test is marked failed, but its remaining lines still run.
    QVERIFY2(answer.size() >= 6, answer.toHex().constData());
    QCOMPARE(int(getLe(answer, 0, 2)), payload.size());
    // The upper half of the byte holds the slave's own counter, which these tests do not predict.
    QCOMPARE(quint8(answer.at(5)) & 0x0F, int(type));
    QCOMPARE(answer.mid(6).toHex(), payload.toHex());
}

// Packet 0 acknowledges the write request, packet n the DATA message n. The bytes for packet 1 are
// 04 00 01 00 00 00.
QByteArray foeAck(quint32 packet) { return QByteArray::fromHex("0400") + le(packet, 4); }
QByteArray foeErr(quint32 code) { return QByteArray::fromHex("0500") + le(code, 4); }
// An abort carries the request service 0x2000 and command 0x80, whereas a successful answer
// carries service 0x3000. Index and sub-index repeat those of the request, and the code starts at
// offset 6.
QByteArray sdoAbort(quint16 index, quint8 sub, quint32 code)
{
    return le(0x2000, 2) + QByteArray(1, char(0x80)) + le(index, 2) + QByteArray(1, char(sub)) + le(code, 4);
}

// Steps by 7 from the seed: seed 3 gives 3, 10, 17. The sequence repeats only after 256 bytes, so
// pieces of 116 bytes that follow each other start 44 apart and a doubled, missing or swapped
// segment changes the file.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed) & 0xFF);
    return b;
}

// Depends on the environment variable being set by whoever runs the tests. Unset, it yields a path
// directly under the root, and starting the program fails.
QString binary(const QString &name) { return qEnvironmentVariable("FENLOWE_BIN_DIR") + QLatin1Char('/') + name; }

} // namespace

// Lets the fault set be a column of a data table, since addColumn and QFETCH go through the meta
// type system. The macro specialises a Qt template, so it has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(EthercatFaults)

class TestEthercatSim : public QObject
{
    Q_OBJECT

private slots:
    // With no slaves there are two outcomes worth telling apart: the frame vanishes, or it returns
    // untouched as on a looped cable. The loop column has no bearing on the other rows.
    void broadcastReadCountsSlaves_data()
    {
        QTest::addColumn<int>("slaves");
        QTest::addColumn<bool>("loop");
        QTest::newRow("coupler alone") << 1 << false;
        QTest::newRow("coupler and IO slave") << 2 << false;
        QTest::newRow("five slaves") << 5 << false;
        QTest::newRow("no slaves: lost") << 0 << false;
        QTest::newRow("no slaves: looped back") << 0 << true;
    }
    void broadcastReadCountsSlaves()
    {
        QFETCH(int, slaves);
        QFETCH(bool, loop);
        EthercatSegmentConfig config;
        config.slaveCount = slaves;
        config.loopWithoutSlaves = loop;
        EthercatSegment segment(config);
        const QByteArray request = buildFrame({Dg{BRD, 0, 0x0000, QByteArray(2, '\0'), 0}});
        const QByteArray answer = segment.process(request);
        if (slaves == 0 && !loop) {
            QVERIFY(answer.isEmpty());
            QCOMPARE(segment.framesLost(), 1);
            return;
        }
        if (slaves == 0) {
            QCOMPARE(answer, request); // nobody marked the source or counted
            return;
        }
        QCOMPARE(answer.size(), request.size());
        QCOMPARE(answer.left(6), request.left(6));
        // The first slave marks the source address as locally administered: 0x00 becomes 0x02. A
        // master can thereby tell an answer from its own frame.
        QCOMPARE(quint8(answer.at(6)), quint8(kMasterMac.at(0) | 0x02));
        // Bytes 7 to 13, the rest of the source address and the protocol type, must come back as
        // sent.
        QCOMPARE(answer.mid(7, 7), request.mid(7, 7));
        const Dg d = parseFrame(answer).value(0);
        QCOMPARE(int(d.wkc), slaves);
        QCOMPARE(int(d.adp), slaves);       // every slave counts the position up
        QCOMPARE(quint8(d.data.at(0)), quint8(0x11)); // ESC type, ORed over equal slaves
    }

    void autoIncrementAndConfiguredAddressing()
    {
        EthercatSegmentConfig config;
        config.slaveCount = 3;
        EthercatSegment segment(config);
        // Three station writes in one frame: position 0, -1 and -2.
        QVector<Dg> writes;
        for (int i = 0; i < 3; ++i)
            writes << Dg{APWR, quint16(-i), 0x0010, le(0x2001 + i, 2), 0};
        // All three writes travel in one frame, so this also covers the walk over several
        // datagrams with their "more follows" bits.
        const QVector<Dg> back = parseFrame(segment.process(buildFrame(writes)));
        QCOMPARE(back.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(int(back[i].wkc), 1);
            QCOMPARE(back[i].adp, quint16(3 - i)); // incremented once per slave
            // The segment counts positions from 1, while the wire counts from 0. The same shift
            // appears wherever a test turns a position into a station address.
            QCOMPARE(segment.stationAddress(i + 1), quint16(0x2001 + i));
        }
        Master master(segment);
        // Configured addressing reaches exactly the slave with that address.
        quint16 wkc = 0;
        QCOMPARE(master.fprd(0x2002, 0x0010, 2, &wkc), le(0x2002, 2));
        QCOMPARE(int(wkc), 1);
        master.fprd(0x3000, 0x0010, 2, &wkc);
        QCOMPARE(int(wkc), 0);
        // A position past the end of the segment answers nothing.
        QCOMPARE(int(master.exchange(APRD, quint16(-3), 0x0010, QByteArray(2, '\0')).wkc), 0);
        // Logical addressing maps nothing: no FMMU is configured.
        QCOMPARE(int(master.exchange(LRD, 0, 0, QByteArray(4, '\0')).wkc), 0);
    }

    void readWriteCommands()
    {
        EthercatSegmentConfig config;
        config.slaveCount = 3;
        EthercatSegment segment(config);
        Master master(segment);
        // The values written below are 0x0100, 0x0200 and 0x0400, one separate bit per slave, so
        // each slave's share can be recognised in the ORed broadcast read.
        master.assignStations(3);
        // 0x0012 (station alias) is plain read/write memory.
        for (int i = 0; i < 3; ++i)
            master.fpwr(quint16(kFirstStation + i), 0x0012, le(0x0100 << i, 2));

        // Read-write returns the old value, stores the new one, counts 1 + 2.
        Dg d = master.exchange(FPRW, kFirstStation + 1, 0x0012, le(0xBEEF, 2));
        QCOMPARE(int(d.wkc), 3);
        QCOMPARE(d.data, le(0x0200, 2));
        QCOMPARE(master.fprd(kFirstStation + 1, 0x0012, 2), le(0xBEEF, 2));
        // Position -2 is the third slave. It writes back the value that was already there, so the
        // old value can be checked without disturbing the broadcast read that follows.
        d = master.exchange(APRW, quint16(-2), 0x0012, le(0x0400, 2));
        QCOMPARE(int(d.wkc), 3);
        QCOMPARE(d.data, le(0x0400, 2));

        // Broadcast read ORs every slave in.
        d = master.exchange(BRD, 0, 0x0012, QByteArray(2, '\0'));
        QCOMPARE(int(d.wkc), 3);
        // The data goes out as zeros and each slave ORs its value in: 0x0100 | 0xBEEF | 0x0400 =
        // 0xBFEF.
        QCOMPARE(d.data, le(0x0100 | 0xBEEF | 0x0400, 2));
        d = master.exchange(BWR, 0, 0x0012, le(0x0055, 2));
        QCOMPARE(int(d.wkc), 3);
        QCOMPARE(master.fprd(kFirstStation + 2, 0x0012, 2), le(0x0055, 2));

        // Read multiple write: the addressed slave is read, the slaves behind
        // it take its value; those before it take what the frame carried.
        master.fpwr(kFirstStation + 1, 0x0012, le(0x7777, 2));
        // The first slave stores 0x0001 from the frame, the second puts its 0x7777 in, and the
        // third stores that 0x7777. Each counts 1, whether it read or wrote, which makes 3.
        d = master.exchange(FRMW, kFirstStation + 1, 0x0012, le(0x0001, 2));
        QCOMPARE(int(d.wkc), 3);
        QCOMPARE(d.data, le(0x7777, 2));
        QCOMPARE(master.fprd(kFirstStation, 0x0012, 2), le(0x0001, 2));
        QCOMPARE(master.fprd(kFirstStation + 2, 0x0012, 2), le(0x7777, 2));
        master.fpwr(kFirstStation, 0x0012, le(0x1234, 2));
        // Position 0 is the first slave, so nobody sits before it: it supplies 0x1234 and both
        // slaves behind it take the value.
        d = master.exchange(ARMW, 0, 0x0012, QByteArray(2, '\0'));
        QCOMPARE(int(d.wkc), 3);
        QCOMPARE(master.fprd(kFirstStation + 2, 0x0012, 2), le(0x1234, 2));

        // Registers the ESC owns are not written from the wire.
        QCOMPARE(int(master.fpwr(kFirstStation, 0x0130, le(0x0008, 2))), 1);
        // The write just before was counted with 1 although the state stayed INIT. The counter
        // says that the slave handled the access, not that the register changed.
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x0001));
        // Plain register writes, station addresses included, do not count as touching the IO
        // slave, even though both slaves behind the coupler were written several times here.
        QVERIFY(!segment.ioSlaveTouched());
    }

    void eepromRead_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<quint32>("word");
        QTest::addColumn<bool>("eightBytes");
        QTest::addColumn<QByteArray>("expected");
        // The expected bytes come from a default configuration, and the test body starts from a
        // default one too. Setting a value in only one of the two places would make the rows
        // disagree.
        EthercatSegmentConfig c;
        QTest::newRow("vendor id") << 1 << 0x08u << false << le(c.vendorId, 4);
        QTest::newRow("product code and revision, 8-byte read") << 1 << 0x0Au << true
                                                                  << le(c.productCode, 4) + le(c.revision, 4);
        QTest::newRow("serial") << 1 << 0x0Eu << false << le(c.serial, 4);
        QTest::newRow("bootstrap receive mailbox") << 1 << 0x14u << false
                                                    << le(c.bootMailboxOutOffset, 2) + le(c.bootMailboxOutSize, 2);
        QTest::newRow("bootstrap send mailbox") << 1 << 0x16u << false
                                                 << le(c.bootMailboxInOffset, 2) + le(c.bootMailboxInSize, 2);
        QTest::newRow("standard mailboxes") << 1 << 0x18u << true
                                             << le(c.mailboxOutOffset, 2) + le(c.mailboxOutSize, 2)
                                                    + le(c.mailboxInOffset, 2) + le(c.mailboxInSize, 2);
        // The protocol word is a bit mask: 0x04 for CoE and 0x08 for FoE add up to 0x000C.
        QTest::newRow("mailbox protocols CoE and FoE") << 1 << 0x1Cu << false << le(0x000C, 2) + le(0, 2);
        QTest::newRow("IO slave vendor") << 2 << 0x08u << false << le(c.ioVendorId, 4);
        QTest::newRow("IO slave has no mailbox") << 2 << 0x18u << true << QByteArray(8, '\0');
        QTest::newRow("past the end reads erased words") << 1 << 0x4000u << false << QByteArray(4, char(0xFF));
    }
    void eepromRead()
    {
        QFETCH(int, position);
        QFETCH(quint32, word);
        QFETCH(bool, eightBytes);
        QFETCH(QByteArray, expected);
        EthercatSegmentConfig config;
        config.eepromReads8Bytes = eightBytes;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        const quint16 station = quint16(kFirstStation + position - 1);
        // The length asked for equals the size of the expected data, so a row that expects eight
        // bytes must also switch the 8-byte read on.
        const QByteArray data = master.eeprom(station, word, expected.size());
        QCOMPARE(data.toHex(), expected.toHex());
        // Control/status afterwards: not busy, no error, read size bit as configured.
        const quint16 status = quint16(getLe(master.fprd(station, 0x0502, 2), 0, 2));
        // Bit 0x8000 is busy and 0x2000 is the error bit. A set busy bit here would mean that the
        // data was fetched too early.
        QCOMPARE(status & 0x8000, 0);
        QCOMPARE(status & 0x2000, 0);
        QCOMPARE(bool(status & 0x0040), eightBytes);
        // One command is logged as one read under the word address that was asked for, also when
        // it delivered eight bytes.
        QCOMPARE(segment.eepromReads(position), QVector<quint16>{quint16(word)});
        QVERIFY(!segment.ioSlaveTouched());
    }

    void siiHeaderChecksum()
    {
        // Word 7 is the CRC-8 (x^8 + x^2 + x + 1, start 0xFF) of words 0 to 6.
        EthercatSegment segment;
        Master master(segment);
        master.assignStations(1);
        QByteArray header;
        // Four bytes are two words, hence the step of 2: words 0, 2, 4 and 6 are addressed and the
        // header ends up with 16 bytes, words 0 to 7.
        for (quint32 w = 0; w < 8; w += 2)
            header += master.eeprom(kFirstStation, w);
        quint8 crc = 0xFF;
        // Fourteen bytes are words 0 to 6. The checksum sits in the low byte of word 7, which is
        // byte 14 in little-endian order. Each byte enters with its highest bit first.
        for (int i = 0; i < 14; ++i) {
            crc ^= quint8(header.at(i));
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80) ? quint8((crc << 1) ^ 0x07) : quint8(crc << 1);
        }
        QCOMPARE(quint8(header.at(14)), crc);
    }

    // The expected status combines state and error: 0x11 is INIT with a refusal, 0x12 PRE-OP with
    // one. A refused request leaves the slave in the state it had, so only the error bit and the
    // code tell of it.
    void alStateMachine_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("mailbox");
        QTest::addColumn<QVector<quint16>>("requests");
        QTest::addColumn<quint16>("status");
        QTest::addColumn<quint16>("code");
        QTest::newRow("INIT to PRE-OP with the mailbox set up") << 1 << true << QVector<quint16>{2} << quint16(0x02) << quint16(0);
        QTest::newRow("PRE-OP refused without the mailbox") << 1 << false << QVector<quint16>{2} << quint16(0x11) << quint16(0x0016);
        QTest::newRow("acknowledge clears the error") << 1 << false << QVector<quint16>{2, 0x11} << quint16(0x01) << quint16(0);
        QTest::newRow("BOOT refused without the unlock") << 1 << true << QVector<quint16>{2, 3} << quint16(0x12) << quint16(0x0011);
        QTest::newRow("a state reached clears the refusal") << 1 << true << QVector<quint16>{2, 3, 1} << quint16(0x01) << quint16(0);
        QTest::newRow("up to OP and back to INIT") << 1 << true << QVector<quint16>{2, 4, 8, 1} << quint16(0x01) << quint16(0);
        QTest::newRow("OP straight from PRE-OP refused") << 1 << true << QVector<quint16>{2, 8} << quint16(0x12) << quint16(0x0011);
        QTest::newRow("unknown state") << 1 << true << QVector<quint16>{5} << quint16(0x11) << quint16(0x0012);
        QTest::newRow("IO slave to PRE-OP needs no mailbox") << 2 << false << QVector<quint16>{2} << quint16(0x02) << quint16(0);
        QTest::newRow("IO slave has no boot loader") << 2 << false << QVector<quint16>{3} << quint16(0x11) << quint16(0x0013);
    }
    void alStateMachine()
    {
        QFETCH(int, position);
        QFETCH(bool, mailbox);
        QFETCH(QVector<quint16>, requests);
        QFETCH(quint16, status);
        QFETCH(quint16, code);
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        const quint16 station = quint16(kFirstStation + position - 1);
        QCOMPARE(master.alStatus(station), quint16(0x01));
        if (mailbox)
            master.setStandardMailbox(station, config);
        // Only the final state is checked, so a row with several requests relies on each one
        // taking effect before the next frame. That holds as long as no slow boot is configured.
        for (quint16 r : requests)
            master.requestState(station, r);
        QCOMPARE(master.alStatus(station), status);
        QCOMPARE(master.alStatusCode(station), code);
        QVector<quint8> recorded;
        for (quint16 r : requests)
            recorded << quint8(r & 0x0F);
        // Each request is recorded, refused ones as well, with the acknowledge bit removed: 0x11
        // appears as 1.
        QCOMPARE(segment.stateRequests(position), recorded);
    }

    void sdoDownload_data()
    {
        const quint32 unlock = EthercatSegmentConfig().unlockValue;
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("ignoreUnlock");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("bootGranted");
        QTest::newRow("the unlock value") << Master::sdoDownload(0x23, 0x5000, 3, unlock) << false
                                          << le(0x3000, 2) + QByteArray::fromHex("6000500300000000") << true;
        // The slave answers as if all were well but does not unlock. The fault can be noticed only
        // later, when BOOT is refused.
        QTest::newRow("unlock ignored") << Master::sdoDownload(0x23, 0x5000, 3, unlock) << true
                                        << le(0x3000, 2) + QByteArray::fromHex("6000500300000000") << false;
        // Flipping the lowest bit gives a value that differs from the unlock value whatever that
        // is set to.
        QTest::newRow("a wrong value") << Master::sdoDownload(0x23, 0x5000, 3, unlock ^ 1) << false
                                       << sdoAbort(0x5000, 3, 0x08000020) << false;
        // Command 0x2B announces two bytes where the object needs four, so the length is refused
        // although the value itself would be right.
        QTest::newRow("two bytes only") << Master::sdoDownload(0x2B, 0x5000, 3, unlock) << false
                                        << sdoAbort(0x5000, 3, 0x06070010) << false;
        QTest::newRow("another sub-index") << Master::sdoDownload(0x23, 0x5000, 2, unlock) << false
                                           << sdoAbort(0x5000, 2, 0x06090011) << false;
        QTest::newRow("another object") << Master::sdoDownload(0x23, 0x6000, 3, unlock) << false
                                        << sdoAbort(0x6000, 3, 0x06020000) << false;
        // 0x33 is 0x23 with the complete-access bit 0x10 set.
        QTest::newRow("complete access") << Master::sdoDownload(0x33, 0x5000, 3, unlock) << false
                                         << sdoAbort(0x5000, 3, 0x06010000) << false;
        // Reads object 0x1018 sub-index 1; index bytes go low byte first, hence 18 10 01. The
        // answer command 0x43 announces four bytes of data in the message itself.
        QTest::newRow("identity upload") << le(0x2000, 2) + QByteArray::fromHex("40181001") + le(0, 4) << false
                                         << le(0x3000, 2) + QByteArray::fromHex("43181001") + le(EthercatSegmentConfig().vendorId, 4)
                                         << false;
    }
    void sdoDownload()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, ignoreUnlock);
        QFETCH(QByteArray, answer);
        QFETCH(bool, bootGranted);
        EthercatSegmentConfig config;
        config.faults.unlockIgnored = ignoreUnlock;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        master.setStandardMailbox(kFirstStation, config);
        master.requestState(kFirstStation, 2);
        compareAnswer(master.request(kFirstStation, 0x03, request), 0x03, answer);
        QCOMPARE(segment.unlocked(), bootGranted);
        master.requestState(kFirstStation, 3);
        QCOMPARE(master.alStatus(kFirstStation), bootGranted ? quint16(0x03) : quint16(0x12));
        // The top three bits of the command tell the kind of transfer: 0x23, 0x2B and 0x33 all
        // give 1, a download, while the upload 0x40 gives 2 and has no entry in the download log.
        if (quint8(request.at(2)) >> 5 == 1) {
            QCOMPARE(segment.sdoDownloads().size(), 1);
            // Byte 2 of the answer is the command and 0x80 marks an abort, whose code follows at
            // offset 6. In a successful answer the recorded code must be 0.
            QCOMPARE(segment.sdoDownloads().first().abortCode, getLe(answer, 2, 1) == 0x80 ? getLe(answer, 6, 4) : 0u);
        }
    }

    // The refusals a coupler may answer with, each with the code it is set to.
    void refusalSwitches_data()
    {
        QTest::addColumn<EthercatFaults>("faults");
        QTest::addColumn<QByteArray>("unlockAnswer");
        QTest::addColumn<quint16>("alStatusCode");
        EthercatFaults abort;
        abort.unlockAbortCode = 0x08000022;
        QTest::newRow("unlock aborted: BOOT then refused as without it")
            << abort << sdoAbort(0x5000, 3, 0x08000022) << quint16(0x0011);
        EthercatFaults boot;
        // Here the unlock is answered as accepted, so the refusal comes from the fault alone and
        // carries its code instead of the usual 0x0011.
        boot.bootRefusedCode = 0x0014;
        QTest::newRow("BOOT refused with the code set")
            << boot << le(0x3000, 2) + QByteArray::fromHex("6000500300000000") << quint16(0x0014);
    }
    void refusalSwitches()
    {
        QFETCH(EthercatFaults, faults);
        QFETCH(QByteArray, unlockAnswer);
        QFETCH(quint16, alStatusCode);
        EthercatSegmentConfig config;
        config.faults = faults;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        master.setStandardMailbox(kFirstStation, config);
        master.requestState(kFirstStation, 2);
        compareAnswer(master.request(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x5000, 3, config.unlockValue)),
                      0x03, unlockAnswer);
        master.requestState(kFirstStation, 3);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x12)); // PRE-OP with the error indication
        QCOMPARE(master.alStatusCode(kFirstStation), alStatusCode);
    }

    void mailboxNeedsServingState()
    {
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        master.setStandardMailbox(kFirstStation, config);
        // In INIT the firmware keeps its mailbox off (PDI control bit 0 of
        // SM0 and SM1): a write lands in plain memory and nothing answers.
        QCOMPARE(quint8(master.fprd(kFirstStation, 0x0807, 1).at(0)) & 0x01, 0x01);
        // The sync managers are set up but the state is still INIT, so only the state stands
        // between this message and being served.
        master.mailboxWrite(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x5000, 3, config.unlockValue));
        // Register 0x080D is the status byte of SM1, and bit 0x08 means that an answer is waiting
        // to be read.
        QCOMPARE(quint8(master.fprd(kFirstStation, 0x080D, 1).at(0)) & 0x08, 0x00); // SM1 not full
        QVERIFY(segment.sdoDownloads().isEmpty());
        master.requestState(kFirstStation, 2);
        // An unknown mailbox type gets a mailbox error "unsupported protocol".
        compareAnswer(master.request(kFirstStation, 0x0F, QByteArray(4, '\0')), 0x00, QByteArray::fromHex("01000200"));
        // A second write while the first answer waits unread still lands: the
        // receive mailbox is free again, the answers queue in order.
        QCOMPARE(int(master.mailboxWrite(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x6000, 1, 0))), 1);
        // The two messages differ only in the sub-index, which the slave repeats in its abort.
        // That is how the reads below can tell which answer came first.
        QCOMPARE(int(master.mailboxWrite(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x6000, 2, 0))), 1);
        compareAnswer(master.mailboxRead(kFirstStation), 0x03, sdoAbort(0x6000, 1, 0x06020000));
        compareAnswer(master.mailboxRead(kFirstStation), 0x03, sdoAbort(0x6000, 2, 0x06020000));
        QVERIFY(master.mailboxRead(kFirstStation).isEmpty());
    }

    void bootAndFoeDownload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("mailboxSize");
        QTest::newRow("empty file") << 0 << 128;
        QTest::newRow("1024 bytes") << 1024 << 128;
        // 232 bytes make packets of 116, 116 and 0. Without the empty one the slave could not know
        // that the file is over, because only a piece shorter than a full segment ends it.
        QTest::newRow("exactly two segments, then an empty one") << 2 * (128 - 12) << 128;
        QTest::newRow("large mailbox") << 4096 << 1024;
    }
    void bootAndFoeDownload()
    {
        QFETCH(int, size);
        QFETCH(int, mailboxSize);
        EthercatSegmentConfig config;
        config.mailboxOutSize = quint16(mailboxSize);
        config.mailboxInSize = quint16(mailboxSize);
        // The send mailbox moves directly behind the receive mailbox, so that the two do not
        // overlap in the 1024-byte row.
        config.mailboxInOffset = quint16(config.mailboxOutOffset + mailboxSize);
        config.expectedFileName = "/opt/fw/coupler.bin";
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x03));

        compareAnswer(master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, config.expectedFileName)),
                      0x04, foeAck(0));
        const QByteArray file = pattern(size, 3);
        const int segmentSize = master.segmentSize();
        quint32 packet = 1;
        int offset = 0;
        // Sends at least one packet, also for an empty file. 1024 bytes in pieces of 116 make
        // eight full packets and one of 96 bytes, so nine in all.
        for (;;) {
            const QByteArray part = file.mid(offset, segmentSize);
            compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(packet, part)), 0x04, foeAck(packet));
            offset += part.size();
            ++packet;
            // A last piece of exactly full size does not stop the loop. The next round takes an
            // empty piece from the end of the file and stops on that one.
            if (part.size() < segmentSize)
                break;
        }
        QCOMPARE(segment.receivedFile(), file);
        QCOMPARE(segment.receivedFileName(), config.expectedFileName);
        QVERIFY(segment.fileComplete());
        // The packet number was raised once more after the last DATA, so packet - 1 is the number
        // sent.
        QCOMPARE(segment.foe().segments, int(packet - 1));
        QCOMPARE(segment.foe().password, config.foePassword);

        master.requestState(kFirstStation, 2);
        QCOMPARE(segment.stateRequests(1), (QVector<quint8>{1, 2, 3, 2}));
        QCOMPARE(segment.eepromReads(1), (QVector<quint16>{0x14, 0x16}));
        // Formats a trace line from start, length and control byte, ending in the activate byte:
        // "SM0 0x1000 128 0x26 0x01". The start is padded to four hex digits.
        const auto sm = [](int n, quint16 start, int length, const char *control) {
            return QStringLiteral("SM%1 0x%2 %3 %4 0x01").arg(n).arg(start, 4, 16, QLatin1Char('0')).arg(length)
                .arg(QLatin1String(control));
        };
        // The whole sequence is compared, so both extra and missing steps fail. A transfer leaves
        // two entries, the write request and the completion, however many packets it took. Station
        // address writes leave none.
        QCOMPARE(segment.trace(1),
                 (QStringList{QStringLiteral("AL INIT"), QStringLiteral("SII 0x0014"), QStringLiteral("SII 0x0016"),
                              sm(0, config.mailboxOutOffset, mailboxSize, "0x26"),
                              sm(1, config.mailboxInOffset, mailboxSize, "0x22"), QStringLiteral("AL PRE-OP"),
                              QStringLiteral("SDO 0x5000:03 ok"), QStringLiteral("AL BOOT"), QStringLiteral("FoE WRQ"),
                              QStringLiteral("FoE complete"), QStringLiteral("AL PRE-OP")}));
        QVERIFY(segment.stateRequests(2).isEmpty());
        QVERIFY(segment.trace(2).isEmpty());
        QVERIFY2(!segment.ioSlaveTouched(), qPrintable(segment.ioSlaveTouches().join(QLatin1Char('\n'))));
    }

    void foeFaults_data()
    {
        QTest::addColumn<EthercatFaults>("faults");
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QByteArray>("fileName");
        QTest::addColumn<QVector<quint32>>("packets");    // DATA packet numbers sent after the WRQ
        QTest::addColumn<QVector<QByteArray>>("answers"); // mailbox type + service data, to the WRQ and each DATA; empty: none
        // Puts the mailbox type in front of the service data, so that a row can also expect an
        // answer of another type, as the emergency row does.
        const auto foe = [](const QByteArray &payload) { return QByteArray(1, 0x04) + payload; };
        const QByteArray name = "fw.bin";
        EthercatFaults none;
        QTest::newRow("wrong password") << none << true << name << QVector<quint32>{} << QVector<QByteArray>{foe(foeErr(0x800A))};
        QTest::newRow("wrong file name") << none << false << QByteArray("other.bin") << QVector<quint32>{}
                                         << QVector<QByteArray>{foe(foeErr(0x8001))};
        EthercatFaults error;
        // Segment numbers in the faults are DATA packet numbers, counted from 1: packet 1 is still
        // acknowledged here and packet 2 gets the error.
        error.foeErrorSegment = 2;
        error.foeErrorCode = 0x8003;
        QTest::newRow("error on segment 2") << error << false << name << QVector<quint32>{1, 2}
                                            << QVector<QByteArray>{foe(foeAck(0)), foe(foeAck(1)), foe(foeErr(0x8003))};
        EthercatFaults busy;
        busy.foeBusySegment = 2;
        // A busy answer does not acknowledge anything. The packet sent again under the same number
        // is then accepted and must be stored once.
        QTest::newRow("busy on segment 2, sent again") << busy << false << name << QVector<quint32>{1, 2, 2}
                                                       << QVector<QByteArray>{foe(foeAck(0)), foe(foeAck(1)),
                                                                              foe(QByteArray::fromHex("060001000000")), foe(foeAck(2))};
        EthercatFaults wrongAck;
        wrongAck.foeWrongAckSegment = 1;
        QTest::newRow("wrong ACK number") << wrongAck << false << name << QVector<quint32>{1}
                                          << QVector<QByteArray>{foe(foeAck(0)), foe(foeAck(2))};
        EthercatFaults silent;
        // The repeat goes out under a fresh mailbox counter, so it is judged by its packet number
        // and not dropped as a repeated mailbox message.
        silent.foeSilentSegment = 1;
        QTest::newRow("silent on segment 1, then sent again") << silent << false << name << QVector<quint32>{1, 1}
                                                              << QVector<QByteArray>{foe(foeAck(0)), QByteArray(), foe(foeAck(1))};
        EthercatFaults unexpected;
        // The emergency is a valid mailbox message of type 3 with CoE service 1. A master waiting
        // for an acknowledgement has to notice the type before it looks at the contents.
        unexpected.foeUnexpectedSegment = 2;
        QTest::newRow("CoE emergency instead of FoE") << unexpected << false << name << QVector<quint32>{1, 2}
                                                      << QVector<QByteArray>{foe(foeAck(0)), foe(foeAck(1)),
                                                                             QByteArray(1, 0x03) + le(0x1000, 2) + QByteArray::fromHex("005001") + QByteArray(5, '\0')};
        EthercatFaults refused;
        refused.foeWriteRequestError = 0x8002;
        refused.foeErrorText = "locked";
        QTest::newRow("WRQ refused with a code and a text") << refused << false << name << QVector<quint32>{}
                                                            << QVector<QByteArray>{foe(foeErr(0x8002) + "locked")};
        QTest::newRow("packet number skipped") << none << false << name << QVector<quint32>{1, 3}
                                               << QVector<QByteArray>{foe(foeAck(0)), foe(foeAck(1)), foe(foeErr(0x8005))};
        // An empty file name means that no write request is sent. Its place in the answers is kept
        // by an empty entry, so the indexes of the two lists still match.
        QTest::newRow("DATA before any WRQ") << none << false << QByteArray() << QVector<quint32>{1}
                                             << QVector<QByteArray>{QByteArray(), foe(foeErr(0x8004))};
    }
    void foeFaults()
    {
        QFETCH(EthercatFaults, faults);
        QFETCH(bool, wrongPassword);
        QFETCH(QByteArray, fileName);
        QFETCH(QVector<quint32>, packets);
        QFETCH(QVector<QByteArray>, answers);
        EthercatSegmentConfig config;
        config.faults = faults;
        config.expectedFileName = "fw.bin";
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        // Every DATA message carries a full segment, so no row ever ends its file. That is what
        // lets one check for an incomplete file hold for all of them.
        const QByteArray full = pattern(master.segmentSize(), 1);

        QVector<QByteArray> got;
        // Flipping one bit of the password makes it wrong whatever the configured value is.
        if (!fileName.isEmpty())
            got << master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword ^ (wrongPassword ? 0x10u : 0u), fileName));
        else
            got << QByteArray();
        for (quint32 packet : packets)
            got << master.request(kFirstStation, 0x04, Master::foeData(packet, full));
        QCOMPARE(got.size(), answers.size());
        for (int i = 0; i < answers.size(); ++i) {
            if (answers[i].isEmpty())
                QVERIFY2(got[i].isEmpty(), got[i].toHex().constData());
            else
                compareAnswer(got[i], quint8(answers[i].at(0)), answers[i].mid(1));
        }
        QVERIFY(!segment.fileComplete());
        QCOMPARE(segment.foe().writeRequests, fileName.isEmpty() ? 0 : 1);
        const QByteArray last = answers.last().mid(1);
        // Only rows ending in a FoE error are compared: type 4 in front, opcode 5 behind it. The
        // code follows the opcode and reserved byte, at offset 2.
        if (answers.last().startsWith(char(0x04)) && last.startsWith(char(0x05)))
            QCOMPARE(segment.foe().errorSent, getLe(last, 2, 4));
        // Kept: every acknowledged segment, once.
        int acknowledged = 0;
        // Skips the answer to the write request, whose ACK 0 stands for no data. An empty entry
        // fails startsWith() first, so at(1) is not reached for it.
        for (const QByteArray &a : answers.mid(1))
            acknowledged += a.startsWith(char(0x04)) && a.at(1) == 0x04 ? 1 : 0;
        // In the wrong-number row DATA 1 is answered with ACK 2, so counting acknowledgements
        // would say nothing about what was stored.
        if (faults.foeWrongAckSegment < 0)
            QCOMPARE(segment.receivedFile(), full.repeated(acknowledged));
    }

    void foeOutsideBoot()
    {
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        master.setStandardMailbox(kFirstStation, config);
        master.requestState(kFirstStation, 2);
        // The application takes no files: "bootstrap only".
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "fw.bin")), 0x04,
                      foeErr(0x8008));
        // And in BOOT the boot loader speaks no CoE.
        master.request(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x5000, 3, config.unlockValue));
        master.requestState(kFirstStation, 3);
        compareAnswer(master.request(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x5000, 3, 0)), 0x00,
                      QByteArray::fromHex("01000200"));
    }

    void startInBoot()
    {
        EthercatSegmentConfig config;
        config.startInBoot = true;
        EthercatSegment segment(config);
        Master master(segment);
        // The broadcast reaches both slaves and counts 2, although the coupler cannot follow it.
        // The states read below show the difference.
        QCOMPARE(master.exchange(BWR, 0, 0x0120, le(0x11, 2)).wkc, quint16(2)); // INIT + ack to all
        master.assignStations(2);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x03)); // no application to go to
        QCOMPARE(master.alStatus(kFirstStation + 1), quint16(0x01));
        // Its boot loader serves the mailbox as configured, also the bootstrap one.
        master.setMailbox(kFirstStation, config.bootMailboxOutOffset, config.bootMailboxOutSize,
                          config.bootMailboxInOffset, config.bootMailboxInSize);
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "a")), 0x04, foeAck(0));
        // Three bytes are less than a full segment, so this one packet completes the file.
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(1, "xyz")), 0x04, foeAck(1));
        QCOMPARE(segment.receivedFile(), QByteArray("xyz"));
        // A slave that starts in its boot loader takes a file without the unlock; the flag must
        // not be set as a side effect.
        QVERIFY(!segment.unlocked());
        // With a file it can leave BOOT.
        master.requestState(kFirstStation, 1);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x01));
    }

    // After a power cycle the coupler boots its application only when the
    // last FoE download completed; otherwise it holds BOOT with nothing to leave for.
    void bootRule_data()
    {
        QTest::addColumn<bool>("writeRequest");
        QTest::addColumn<int>("segments"); // of a file of two full segments and a short one
        QTest::addColumn<bool>("application");
        QTest::newRow("no download") << false << 0 << true;
        // The write request alone already makes the old application invalid, before any data has
        // arrived.
        QTest::newRow("write request only") << true << 0 << false;
        QTest::newRow("two of three segments") << true << 2 << false;
        QTest::newRow("complete") << true << 3 << true;
    }

    void bootRule()
    {
        QFETCH(bool, writeRequest);
        QFETCH(int, segments);
        QFETCH(bool, application);
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        // Makes three packets: two full ones and one of ten bytes, which ends the file. Stopping
        // after two therefore leaves a download that looks large but is not finished.
        const QByteArray file = pattern(2 * master.segmentSize() + 10, 5);
        if (writeRequest)
            compareAnswer(master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "a")), 0x04, foeAck(0));
        for (int k = 0; k < segments; ++k)
            compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(quint32(k + 1),
                                                                              file.mid(k * master.segmentSize(), master.segmentSize()))),
                          0x04, foeAck(quint32(k + 1)));
        // Taken before the power goes, to prove afterwards that the stored bytes survive it, also
        // those of an unfinished download.
        const QByteArray flash = segment.receivedFile();

        segment.powerCycle();
        QVERIFY(segment.powered());
        QCOMPARE(segment.applicationValid(), application);
        master.assignStations(2); // station addresses went with the power
        // With an application the coupler follows to INIT. Without one it stays in BOOT, so the
        // status read next is the visible result of the boot rule.
        master.requestState(kFirstStation, 0x01);
        QCOMPARE(master.alStatus(kFirstStation), quint16(application ? 0x01 : 0x03));
        QCOMPARE(master.alStatus(kFirstStation + 1), quint16(0x01));
        QCOMPARE(segment.receivedFile(), flash);
    }

    // The cut comes once the frame carrying DATA k has returned: its ACK is
    // never read, and the coupler comes back in BOOT without an application.
    void powerOffAfterFoeSegment()
    {
        EthercatSegmentConfig config;
        config.faults.powerOffAfterFoeSegment = 2;
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "a")), 0x04, foeAck(0));
        const QByteArray file = pattern(3 * master.segmentSize(), 6);
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(1, file.left(master.segmentSize()))), 0x04,
                      foeAck(1));
        // Only the write is sent, not the read. Counter 1 shows that the frame still made the full
        // trip before the power went.
        QCOMPARE(master.mailboxWrite(kFirstStation, 0x04, Master::foeData(2, file.mid(master.segmentSize(), master.segmentSize()))),
                 quint16(1));
        QVERIFY(!segment.powered());
        bool lost = false;
        master.exchange(BRD, 0, 0x0000, QByteArray(2, '\0'), &lost);
        QVERIFY(lost);
        // The second segment was stored although its acknowledgement never left the slave. A
        // master that resumes cannot conclude from the missing ACK that the data is missing.
        QCOMPARE(segment.receivedFile(), file.left(2 * master.segmentSize()));

        // The state read next is the one the coupler came up in, since no state is requested in
        // between.
        segment.powerOn();
        master.assignStations(2);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x03));
    }

    // A pulled cable loses every frame; the slaves keep their states.
    void silentLink()
    {
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        segment.setLinkUp(false);
        QVERIFY(!segment.linkUp());
        bool lost = false;
        master.exchange(FPRD, kFirstStation, 0x0130, QByteArray(2, '\0'), &lost);
        QVERIFY(lost);
        segment.setLinkUp(true);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x03));
        QVERIFY(segment.powered());
    }

    void stateFolderKeepsTheFlash()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        EthercatSegmentConfig config;
        config.stateFolder = dir.path();
        {
            // The first segment lives in its own block, so it is gone before a second one opens
            // the same folder. The second can know about the download only through the file.
            EthercatSegment segment(config);
            Master master(segment);
            master.toBoot(config, config.unlockValue);
            compareAnswer(master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "a")), 0x04, foeAck(0));
            compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(1, pattern(master.segmentSize(), 7))), 0x04,
                          foeAck(1));
            segment.powerOff();
        }
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("ecat.state"))));
        // No power-on call is needed: the constructor picks up the stored state and the coupler is
        // already in BOOT.
        EthercatSegment segment(config);
        QVERIFY(!segment.applicationValid());
        Master master(segment);
        master.assignStations(2);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x03));
        // The same 12 bytes of headers are taken off as in segmentSize(). One full segment without
        // a short one after it is an unfinished download, which fits the missing application.
        QCOMPARE(segment.receivedFile(), pattern(config.mailboxOutSize - 12, 7));
    }

    void slowBoot()
    {
        EthercatSegmentConfig config;
        // Ten minutes, far beyond the run time of the test, so that the first half can check the
        // waiting state without racing against the clock.
        config.faults.slowBootMs = 600000;
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x02)); // granted, not there yet
        QCOMPARE(master.alStatusCode(kFirstStation), quint16(0));
        master.requestState(kFirstStation, 3); // asking again keeps the boot loader coming

        EthercatFaults quick = config.faults;
        // The new delay applies to the next BOOT request. The long one still pending has to be
        // cancelled first, which the PRE-OP request below does.
        quick.slowBootMs = 20;
        segment.setFaults(quick);
        master.requestState(kFirstStation, 2); // changing its mind cancels the boot
        master.request(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x5000, 3, config.unlockValue));
        master.requestState(kFirstStation, 3);
        // Polls, and every try sends another frame that reads the state, so the slave gets the
        // chance to finish its boot in the meantime.
        QTRY_COMPARE(master.alStatus(kFirstStation), quint16(0x03));
    }

    void droppedFrames_data()
    {
        QTest::addColumn<bool>("onReturn");
        QTest::newRow("lost on the way in") << false;
        QTest::newRow("lost on the way back") << true;
    }
    void droppedFrames()
    {
        // The test keeps count of each frame sent, and the numbers in the remarks below must stay
        // right. One added exchange moves all later losses to other frames.
        QFETCH(bool, onReturn);
        EthercatSegmentConfig config;
        config.faults.dropEveryNthFrame = 3;
        config.faults.dropOnReturn = onReturn;
        EthercatSegment segment(config);
        Master master(segment);
        bool lost = false;
        master.exchange(BRD, 0, 0, QByteArray(2, '\0'), &lost);
        QVERIFY(!lost);
        master.exchange(BRD, 0, 0, QByteArray(2, '\0'), &lost);
        QVERIFY(!lost);
        master.exchange(APWR, 0, 0x0010, le(0x4321, 2), &lost); // third frame
        QVERIFY(lost);
        // Lost on the way back means that the slave had already taken the address; lost on the way
        // in means that it never saw it. The master cannot tell which.
        QCOMPARE(segment.stationAddress(1), quint16(onReturn ? 0x4321 : 0));
        QCOMPARE(segment.framesLost(), 1);

        // A lost mailbox write is sent again with the same counter: served once.
        master.assignStations(2); // frames 4, 5
        // Each set-up is two frames and every third is lost, so the first attempt loses SM0 and
        // the second loses SM1. After three, both have arrived whichever way the losses go.
        master.setStandardMailbox(kFirstStation, config); // 6 lost, 7
        master.setStandardMailbox(kFirstStation, config); // 8, 9 lost
        master.setStandardMailbox(kFirstStation, config); // 10, 11
        master.requestState(kFirstStation, 2);            // 12 lost
        master.requestState(kFirstStation, 2);            // 13
        QCOMPARE(master.alStatus(kFirstStation), quint16(0x02)); // 14
        const QByteArray sdo = Master::sdoDownload(0x23, 0x5000, 3, config.unlockValue);
        // The counter is fixed at 5 so that the second try is the same message. With a new counter
        // the slave would have to serve it again.
        QCOMPARE(int(master.mailboxWrite(kFirstStation, 0x03, sdo, 5)), 0); // 15 lost
        const bool servedBefore = !segment.sdoDownloads().isEmpty();
        QCOMPARE(servedBefore, onReturn);
        QCOMPARE(int(master.mailboxWrite(kFirstStation, 0x03, sdo, 5)), 1); // 16
        QCOMPARE(segment.sdoDownloads().size(), 1);
        // When the answer was lost, both writes reached the mailbox and count 2, yet the SDO log
        // holds one entry. When the request was lost, only the second write arrived.
        QCOMPARE(segment.mailboxWrites(1), onReturn ? 2 : 1);
        QVERIFY(segment.unlocked());
    }

    void lostAnswerIsRepeated()
    {
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        master.setStandardMailbox(kFirstStation, config);
        master.requestState(kFirstStation, 2);
        master.mailboxWrite(kFirstStation, 0x03, Master::sdoDownload(0x23, 0x5000, 3, config.unlockValue));
        EthercatFaults drop;
        // Loses every frame on its way back, so the slave takes part in the exchange while the
        // master sees nothing.
        drop.dropEveryNthFrame = 1;
        drop.dropOnReturn = true;
        segment.setFaults(drop);
        QVERIFY(master.mailboxRead(kFirstStation).isEmpty()); // read by the slave, lost on the way
        segment.setFaults(EthercatFaults());
        // The fault is off now, so this is a real empty mailbox: the read that got lost had
        // already emptied it, and reading again alone cannot bring the answer back.
        QVERIFY(master.mailboxRead(kFirstStation).isEmpty());
        // Toggle the repeat request (SM1 activate bit 1); the slave puts its
        // answer back and toggles the acknowledge (SM1 PDI control bit 1).
        master.fpwr(kFirstStation, 0x080E, QByteArray::fromHex("03"));
        QCOMPARE(quint8(master.fprd(kFirstStation, 0x080F, 1).at(0)) & 0x02, 0x02);
        compareAnswer(master.mailboxRead(kFirstStation), 0x03, le(0x3000, 2) + QByteArray::fromHex("6000500300000000"));
    }

    void repeatedSegmentsAreAcknowledgedAgain()
    {
        // A master whose ACK got lost sends the same DATA again under a new
        // mailbox counter: the slave acknowledges it again and keeps it once,
        // also after the short last segment ended the file.
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.toBoot(config, config.unlockValue);
        const QByteArray full = pattern(master.segmentSize(), 5);
        master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "fw.bin"));
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(1, full)), 0x04, foeAck(1));
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(1, full)), 0x04, foeAck(1));
        // Three bytes end the file, so the repeat in the next line arrives after completion. It
        // has to be acknowledged without being appended or reported as out of place.
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(2, "end")), 0x04, foeAck(2));
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(2, "end")), 0x04, foeAck(2));
        QCOMPARE(segment.receivedFile(), full + "end");
        QVERIFY(segment.fileComplete());
        // Anything else after the end is out of place.
        compareAnswer(master.request(kFirstStation, 0x04, Master::foeData(3, "x")), 0x04, foeErr(0x8004));
        QCOMPARE(segment.receivedFile(), full + "end");
    }

    void counterStartsOverAfterInit()
    {
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.assignStations(2);
        master.setStandardMailbox(kFirstStation, config);
        master.requestState(kFirstStation, 2);
        const QByteArray upload = le(0x2000, 2) + QByteArray::fromHex("40181001") + le(0, 4);
        // The counter is given explicitly so that the next write can be a true repeat. An upload
        // is used because it changes nothing in the slave.
        master.mailboxWrite(kFirstStation, 0x03, upload, 3);
        QVERIFY(!master.mailboxRead(kFirstStation).isEmpty());
        master.mailboxWrite(kFirstStation, 0x03, upload, 3); // a repeat: ignored
        QVERIFY(master.mailboxRead(kFirstStation).isEmpty());
        // A new master run starts from INIT and may reuse the counter.
        master.requestState(kFirstStation, 1);
        master.requestState(kFirstStation, 2);
        master.mailboxWrite(kFirstStation, 0x03, upload, 3);
        QVERIFY(!master.mailboxRead(kFirstStation).isEmpty());
        // Counts all three writes that reached the mailbox, including the ignored repeat, which
        // got no answer.
        QCOMPARE(segment.mailboxWrites(1), 3);
    }

    // Draws the line between what a master may do to the whole segment and what would disturb the
    // IO slave. INIT, PRE-OP, clearing sync managers and reading the EEPROM are allowed.
    void ioSlaveTouches_data()
    {
        QTest::addColumn<quint8>("cmd");
        QTest::addColumn<quint16>("address");
        QTest::addColumn<quint16>("ado");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("touched");
        QTest::newRow("broadcast INIT") << quint8(BWR) << quint16(0) << quint16(0x0120) << le(0x11, 2) << false;
        QTest::newRow("PRE-OP") << quint8(FPWR) << quint16(kFirstStation + 1) << quint16(0x0120) << le(0x02, 2) << false;
        // Sixteen zero bytes cover SM0 and SM1 together. Switching them off is harmless, whereas
        // the row further down that gives SM0 a mailbox is recorded.
        QTest::newRow("clearing sync managers") << quint8(BWR) << quint16(0) << quint16(0x0800) << QByteArray(16, '\0') << false;
        QTest::newRow("EEPROM read") << quint8(FPWR) << quint16(kFirstStation + 1) << quint16(0x0502)
                                     << le(0x0100, 2) + le(8, 4) << false;
        QTest::newRow("process memory") << quint8(FPWR) << quint16(kFirstStation + 1) << quint16(0x1000) << QByteArray(4, 'x') << true;
        QTest::newRow("broadcast BOOT") << quint8(BWR) << quint16(0) << quint16(0x0120) << le(0x03, 2) << true;
        // Position -1 is the second slave, so the record must work for every kind of addressing,
        // not only for station addresses.
        QTest::newRow("OP by position") << quint8(APWR) << quint16(-1) << quint16(0x0120) << le(0x08, 2) << true;
        QTest::newRow("a mailbox sync manager") << quint8(FPWR) << quint16(kFirstStation + 1) << quint16(0x0800)
                                                << le(0x1000, 2) + le(128, 2) + QByteArray::fromHex("26000100") << true;
        // 0x0201 combines the write command 0x0200 with the write-enable bit 0x01.
        QTest::newRow("EEPROM write") << quint8(FPWR) << quint16(kFirstStation + 1) << quint16(0x0502)
                                      << le(0x0201, 2) + le(8, 4) << true;
    }
    void ioSlaveTouches()
    {
        QFETCH(quint8, cmd);
        QFETCH(quint16, address);
        QFETCH(quint16, ado);
        QFETCH(QByteArray, data);
        QFETCH(bool, touched);
        EthercatSegment segment;
        Master master(segment);
        master.assignStations(2);
        master.exchange(cmd, address, ado, data);
        QCOMPARE(segment.ioSlaveTouched(), touched);
        for (const QString &line : segment.ioSlaveTouches())
            QVERIFY2(line.startsWith(QLatin1String("slave 2: ")), qPrintable(line));
    }

    void oddFramesPassSafely_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("unchangedButSource");
        const QByteArray head = QByteArray(6, char(0xFF)) + kMasterMac;
        QTest::newRow("another kEtherType") << head + QByteArray::fromHex("0800") + QByteArray(46, 'a') << true;
        // The header bytes 0C 40 read as 0x400C: length 12, type 4. Only type 1 carries datagrams.
        QTest::newRow("EtherCAT header type 4") << head + QByteArray::fromHex("88a40c40") + QByteArray(44, '\0') << true;
        QByteArray overlong = buildFrame({Dg{FPRD, 0, 0x0010, QByteArray(2, '\0'), 0}});
        // The low length byte becomes 0xF0, so the datagram claims 240 data bytes in a 60-byte
        // frame. The high byte with the flags stays 0.
        overlong[16 + 6] = char(0xF0); // datagram length past the frame
        QTest::newRow("datagram longer than the frame") << overlong << true;
        QByteArray shortHeader = buildFrame({Dg{BRD, 0, 0, QByteArray(2, '\0'), 0}});
        // The real length is 14, and one datagram needs at least 12. The high byte still says type
        // 1, so the length alone is what makes the frame unusable.
        shortHeader[14] = char(4); // EtherCAT length too short for one datagram
        QTest::newRow("EtherCAT length too short") << shortHeader << true;
        QTest::newRow("header only") << head + QByteArray::fromHex("88a4") << true;
        // Ten bytes do not even hold the two addresses, so there is no source to mark and the
        // frame is dropped. All longer rows must come back.
        QTest::newRow("runt") << head.left(10) << false;
    }
    void oddFramesPassSafely()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, unchangedButSource);
        EthercatSegment segment;
        const QByteArray back = segment.process(frame);
        if (!unchangedButSource) {
            QVERIFY(back.isEmpty());
            return;
        }
        QByteArray expected = frame;
        // The source is marked in these frames too, because the mark shows that the frame passed a
        // slave, not that a datagram was handled.
        expected[6] = char(expected.at(6) | 0x02);
        QCOMPARE(back.toHex(), expected.toHex());
    }

    void randomFramesNeverUpsetTheSegment_data()
    {
        QTest::addColumn<bool>("bootLoader");
        QTest::newRow("application in INIT") << false;
        QTest::newRow("boot loader serving any mailbox") << true;
    }
    void randomFramesNeverUpsetTheSegment()
    {
        // Any bytes a card may deliver: no crash, no overrun (the sanitizers
        // watch), same length back.
        QFETCH(bool, bootLoader);
        EthercatSegmentConfig config;
        config.slaveCount = 3;
        config.startInBoot = bootLoader;
        EthercatSegment segment(config);
        // A fixed seed makes each run send the same 5000 frames, so a failure can be repeated.
        QRandomGenerator random(0xECA7);
        Master(segment).assignStations(3);
        // Mixes the known commands with codes that mean nothing here (0, 15 and 200), which the
        // slaves have to pass on.
        const quint8 commands[] = {APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, ARMW, FRMW, 0, 15, 200};
        const auto any = [&](int n) { return quint16(random.bounded(n)); };
        for (int round = 0; round < 5000; ++round) {
            QVector<Dg> dgs;
            const int n = 1 + int(random.bounded(3));
            for (int i = 0; i < n; ++i) {
                Dg d;
                d.cmd = commands[random.bounded(int(sizeof commands))];
                // Favours addresses that hit one of the three slaves. A purely random address
                // would almost always miss and leave the register code unexercised.
                const quint16 positions[] = {0, 0xFFFF, 0xFFFE, kFirstStation, quint16(kFirstStation + 1), any(65536)};
                d.adp = positions[random.bounded(6)];
                // Five of the six choices aim at the register block, the sync managers, AL
                // control, the EEPROM interface or process memory; the last takes any address,
                // also where the data would run past 0xFFFF.
                const quint16 offsets[] = {any(0x1000), quint16(0x0800 + any(0x20)), quint16(0x0120 + any(4)),
                                           quint16(0x0502 + any(8)), quint16(0x1000 + any(0x400)), any(65536)};
                d.ado = offsets[random.bounded(6)];
                d.data = QByteArray(int(random.bounded(300)), '\0');
                for (char &c : d.data)
                    c = char(random.bounded(256));
                // Random bytes would seldom form a usable mailbox, so half of the fitting
                // datagrams get a well-formed pair. A send mailbox at 0xFFF0 has only 16 bytes
                // before the address space ends, while its length may be up to 2047.
                if (d.ado == 0x0800 && d.data.size() >= 16 && random.bounded(2)) {
                    // A mailbox pair anywhere, also hanging over the end of memory.
                    d.data = le(0x1000 + any(0x100), 2) + le(6 + any(300), 2) + QByteArray::fromHex("26000100")
                        + le(random.bounded(2) ? 0xFFF0 : 0x1200 + any(0x100), 2) + le(any(2048), 2)
                        + QByteArray::fromHex("22000100");
                }
                // Requests a state from 1 to 4, so that the slaves really move between states
                // instead of mostly refusing.
                if (d.ado == 0x0120 && random.bounded(2))
                    d.data = le(1 + any(4), 2);
                dgs << d;
            }
            QByteArray frame = buildFrame(dgs);
            // Changes one byte behind the Ethernet header in about a quarter of the frames, which
            // can break lengths and flags that were built correctly.
            if (random.bounded(4) == 0)
                frame[14 + int(random.bounded(frame.size() - 14))] = char(random.bounded(256));
            // Never cuts below the 14 bytes of Ethernet header. A shorter frame would be dropped
            // as a runt, and the size comparison below would fail for the wrong reason.
            if (random.bounded(8) == 0)
                frame.truncate(14 + int(random.bounded(frame.size() - 14)));
            const QByteArray back = segment.process(frame);
            QCOMPARE(back.size(), frame.size());
        }
    }

    void tsharkDecodesTheExchange()
    {
        const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        if (tshark.isEmpty())
            QSKIP("tshark is not installed");
        EthercatSegmentConfig config;
        EthercatSegment segment(config);
        Master master(segment);
        master.exchange(BRD, 0, 0x0000, QByteArray(2, '\0'));
        master.toBoot(config, config.unlockValue);
        master.request(kFirstStation, 0x04, Master::foeWrq(config.foePassword, "fw.bin"));
        // One full segment and one short one, so the capture holds both kinds of DATA and a
        // completed file.
        master.request(kFirstStation, 0x04, Master::foeData(1, pattern(master.segmentSize(), 0)));
        master.request(kFirstStation, 0x04, Master::foeData(2, "tail"));
        QVERIFY(segment.fileComplete());

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("ecat.pcap"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QDataStream out(&file);
        out.setByteOrder(QDataStream::LittleEndian);
        // The pcap file header: magic number, format version 2.4, time zone, accuracy, the largest
        // packet size and link type 1, Ethernet. The byte order set above must match the way the
        // magic number is written.
        out << quint32(0xA1B2C3D4) << quint16(2) << quint16(4) << qint32(0) << quint32(0) << quint32(65535) << quint32(1);
        quint32 usec = 0;
        for (const QByteArray &f : master.frames) {
            // Each record starts with seconds, microseconds, the stored and the original length.
            // Raising the microseconds by one per frame keeps the capture in the order it was
            // recorded.
            out << quint32(1) << usec++ << quint32(f.size()) << quint32(f.size());
            // Written raw because streaming a QByteArray would put a length of its own in front of
            // the data.
            out.writeRawData(f.constData(), f.size());
        }
        // Closing flushes the data to disk. Otherwise tshark could read a file that is cut short.
        file.close();

        QProcess process;
        process.start(tshark, {QStringLiteral("-r"), path, QStringLiteral("-V")});
        // Also false when the program could not be started, so no separate check is needed before
        // the output is read.
        QVERIFY(process.waitForFinished(120000));
        const QString text = QString::fromUtf8(process.readAllStandardOutput());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(!text.contains(QLatin1String("Malformed")), qPrintable(text.left(4000)));
        QVERIFY(!text.contains(QLatin1String("Expert Info (Error")));
        QVERIFY(text.contains(QLatin1String("EtherCAT datagram")));
        QVERIFY(text.contains(QLatin1String("CoE")));
        QVERIFY(text.contains(QLatin1String("FoE")));
        // Request and answer of every frame were decoded.
        QCOMPARE(text.count(QLatin1String("\nFrame ")) + (text.startsWith(QLatin1String("Frame ")) ? 1 : 0),
                 master.frames.size());
    }

    void simulatorNeedsAnInterface()
    {
        EthercatSimulator simulator;
        QVERIFY(!simulator.start(QStringLiteral("fvnonexist0")));
        QVERIFY(simulator.errorString().contains(QLatin1String("fvnonexist0")));
        QVERIFY(!simulator.isRunning());
    }

    void simulatorInNamespace()
    {
        VethNamespace net;
        QString why;
        if (!net.setUp(&why))
            QSKIP(qPrintable(why));
        EthercatSimulator missing;
        QVERIFY(!missing.start(net.namespaceEnd(), QStringLiteral("fenlowe-no-such-namespace")));
        QVERIFY(missing.errorString().contains(QLatin1String("fenlowe-no-such-namespace")));
        // The interface exists, but only inside the other namespace. Without the namespace name
        // the same call that works below has to fail.
        QVERIFY(!missing.start(net.namespaceEnd())); // not in this namespace

        EthercatSimulator simulator;
        QVERIFY2(simulator.start(net.namespaceEnd(), net.namespaceName()), qPrintable(simulator.errorString()));
        RawEtherSocket raw;
        QVERIFY2(raw.open(net.hostEnd(), 0x88A4, &why), qPrintable(why));
        // An empty list stands for both a failed send and no answer in time. The position writes
        // expect an answer and wait up to 5 s; the broadcast is used only while every frame is
        // lost, so 300 ms keep the test short.
        const auto roundTrip = [&](const Dg &d) {
            if (!raw.send(buildFrame({d})))
                return QVector<Dg>();
            return parseFrame(raw.receive(d.cmd == APWR ? 5000 : 300));
        };
        QCOMPARE(roundTrip(Dg{APWR, 0, 0x0010, le(kFirstStation, 2), 0}).value(0).wkc, quint16(1));
        QCOMPARE(simulator.segment().stationAddress(1), kFirstStation);
        // Faults switch while it runs: a segment losing every frame answers nothing.
        EthercatFaults lose;
        lose.dropEveryNthFrame = 1;
        simulator.segment().setFaults(lose);
        QVERIFY(roundTrip(Dg{BRD, 0, 0, QByteArray(2, '\0'), 0}).isEmpty());
        QCOMPARE(simulator.segment().framesLost(), 1);
        simulator.segment().setFaults(EthercatFaults());
        // Counter 1 only shows that the request arrived. No mailbox was set up, so the test looks
        // at the recorded request and not at the state reached.
        QCOMPARE(roundTrip(Dg{APWR, 0, 0x0120, le(0x02, 2), 0}).value(0).wkc, quint16(1));
        QCOMPARE(simulator.segment().stateRequests(1), QVector<quint8>{0x02});
        // Two of the three frames were answered; the broadcast was lost by the fault.
        QTRY_COMPARE(simulator.framesAnswered(), 2); // counted just after the send
        simulator.stop();
        QVERIFY(!simulator.isRunning());
        QVERIFY(simulator.errorString().isEmpty());
    }

    void devsimOverVethPair()
    {
        VethNamespace net;
        QString why;
        if (!net.setUp(&why))
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        const QString dump = dir.filePath(QStringLiteral("received.bin"));
        NamespaceProcess devsim;
        QString ready;
        QVERIFY2(devsim.start(net, binary(QStringLiteral("fenlowe-devsim")),
                              {QStringLiteral("ecat"), QStringLiteral("--interface"), net.namespaceEnd(),
                               QStringLiteral("--slaves"), QStringLiteral("3"), QStringLiteral("--start-in-boot"),
                               QStringLiteral("--dump-file"), dump, QStringLiteral("--trace")},
                              &ready),
                 qPrintable(ready));
        QCOMPARE(ready, QStringLiteral("ecat simulator on %1 (3 slaves)").arg(net.namespaceEnd()));

        RawEtherSocket raw;
        QVERIFY2(raw.open(net.hostEnd(), 0x88A4, &why), qPrintable(why));
        // Sends several datagrams in one frame, in the order given. An empty result means that
        // sending failed or that no marked frame came in time, and the size checks after each call
        // catch it.
        const auto roundTrip = [&](const QVector<Dg> &dgs) {
            const QByteArray request = buildFrame(dgs);
            if (!raw.send(request))
                return QVector<Dg>();
            QByteArray back = raw.receive(5000);
            while (!back.isEmpty() && !(quint8(back.at(6)) & 0x02)) // not our own request echoed
                back = raw.receive(5000);
            return parseFrame(back);
        };
        QVector<Dg> back = roundTrip({Dg{BRD, 0, 0x0000, QByteArray(2, '\0'), 0}});
        QCOMPARE(back.size(), 1);
        QCOMPARE(int(back[0].wkc), 3);
        // A whole small download on the wire: stations, mailbox, WRQ, one DATA.
        const EthercatSegmentConfig c;
        // Builds a FoE mailbox message by hand, because Master talks to a segment object and not
        // to a socket. The two calls use counters 1 and 2; the same counter twice would make the
        // second message a repeat.
        const auto mailbox = [&](quint8 counter, const QByteArray &payload) {
            QByteArray m = le(quint16(payload.size()), 2) + le(0, 2) + QByteArray(1, '\0');
            m.append(char(0x04 | (counter << 4)));
            m += payload;
            m.append(QByteArray(c.mailboxOutSize - m.size(), '\0'));
            return m;
        };
        // Slaves handle the datagrams in order, so the last one can already read the answer to the
        // write request in the fourth. The sync managers must come before both.
        back = roundTrip({Dg{APWR, 0, 0x0010, le(kFirstStation, 2), 0},
                          Dg{FPWR, kFirstStation, 0x0800, le(c.mailboxOutOffset, 2) + le(c.mailboxOutSize, 2) + QByteArray::fromHex("26000100"), 0},
                          Dg{FPWR, kFirstStation, 0x0808, le(c.mailboxInOffset, 2) + le(c.mailboxInSize, 2) + QByteArray::fromHex("22000100"), 0},
                          Dg{FPWR, kFirstStation, c.mailboxOutOffset, mailbox(1, Master::foeWrq(c.foePassword, "fw.bin")), 0},
                          Dg{FPRD, kFirstStation, c.mailboxInOffset, QByteArray(c.mailboxInSize, '\0'), 0}});
        QCOMPARE(back.size(), 5);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(int(back[i].wkc), 1);
        QCOMPARE(int(back[4].wkc), 1);
        // Skips the six bytes of mailbox header and compares the six bytes of the FoE
        // acknowledgement; the rest of the mailbox is filler.
        QCOMPARE(back[4].data.mid(6, 6).toHex(), foeAck(0).toHex());
        // Eight bytes are far less than a full segment, so this single packet ends the file.
        back = roundTrip({Dg{FPWR, kFirstStation, c.mailboxOutOffset, mailbox(2, Master::foeData(1, "firmware")), 0},
                          Dg{FPRD, kFirstStation, c.mailboxInOffset, QByteArray(c.mailboxInSize, '\0'), 0}});
        QCOMPARE(back.size(), 2);
        QCOMPARE(back[1].data.mid(6, 6).toHex(), foeAck(1).toHex());

        const QString summary = devsim.stop();
        QCOMPARE(devsim.exitCode(), 0);
        // One broadcast and two download frames make three. Any further frame sent in this test
        // changes the number in the summary.
        QVERIFY2(summary.contains(QLatin1String("3 frames, 0 lost")), qPrintable(summary));
        QVERIFY2(summary.contains(QLatin1String("file \"fw.bin\" 8 bytes in 1 segments, complete")), qPrintable(summary));
        QVERIFY2(summary.contains(QLatin1String("IO slaves untouched")), qPrintable(summary));
        QVERIFY2(summary.contains(QLatin1String("\n  slave 1: SM0 0x1000 128 0x26 0x01, SM1 0x1080 128 0x22 0x01, FoE WRQ, FoE complete\n")),
                 qPrintable(summary));
        QFile received(dump);
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), QByteArray("firmware"));
    }
};

// The class needs no window system, so this main creates a QCoreApplication and also runs without
// a display. The generated moc code is included after the class because a Q_OBJECT class in a
// source file has no header to process.
QTEST_GUILESS_MAIN(TestEthercatSim)
#include "tst_ethercat_sim.moc"
