// The dotted IPv4 address: how a tab reads one back out of a stored text, and
// which texts the command line takes as an address.

#include "core/ipv4_address.h"

#include <QtTest>

class TestIpv4Address : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data();
    void addresses();
    void parsing_data();
    void parsing();
};

void TestIpv4Address::addresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("found"); // findOctets
    QTest::addColumn<bool>("address");      // isAddress

    const QStringList none;
    QTest::newRow("plain") << "192.168.0.212" << QStringList{"192", "168", "0", "212"} << true;
    QTest::newRow("lowest") << "0.0.0.0" << QStringList{"0", "0", "0", "0"} << true;
    QTest::newRow("highest") << "255.255.255.255" << QStringList{"255", "255", "255", "255"} << true;
    QTest::newRow("2xx octets") << "249.250.199.200" << QStringList{"249", "250", "199", "200"} << true;
    // A search, not a whole match: what surrounds an address does not hide it...
    QTest::newRow("text around") << "ip=172.16.5.4;" << QStringList{"172", "16", "5", "4"} << false;
    QTest::newRow("fifth field") << "1.2.3.4.5" << QStringList{"1", "2", "3", "4"} << false;
    // ...and an octet out of range is read from its last digits.
    QTest::newRow("256") << "256.1.1.1" << QStringList{"56", "1", "1", "1"} << false;
    QTest::newRow("300") << "300.1.1.1" << QStringList{"00", "1", "1", "1"} << false;
    QTest::newRow("four digits") << "1.2.3.1000" << QStringList{"1", "2", "3", "100"} << false;
    QTest::newRow("leading zero") << "010.0.0.1" << QStringList{"010", "0", "0", "1"} << false;
    QTest::newRow("three fields") << "1.2.3" << none << false;
    QTest::newRow("empty field") << "1..3.4" << none << false;
    QTest::newRow("negative") << "1.2.3.-4" << none << false;
    QTest::newRow("letters") << "abc" << none << false;
    QTest::newRow("empty") << "" << none << false;
    QTest::newRow("space before") << " 1.2.3.4" << QStringList{"1", "2", "3", "4"} << false;
    QTest::newRow("newline after") << "1.2.3.4\n" << QStringList{"1", "2", "3", "4"} << false;
}

void TestIpv4Address::addresses()
{
    QFETCH(QString, text);
    QFETCH(QStringList, found);
    QFETCH(bool, address);
    QCOMPARE(ipv4_address::findOctets(text), found);
    QCOMPARE(ipv4_address::isAddress(text), address);
}

// How the coupler reads its four fields: leading zeros are decimal, and the
// address it then talks to is written without them.
void TestIpv4Address::parsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain") << "192.168.0.212" << true << quint32(0xC0A800D4) << "192.168.0.212";
    QTest::newRow("zeros") << "0.0.0.0" << true << quint32(0) << "0.0.0.0";
    QTest::newRow("highest") << "255.255.255.255" << true << quint32(0xFFFFFFFF) << "255.255.255.255";
    QTest::newRow("leading zero is decimal") << "010.0.0.1" << true << quint32(0x0A000001) << "10.0.0.1";
    QTest::newRow("empty octet") << "192.168..212" << false << quint32(0) << QString();
    QTest::newRow("octet 256") << "192.168.0.256" << false << quint32(0) << QString();
    QTest::newRow("four digits") << "1.2.3.0001" << false << quint32(0) << QString();
    QTest::newRow("five octets") << "1.2.3.4.5" << false << quint32(0) << QString();
    QTest::newRow("trailing blank") << "1.2.3.4 " << false << quint32(0) << QString();
}

void TestIpv4Address::parsing()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(quint32, address);
    QFETCH(QString, written);
    quint32 parsed = 0x12345678;
    QCOMPARE(ipv4_address::parse(text, parsed), valid);
    QCOMPARE(parsed, valid ? address : quint32(0x12345678));
    if (valid)
        QCOMPARE(ipv4_address::text(parsed), written);
}

QTEST_GUILESS_MAIN(TestIpv4Address)
#include "tst_ipv4_address.moc"
