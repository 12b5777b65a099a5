// The "Coupler" tab: its package list, remembered settings, listen-port unlock and
// one complete update through the real widget against the coupler simulator.

#include "tab_test_support.h"
#include "core/app_identity.h"
#include "test_net.h"
#include "coupler/tab/coupler_firmware_widget.h"
#include "firmware_fixtures.h"
#include "history/history_store.h"
#include "sim/coupler_simulator.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QtTest>

using tab_test::child;

namespace {
// A copy of what a message box showed, taken while it was being run, so the checks afterwards need
// not touch the box itself. The parent is only compared as a pointer and is not owned here.
struct Box
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QWidget *parent;
};
} // namespace

// Each test builds its own widget over one package folder that is filled once and then left alone.
// Settings are wiped between tests, but the history is not.
class TestCouplerTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstStartDefaults();
    void packageListAndReadme();
    void storedSettings_data();
    void storedSettings();
    void octetValidatorRefuses256();
    void sixReleasesUnlockListenPort();
    void updateThroughTheWidget();
    void unsignedPackageRefusedWhenRequired();

private:
    void writeFile(const QString &name, const QByteArray &content);

    // The folders are deleted with the test object, so they last through all the tests.
    QTemporaryDir m_settingsDir;
    QTemporaryDir m_programDir;
    QTemporaryDir m_dataHome;
};

void TestCouplerTab::initTestCase()
{
    // This has to come before anything uses QSettings, because init() clears the whole store
    // before each test.
    tab_test::useSettingsFolder(m_settingsDir.path());
    // The runs' history, away from the user's.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
    // QFile does not create missing folders, so this one must exist before the files are written.
    QVERIFY(QDir(m_programDir.path()).mkpath(QStringLiteral("Coupler Firmware")));
    writeFile(QStringLiteral("README.txt"), "Put coupler packages here.");
    // The extension keeps this file out of the list; packageListAndReadme() expects just A and B.
    writeFile(QStringLiteral("C.bin"), "not a package");
    // The two packages differ in size and fill byte, so the simulator's flash shows which one was
    // sent. Their extensions differ in case, and both must be listed.
    QVERIFY(fixtures::writePackage(m_programDir.filePath(QStringLiteral("Coupler Firmware/A.hex")),
                                        "702, V1.0.0.0-V1.x.x.x, A=TRUE", QByteArray(1000, 'a')));
    QVERIFY(fixtures::writePackage(m_programDir.filePath(QStringLiteral("Coupler Firmware/B.HEX")),
                                        "702, V1.0.0.0-V1.x.x.x, A=TRUE", QByteArray(700, 'b')));
}

void TestCouplerTab::init()
{
    // Qt Test calls init() before each data row as well, so no row of storedSettings() sees the
    // keys written by the row before.
    QSettings().clear();
}

void TestCouplerTab::writeFile(const QString &name, const QByteArray &content)
{
    // The QFile closes itself on leaving the function, so the content is completely on disk before
    // a widget reads the folder.
    QFile file(m_programDir.filePath(QStringLiteral("Coupler Firmware/") + name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void TestCouplerTab::firstStartDefaults()
{
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_ip1")->text(), QStringLiteral("192"));
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_ip2")->text(), QStringLiteral("168"));
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_ip3")->text(), QStringLiteral("0"));
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_ip4")->text(), QStringLiteral("212"));
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_port")->text(), QStringLiteral("23456"));
    // The port is locked at the start; sixReleasesUnlockListenPort() covers how it opens.
    QVERIFY(!child<QLineEdit>(tab, "lineEdit_port")->isEnabled());
    QCOMPARE(child<QComboBox>(tab, "comboBox_firmware_file")->currentIndex(), 0);
    QCOMPARE(child<QPushButton>(tab, "button_update")->text(), QStringLiteral("Update"));
    QCOMPARE(tab.windowTitle(), QStringLiteral("Form"));
}

void TestCouplerTab::packageListAndReadme()
{
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    auto *list = child<QComboBox>(tab, "comboBox_firmware_file");
    // Names are listed without their extension, and that short form is also what the filename
    // setting holds.
    QCOMPARE(tab_test::listedFiles(*list), QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    QCOMPARE(child<QTextEdit>(tab, "textEdit_explain")->toPlainText(), QStringLiteral("Put coupler packages here."));
    QVERIFY(child<QTextEdit>(tab, "textEdit_explain")->isReadOnly());
}

void TestCouplerTab::storedSettings_data()
{
    // An invalid QVariant means the key is not stored at all, which differs from storing an
    // unusable value. An empty "selected" stands for the first entry of the list.
    QTest::addColumn<QVariant>("ip");
    QTest::addColumn<QVariant>("port");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("octets");
    QTest::addColumn<QString>("shownPort");
    QTest::addColumn<QString>("selected");

    const QStringList defaults{"192", "168", "0", "212"};
    QTest::newRow("stored address") << QVariant("10.0.0.1") << QVariant() << QString()
                                    << QStringList{"10", "0", "0", "1"} << "23456" << QString();
    // Address and port are judged separately: the bad address falls back to the defaults while the
    // valid port 23457 is kept.
    QTest::newRow("letters give defaults") << QVariant("abc") << QVariant("23457") << QString() << defaults
                                           << "23457" << QString();
    QTest::newRow("address found inside text") << QVariant("ip=172.16.5.4;") << QVariant() << QString()
                                               << QStringList{"172", "16", "5", "4"} << "23456" << QString();
    // The default 23456 applies to a missing key only; stored text that is no number shows as 0.
    QTest::newRow("port not a number") << QVariant() << QVariant("abc") << QString() << defaults << "0" << QString();
    // Only the low 16 bits remain: 70000 - 65536 = 4464.
    QTest::newRow("port cut to 16 bits") << QVariant() << QVariant("70000") << QString() << defaults << "4464"
                                         << QString();
    // B is used because A comes first in the list and would be selected without any stored name.
    QTest::newRow("file name selected") << QVariant() << QVariant() << "B" << defaults << "23456" << "B";
    // The match is case sensitive, so "b" does not find B and the first entry stays selected.
    QTest::newRow("file name case differs") << QVariant() << QVariant() << "b" << defaults << "23456" << QString();
}

void TestCouplerTab::storedSettings()
{
    QFETCH(QVariant, ip);
    QFETCH(QVariant, port);
    QFETCH(QString, file);
    QFETCH(QStringList, octets);
    QFETCH(QString, shownPort);
    QFETCH(QString, selected);
    {
        // The keys must be stored before the widget is constructed, since the checks look at its
        // fields straight after the constructor.
        QSettings settings;
        if (ip.isValid())
            settings.setValue(QStringLiteral("Coupler/Settings/ip"), ip);
        if (port.isValid())
            settings.setValue(QStringLiteral("Coupler/Settings/port"), port);
        if (!file.isEmpty())
            settings.setValue(QStringLiteral("Coupler/Settings/filename"), file);
    }
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    QCOMPARE(QStringList({child<QLineEdit>(tab, "lineEdit_ip1")->text(), child<QLineEdit>(tab, "lineEdit_ip2")->text(),
                          child<QLineEdit>(tab, "lineEdit_ip3")->text(), child<QLineEdit>(tab, "lineEdit_ip4")->text()}),
             octets);
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_port")->text(), shownPort);
    auto *list = child<QComboBox>(tab, "comboBox_firmware_file");
    QCOMPARE(list->currentText(), selected.isEmpty() ? list->itemText(0) : selected);
}

void TestCouplerTab::octetValidatorRefuses256()
{
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    auto *octet = child<QLineEdit>(tab, "lineEdit_ip1");
    // Without clearing, the typed digits would be added to the default 192.
    octet->clear();
    // Keys arrive one at a time: 2 and 25 are accepted, then the 6 is refused because 256 is above
    // 255, leaving 25.
    QTest::keyClicks(octet, QStringLiteral("256"));
    QCOMPARE(octet->text(), QStringLiteral("25"));
    auto *port = child<QLineEdit>(tab, "lineEdit_port");
    // A disabled line edit ignores typing, so the field is opened directly here instead of through
    // the six releases.
    port->setEnabled(true);
    port->clear();
    // The same rule with the limit 65535: 6553 is accepted and the final 6 is refused.
    QTest::keyClicks(port, QStringLiteral("65536"));
    QCOMPARE(port->text(), QStringLiteral("6553"));
}

void TestCouplerTab::sixReleasesUnlockListenPort()
{
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    tab.show();
    auto *port = child<QLineEdit>(tab, "lineEdit_port");
    // Five releases must leave the field locked and the sixth opens it. They are sent without a
    // press, so the release alone has to count, even on a disabled field.
    for (int i = 0; i < 5; ++i)
        QTest::mouseRelease(port, Qt::LeftButton);
    QVERIFY(!port->isEnabled());
    QTest::mouseRelease(port, Qt::LeftButton);
    QVERIFY(port->isEnabled());
}

void TestCouplerTab::updateThroughTheWidget()
{
    const LoopbackHost host;
    const QString port = QString::number(freeUdpPort());
    CouplerSimulatorConfig config;
    config.ip = host.address();
    // Must equal the port given to setModbusPort() below, or the widget would not reach the
    // simulator. Modbus TCP's standard port 502 needs extra rights on Unix systems.
    config.modbusPort = 1502;
    CouplerSimulator sim(config);
    QVERIFY(sim.start());
    {
        QSettings settings;
        // The port goes in through the settings because its field is locked in a new widget.
        settings.setValue(QStringLiteral("Coupler/Settings/ip"), host.address());
        settings.setValue(QStringLiteral("Coupler/Settings/port"), port);
        settings.setValue(QStringLiteral("Coupler/Settings/filename"), QStringLiteral("B"));
    }
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    QVector<Box> boxes;
    // Takes over the running of message boxes, so the test goes on without a user to close them,
    // and records each box for the checks.
    tab.updateUi().setBoxRunner([&boxes](QMessageBox &box) {
        boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.parentWidget()});
    });
    CouplerTiming timing;
    timing.bootModePauseMs = 0;
    timing.burnStartPauseMs = 10;
    timing.replyWaitMs = 200;
    // Timing and Modbus port must be set before the click, which starts the run.
    tab.couplerUpdate().setTiming(timing);
    tab.couplerUpdate().setModbusPort(1502);
    tab.show();

    auto *button = child<QPushButton>(tab, "button_update");
    QVector<UpdateRecord> before;
    // Counted beforehand because init() does not empty the history; the test relies on the growth
    // by one, not on a total.
    QVERIFY(readHistory(1000, QString(), before));
    QTest::mouseClick(button, Qt::LeftButton);

    // The run's end added its record to the history, off the GUI thread.
    QVERIFY(waitForHistoryWrites());
    QVector<UpdateRecord> after;
    QVERIFY(readHistory(1000, QString(), after));
    QCOMPARE(after.size(), before.size() + 1);
    // The new record is expected at the front, so readHistory() has to return the newest first.
    QCOMPARE(after.first().family, QStringLiteral("coupler"));
    QCOMPARE(after.first().target, host.address());
    QCOMPARE(after.first().result, UpdateRecord::Result::Updated);
    QCOMPARE(after.first().message, QStringLiteral("Firmware of Remote IO has beed updated."));
    // 1794 is 0x702, the 702 of the package header read as hexadecimal, and 4096 is 0x1000.
    QCOMPARE(after.first().identity, QJsonValue(QJsonObject{{"productCode", 1794}, {"version", 4096}}));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].title, QStringLiteral("Burning Firmware Successful"));
    QCOMPARE(boxes[0].text, QStringLiteral("Firmware of Remote IO has beed updated."));
    QCOMPARE(boxes[0].parent, static_cast<QWidget *>(&tab));
    QVERIFY(button->isEnabled());
    // The first 32 bytes are left out of the comparison; the other 668 must be B's fill byte, not
    // A's.
    QCOMPARE(sim.flash().mid(32, 700 - 32), QByteArray(700 - 32, 'b'));
    // Bytes 700 to 767, just past the package content, must read 0xFF. If the flash were shorter
    // than 768 bytes, mid() would return less and the comparison would fail.
    QCOMPARE(sim.flash().mid(700, 68), QByteArray(68, char(0xFF)));
    // Shows that the port from the settings travels through the field into the first command the
    // coupler receives.
    QCOMPARE(sim.commands().first().listenPort, port.toUShort());

    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Coupler/Settings/ip")).toString(), host.address());
    QCOMPARE(settings.value(QStringLiteral("Coupler/Settings/port")).toString(), port);
    QCOMPARE(settings.value(QStringLiteral("Coupler/Settings/filename")).toString(), QStringLiteral("B"));
}

// The user's own requirement: an unsigned package gets one critical box and
// the coupler hears nothing, not even a Modbus connection.
void TestCouplerTab::unsignedPackageRefusedWhenRequired()
{
    const LoopbackHost host;
    CouplerSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 1502;
    CouplerSimulator sim(config);
    // The simulator must really be running, otherwise the zero counts at the end would prove
    // nothing.
    QVERIFY(sim.start());
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Coupler/Settings/ip"), host.address());
        settings.setValue(QStringLiteral("Coupler/Settings/port"), QString::number(freeUdpPort()));
        settings.setValue(QStringLiteral("Coupler/Settings/filename"), QStringLiteral("B"));
        // This key lies outside the Coupler group. With it set, the same package B that
        // updateThroughTheWidget() installs has to be refused.
        settings.setValue(QStringLiteral("Security/requireSignature"), true);
    }
    CouplerFirmwareWidget tab(nullptr, m_programDir.path());
    QVector<Box> boxes;
    tab.updateUi().setBoxRunner([&boxes](QMessageBox &box) {
        boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.parentWidget()});
    });
    tab.couplerUpdate().setModbusPort(1502);
    tab.show();
    auto *button = child<QPushButton>(tab, "button_update");
    // The checks follow with no wait, so the refusal must be complete, box included, when the
    // click returns.
    QTest::mouseClick(button, Qt::LeftButton);

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].text, QStringLiteral("Package is not signed."));
    // The button must be usable again after a refusal too, not just after a successful run.
    QVERIFY(button->isEnabled());
    QCOMPARE(sim.modbusConnections(), 0);
    QCOMPARE(sim.commandCount(), 0);
}

// Supplies main() with the QApplication that widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(TestCouplerTab)
#include "tst_coupler_tab.moc"
