// The "Module" page: package list, remembered settings, the start/end coupling,
// the Advance Mode warning and one complete update through the real widget
// against the module simulator.

#include "tab_test_support.h"
#include "firmware_fixtures.h"
#include "module/tab/module_firmware_widget.h"
#include "sim/module_simulator.h"
#include "test_net.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>

using tab_test::child;

namespace {
// What a test keeps of a message box: plain values copied while the box runner holds the box, so
// they can be checked after the box itself is gone. The parent is only compared by address.
struct Box
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QWidget *parent;
};

// Compared character by character with the box text, so any change of the wording in the widget
// has to be repeated here.
const QString kWarning = QStringLiteral("Advance mode contains actions that may harm your device(s). Contact our "
                                        "distributors for more details and instructions.");
} // namespace

class TestModuleTab : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before all tests, and init() before each test function and again
    // before each data row. A slot ending in _data fills the table for the slot of the same name
    // and is not a test itself.
    void initTestCase();
    void init();
    void firstStartDefaults();
    void packageListAndReadme();
    void storedSettings_data();
    void storedSettings();
    void settingsRoundTrip();
    void octetValidatorRefuses256();
    void spinBoxCoupling_data();
    void spinBoxCoupling();
    void advanceModeWarnsOncePerCheck();
    void emptyAddressFieldFailsToConnect();
    void updateThroughTheWidget();

private:
    // Returns the four address fields in order as text, not numbers, so an empty field would show
    // up as an empty string instead of a 0.
    static QStringList octets(QWidget &tab)
    {
        return {child<QLineEdit>(tab, "lineEdit_ip1")->text(), child<QLineEdit>(tab, "lineEdit_ip2")->text(),
                child<QLineEdit>(tab, "lineEdit_ip3")->text(), child<QLineEdit>(tab, "lineEdit_ip4")->text()};
    }
    // QVERIFY inside a helper returns from the helper only. The calling slot runs on, but QtTest
    // still records the failure.
    void writeFile(const QString &name, const QByteArray &content);

    QTemporaryDir m_settingsDir;
    QTemporaryDir m_programDir;
    // Written into IO_A.hex by initTestCase() and needed again in updateThroughTheWidget() to work
    // out what the flash must contain.
    QByteArray m_binary;
};

void TestModuleTab::initTestCase()
{
    // Comes before the first QSettings of this class is created, since init() clears the default
    // store before every test.
    tab_test::useSettingsFolder(m_settingsDir.path());
    // QFile creates files but not folders, so the folder has to exist before writeFile() is used.
    QVERIFY(QDir(m_programDir.path()).mkpath(QStringLiteral("Module Firmware")));
    writeFile(QStringLiteral("README.txt"), "Put module packages here.");
    // Has neither the package extension nor package content; packageListAndReadme() expects it to
    // be absent from the list.
    writeFile(QStringLiteral("C.bin"), "not a package");
    m_binary = fixtures::randomBytes(3000, 23);
    QVERIFY(fixtures::writePackage(m_programDir.filePath(QStringLiteral("Module Firmware/IO_A.hex")),
                                   "3101, V1.0.0.0-V1.x.x.x, A=TRUE", m_binary));
    // The extension is in capitals on purpose: the list must show IO_B beside IO_A, which holds
    // only if the extension is matched without regard to letter case.
    QVERIFY(fixtures::writePackage(m_programDir.filePath(QStringLiteral("Module Firmware/IO_B.HEX")),
                                   "3102, V1.0.0.0-V1.x.x.x, A=TRUE", QByteArray(700, 'b')));
}

void TestModuleTab::init()
{
    // Settings stored by one test or data row would otherwise be the starting state of the next,
    // and firstStartDefaults() relies on an empty store.
    QSettings().clear();
}

void TestModuleTab::writeFile(const QString &name, const QByteArray &content)
{
    // There is no explicit close: the QFile destructor flushes and closes at the end of the
    // function, so the content is on disk when the caller goes on.
    QFile file(m_programDir.filePath(QStringLiteral("Module Firmware/") + name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// With an empty store the widget has to fall back on its built-in values. These are the same
// defaults that the storedSettings() rows expect for unusable entries.
void TestModuleTab::firstStartDefaults()
{
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    QCOMPARE(tab.objectName(), QStringLiteral("ModuleFirmwareWidget"));
    QCOMPARE(tab.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(octets(tab), QStringList({"192", "168", "0", "212"}));
    auto *port = child<QLineEdit>(tab, "lineEdit_port");
    QCOMPARE(port->text(), QStringLiteral("502"));
    QVERIFY(!port->isEnabled());
    auto *start = child<QSpinBox>(tab, "spinbox_module_number_start");
    auto *end = child<QSpinBox>(tab, "spinbox_module_number_end");
    QCOMPARE(start->value(), 1);
    QCOMPARE(end->value(), 1);
    // The usable module numbers are 1 to 16. The storedSettings() rows with 0 and 17 lie just
    // outside these two limits.
    QCOMPARE(start->minimum(), 1);
    QCOMPARE(end->maximum(), 16);
    QVERIFY(!end->isEnabled());
    QVERIFY(!child<QCheckBox>(tab, "checkBox_end")->isChecked());
    QCOMPARE(child<QCheckBox>(tab, "checkBox_end")->text(), QStringLiteral("End:"));
    QVERIFY(!child<QCheckBox>(tab, "ADMode")->isChecked());
    QCOMPARE(child<QCheckBox>(tab, "ADMode")->text(), QStringLiteral("Advance Mode"));
    QCOMPARE(child<QPushButton>(tab, "button_update")->text(), QStringLiteral("Update"));
    // The address is put together from the four fields, joined with dots.
    QCOMPARE(tab.ipAddress(), QStringLiteral("192.168.0.212"));
}

void TestModuleTab::packageListAndReadme()
{
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    auto *list = child<QComboBox>(tab, "comboBox_firmware_file");
    // The list shows base names without extension. README.txt is in the same folder but goes to
    // the explanation field instead of the list.
    QCOMPARE(tab_test::listedFiles(*list), QStringList({QStringLiteral("IO_A"), QStringLiteral("IO_B")}));
    QCOMPARE(child<QTextEdit>(tab, "textEdit_explain")->toPlainText(), QStringLiteral("Put module packages here."));
    QVERIFY(child<QTextEdit>(tab, "textEdit_explain")->isReadOnly());
}

void TestModuleTab::storedSettings_data()
{
    // A row holds only the keys it wants stored; the others stay absent, so each row also covers
    // the fallback for the missing ones.
    QTest::addColumn<QVariantMap>("stored"); // key suffix after "Module/Settings/" -> value
    QTest::addColumn<QStringList>("octets");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("endEnabled");
    QTest::addColumn<QString>("selected"); // empty: the first entry

    const QStringList defaults{"192", "168", "0", "212"};
    QTest::newRow("stored address") << QVariantMap{{"ip", "10.0.0.7"}} << QStringList{"10", "0", "0", "7"} << 1 << 1
                                    << false << QString();
    // The address is found within surrounding text, and the later "2" of "hall 2" must not disturb
    // it: the four fields become 10, 1, 2 and 3.
    QTest::newRow("address searched inside text")
        << QVariantMap{{"ip", "coupler at 10.1.2.3, hall 2"}} << QStringList{"10", "1", "2", "3"} << 1 << 1 << false
        << QString();
    QTest::newRow("empty address") << QVariantMap{{"ip", ""}} << defaults << 1 << 1 << false << QString();
    QTest::newRow("three numbers only") << QVariantMap{{"ip", "10.1.2"}} << defaults << 1 << 1 << false << QString();
    QTest::newRow("start 0") << QVariantMap{{"module_number_start", "0"}} << defaults << 1 << 1 << false << QString();
    // A value outside 1 to 16 is discarded, not clamped: 17 gives the default 1, not 16.
    QTest::newRow("start 17") << QVariantMap{{"module_number_start", "17"}} << defaults << 1 << 1 << false
                              << QString();
    QTest::newRow("start not a number")
        << QVariantMap{{"module_number_start", "x"}} << defaults << 1 << 1 << false << QString();
    // An end below the start would be an empty range, so the end is lifted to the start: 5 and 3
    // become 5 and 5.
    QTest::newRow("end below start")
        << QVariantMap{{"module_number_start", "5"}, {"module_number_end", "3"}, {"end_enable", "true"}} << defaults
        << 5 << 5 << true << QString();
    QTest::newRow("range") << QVariantMap{{"module_number_start", "3"}, {"module_number_end", "8"}, {"end_enable", "true"}}
                           << defaults << 3 << 8 << true << QString();
    // The unusable end is dropped and the end then equals the start, so 3 and 17 give 3 and 3
    // rather than 3 and 16.
    QTest::newRow("end 17") << QVariantMap{{"module_number_start", "3"}, {"module_number_end", "17"}, {"end_enable", "true"}}
                            << defaults << 3 << 3 << true << QString();
    QTest::newRow("file name in other letter case")
        << QVariantMap{{"filename", "io_b"}} << defaults << 1 << 1 << false << QStringLiteral("IO_B");
    // A remembered package that is no longer in the folder leaves the first list entry selected.
    QTest::newRow("unknown file name") << QVariantMap{{"filename", "IO_Z"}} << defaults << 1 << 1 << false
                                       << QString();
}

void TestModuleTab::storedSettings()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, octets);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(bool, endEnabled);
    QFETCH(QString, selected);
    {
        // The values have to be in the store before the widget is constructed, because the checks
        // follow the construction directly, with no further step that would load them. The scope
        // ends the writing object first.
        QSettings settings;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            settings.setValue(QStringLiteral("Module/Settings/") + it.key(), it.value());
    }
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    // The class name is needed here: the local variable that QFETCH declares as "octets" hides the
    // static function of the same name.
    QCOMPARE(TestModuleTab::octets(tab), octets);
    QCOMPARE(child<QSpinBox>(tab, "spinbox_module_number_start")->value(), start);
    QCOMPARE(child<QSpinBox>(tab, "spinbox_module_number_end")->value(), end);
    QCOMPARE(child<QCheckBox>(tab, "checkBox_end")->isChecked(), endEnabled);
    // The end field may be edited exactly when the check box is set, also when that state comes
    // from the store.
    QCOMPARE(child<QSpinBox>(tab, "spinbox_module_number_end")->isEnabled(), endEnabled);
    auto *list = child<QComboBox>(tab, "comboBox_firmware_file");
    // An empty "selected" column stands for the first entry, so the expectation is taken from the
    // list itself.
    QCOMPARE(list->currentText(), selected.isEmpty() ? list->itemText(0) : selected);
    QCOMPARE(child<QLineEdit>(tab, "lineEdit_port")->text(), QStringLiteral("502"));
}

// Changes the fields, saves, and reads the result twice: as raw keys in the store and through a
// second widget. The first widget is destroyed in between, so the second can only get the values
// from the store.
void TestModuleTab::settingsRoundTrip()
{
    {
        ModuleFirmwareWidget tab(nullptr, m_programDir.path());
        child<QLineEdit>(tab, "lineEdit_ip1")->setText(QStringLiteral("172"));
        child<QLineEdit>(tab, "lineEdit_ip4")->setText(QStringLiteral("9"));
        child<QCheckBox>(tab, "checkBox_end")->setChecked(true);
        auto *list = child<QComboBox>(tab, "comboBox_firmware_file");
        list->setCurrentIndex(list->findText(QStringLiteral("IO_B")));
        // The spin boxes were not touched, so 4 and 11 can only come from these arguments. The
        // file name and the end flag are not passed; saveSettings() has to read them from the
        // widget.
        tab.saveSettings(tab.ipAddress(), 4, 11);
    }
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/ip")).toString(), QStringLiteral("172.168.0.9"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/module_number_start")).toString(), QStringLiteral("4"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/module_number_end")).toString(), QStringLiteral("11"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/filename")).toString(), QStringLiteral("IO_B"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/end_enable")).toString(), QStringLiteral("true"));
    // The port is not remembered; the storedSettings() rows expect 502 whatever else is stored.
    QVERIFY(!settings.contains(QStringLiteral("Module/Settings/port")));

    ModuleFirmwareWidget again(nullptr, m_programDir.path());
    QCOMPARE(octets(again), QStringList({"172", "168", "0", "9"}));
    QCOMPARE(child<QSpinBox>(again, "spinbox_module_number_start")->value(), 4);
    QCOMPARE(child<QSpinBox>(again, "spinbox_module_number_end")->value(), 11);
    QVERIFY(child<QCheckBox>(again, "checkBox_end")->isChecked());
    QCOMPARE(child<QComboBox>(again, "comboBox_firmware_file")->currentText(), QStringLiteral("IO_B"));
    QVERIFY(!child<QCheckBox>(again, "ADMode")->isChecked());
}

void TestModuleTab::octetValidatorRefuses256()
{
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    auto *octet = child<QLineEdit>(tab, "lineEdit_ip3");
    octet->clear();
    // Real key events are needed because setText() does not go through the validator. After "2"
    // and "25" the "6" would make 256, so that key is refused and "25" remains.
    QTest::keyClicks(octet, QStringLiteral("256"));
    QCOMPARE(octet->text(), QStringLiteral("25"));
    octet->clear();
    QTest::keyClicks(octet, QStringLiteral("1a"));
    QCOMPARE(octet->text(), QStringLiteral("1"));
}

// Each row sets up start0 and end0, makes one change and lists the resulting pair. The rule behind
// the rows: start never exceeds end, and with the box unchecked both are equal.
void TestModuleTab::spinBoxCoupling_data()
{
    QTest::addColumn<bool>("endChecked");
    QTest::addColumn<int>("start0");
    QTest::addColumn<int>("end0");
    QTest::addColumn<QString>("change"); // "start", "end" or "uncheck"
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");

    QTest::newRow("unchecked: end follows start") << false << 1 << 1 << "start" << 7 << 7 << 7;
    QTest::newRow("checked: lowering the end pulls the start") << true << 3 << 8 << "end" << 2 << 2 << 2;
    // 10 lies above the old end 8, so the end moves along to 10. A start of 5 still lies within 3
    // to 8 and leaves the end alone, as the next row shows.
    QTest::newRow("checked: raising the start pushes the end") << true << 3 << 8 << "start" << 10 << 10 << 10;
    QTest::newRow("checked: start within the range") << true << 3 << 8 << "start" << 5 << 5 << 8;
    QTest::newRow("checked: end within the range") << true << 3 << 8 << "end" << 4 << 3 << 4;
    // The value column is not used in this row; the change consists of unchecking the box.
    QTest::newRow("unchecking sets the end to the start") << true << 3 << 8 << "uncheck" << 0 << 3 << 3;
}

void TestModuleTab::spinBoxCoupling()
{
    QFETCH(bool, endChecked);
    QFETCH(int, start0);
    QFETCH(int, end0);
    QFETCH(QString, change);
    QFETCH(int, value);
    QFETCH(int, start);
    QFETCH(int, end);

    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    auto *startBox = child<QSpinBox>(tab, "spinbox_module_number_start");
    auto *endBox = child<QSpinBox>(tab, "spinbox_module_number_end");
    auto *checkBox = child<QCheckBox>(tab, "checkBox_end");
    // The order matters for following the set-up: for 3 and 8 with the box checked, start 3 pushes
    // the end from 1 to 3, and then the end goes to 8 without moving the start.
    checkBox->setChecked(endChecked);
    startBox->setValue(start0);
    endBox->setValue(end0);
    // Makes sure the starting pair was reached, so that a wrong result below can be put down to
    // the change under test.
    QCOMPARE(endBox->value(), end0);

    if (change == QLatin1String("start"))
        startBox->setValue(value);
    else if (change == QLatin1String("end"))
        endBox->setValue(value);
    else
        checkBox->setChecked(false);
    QCOMPARE(startBox->value(), start);
    QCOMPARE(endBox->value(), end);
    QCOMPARE(endBox->isEnabled(), checkBox->isChecked());
}

void TestModuleTab::advanceModeWarnsOncePerCheck()
{
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    QVector<Box> boxes;
    // The runner notes the box and returns without executing it, so no modal loop waits for
    // somebody to click.
    tab.updateUi().setBoxRunner([&boxes](QMessageBox &box) {
        boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.parentWidget()});
    });
    auto *mode = child<QCheckBox>(tab, "ADMode");
    mode->setChecked(true);
    // QCOMPARE leaves the test on failure, so the accesses to boxes[0] below are not reached with
    // an empty vector.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, QStringLiteral("Advance mode"));
    QCOMPARE(boxes[0].text, kWarning);
    QCOMPARE(boxes[0].parent, static_cast<QWidget *>(&tab));
    // The warning only informs: the mode stays on after it. Switching off is silent, and the next
    // switching on warns again, hence 1, 1 and 2 boxes.
    QVERIFY(mode->isChecked());
    mode->setChecked(false);
    QCOMPARE(boxes.size(), 1);
    mode->setChecked(true);
    QCOMPARE(boxes.size(), 2);
}

void TestModuleTab::emptyAddressFieldFailsToConnect()
{
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    QVector<Box> boxes;
    tab.updateUi().setBoxRunner([&boxes](QMessageBox &box) {
        boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.parentWidget()});
    });
    child<QLineEdit>(tab, "lineEdit_ip2")->clear();
    // An empty field is kept as an empty part between its dots; it is neither skipped nor replaced
    // by 0.
    QCOMPARE(tab.ipAddress(), QStringLiteral("192..0.212"));
    auto *button = child<QPushButton>(tab, "button_update");
    QTest::mouseClick(button, Qt::LeftButton);
    // The box is checked right after the click without waiting, so the failed attempt has to be
    // over when the click returns.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].title, QStringLiteral("Connection failed"));
    QCOMPARE(boxes[0].text, QStringLiteral("Please check field of IP and port is correct"));
    // A failed attempt must leave the page usable for another try and must not store the address
    // it failed with.
    QVERIFY(button->isEnabled());
    QVERIFY(!QSettings().contains(QStringLiteral("Module/Settings/ip")));
}

void TestModuleTab::updateThroughTheWidget()
{
    // The same address goes to the simulator and into the stored settings, which is how the widget
    // finds the simulator.
    const LoopbackHost host;
    ModuleSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = 0;
    // Only modules 2 and 3 are in the range to be updated, so only their erase time is set to 0.
    for (int n = 2; n <= 3; ++n)
        config.slot(n).eraseMs = 0;
    ModuleSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    {
        QSettings settings;
        // Stored before the widget is constructed, which then starts with range 2 to 3 and IO_A
        // selected without any clicks.
        settings.setValue(QStringLiteral("Module/Settings/ip"), host.address());
        settings.setValue(QStringLiteral("Module/Settings/module_number_start"), QStringLiteral("2"));
        settings.setValue(QStringLiteral("Module/Settings/module_number_end"), QStringLiteral("3"));
        settings.setValue(QStringLiteral("Module/Settings/end_enable"), QStringLiteral("true"));
        settings.setValue(QStringLiteral("Module/Settings/filename"), QStringLiteral("IO_A"));
    }
    ModuleFirmwareWidget tab(nullptr, m_programDir.path());
    QVector<Box> boxes;
    Qt::WindowFlags dialogFlags;
    tab.updateUi().setBoxRunner([&](QMessageBox &box) {
        boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.parentWidget()});
        // The window flags are picked up here, while the update is still reporting. Later the
        // dialog may be gone, so the pointer is tested and only the flags are kept.
        if (QProgressDialog *dialog = tab.updateUi().progressDialog())
            dialogFlags = dialog->windowFlags();
    });
    ModuleTiming timing;
    // The pauses are set to 0 to shorten the test. This has to happen before the click, since the
    // whole update runs within it.
    timing.selectPauseMs = 0;
    timing.ispEntryPauseMs = 0;
    timing.startProgramPauseMs = 0;
    tab.moduleUpdate().setTiming(timing);
    // The port field is disabled and says 502; the simulator's port comes from the kernel.
    child<QLineEdit>(tab, "lineEdit_port")->setText(QString::number(sim.modbusPort()));
    tab.show();

    auto *button = child<QPushButton>(tab, "button_update");
    QTest::mouseClick(button, Qt::LeftButton);

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].title, QStringLiteral("Fenlowe"));
    QCOMPARE(boxes[0].text, QStringLiteral("Burning firmware successful. Firmware of module 2-3 has been updated."));
    QCOMPARE(boxes[0].parent, static_cast<QWidget *>(&tab));
    // Title bar and close button only (the toolkit adds the system menu hint that goes with it).
    QCOMPARE(int(dialogFlags & ~Qt::WindowSystemMenuHint), 0x0A001003);
    QVERIFY(button->isEnabled());
    // Both outcomes are accepted: the dialog no longer exists, or it exists but is hidden.
    QVERIFY(!tab.updateUi().progressDialog() || !tab.updateUi().progressDialog()->isVisible());
    // The flash is not expected to equal the package data as it stands, but the data after
    // withVectorChecksum(). Only the first 3000 bytes are compared, the size of m_binary.
    const QByteArray expected = fixtures::withVectorChecksum(m_binary);
    QCOMPARE(sim.flash(2).left(3000), expected);
    QCOMPARE(sim.flash(3).left(3000), expected);
    QVERIFY(sim.firmwareStarted(2));
    QVERIFY(sim.firmwareStarted(3));
    // Module 1 lies outside the range 2 to 3 and must not have been spoken to at all.
    QVERIFY(sim.dialogue(1).isEmpty());

    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/ip")).toString(), host.address());
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/module_number_start")).toString(), QStringLiteral("2"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/module_number_end")).toString(), QStringLiteral("3"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/filename")).toString(), QStringLiteral("IO_A"));
    QCOMPARE(settings.value(QStringLiteral("Module/Settings/end_enable")).toString(), QStringLiteral("true"));
}

// Widgets need a QApplication, which this macro creates. The .moc include is required because a
// class with Q_OBJECT is declared in a .cpp file.
QTEST_MAIN(TestModuleTab)
#include "tst_module_tab.moc"
