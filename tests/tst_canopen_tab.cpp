// The "COP" tab offscreen: COM port numbering and list, package list, remembered
// settings, and one complete update through the real widget against the simulator.

#include "tab_test_support.h"
#include "build_values.h"
#include "canopen/enum_serial_com.h"
#include "canopen/tab/orvanta_remote_io_firmware_updater.h"
#include "firmware_fixtures.h"
#include "sim/canopen_simulator.h"

#include <QComboBox>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextEdit>
#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

using tab_test::child;

using OrvantaCOMLib::EnumSerialCOM;

namespace {
// Copies what a message box showed, since the box itself is reachable only while the runner is
// being called. The tests compare these copies after the click has returned.
struct Box
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// Takes the rows in list order, so comparing the result checks the number of rows and their order
// as well as their wording.
QStringList texts(const QComboBox *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->itemText(i);
    return out;
}

// Opening for writing creates the file, or empties one that is already there, and the QFile closes
// it on return. A missing parent folder gives false.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// A made-up machine: /sys/class/tty entries, /dev nodes (plain files) and the udev links.
struct FakeMachine
{
    // Must stay declared before roots, whose initializer already asks it for its path. Its
    // destructor removes the whole made-up tree.
    QTemporaryDir dir;
    EnumSerialCOM::Roots roots = EnumSerialCOM::Roots::under(dir.path());

    // Only pl011 and serial8250 get a driver folder. A tty given ftdi_sio or cdc_acm ends up with
    // a driver link that points at nothing, so the driver's name can be had from the link itself
    // but not by entering its target.
    FakeMachine()
    {
        QDir(dir.path()).mkpath(QStringLiteral("sys/class/tty"));
        QDir(dir.path()).mkpath(QStringLiteral("sys/devices"));
        QDir(dir.path()).mkpath(QStringLiteral("sys/bus/drivers/pl011"));
        QDir(dir.path()).mkpath(QStringLiteral("sys/bus/drivers/serial8250"));
        QDir(dir.path()).mkpath(QStringLiteral("dev/serial/by-id"));
        QDir(dir.path()).mkpath(QStringLiteral("dev/serial/by-path"));
    }
    QString path(const QString &relative) const { return dir.filePath(relative); }

    // A tty; `driver` empty means a virtual one with no device behind it.
    // `uartType` >= 0 is what its sysfs "type" holds (serial-core lines only).
    void tty(const QString &name, const QString &driver, int uartType = -1)
    {
        // The entry is built the way sysfs lays it out: the class folder holds a "device" link to
        // sys/devices/name, and that folder holds a "driver" link whose last path part is the
        // driver's name.
        const QString sys = path(QStringLiteral("sys/class/tty/") + name);
        QDir().mkpath(sys);
        // With the default of -1 no "type" file is written at all, which is a different case from
        // 0, where the file exists and holds "0".
        if (uartType >= 0)
            fixtures::writeFile(sys + QStringLiteral("/type"), QByteArray::number(uartType) + '\n');
        if (!driver.isEmpty()) {
            const QString device = path(QStringLiteral("sys/devices/") + name);
            QDir().mkpath(device);
            QFile::link(device, sys + QStringLiteral("/device"));
            QFile::link(path(QStringLiteral("sys/bus/drivers/") + driver), device + QStringLiteral("/driver"));
        }
        touch(path(QStringLiteral("dev/") + name));
    }
    // Takes away the class entry and the node but leaves sys/devices/name and the links under
    // dev/serial. Plugging the same name in again therefore keeps its old driver link, because
    // QFile::link does not replace an existing entry; the test that does this uses the same driver
    // both times.
    void unplug(const QString &name)
    {
        QDir(path(QStringLiteral("sys/class/tty/") + name)).removeRecursively();
        QFile::remove(path(QStringLiteral("dev/") + name));
    }
    void link(const QString &dir, const QString &linkName, const QString &tty)
    {
        const QString at = path(QStringLiteral("dev/serial/%1/%2").arg(dir, linkName));
        // QFile::link fails when the name is taken, so the old link goes first. This is what lets
        // one adapter's link move from ttyUSB0 to ttyUSB1.
        QFile::remove(at);
        QFile::link(path(QStringLiteral("dev/") + tty), at);
    }
};

// The names of the files (not folders) in a watched folder that were opened
// since the last call.
QStringList openedFiles(int inotifyFd)
{
    QStringList names;
    // The events are read in place through an inotify_event pointer, so the byte buffer needs that
    // type's alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // The descriptor has to be non-blocking: an empty queue then gives -1 and ends the loop,
        // where a blocking one would hang here. Reading also removes the events, which is why each
        // call starts from where the last one stopped.
        const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
        if (got <= 0)
            return names;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Opening a folder to list it is allowed and is filtered out by IN_ISDIR. An event
            // about the watched folder itself carries no name, so its len is 0.
            if ((event->mask & IN_OPEN) && !(event->mask & IN_ISDIR) && event->len > 0)
                names << QString::fromLocal8Bit(event->name);
            // Records differ in size: the fixed header is followed by len bytes of name, padding
            // included. Stepping by the header alone would land inside the name.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

// Cuts the temporary root off each path, so that root/dev/ttyS0 becomes /dev/ttyS0 and the
// expected list can be written without knowing the folder's random name. The name field of each
// entry is left out and has to be checked separately.
QList<QPair<int, QString>> numbered(const QList<EnumSerialCOM::DATA> &ports, const QString &root)
{
    QList<QPair<int, QString>> out;
    for (const EnumSerialCOM::DATA &p : ports)
        out << qMakePair(int(p.port), QString(p.device).remove(root));
    return out;
}
} // namespace

// The tab and the port scan take their input from QSettings and two environment variables, both
// shared by the whole process. Each test or data row starts from the state set by init, and
// cleanup takes back what the row changed. Tests must set the settings and ports before they build
// the widget, since they check what it picked up while being constructed.
class TestCanopenTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void comNumbering();
    void comNumberStaysWithTheAdapter();
    void comListOpensNoPort();
    void comListShowsWholeNumbers_data();
    void comListShowsWholeNumbers();
    void comListOrderAndNaming();
    void refreshKeepsOrLosesTheSelection();
    void nodeIdFromSettings_data();
    void nodeIdFromSettings();
    void packageListAndReadme();
    void storedChoices_data();
    void storedChoices();
    void updateThroughTheWidget();

private:
    void setPorts(const QStringList &entries);
    void pressOnComList(OrvantaRemoteIOFirmwareUpdater &tab);

    QTemporaryDir m_settingsDir;
    QTemporaryDir m_programDir;
    // A serial root with no tty entries in it. It is the normal value of FENLOWE_SERIAL_ROOT here,
    // and a test that points the variable elsewhere gets this one back from cleanup.
    QTemporaryDir m_emptyRoot;
    // Holds the files that stand for ports. They stay from one test to the next without harm,
    // because a file here is listed only if FENLOWE_COM_PORTS names it.
    QTemporaryDir m_ports;
};

void TestCanopenTab::initTestCase()
{
    // Two lines per frame over 66,560 frames would drown the test log; QT_LOGGING_RULES still wins.
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    tab_test::useSettingsFolder(m_settingsDir.path());
    // The machine's own ports stay out of the list; the test names its own.
    qputenv("FENLOWE_SERIAL_ROOT", QFile::encodeName(m_emptyRoot.path()));

    // The folder covers what the package list has to sort out: two packages whose names and
    // suffixes differ in letter case, a text file that is no package, and the README that is shown
    // beside the list.
    const QString folder = m_programDir.filePath(QStringLiteral("COP Firmware"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(fixtures::writeFile(folder + QStringLiteral("/README.txt"), "Put coupler packages here."));
    QVERIFY(fixtures::writeFile(folder + QStringLiteral("/c.txt"), "not a package"));
    // The 700 bytes are chosen short of a multiple of 256, so the update test also sees how the
    // end of an image is filled up.
    QVERIFY(fixtures::writePackage(folder + QStringLiteral("/B.hex"), "702, V1, A=TRUE", QByteArray(700, 'b')));
    QVERIFY(fixtures::writePackage(folder + QStringLiteral("/a.HEX"), "702, V1, A=TRUE", QByteArray(1000, 'a')));
}

// Runs before each data row too, so a value stored by one row of nodeIdFromSettings or
// storedChoices cannot reach the next one.
void TestCanopenTab::init()
{
    QSettings().clear();
    setPorts({});
}

// Runs even when a check made the test return early. That matters for comListOpensNoPort, whose
// serial root is a temporary folder that no longer exists once the test is over.
void TestCanopenTab::cleanup()
{
    qunsetenv("FENLOWE_COM_PORTS");
    qputenv("FENLOWE_SERIAL_ROOT", QFile::encodeName(m_emptyRoot.path()));
}

// Turns entries such as "3=p3" into "3=" plus the full path of p3 in m_ports, creates the file,
// and joins the entries with colons. An entry without "=" gives -1 from indexOf, so its whole text
// is taken as the file name and no number is written. An empty list sets the variable to an empty
// value instead of removing it.
void TestCanopenTab::setPorts(const QStringList &entries)
{
    QStringList list;
    for (const QString &entry : entries) {
        const int equals = entry.indexOf(QLatin1Char('='));
        const QString path = m_ports.filePath(entry.mid(equals + 1));
        list << entry.left(equals + 1) + path;
        touch(path);
    }
    qputenv("FENLOWE_COM_PORTS", QFile::encodeName(list.join(QLatin1Char(':'))));
}

// Sends the press straight to the combo box, which is the event the tab refreshes its list on. The
// press can also open the popup, and that is closed again before the test goes on.
void TestCanopenTab::pressOnComList(OrvantaRemoteIOFirmwareUpdater &tab)
{
    QComboBox *list = child<QComboBox>(tab, "comboBox");
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list, &press);
    list->hidePopup();
}

// Covers each source of a number: the kernel's ttyS index plus one, so ttyS0 is COM 1; a hash of
// the by-id name, else of the by-path name, else of the kernel name; and a number given in the
// extra list. ttyS0 has no "type" file and is still expected, because its driver is not
// serial8250.
void TestCanopenTab::comNumbering()
{
    FakeMachine m;
    m.tty(QStringLiteral("ttyS0"), QStringLiteral("pl011"));      // a UART with its own driver
    m.tty(QStringLiteral("ttyS3"), QStringLiteral("serial8250"), 0); // an 8250 placeholder: no UART
    m.tty(QStringLiteral("tty1"), QString());                     // a virtual console
    m.tty(QStringLiteral("ttyUSB0"), QStringLiteral("ftdi_sio"));
    m.link(QStringLiteral("by-id"), QStringLiteral("usb-Orvanta_Pass-Through_A1B2-if00-port0"), QStringLiteral("ttyUSB0"));
    m.tty(QStringLiteral("ttyACM0"), QStringLiteral("cdc_acm"));
    m.link(QStringLiteral("by-path"), QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0"), QStringLiteral("ttyACM0"));
    m.tty(QStringLiteral("ttyACM1"), QStringLiteral("cdc_acm")); // no udev link at all
    const QString extra = m.path(QStringLiteral("pty-link"));
    QVERIFY(touch(extra));

    // The second extra entry names a file that does not exist, and it must not turn up in the
    // result.
    const QList<EnumSerialCOM::DATA> ports =
        EnumSerialCOM(m.roots, QStringLiteral("250=%1:%2").arg(extra, m.path(QStringLiteral("gone")))).ports();

    QList<QPair<int, QString>> expected{
        {1, QStringLiteral("/dev/ttyS0")},
        {EnumSerialCOM::hashedNumber(QStringLiteral("usb-Orvanta_Pass-Through_A1B2-if00-port0")),
         QStringLiteral("/dev/ttyUSB0")},
        {EnumSerialCOM::hashedNumber(QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0")), QStringLiteral("/dev/ttyACM0")},
        {EnumSerialCOM::hashedNumber(QStringLiteral("ttyACM1")), QStringLiteral("/dev/ttyACM1")},
        {250, QStringLiteral("/pty-link")},
    };
    // Where the hashed numbers fall is not known in advance, so the expected pairs are sorted. As
    // ports() is compared unsorted, this also demands that it returns ascending numbers.
    std::sort(expected.begin(), expected.end());
    QCOMPARE(numbered(ports, m.dir.path()), expected);
    for (const EnumSerialCOM::DATA &p : ports)
        QVERIFY(p.name.empty());
}

// The number has to follow the adapter's by-id name. Afterwards two adapters are present and the
// first one sits on another node, so a number taken from the kernel name would now belong to the
// wrong adapter.
void TestCanopenTab::comNumberStaysWithTheAdapter()
{
    FakeMachine m;
    const QString adapter = QStringLiteral("usb-Orvanta_Pass-Through_A1B2-if00-port0");
    m.tty(QStringLiteral("ttyUSB0"), QStringLiteral("ftdi_sio"));
    m.link(QStringLiteral("by-id"), adapter, QStringLiteral("ttyUSB0"));
    const QList<EnumSerialCOM::DATA> before = EnumSerialCOM(m.roots, QString()).ports();
    QCOMPARE(before.size(), 1);

    // Replugged after another adapter took ttyUSB0: the kernel name moves, the number does not.
    m.unplug(QStringLiteral("ttyUSB0"));
    m.tty(QStringLiteral("ttyUSB0"), QStringLiteral("ftdi_sio"));
    m.link(QStringLiteral("by-id"), QStringLiteral("usb-Other_Adapter_99-if00-port0"), QStringLiteral("ttyUSB0"));
    m.tty(QStringLiteral("ttyUSB1"), QStringLiteral("ftdi_sio"));
    m.link(QStringLiteral("by-id"), adapter, QStringLiteral("ttyUSB1"));
    const QList<EnumSerialCOM::DATA> after = EnumSerialCOM(m.roots, QString()).ports();
    QCOMPARE(after.size(), 2);
    // If no port had the old number, the loop would compare nothing and the test would pass. The
    // flag closes that gap.
    bool found = false;
    for (const EnumSerialCOM::DATA &p : after)
        if (p.port == before[0].port) {
            QCOMPARE(p.device, m.path(QStringLiteral("dev/ttyUSB1")));
            found = true;
        }
    QVERIFY(found);
}

void TestCanopenTab::comListOpensNoPort()
{
    FakeMachine m;
    m.tty(QStringLiteral("ttyS0"), QStringLiteral("serial8250"), 4); // a 16550A
    m.tty(QStringLiteral("ttyS1"), QStringLiteral("serial8250"), 0); // placeholder: no UART
    m.tty(QStringLiteral("ttyS2"), QStringLiteral("serial8250"));    // type unreadable: not trusted
    m.tty(QStringLiteral("ttyAMA0"), QStringLiteral("pl011"), 32);
    m.tty(QStringLiteral("ttyUSB0"), QStringLiteral("ftdi_sio"));
    m.link(QStringLiteral("by-id"), QStringLiteral("usb-Orvanta_Pass-Through_A1B2-if00-port0"), QStringLiteral("ttyUSB0"));
    m.tty(QStringLiteral("ttyACM0"), QStringLiteral("cdc_acm"));
    m.tty(QStringLiteral("tty1"), QString());

    // The watch starts only after the tty calls above, because touch opens each node and those
    // opens would be reported as well.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    // A watch covers one folder and not those below it, so this reports the nodes directly in dev
    // and not the links under dev/serial.
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(m.path(QStringLiteral("dev"))).constData(), IN_OPEN) >= 0);

    qputenv("FENLOWE_SERIAL_ROOT", QFile::encodeName(m.dir.path()));
    // COM 1 is ttyS0. The adapter counts by its by-id name, while ttyACM0 and ttyAMA0 have no link
    // and count by their kernel names. ttyS1, ttyS2 and tty1 must be missing.
    QList<int> numbers{1, EnumSerialCOM::hashedNumber(QStringLiteral("usb-Orvanta_Pass-Through_A1B2-if00-port0")),
                       EnumSerialCOM::hashedNumber(QStringLiteral("ttyACM0")),
                       EnumSerialCOM::hashedNumber(QStringLiteral("ttyAMA0"))};
    std::sort(numbers.begin(), numbers.end());
    QStringList expected;
    for (const int n : numbers)
        expected << QStringLiteral("COM %1").arg(n);

    // Start-up, a press on the list and the lookup of a number all scan.
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    QComboBox *list = child<QComboBox>(tab, "comboBox");
    // The results of all three scans are collected first and the event queue is read once after
    // them, so a single check covers them together.
    const QStringList atStart = texts(list);
    pressOnComList(tab);
    const QString com1 = EnumSerialCOM::devicePath(1);
    QCOMPARE(openedFiles(watch), QStringList());
    QCOMPARE(atStart, expected);
    QCOMPARE(texts(list), expected);
    QCOMPARE(com1, m.path(QStringLiteral("dev/ttyS0")));

    // The watch does see an open.
    QFile port(m.path(QStringLiteral("dev/ttyS0")));
    // Without this counter-check a watch that reports nothing would make the empty result above
    // meaningless.
    QVERIFY(port.open(QIODevice::ReadOnly));
    port.close();
    QCOMPARE(openedFiles(watch), QStringList{QStringLiteral("ttyS0")});
}

// The box must be wide enough for "COM 123" whether that entry was there from the start, came in
// beside a shorter one, or was added to a list that had been empty.
void TestCanopenTab::comListShowsWholeNumbers_data()
{
    QTest::addColumn<QStringList>("atStart");
    QTest::addColumn<QStringList>("onPress"); // empty: no refresh after the page is shown
    QTest::newRow("listed at start") << QStringList{QStringLiteral("3=p3"), QStringLiteral("123=p123")}
                                     << QStringList();
    QTest::newRow("plugged in after the page was shown")
        << QStringList{QStringLiteral("3=p3")} << QStringList{QStringLiteral("3=p3"), QStringLiteral("123=p123")};
    QTest::newRow("empty list at start") << QStringList()
                                         << QStringList{QStringLiteral("123=p123")};
}

void TestCanopenTab::comListShowsWholeNumbers()
{
    QFETCH(QStringList, atStart);
    QFETCH(QStringList, onPress);
    setPorts(atStart);
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    tab.show();
    // Showing the tab and delivering the posted events gives the box its first layout, so a later
    // refresh has to widen a box that already has a size.
    QCoreApplication::sendPostedEvents();
    QComboBox *list = child<QComboBox>(tab, "comboBox");
    if (!onPress.isEmpty()) {
        setPorts(onPress);
        pressOnComList(tab);
    }
    // findText gives -1 when the entry is missing, which leaves the box without a current text.
    // The comparison below then fails before any width is measured.
    list->setCurrentIndex(list->findText(QStringLiteral("COM 123")));
    QCOMPARE(list->currentText(), QStringLiteral("COM 123"));
    // A refresh may only post its layout request. It has to be delivered before list->size() is
    // read, or the old width would be measured.
    QCoreApplication::sendPostedEvents();

    // The closed box draws the current text in its edit field.
    const int textWidth = list->fontMetrics().horizontalAdvance(list->currentText());
    // The option is filled by hand because QComboBox::initStyleOption is protected. Whatever
    // changes the edit field, such as the frame or the arrow, has to be set here for the style to
    // reckon with it.
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.editable = list->isEditable();
    option.frame = list->hasFrame();
    option.currentText = list->currentText();
    option.subControls = QStyle::SC_All;
    const auto fieldWidth = [&](const QSize &size) {
        option.rect = QRect(QPoint(0, 0), size);
        return list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list).width();
    };
    // Two widths are checked: the one the box asks for and, below, the one the layout gave it. A
    // good hint is no use if the row does not follow it.
    QVERIFY2(fieldWidth(list->sizeHint()) >= textWidth,
             qPrintable(QStringLiteral("hint %1 < %2").arg(fieldWidth(list->sizeHint())).arg(textWidth)));
    QVERIFY2(fieldWidth(list->size()) >= textWidth,
             qPrintable(QStringLiteral("shown %1 < %2").arg(fieldWidth(list->size())).arg(textWidth)));
    // The row keeps its shape: label, list, then the spacer taking what is left.
    QVERIFY(list->width() < tab.width() / 2);
}

// The ports are given out of order on purpose. Sorted as text, "COM 10" would come before "COM 3",
// so the expected order shows that the numbers are compared.
void TestCanopenTab::comListOrderAndNaming()
{
    setPorts({QStringLiteral("10=p10"), QStringLiteral("3=p3"), QStringLiteral("4=p4")});
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    QComboBox *list = child<QComboBox>(tab, "comboBox");
    QCOMPARE(texts(list), (QStringList{QStringLiteral("COM 3"), QStringLiteral("COM 4"), QStringLiteral("COM 10")}));
    QCOMPARE(list->currentIndex(), 0);
    const QVariant data = list->itemData(2);
    // The stored type is checked by its full name, namespace included, before the value is read
    // back out of the item.
    QCOMPARE(QByteArray(data.typeName()), QByteArray("OrvantaCOMLib::EnumSerialCOM::DATA"));
    QCOMPARE(data.value<EnumSerialCOM::DATA>().port, 10);
    QCOMPARE(list->itemData(2, Qt::ToolTipRole).toString(), m_ports.filePath(QStringLiteral("p10")));
}

// One widget goes through a series of refreshes, each starting from the selection the last one
// left. The order of the steps therefore matters: the return of COM 4 only means something after
// the list has fallen back to COM 3.
void TestCanopenTab::refreshKeepsOrLosesTheSelection()
{
    setPorts({QStringLiteral("3=p3"), QStringLiteral("4=p4"), QStringLiteral("10=p10")});
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    QComboBox *list = child<QComboBox>(tab, "comboBox");
    list->setCurrentIndex(1);
    QCOMPARE(list->currentText(), QStringLiteral("COM 4"));

    // A new port appears: the current one stays.
    setPorts({QStringLiteral("3=p3"), QStringLiteral("4=p4"), QStringLiteral("10=p10"), QStringLiteral("5=p5")});
    pressOnComList(tab);
    QCOMPARE(texts(list), (QStringList{QStringLiteral("COM 3"), QStringLiteral("COM 4"), QStringLiteral("COM 5"),
                                       QStringLiteral("COM 10")}));
    QCOMPARE(list->currentText(), QStringLiteral("COM 4"));

    // The adapter on COM 4 is unplugged: the first port becomes current.
    QVERIFY(QFile::remove(m_ports.filePath(QStringLiteral("p4"))));
    pressOnComList(tab);
    QCOMPARE(texts(list), (QStringList{QStringLiteral("COM 3"), QStringLiteral("COM 5"), QStringLiteral("COM 10")}));
    QCOMPARE(list->currentText(), QStringLiteral("COM 3"));

    // Plugged in again: listed, but the first port stays current.
    QVERIFY(touch(m_ports.filePath(QStringLiteral("p4"))));
    pressOnComList(tab);
    QCOMPARE(list->count(), 4);
    QCOMPARE(list->currentText(), QStringLiteral("COM 3"));

    // Nothing left: an empty list.
    setPorts({});
    pressOnComList(tab);
    QCOMPARE(list->count(), 0);
}

// Node ids run from 1 to 127. The rows take the values just outside, 0 and 128, the upper limit
// itself, a text that is no number and a missing key; whatever cannot be used shows as 1.
void TestCanopenTab::nodeIdFromSettings_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("shown");
    QTest::newRow("absent") << QVariant() << 1;
    QTest::newRow("0") << QVariant(QStringLiteral("0")) << 1;
    QTest::newRow("128") << QVariant(QStringLiteral("128")) << 1;
    QTest::newRow("not a number") << QVariant(QStringLiteral("five")) << 1;
    QTest::newRow("127") << QVariant(QStringLiteral("127")) << 127;
    QTest::newRow("42") << QVariant(QStringLiteral("42")) << 42;
}

void TestCanopenTab::nodeIdFromSettings()
{
    QFETCH(QVariant, stored);
    QFETCH(int, shown);
    // An invalid variant stands for "absent": the key is then not written at all, which differs
    // from storing an empty value.
    if (stored.isValid())
        QSettings().setValue(QStringLiteral("Settings/nodeid"), stored);
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    QCOMPARE(child<QSpinBox>(tab, "spinBox_nodeid")->value(), shown);
}

void TestCanopenTab::packageListAndReadme()
{
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    QComboBox *packages = child<QComboBox>(tab, "comboBox_firmware_file");
    // Letter case is ignored in the order, or "B" would come before "a", and in the suffix, or
    // a.HEX would be missing. The shown names have no suffix; the full path is kept as the item's
    // data.
    QCOMPARE(texts(packages), (QStringList{QStringLiteral("a"), QStringLiteral("B")}));
    QCOMPARE(packages->itemData(1).toString(), m_programDir.filePath(QStringLiteral("COP Firmware/B.hex")));
    QCOMPARE(child<QTextEdit>(tab, "textEdit_explain")->toPlainText(), QStringLiteral("Put coupler packages here."));
    QCOMPARE(tab.windowTitle(), QStringLiteral("Fenlowe"));
    QCOMPARE(tab.objectName(), QStringLiteral("OrvantaRemoteIOFirmwareUpdater"));

    // No folder beside the program and none of the user's: the user's is made
    // with its README, it holds no packages, and an Update says so.
    QTemporaryDir bare;
    // Both variables are changed only while the second tab is built and are put back before the
    // first check that could return early. One that was unset comes back as an empty value, which
    // the XDG rules treat the same way.
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME");
    const QByteArray oldDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_HOME", QFile::encodeName(bare.filePath(QStringLiteral("home"))));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(bare.filePath(QStringLiteral("system"))));
    setPorts({QStringLiteral("3=p3")});
    OrvantaRemoteIOFirmwareUpdater empty(nullptr, bare.path());
    qputenv("XDG_DATA_HOME", oldHome);
    qputenv("XDG_DATA_DIRS", oldDirs);
    QCOMPARE(child<QComboBox>(empty, "comboBox_firmware_file")->count(), 0);
    // The path is the replaced XDG_DATA_HOME followed by the organisation, the application and the
    // package folder.
    const QString userFolder = bare.filePath(QStringLiteral("home/Orvanta/Fenlowe/COP Firmware"));
    QVERIFY(child<QComboBox>(empty, "comboBox_firmware_file")->toolTip().contains(userFolder));
    QFile userReadme(userFolder + QStringLiteral("/README.txt"));
    QVERIFY(userReadme.open(QIODevice::ReadOnly | QIODevice::Text));
    QCOMPARE(child<QTextEdit>(empty, "textEdit_explain")->toPlainText(), QString::fromUtf8(userReadme.readAll()));
    QList<Box> boxes;
    // The runner stands in for showing the box. A real modal box would wait for a click that never
    // comes.
    empty.updateUi().setBoxRunner([&](QMessageBox &box) { boxes << Box{box.icon(), box.windowTitle(), box.text()}; });
    child<QPushButton>(empty, "button_update")->click();
    // The port (a plain file here) is opened before the package is looked at.
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[0].title, QStringLiteral("Open Serial COM3 failed"));
    QCOMPARE(boxes[1].text, QStringLiteral("Please choose hex file"));
}

// A stored choice counts only if it matches an entry exactly. A port that is gone, a port text
// that is no number and a name in the wrong letter case each fall back to the first entry.
void TestCanopenTab::storedChoices_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("currentPort");
    QTest::addColumn<QString>("currentFile");
    QTest::newRow("both present") << "10" << "B" << "COM 10" << "B";
    QTest::newRow("port gone, package removed") << "7" << "zzz" << "COM 3" << "a";
    QTest::newRow("letter case of the name counts") << "x" << "b" << "COM 3" << "a";
}

void TestCanopenTab::storedChoices()
{
    QFETCH(QString, port);
    QFETCH(QString, file);
    QFETCH(QString, currentPort);
    QFETCH(QString, currentFile);
    setPorts({QStringLiteral("3=p3"), QStringLiteral("10=p10")});
    QSettings().setValue(QStringLiteral("Settings/com_port"), port);
    QSettings().setValue(QStringLiteral("Settings/filename"), file);
    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    QCOMPARE(child<QComboBox>(tab, "comboBox")->currentText(), currentPort);
    QCOMPARE(child<QComboBox>(tab, "comboBox_firmware_file")->currentText(), currentFile);
}

void TestCanopenTab::updateThroughTheWidget()
{
    CanopenSimulatorConfig config;
    config.nodeId = 42;
    config.commandKey = build_values::canopenCommandKey;
    config.programmingKey = build_values::canopenProgrammingKey;
    config.linkPath = m_ports.filePath(QStringLiteral("ttyCOP"));
    CanopenSimulator sim(config);
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // Set directly and not through setPorts, which would call touch on each path and so open the
    // simulator's own line for writing. For that reason p3 has to be created separately below.
    qputenv("FENLOWE_COM_PORTS", QFile::encodeName(QStringLiteral("3=%1:21=%2").arg(m_ports.filePath(QStringLiteral("p3")), config.linkPath)));
    QVERIFY(touch(m_ports.filePath(QStringLiteral("p3"))));

    OrvantaRemoteIOFirmwareUpdater tab(nullptr, m_programDir.path());
    CanopenTiming timing;
    // The two pauses are cut to zero because the simulator needs no time to restart. The read
    // time-out stays long enough for a slow test machine.
    timing.bootEntryPauseMs = 0;
    timing.userModePauseMs = 0;
    timing.readTimeoutMs = 3000;
    tab.canopenUpdate().setTiming(timing);
    QList<Box> boxes;
    QPushButton *button = child<QPushButton>(tab, "button_update");
    QVector<bool> enabledDuringRun;
    tab.updateUi().setBoxRunner([&](QMessageBox &box) {
        boxes << Box{box.icon(), box.windowTitle(), box.text()};
        // The runner is called while the run is still going on, so this samples the button at a
        // moment the test could not reach otherwise.
        enabledDuringRun << button->isEnabled();
    });
    // Index 1 is COM 21 in the port list and B in the package list. Index 0 would be the plain
    // file p3 and package a, so a tab that ignored the selection would fail.
    child<QComboBox>(tab, "comboBox")->setCurrentIndex(1);
    child<QComboBox>(tab, "comboBox_firmware_file")->setCurrentIndex(1);
    child<QSpinBox>(tab, "spinBox_nodeid")->setValue(42);

    // The checks follow without any waiting, so they rely on the whole run being finished when
    // click() returns.
    button->click();

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].title, QStringLiteral("Burning Firmware Successful"));
    QCOMPARE(boxes[0].text, QStringLiteral("Firmware of remote IO has beed updated."));
    QCOMPARE(enabledDuringRun, QVector<bool>{false});
    QVERIFY(button->isEnabled());
    QProgressDialog *dialog = tab.updateUi().progressDialog();
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    // Only a title bar with a close button, which counts as Abort.
    QVERIFY(dialog->windowFlags().testFlag(Qt::CustomizeWindowHint));
    QVERIFY(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!dialog->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

    // The flash must hold the 700-byte image with its vector checksum filled in, followed by 68
    // bytes of 0xFF up to 768, which is three times 256. The hex form makes a difference readable
    // in the log.
    QByteArray expected = fixtures::withVectorChecksum(QByteArray(700, 'b'));
    expected.append(QByteArray(768 - 700, char(0xFF)));
    QCOMPARE(sim.flash().left(768).toHex(), expected.toHex());
    QCOMPARE(sim.mode(), CanopenMode::User);

    QSettings settings;
    // The number alone is stored, without the "COM " shown in the list, in the form storedChoices
    // uses when it sets the key.
    QCOMPARE(settings.value(QStringLiteral("Settings/com_port")).toString(), QStringLiteral("21"));
    QCOMPARE(settings.value(QStringLiteral("Settings/nodeid")).toString(), QStringLiteral("42"));
    QCOMPARE(settings.value(QStringLiteral("Settings/filename")).toString(), QStringLiteral("B"));
}

// This main creates a full QApplication, which the widgets need. The moc file has to be included
// after it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestCanopenTab)
#include "tst_canopen_tab.moc"
