/*
 * Looks up device return and error codes in four tables and compares each text with a fixed one. A
 * row carries the name of its table, and codes() picks the lookup function by that name, so a new
 * row needs no new test code. A code that its table lacks must give an empty text.
 */
#include "core/device_codes.h"

#include <QtTest>

// A few rows of each standard's table, the edges included, and codes that no
// table holds: a wrong row here would name the wrong reason to an engineer.
class TestDeviceCodes : public QObject
{
    Q_OBJECT

private slots:
    void codes_data();
    void codes();
};

void TestDeviceCodes::codes_data()
{
    QTest::addColumn<QString>("table");
    // Wide enough for the 32-bit SDO abort codes; codes() narrows it for the tables that take
    // less.
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("isp 0") << "isp" << 0u << "CMD_SUCCESS";
    QTest::newRow("isp 8") << "isp" << 8u << "SECTOR_NOT_BLANK";
    QTest::newRow("isp 9") << "isp" << 9u << "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION";
    QTest::newRow("isp 19") << "isp" << 19u << "CODE_READ_PROTECTION_ENABLED";
    // One past the last ISP row. QString treats null and empty as equal, so the lookup may return
    // either.
    QTest::newRow("isp 20 unknown") << "isp" << 20u << "";

    QTest::newRow("sdo object") << "sdo" << 0x06020000u << "Object does not exist in the object dictionary";
    QTest::newRow("sdo stored") << "sdo" << 0x08000020u << "Data cannot be transferred or stored to the application";
    QTest::newRow("sdo sub-index") << "sdo" << 0x06090011u << "Sub-index does not exist";
    QTest::newRow("sdo toggle") << "sdo" << 0x05030000u << "Toggle bit not alternated";
    QTest::newRow("sdo unknown") << "sdo" << 0x12345678u << "";

    QTest::newRow("foe first") << "foe" << 0x8000u << "Not defined";
    QTest::newRow("foe password") << "foe" << 0x8002u << "Access denied";
    QTest::newRow("foe last") << "foe" << 0x800Bu << "Program Error";
    QTest::newRow("foe past the table") << "foe" << 0x800Cu << "";

    QTest::newRow("al state change") << "al" << 0x0011u << "Invalid requested state change";
    QTest::newRow("al bootstrap") << "al" << 0x0013u << "Bootstrap not supported";
    QTest::newRow("al firmware") << "al" << 0x0014u << "No valid firmware";
    QTest::newRow("al unknown") << "al" << 0x00FFu << "";
}

void TestDeviceCodes::codes()
{
    QFETCH(QString, table);
    QFETCH(quint32, code);
    QFETCH(QString, text);
    QString got;
    // A table name not listed here falls through to the AL status lookup, so a misspelt name would
    // be tested against the wrong table.
    if (table == QLatin1String("isp"))
        got = device_codes::ispReturnName(int(code));
    else if (table == QLatin1String("sdo"))
        got = device_codes::sdoAbortText(code);
    else if (table == QLatin1String("foe"))
        got = device_codes::foeErrorText(code);
    else
        got = device_codes::alStatusText(quint16(code));
    QCOMPARE(got, text);
}

// No QCoreApplication is created, so the lookups must work without one.
QTEST_APPLESS_MAIN(TestDeviceCodes)
#include "tst_device_codes.moc"
