/*
 * Checks the bytes of EtherCAT frames, of the mailboxes inside them and of the CoE and FoE
 * services inside those, by building against fixed hex and by parsing fixed hex. The layers nest:
 * buildMailbox wraps a service, the mailbox becomes the data of a datagram, and buildFrame puts
 * the datagrams behind an Ethernet header. Input that does not fit gives an empty QByteArray from
 * the builders; the parsers answer with false or SdoReply::Other. The last test writes whole
 * frames to a capture file and has tshark, if installed, decode them as an independent judge.
 */
#include "ethercat/ec_frame.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using namespace ethercat;

namespace {

// Spaces only group the digits. The text is in wire order, so the little-endian station address
// 0x1001 reads 0110.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// irq and circulated keep the defaults of Datagram; a test that needs them sets them afterwards.
// No length is given, as the builder has to derive it from the data.
Datagram datagram(quint8 command, quint8 index, quint16 adp, quint16 ado, const QByteArray &data, quint16 wkc = 0)
{
    Datagram d;
    d.command = command;
    d.index = index;
    d.adp = adp;
    d.ado = ado;
    d.data = data;
    d.workingCounter = wkc;
    return d;
}

// Its first byte is 00, with bit 0x02 clear; returnedFrameMark() depends on that.
const QByteArray kSource = hex("001122334455");

} // namespace

// Lets QTest hold the vector in a data column. The macro has to stand at global scope, hence the
// qualified name.
Q_DECLARE_METATYPE(QVector<ethercat::Datagram>)

class TestEthercatFrame : public QObject
{
    Q_OBJECT

private slots:
    void buildFrame_data();
    void buildFrame();
    void buildFrameRefusesWhatDoesNotFit();
    void parseFrameRoundTrip();
    void parseFrameRejectsMalformed_data();
    void parseFrameRejectsMalformed();
    void returnedFrameMark();
    void autoIncrementAddresses();
    void mailbox_data();
    void mailbox();
    void parseMailbox_data();
    void parseMailbox();
    void mailboxCounter();
    void sdoDownloadReply_data();
    void sdoDownloadReply();
    void foeParse_data();
    void foeParse();
    void tsharkDecodesOurFrames();
};

void TestEthercatFrame::buildFrame_data()
{
    QTest::addColumn<QVector<Datagram>>("datagrams");
    QTest::addColumn<QByteArray>("expected");

    // The header word 0x100E holds type 1 in its top four bits and length 14: 10 bytes of datagram
    // header, 2 of data, 2 of working counter. With 14 bytes of Ethernet header and these 2 the
    // frame has 30 bytes, so 30 zeros bring it to 60.
    QTest::newRow("FPRD AL status, padded to 60 bytes")
        << QVector<Datagram>{datagram(Fprd, 0x12, 0x1001, 0x0130, QByteArray(2, '\0'))}
        << hex("ffffffffffff 001122334455 88a4 0e10"
               "04 12 0110 3001 0200 0000 0000 0000")
               + QByteArray(30, '\0');
    // Two datagrams of 14 bytes give length 0x1C. The first has 0x8002 as its length word, where
    // the top bit says that another follows; the last one has it clear.
    QTest::newRow("APWR station address then BRD: more bit on the first")
        << QVector<Datagram>{datagram(Apwr, 0x01, 0xFFFF, 0x0010, hex("0110")),
                             datagram(Brd, 0x02, 0x0000, 0x0000, hex("0000"))}
        << hex("ffffffffffff 001122334455 88a4 1c10"
               "02 01 ffff 1000 0280 0000 0110 0000"
               "07 02 0000 0000 0200 0000 0000 0000")
               + QByteArray(16, '\0');
    QTest::newRow("working counter and irq kept")
        << QVector<Datagram>{[] {
               Datagram d = datagram(Fpwr, 0xFE, 0x1001, 0x0120, hex("0300"), 0x0001);
               // The irq word goes between length and data as 0201, and the working counter
               // follows the data as 0100.
               d.irq = 0x0102;
               return d;
           }()}
        << hex("ffffffffffff 001122334455 88a4 0e10"
               "05 fe 0110 2001 0200 0201 0300 0100")
               + QByteArray(30, '\0');
    // 10 + 100 + 2 is 112, or 0x70 in the header. The whole frame has 128 bytes, already above the
    // minimum of 60.
    const QByteArray big(100, char(0xA5));
    QTest::newRow("long datagram: no padding")
        << QVector<Datagram>{datagram(Fpwr, 7, 0x1001, 0x1000, big)}
        << hex("ffffffffffff 001122334455 88a4 7010" "05 07 0110 0010 6400 0000") + big + hex("0000");
}

void TestEthercatFrame::buildFrame()
{
    QFETCH(QVector<Datagram>, datagrams);
    QFETCH(QByteArray, expected);
    // The namespace is spelled out because the test slot of the same name hides the function
    // inside this class.
    QCOMPARE(ethercat::buildFrame(kSource, datagrams).toHex(' '), expected.toHex(' '));
}

void TestEthercatFrame::buildFrameRefusesWhatDoesNotFit()
{
    // A full datagram is still accepted; one byte more is refused with an empty result, as are an
    // empty list and a source address that is not six bytes long.
    QVERIFY(!ethercat::buildFrame(kSource, {datagram(Fpwr, 0, 1, 0x1000, QByteArray(kMaximumDatagramData, 'x'))}).isEmpty());
    QVERIFY(ethercat::buildFrame(kSource, {datagram(Fpwr, 0, 1, 0x1000, QByteArray(kMaximumDatagramData + 1, 'x'))}).isEmpty());
    QVERIFY(ethercat::buildFrame(kSource, {}).isEmpty());
    QVERIFY(ethercat::buildFrame(QByteArray(5, '\0'), {datagram(Brd, 0, 0, 0, QByteArray(2, '\0'))}).isEmpty());
}

void TestEthercatFrame::parseFrameRoundTrip()
{
    Datagram returned = datagram(Fprd, 9, 0x1002, 0x1080, hex("0a000000000304000000"), 1);
    returned.circulated = true;
    // Two datagrams of different size: the second is found only if the length of the first is read
    // correctly, and the circulated flag of the second must not disturb its own length.
    const QVector<Datagram> sent{datagram(Fpwr, 8, 0x1002, 0x1000, QByteArray(128, '\x11'), 1), returned};
    QVector<Datagram> parsed;
    QVERIFY(parseFrame(ethercat::buildFrame(kSource, sent), &parsed));
    // A failed comparison leaves the function, so the loop does not index past a shorter result.
    QCOMPARE(parsed.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(parsed[i].command, sent[i].command);
        QCOMPARE(parsed[i].index, sent[i].index);
        QCOMPARE(parsed[i].adp, sent[i].adp);
        QCOMPARE(parsed[i].ado, sent[i].ado);
        QCOMPARE(parsed[i].data, sent[i].data);
        QCOMPARE(parsed[i].workingCounter, sent[i].workingCounter);
        QCOMPARE(parsed[i].circulated, sent[i].circulated);
    }
}

void TestEthercatFrame::parseFrameRejectsMalformed_data()
{
    QTest::addColumn<QByteArray>("frame");
    const QByteArray eth = hex("ffffffffffff 001122334455 88a4");
    // Only the 14 bytes of Ethernet header, with no EtherCAT header after them.
    QTest::newRow("too short for the headers") << eth;
    // Apart from the EtherType this frame is well formed, so nothing else can be the cause of the
    // refusal.
    QTest::newRow("other EtherType") << hex("ffffffffffff 001122334455 0800 0e10 04 12 0110 3001 0200 0000 0000 0000");
    QTest::newRow("not a command frame (type 4)") << eth + hex("0e40 04 12 0110 3001 0200 0000 0000 0000");
    // The header promises 32 bytes where 14 follow.
    QTest::newRow("header length past the end") << eth + hex("2010 04 12 0110 3001 0200 0000 0000 0000");
    // A data length of 4 needs 10 + 4 + 2 = 16 bytes, two more than the header allows.
    QTest::newRow("datagram length past the header length") << eth + hex("0e10 04 12 0110 3001 0400 0000 0000 0000");
    QTest::newRow("more bit with nothing after") << eth + hex("0e10 04 12 0110 3001 0280 0000 0000 0000");
    // The length of 12 covers the datagram header and 2 data bytes and ends before the counter.
    QTest::newRow("no room for the working counter") << eth + hex("0c10 04 12 0110 3001 0200 0000 0000");
}

void TestEthercatFrame::parseFrameRejectsMalformed()
{
    QFETCH(QByteArray, frame);
    QVector<Datagram> parsed;
    QVERIFY(!parseFrame(frame, &parsed));
}

void TestEthercatFrame::returnedFrameMark()
{
    QByteArray frame = ethercat::buildFrame(kSource, {datagram(Brd, 0, 0, 0, QByteArray(2, '\0'))});
    QVERIFY(!isReturnedFrame(frame));
    QCOMPARE(frameSource(frame), kSource);
    // Byte 6 is the first of the source address, after six of destination. Setting bit 0x02 turns
    // its 00 into 02, which marks a frame that has come back.
    frame[6] = char(quint8(frame[6]) | 0x02);
    QVERIFY(isReturnedFrame(frame));
}

void TestEthercatFrame::autoIncrementAddresses()
{
    // A position n is sent as minus n in 16 bits, so 2 becomes 0xFFFE. Each device adds one in
    // passing, and the device that receives 0 is the one addressed.
    QCOMPARE(autoIncrementAddress(0), quint16(0x0000));
    QCOMPARE(autoIncrementAddress(1), quint16(0xFFFF));
    QCOMPARE(autoIncrementAddress(2), quint16(0xFFFE));
}

void TestEthercatFrame::mailbox_data()
{
    // The builders already run while the rows are made; mailbox() only compares their results.
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");

    // The service has 10 bytes, hence 0a00. In the byte 33 the low digit is the type and the high
    // digit the counter. 6 + 10 bytes and 8 zeros make up the mailbox size of 24.
    QTest::newRow("CoE SDO download of 4 bytes to 0x5000:03, counter 3, padded to SM0")
        << buildMailbox(MailboxCoe, 3, buildSdoDownloadExpedited(0x5000, 3, hex("78563412")), 24)
        << hex("0a00 0000 00 33  0020 23 0050 03 78563412") + QByteArray(8, '\0');
    // The command byte is 0x23 plus four times the number of unused data bytes: three unused give
    // 0x2F, two give 0x2B. The data field stays four bytes long, filled with zeros.
    QTest::newRow("SDO download of 1 byte: n = 3")
        << buildSdoDownloadExpedited(0x1C12, 0, hex("01")) << hex("0020 2f 121c 00 01000000");
    QTest::newRow("SDO download of 2 bytes: n = 2")
        << buildSdoDownloadExpedited(0x6040, 1, hex("0f00")) << hex("0020 2b 4060 01 0f000000");
    // 6 bytes of header and 12 of service fill the 18 exactly, so there is no padding, and no zero
    // byte ends the name.
    QTest::newRow("FoE write request: password, then the name")
        << buildMailbox(MailboxFoe, 7, buildFoeWriteRequest(0x87654321, "fw.bin"), 18)
        << hex("0c00 0000 00 74  02 00 21436587") + QByteArray("fw.bin");
    QTest::newRow("FoE data packet 2")
        << buildFoeData(2, "ab", 2) << hex("03 00 02000000 6162");
    // A null pointer is allowed with length 0. The four different digits of the packet number show
    // its byte order.
    QTest::newRow("FoE empty last packet")
        << buildFoeData(0x01020304, nullptr, 0) << hex("03 00 04030201");
    // 11 + 6 bytes are one more than the mailbox of 16 holds; nothing is cut to fit.
    QTest::newRow("service larger than the mailbox")
        << buildMailbox(MailboxFoe, 1, QByteArray(11, 'x'), 16) << QByteArray();
    QTest::newRow("SDO of 5 bytes is not expedited")
        << buildSdoDownloadExpedited(0x5000, 3, hex("0102030405")) << QByteArray();
}

void TestEthercatFrame::mailbox()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);
    QCOMPARE(built.toHex(' '), expected.toHex(' '));
}

void TestEthercatFrame::parseMailbox_data()
{
    QTest::addColumn<QByteArray>("mailbox");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("counter");
    QTest::addColumn<QByteArray>("service");

    // 54 is counter 5 and type 4. The length of 6 ends the service, so the ten zeros after it must
    // not appear in the result.
    QTest::newRow("FoE ACK with padding after it")
        << hex("0600 0110 02 54 04 00 00000000") + QByteArray(10, '\0') << true << int(MailboxFoe) << 5
        << hex("04 00 00000000");
    QTest::newRow("mailbox error service") << hex("0400 0000 00 10 0100 0600") << true << int(MailboxError) << 1
                                           << hex("0100 0600");
    // The length says 8, but only 6 bytes follow the header.
    QTest::newRow("length runs past the buffer") << hex("0800 0000 00 14 04 00 00000000") << false << 0 << 0
                                                 << QByteArray();
    QTest::newRow("shorter than a header") << hex("0000 0000 00") << false << 0 << 0 << QByteArray();
}

void TestEthercatFrame::parseMailbox()
{
    QFETCH(QByteArray, mailbox);
    QFETCH(bool, ok);
    MailboxHeader header;
    QByteArray parsed;
    QCOMPARE(ethercat::parseMailbox(mailbox, &header, &parsed), ok);
    // The remaining columns of a refused row are placeholders and are not compared.
    if (!ok)
        return;
    QFETCH(int, type);
    QFETCH(int, counter);
    QFETCH(QByteArray, service);
    QCOMPARE(int(header.type), type);
    QCOMPARE(int(header.counter), counter);
    QCOMPARE(parsed, service);
}

void TestEthercatFrame::mailboxCounter()
{
    // 0 is only the start value; after 7 comes 1.
    quint8 counter = 0;
    QVector<int> seen;
    for (int i = 0; i < 9; ++i)
        seen << (counter = nextMailboxCounter(counter));
    QCOMPARE(seen, (QVector<int>{1, 2, 3, 4, 5, 6, 7, 1, 2}));
}

void TestEthercatFrame::sdoDownloadReply_data()
{
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<int>("reply");
    QTest::addColumn<quint32>("abortCode");

    QTest::newRow("download response") << hex("0030 60 0050 03 00000000") << int(SdoReply::DownloadConfirmed) << 0u;
    // An abort comes under service 2, as 0x2000, and not 3 like the response, so the parser has to
    // accept both. The code is little-endian: 11000906 is 0x06090011.
    QTest::newRow("abort: value range exceeded") << hex("0020 80 0050 03 11000906") << int(SdoReply::Abort)
                                                 << 0x06090011u;
    // 0150 is index 0x5001, not the 0x5000 that the test asks about.
    QTest::newRow("response for another object") << hex("0030 60 0150 03 00000000") << int(SdoReply::Other) << 0u;
    QTest::newRow("response for another sub-index") << hex("0030 60 0050 02 00000000") << int(SdoReply::Other) << 0u;
    QTest::newRow("upload response is no download confirmation") << hex("0030 43 0050 03 78563412")
                                                                  << int(SdoReply::Other) << 0u;
    QTest::newRow("emergency") << hex("0010 0000 00 0000000000") << int(SdoReply::Other) << 0u;
    QTest::newRow("short") << hex("0030 60 00") << int(SdoReply::Other) << 0u;
}

void TestEthercatFrame::sdoDownloadReply()
{
    QFETCH(QByteArray, service);
    QFETCH(int, reply);
    QFETCH(quint32, abortCode);
    // Rows other than the abort expect this 0 to be still there after the call.
    quint32 code = 0;
    QCOMPARE(int(parseSdoDownloadReply(service, 0x5000, 3, &code)), reply);
    QCOMPARE(code, abortCode);
}

void TestEthercatFrame::foeParse_data()
{
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("opCode");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("entire");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("ACK 5") << hex("04 00 05000000") << true << int(FoeAck) << 5u << 0 << 0 << QByteArray();
    // The error code goes to value, and the bytes after it to data as the text.
    QTest::newRow("ERROR with text") << hex("05 00 01800000") + QByteArray("not found") << true << int(FoeError)
                                     << 0x8001u << 0 << 0 << QByteArray("not found");
    // BUSY splits the four bytes that other messages use for one number into two 16-bit ones: 0a00
    // is 10 and 6400 is 100. The value stays 0.
    QTest::newRow("BUSY 10 of 100") << hex("06 00 0a00 6400") << true << int(FoeBusy) << 0u << 10 << 100
                                    << QByteArray();
    QTest::newRow("DATA 1") << hex("03 00 01000000 ffff") << true << int(FoeData) << 1u << 0 << 0 << hex("ffff");
    QTest::newRow("unknown op code") << hex("09 00 00000000") << false << 0 << 0u << 0 << 0 << QByteArray();
    QTest::newRow("op code 0") << hex("00 00 00000000") << false << 0 << 0u << 0 << 0 << QByteArray();
    QTest::newRow("short") << hex("04 00 0500") << false << 0 << 0u << 0 << 0 << QByteArray();
}

void TestEthercatFrame::foeParse()
{
    QFETCH(QByteArray, service);
    QFETCH(bool, ok);
    FoeMessage message;
    QCOMPARE(parseFoe(service, &message), ok);
    if (!ok)
        return;
    QFETCH(int, opCode);
    QFETCH(quint32, value);
    QFETCH(int, done);
    QFETCH(int, entire);
    QFETCH(QByteArray, data);
    QCOMPARE(int(message.opCode), opCode);
    QCOMPARE(message.value, value);
    QCOMPARE(int(message.done), done);
    QCOMPARE(int(message.entire), entire);
    QCOMPARE(message.data, data);
}

void TestEthercatFrame::tsharkDecodesOurFrames()
{
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QSKIP("tshark is not installed");

    // A capture of what a download sends: discovery, the unlock SDO and FoE.
    const quint16 station = 0x1001;
    const QVector<QByteArray> frames{
        ethercat::buildFrame(kSource, {datagram(Brd, 1, 0, 0x0000, QByteArray(2, '\0'))}),
        ethercat::buildFrame(kSource, {datagram(Apwr, 2, 0, 0x0010, hex("0110"))}),
        ethercat::buildFrame(kSource, {datagram(Fpwr, 3, station, 0x0120, hex("0200"))}),
        ethercat::buildFrame(kSource,
                             {datagram(Fpwr, 4, station, 0x1000,
                                       buildMailbox(MailboxCoe, 1, buildSdoDownloadExpedited(0x5000, 3, hex("78563412")), 128)),
                              datagram(Fprd, 5, station, 0x1080, QByteArray(128, '\0'))}),
        ethercat::buildFrame(kSource, {datagram(Fpwr, 6, station, 0x1000,
                                                buildMailbox(MailboxFoe, 2, buildFoeWriteRequest(0x11223344, "fw.bin"), 512))}),
        ethercat::buildFrame(kSource, {datagram(Fpwr, 7, station, 0x1000,
                                                buildMailbox(MailboxFoe, 3, buildFoeData(1, QByteArray(500, '\x5a').constData(), 500), 512))}),
    };

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ecat.pcap"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file header of a pcap capture in little-endian order: magic, version 2.4, two unused
    // words, a snapshot length of 65535 and link type 1, Ethernet.
    QByteArray capture = hex("d4c3b2a1 0200 0400 00000000 00000000 ffff0000 01000000");
    for (int i = 0; i < frames.size(); ++i) {
        // A refused frame comes back empty and would otherwise end up in the capture as a record
        // without bytes.
        QVERIFY(!frames[i].isEmpty());
        uchar record[16];
        // Each record header holds seconds, microseconds, stored length and original length. The
        // two lengths are equal since no frame is cut.
        qToLittleEndian<quint32>(quint32(i + 1), record);
        qToLittleEndian<quint32>(0, record + 4);
        qToLittleEndian<quint32>(quint32(frames[i].size()), record + 8);
        qToLittleEndian<quint32>(quint32(frames[i].size()), record + 12);
        capture += QByteArray(reinterpret_cast<const char *>(record), 16) + frames[i];
    }
    file.write(capture);
    // Closing writes out what is still buffered; tshark is another process and must find the whole
    // file.
    file.close();

    QProcess process;
    process.start(tshark, {QStringLiteral("-r"), path, QStringLiteral("-V")});
    QVERIFY(process.waitForFinished(60000));
    const QString verbose = QString::fromUtf8(process.readAllStandardOutput());
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(!verbose.contains(QLatin1String("Malformed"), Qt::CaseInsensitive), qPrintable(verbose));
    QVERIFY2(!verbose.contains(QLatin1String("Expert Info (Warning"), Qt::CaseInsensitive), qPrintable(verbose));

    // The finished process object is used again. This run prints one line per frame with the
    // chosen fields in the order given, separated by semicolons.
    process.start(tshark, {QStringLiteral("-r"), path, QStringLiteral("-T"), QStringLiteral("fields"),
                           QStringLiteral("-E"), QStringLiteral("separator=;"),
                           QStringLiteral("-e"), QStringLiteral("ecat_mailbox.coe.sdoidx"),
                           QStringLiteral("-e"), QStringLiteral("ecat_mailbox.coe.sdosub"),
                           QStringLiteral("-e"), QStringLiteral("ecat_mailbox.foe_opmode"),
                           QStringLiteral("-e"), QStringLiteral("ecat_mailbox.foe_filename"),
                           QStringLiteral("-e"), QStringLiteral("ecat_mailbox.foe_packetno")});
    QVERIFY(process.waitForFinished(60000));
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // A frame without any of these fields still prints its separators, so SkipEmptyParts drops
    // only the end of the output and line numbers match frame numbers.
    QCOMPARE(lines.size(), frames.size());
    // Either width of the printed index is accepted, four or eight digits.
    QVERIFY2(lines[3].startsWith(QLatin1String("0x5000;0x03")) || lines[3].startsWith(QLatin1String("0x00005000;0x03")),
             qPrintable(lines[3]));
    QVERIFY2(lines[4].contains(QLatin1String("fw.bin")), qPrintable(lines[4]));
    // The packet number is the last field asked for, so it ends the line.
    QVERIFY2(lines[5].endsWith(QLatin1String(";1")), qPrintable(lines[5]));
}

QTEST_GUILESS_MAIN(TestEthercatFrame)
#include "tst_ethercat_frame.moc"
