/*
 * Holds one set of settings in two forms, the exact file bytes and the key/value map, and checks
 * that the reader and the writer turn each into the other. Further rows feed single lines to the
 * reader for spellings the writer's output does not contain. The last test goes through QSettings
 * itself, so it also covers the registered format, the file location and the flush to disk. A
 * change to either form must be matched in the other.
 */
#include "core/app_identity.h"
#include "core/settings_format.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What Qt 5.15's own INI writer makes of these settings, byte for byte.
const QByteArray kQt5File = "[General]\n"
                            "nodeid=5\n"
                            "\n"
                            "[Coupler]\n"
                            "Settings\\filename=caf\\xe9 \\x2014\n"
                            "Settings\\ip=192.168.0.212\n"
                            "\n"
                            "[%General]\n"
                            "x=y\n"
                            "\n"
                            "[Module]\n"
                            "Settings\\end_enable=true\n"
                            "Settings\\filename=caf\\xdce9\\x31\\x61\n"
                            "\n"
                            "[Odd%20Group]\n"
                            "k%E9y=v\n"
                            "\n"
                            "[Settings]\n"
                            "com_port=\" /dev/tty\\\"x\\\\y \"\n"
                            "empty=\n"
                            "filename=\"a, b\"\n"
                            "nic=@@eth0\n"
                            "nodeid=\"tab\\there=1;\"\n";

// SettingsMap is sorted by key, so the order of the entries here does not matter. A key without a
// slash goes under [General], which is why "General/x" needs the escaped section name [%General].
// The digits "1a" follow a hex escape and would be read as part of it, so the file spells them
// \x31\x61.
QSettings::SettingsMap qt5Settings()
{
    return {
        {QStringLiteral("Coupler/Settings/filename"), QString::fromUtf8("caf\xc3\xa9 \xe2\x80\x94")},
        {QStringLiteral("Coupler/Settings/ip"), QStringLiteral("192.168.0.212")},
        // A byte kept from a name that is no valid UTF-8, then hex digits.
        {QStringLiteral("Module/Settings/filename"), QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral("1a")},
        {QStringLiteral("Module/Settings/end_enable"), QStringLiteral("true")},
        {QStringLiteral("Settings/filename"), QStringLiteral("a, b")},
        {QStringLiteral("Settings/com_port"), QStringLiteral(" /dev/tty\"x\\y ")},
        {QStringLiteral("Settings/nic"), QStringLiteral("@eth0")},
        {QStringLiteral("Settings/nodeid"), QStringLiteral("tab\there=1;")},
        {QStringLiteral("Settings/empty"), QString()},
        {QStringLiteral("nodeid"), QStringLiteral("5")},
        {QStringLiteral("General/x"), QStringLiteral("y")}, // a section named as the one without a name
        {QStringLiteral("Odd Group/k") + QChar(0xE9) + QStringLiteral("y"), QStringLiteral("v")},
    };
}

QSettings::SettingsMap readBytes(const QByteArray &bytes)
{
    QBuffer buffer;
    // QBuffer ignores setData() while it is open, so the bytes go in before open().
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    settings_format::read(buffer, map);
    return map;
}

} // namespace

class TestSettingsFormat : public QObject
{
    Q_OBJECT

private slots:
    void writesWhatQt5Writes();
    void readsWhatQt5Wrote();
    void reads_data();
    void reads();
    void storeOfTheApplication();
};

void TestSettingsFormat::writesWhatQt5Writes()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(settings_format::write(buffer, qt5Settings()));
    // The comparison is on raw bytes, so section order, blank lines, quoting and line ends all
    // count.
    QCOMPARE(buffer.data(), kQt5File);
}

void TestSettingsFormat::readsWhatQt5Wrote()
{
    const QSettings::SettingsMap map = readBytes(kQt5File);
    // The loop below visits just the keys that were read, so a lost key would go unnoticed without
    // this check.
    QCOMPARE(map.keys(), qt5Settings().keys());
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        QCOMPARE(it.value().toString(), qt5Settings().value(it.key()).toString());
}

// Files that other writers made, or a hand, as Qt reads them.
void TestSettingsFormat::reads_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("raw UTF-8") << QByteArray("v=caf\xc3\xa9") << QVariant(QString::fromUtf8("caf\xc3\xa9"));
    QTest::newRow("spaces around") << QByteArray("v =  a b  ") << QVariant(QStringLiteral("a b"));
    QTest::newRow("quoted spaces kept") << QByteArray("v=\" a \"") << QVariant(QStringLiteral(" a "));
    // Octal \101 is 65, the letter A. The hex escape takes all three digits, giving the single
    // character 0x42C and not "B" followed by "C".
    QTest::newRow("octal and hex") << QByteArray("v=\\101\\x42C") << QVariant(QStringLiteral("A") + QChar(0x42C));
    QTest::newRow("list") << QByteArray("v=a, \"b,c\" , d") << QVariant(QStringList{"a", "b,c", "d"});
    // The key must still be in the map, with an invalid value, because reads() compares the keys
    // first.
    QTest::newRow("invalid") << QByteArray("v=@Invalid()") << QVariant();
    QTest::newRow("CRLF line") << QByteArray("v=x\r") << QVariant(QStringLiteral("x"));
}

void TestSettingsFormat::reads()
{
    QFETCH(QByteArray, line);
    QFETCH(QVariant, value);
    const QSettings::SettingsMap map = readBytes("; comment\n[S]\n" + line + "\n");
    QCOMPARE(map.keys(), QStringList{QStringLiteral("S/v")});
    QCOMPARE(map.value(QStringLiteral("S/v")), value);
}

// The store every tab opens: written by one QSettings, read back by the next.
void TestSettingsFormat::storeOfTheApplication()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    applyApplicationIdentity();
    QCOMPARE(QSettings::defaultFormat(), settings_format::format());
    // The path is set per format, so this has to follow the call that settles the default format,
    // and come before the first QSettings is made.
    QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, dir.path());
    const QSettings::SettingsMap wanted = qt5Settings();
    {
        // The inner block ends this object's life, and its destructor writes pending changes out
        // before the file is opened below.
        QSettings settings;
        for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
    }
    QFile file(dir.filePath(QStringLiteral("Orvanta/Fenlowe.conf")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), kQt5File);
    QSettings settings;
    QCOMPARE(settings.allKeys().size(), wanted.size());
    for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it)
        QCOMPARE(settings.value(it.key()).toString(), it.value().toString());
}

QTEST_GUILESS_MAIN(TestSettingsFormat)
#include "tst_settings_format.moc"
