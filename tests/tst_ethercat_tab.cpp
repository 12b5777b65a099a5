/*
 * Drives the EtherCAT update tab through its own widgets and slots, with the card listing, the
 * message boxes, the waits and the card link replaced by test doubles set in makeTab(). Where a
 * run needs a slave, an EthercatSegment in this process answers behind kCard. A press of the
 * update button returns once the tab's own wait ends, so whatever must happen during a run is
 * armed on a timer before the press. init() resets the settings, the card list and the recorded
 * boxes, while the firmware folder and the run history last for the whole program.
 */
#include "tab_test_support.h"
#include "ethercat_inprocess_link.h"

#include "core/app_identity.h"
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_update.h"
#include "ethercat/tab/fenlowe_ecat.h"
#include "ui/firmware_updator_thread.h"
#include "history/history_store.h"

#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ethercat::NetworkCard;

namespace {

// The one card the in-process segment answers for. It is the second entry of twoCards(), so tests
// select it with index 1 and get a refused card with index 0.
const QByteArray kCard = "ecatsim0";

// What a message box would have shown, copied when the tab asks to run it. The box itself is not
// displayed, so tests read these copies after the press.
struct Box
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QString detail;
    // Sampled while the box would be up, because the dialog is hidden again by the time the press
    // returns.
    bool progressVisible;
};

// Returns three cards, and the order counts: index 0 is what a tab without stored settings
// selects, index 1 is kCard, and index 2 has no description, so its device name serves as its
// label.
QVector<NetworkCard> twoCards()
{
    return {{"enp0s31f6", "Network adapter 'Intel Ethernet I219' on local host"},
            {kCard, "Network adapter 'Coupler line' on local host"},
            {"enx00e04c680001", ""}}; // a USB adapter: the capture library gives no description
}

// Byte i is (7i + i/300) mod 256. Because 7 is odd, the first term alone would repeat every 256
// bytes; the second breaks that, so a lost or swapped block shows up. Byte 44 is 308 mod 256 = 52,
// while byte 300 is 2101 mod 256 = 53.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 300) & 0xFF);
    return bytes;
}

EthercatTiming fastTiming()
{
    EthercatTiming t;
    t.quickBootCheckMs = 150;
    t.initWaitMs = 400;
    t.finalBootWaitMs = 600;
    t.sdoDownloadMs = 300;
    t.foeWriteMs = 300;
    t.frameReturnMs = 2;
    t.statePollMs = 0;
    t.datagramMs = 300;
    return t;
}

} // namespace

// Qt Test calls the private slots in the order declared, with init() before and cleanup() after
// each test run. A slot ending in _data is not a test: it fills the table from which its namesake
// runs once per row.
class TestEthercatTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void shortenDescription_data();
    void shortenDescription();
    void cardChoice_data();
    void cardChoice();
    void cardList();
    void refreshOnMousePressKeepsSelection();
    void failedListingKeepsTabAlive();
    void fileListFilters();
    void settings_data();
    void settings();
    void updateWithoutCard();
    void successfulUpdate();
    void cardCannotBeOpened();
    void pipeInPlaceOfTheFile();
    void slaveRefusesBoot();
    void abortDuringDownload();
    void secondPressWaitsForAbortedWorker();
    void closingWaitsForAbortedWorker();
    void quitDuringRunWaitsForWorker();
    void everySlotNameIsMatched();

private:
    std::unique_ptr<FenloweECAT> makeTab();
    void writeFile(const QString &name, const QByteArray &content);
    QComboBox *cards(FenloweECAT &tab) { return tab.findChild<QComboBox *>(QStringLiteral("comboBox")); }
    QComboBox *files(FenloweECAT &tab) { return tab.findChild<QComboBox *>(QStringLiteral("comboBox_firmware_file")); }
    QPushButton *button(FenloweECAT &tab) { return tab.findChild<QPushButton *>(QStringLiteral("button_update")); }
    // Presses "Abort" once the slave holds `segments` FoE segments.
    void abortAfter(FenloweECAT &tab, EthercatSegment &segment, int segments);

    QTemporaryDir m_settingsDir;
    QTemporaryDir m_programDir;
    QTemporaryDir m_dataHome;
    QVector<Box> m_boxes;
    // Read by the lister at the time of a listing, so changing it after makeTab() acts like
    // plugging or unplugging a card before the next refresh.
    QVector<NetworkCard> m_cards;
    bool m_listingFails = false;
};

void TestEthercatTab::initTestCase()
{
    tab_test::useSettingsFolder(m_settingsDir.path());
    // The runs' history, away from the user's.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
    // Creates the firmware folder, which the writes below need, and in it a folder whose name ends
    // in .bin. fileListFilters() expects that folder not to be offered as firmware.
    QVERIFY(QDir(m_programDir.path()).mkpath(QStringLiteral("ECAT Firmware/sub.bin")));
    writeFile(QStringLiteral("README.txt"), "Put the EtherCAT coupler firmware here.");
    // 1000 bytes is not a multiple of 256, so sending it needs 24 fill bytes to reach 1024.
    writeFile(QStringLiteral("A.bin"), pattern(1000));
    // Large enough that an abort after a few segments finds the download still going.
    writeFile(QStringLiteral("b.BIN"), pattern(300000));
    writeFile(QStringLiteral("c.Bin"), pattern(256));
    writeFile(QStringLiteral("x.tar.bin"), pattern(10));
    writeFile(QStringLiteral("notes.hex"), "not listed");
    writeFile(QStringLiteral("bin"), "no extension");
}

void TestEthercatTab::init()
{
    // An update press with a card selected stores the chosen file and card, and the next makeTab()
    // would load them again. The history is not reset here.
    QSettings().clear();
    m_boxes.clear();
    m_cards = twoCards();
    m_listingFails = false;
}

void TestEthercatTab::cleanup()
{
}

void TestEthercatTab::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(m_programDir.filePath(QStringLiteral("ECAT Firmware/") + name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The doubles go in first, then the list is filled, and the settings are loaded last because the
// stored card is looked up by its text among the listed ones. Loaded before the listing, a stored
// card would find no entry to select.
std::unique_ptr<FenloweECAT> TestEthercatTab::makeTab()
{
    auto tab = std::make_unique<FenloweECAT>(nullptr, m_programDir.path());
    tab->setCardLister([this](QVector<NetworkCard> *list, QString *error) {
        if (m_listingFails) {
            *error = QStringLiteral("socket: Address family not supported by protocol");
            return false;
        }
        *list = m_cards;
        return true;
    });
    // Records the box instead of running it, so the tab goes on at once as if the user had
    // dismissed it. The capture is the plain pointer, since the unique_ptr itself is handed to the
    // caller.
    tab->setBoxRunner([this, tab = tab.get()](QMessageBox &box) {
        m_boxes.push_back({box.icon(), box.windowTitle(), box.text(), box.detailedText(),
                           tab->progressDialog() && tab->progressDialog()->isVisible()});
    });
    tab->setTiming(fastTiming());
    // No real card is ever opened here; tests with a segment put it behind kCard.
    tab->setLinkOpener([](const QByteArray &name, QString *error) -> std::unique_ptr<ethercat::EcLink> {
        *error = QStringLiteral("%1: You don't have permission to capture on that device")
                     .arg(QString::fromLocal8Bit(name));
        return nullptr;
    });
    // Forget what the real cards of this machine put there at construction.
    cards(*tab)->clear();
    tab->refreshNicList();
    tab->loadSettings();
    return tab;
}

// Returns at once and must be called before the press: the timer fires inside the event loop the
// press runs while it waits for the worker. The timer belongs to the tab, but segment is held by
// reference and has to outlive it.
void TestEthercatTab::abortAfter(FenloweECAT &tab, EthercatSegment &segment, int segments)
{
    auto *timer = new QTimer(&tab);
    connect(timer, &QTimer::timeout, &tab, [&tab, &segment, segments, timer] {
        if (segment.foe().segments >= segments && tab.progressDialog()) {
            timer->stop();
            // The "Abort" button, as the user presses it.
            tab.progressDialog()->findChild<QPushButton *>()->click();
        }
    });
    timer->start(5);
}

void TestEthercatTab::shortenDescription_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("shown");
    QTest::newRow("prefix and suffix") << "Network adapter 'Intel(R) I210' on local host" << "Intel(R) I210";
    QTest::newRow("empty adapter name") << "Network adapter '' on local host" << "";
    QTest::newRow("no prefix") << "Intel(R) I210' on local host" << "Intel(R) I210' on local host";
    QTest::newRow("no suffix") << "Network adapter 'Intel(R) I210'" << "Network adapter 'Intel(R) I210'";
    QTest::newRow("letter case counts") << "network adapter 'X' on local host" << "network adapter 'X' on local host";
    // These 31 characters both start with the prefix and end with the suffix, because the two
    // share one quote. Together they need 17 + 15 = 32, so cutting both would ask for a length of
    // -1; the text must stay whole.
    QTest::newRow("prefix and suffix overlap") << "Network adapter ' on local host" << "Network adapter ' on local host";
    QTest::newRow("no description") << "" << "";
}

void TestEthercatTab::shortenDescription()
{
    QFETCH(QString, description);
    QFETCH(QString, shown);
    QCOMPARE(ethercat::shortenCardDescription(description), shown);
}

void TestEthercatTab::cardChoice_data()
{
    // What the capture library lists on Linux; `type` is the kernel's
    // /sys/class/net/<name>/type, empty where no network interface exists.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("wireless");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("label");
    // Type 1 is Ethernet in the kernel's numbering. The line end is what the real file carries, so
    // the parser has to cope with it.
    QTest::newRow("wired card, no description") << QByteArray("eth0") << QByteArray() << false << false
                                                << QByteArray("1\n") << true << "eth0";
    QTest::newRow("card with a description")
        << QByteArray("enp3s0") << QByteArray("Network adapter 'Coupler line' on local host") << false << false
        << QByteArray("1\n") << true << "Coupler line";
    QTest::newRow("veth end") << QByteArray("fnl-ecat-h") << QByteArray() << false << false << QByteArray("1\n")
                              << true << "fnl-ecat-h";
    QTest::newRow("loopback") << QByteArray("lo") << QByteArray() << true << false << QByteArray("772\n") << false
                              << "lo";
    QTest::newRow("any") << QByteArray("any") << QByteArray("Pseudo-device that captures on all interfaces")
                         << false << false << QByteArray() << false
                         << "Pseudo-device that captures on all interfaces";
    QTest::newRow("bluetooth monitor") << QByteArray("bluetooth-monitor") << QByteArray("Bluetooth Linux Monitor")
                                       << false << false << QByteArray() << false << "Bluetooth Linux Monitor";
    QTest::newRow("nflog") << QByteArray("nflog") << QByteArray("Linux netfilter log (NFLOG) interface") << false
                           << false << QByteArray() << false << "Linux netfilter log (NFLOG) interface";
    QTest::newRow("dbus-system") << QByteArray("dbus-system") << QByteArray("D-Bus system bus") << false << false
                                 << QByteArray() << false << "D-Bus system bus";
    QTest::newRow("usbmon") << QByteArray("usbmon1") << QByteArray("Raw USB traffic, bus number 1") << false << false
                            << QByteArray() << false << "Raw USB traffic, bus number 1";
    // Its kernel type is 1 like that of a wired card, so here the wireless flag has to keep it off
    // the list.
    QTest::newRow("wireless card") << QByteArray("wlp2s0") << QByteArray() << false << true << QByteArray("1\n")
                                   << false << "wlp2s0";
    // No flag is set here, so the type 65534 has to rule it out.
    QTest::newRow("tunnel (no Ethernet)") << QByteArray("tun0") << QByteArray() << false << false
                                          << QByteArray("65534\n") << false << "tun0";
}

void TestEthercatTab::cardChoice()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, description);
    QFETCH(bool, loopback);
    QFETCH(bool, wireless);
    QFETCH(QByteArray, type);
    QFETCH(bool, listed);
    QFETCH(QString, label);
    QTemporaryDir sysClassNet;
    QVERIFY(sysClassNet.isValid());
    // An empty type leaves the folder out altogether, as for the capture library's pseudo-devices;
    // the lookup then has to give -1, which carriesEthercat() must not take for Ethernet.
    if (!type.isEmpty()) {
        QVERIFY(QDir(sysClassNet.path()).mkdir(QString::fromLatin1(name)));
        QFile file(sysClassNet.filePath(QString::fromLatin1(name) + QStringLiteral("/type")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(type);
    }
    ethercat::CaptureDevice device;
    device.card = {name, description};
    device.loopback = loopback;
    device.wireless = wireless;
    device.interfaceType = ethercat::networkInterfaceType(name, sysClassNet.path());
    QCOMPARE(device.interfaceType, type.isEmpty() ? -1 : type.trimmed().toInt());
    QCOMPARE(ethercat::carriesEthercat(device), listed);
    QCOMPARE(ethercat::cardLabel(device.card), label);
}

void TestEthercatTab::cardList()
{
    auto tab = makeTab();
    QComboBox *combo = cards(*tab);
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QStringLiteral("Intel Ethernet I219"));
    QCOMPARE(combo->itemData(0).toString(), QStringLiteral("enp0s31f6"));
    QCOMPARE(combo->itemText(1), QStringLiteral("Coupler line"));
    QCOMPARE(combo->itemData(1).toString(), QString::fromLatin1(kCard));
    QCOMPARE(combo->itemText(2), QStringLiteral("enx00e04c680001"));
    QCOMPARE(combo->itemData(2).toString(), QStringLiteral("enx00e04c680001"));
    QCOMPARE(combo->currentIndex(), 0);
    // The device name is at hand behind every item.
    for (int i = 0; i < combo->count(); ++i)
        QCOMPARE(combo->itemData(i, Qt::ToolTipRole).toString(), combo->itemData(i).toString());
}

// A mouse press on the list makes the tab list the cards anew. kCard moves from index 1 to index
// 2, and index 1 becomes the card without description, so a selection kept by index instead of by
// text would fail here.
void TestEthercatTab::refreshOnMousePressKeepsSelection()
{
    auto tab = makeTab();
    QComboBox *combo = cards(*tab);
    combo->setCurrentIndex(1);
    // A card came and the order changed: the same text stays selected.
    m_cards = {{"usb0", "Network adapter 'USB' on local host"}, twoCards()[2], twoCards()[1], twoCards()[0]};
    QTest::mousePress(combo, Qt::LeftButton);
    QTest::mouseRelease(combo, Qt::LeftButton);
    combo->hidePopup();
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->currentText(), QStringLiteral("Coupler line"));
    QCOMPARE(combo->currentData().toString(), QString::fromLatin1(kCard));
}

void TestEthercatTab::failedListingKeepsTabAlive()
{
    auto tab = makeTab();
    m_listingFails = true;
    tab->refreshNicList();
    QCOMPARE(cards(*tab)->count(), 0);
    const QString explain = tab->findChild<QTextEdit *>(QStringLiteral("textEdit_explain"))->toPlainText();
    QVERIFY(explain.contains(QLatin1String("Address family not supported")));
    QVERIFY(explain.contains(QLatin1String("Put the EtherCAT coupler firmware here.")));

    // The listing works again: the message goes.
    m_listingFails = false;
    tab->refreshNicList();
    QCOMPARE(cards(*tab)->count(), 3);
    QCOMPARE(tab->findChild<QTextEdit *>(QStringLiteral("textEdit_explain"))->toPlainText(),
             QStringLiteral("Put the EtherCAT coupler firmware here."));
}

void TestEthercatTab::fileListFilters()
{
    auto tab = makeTab();
    QComboBox *combo = files(*tab);
    QStringList names;
    for (int i = 0; i < combo->count(); ++i) {
        names << combo->itemText(i);
        QCOMPARE(combo->itemData(i).toString(),
                 QFileInfo(m_programDir.filePath(QStringLiteral("ECAT Firmware"))).absoluteFilePath() + QLatin1Char('/')
                     + QFileInfo(combo->itemData(i).toString()).fileName());
    }
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("A"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("x.tar")}));
}

void TestEthercatTab::settings_data()
{
    QTest::addColumn<QString>("storedFile");
    QTest::addColumn<QString>("storedNic");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("nic");
    // Both settings hold what the lists display, the file without its extension and the card by
    // its label, not a path or a device name.
    QTest::newRow("both found") << "c" << "Coupler line" << "c" << "Coupler line";
    QTest::newRow("card gone: first card") << "A" << "Old card" << "A" << "Intel Ethernet I219";
    // An empty file column means that the stored name is not found; the test then checks only that
    // it was not selected, not which file was.
    QTest::newRow("letter case counts") << "C" << "coupler line" << "" << "Intel Ethernet I219";
    QTest::newRow("card without description, by its name")
        << "A" << "enx00e04c680001" << "A" << "enx00e04c680001";
}

void TestEthercatTab::settings()
{
    QFETCH(QString, storedFile);
    QFETCH(QString, storedNic);
    QFETCH(QString, file);
    QFETCH(QString, nic);
    {
        QSettings settings;
        settings.setValue(QStringLiteral("Settings/filename"), storedFile);
        settings.setValue(QStringLiteral("Settings/nic"), storedNic);
    }
    auto tab = makeTab();
    if (!file.isEmpty())
        QCOMPARE(files(*tab)->currentText(), file);
    else
        QVERIFY(files(*tab)->currentText() != storedFile);
    QCOMPARE(cards(*tab)->currentText(), nic);

    // An update stores what is selected now.
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("x.tar")));
    // The opener from makeTab() refuses this card, so nothing is downloaded, yet the choice is
    // stored all the same.
    cards(*tab)->setCurrentIndex(2);
    tab->on_button_update_clicked();
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("Settings/filename")).toString(), QStringLiteral("x.tar"));
    QCOMPARE(settings.value(QStringLiteral("Settings/nic")).toString(), QStringLiteral("enx00e04c680001"));
}

void TestEthercatTab::updateWithoutCard()
{
    m_cards.clear();
    auto tab = makeTab();
    tab->on_button_update_clicked();
    QVERIFY(m_boxes.isEmpty());
    QVERIFY(!tab->progressDialog());
    QVERIFY(!QSettings().contains(QStringLiteral("Settings/nic")));
    QVERIFY(button(*tab)->isEnabled());
}

void TestEthercatTab::successfulUpdate()
{
    // Declared before the tab and so destroyed after it, because the worker's link refers to the
    // segment until the run is over.
    EthercatSegment segment;
    const ethercat::LinkOpener opener = inProcessCard(segment, kCard);
    auto tab = makeTab();
    tab->setLinkOpener(opener);
    cards(*tab)->setCurrentIndex(1);
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("A")));
    tab->on_button_update_clicked();

    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].icon, QMessageBox::Information);
    QCOMPARE(m_boxes[0].title, QStringLiteral("Fenlowe"));
    QCOMPARE(m_boxes[0].text, QStringLiteral("Update firmware successfully."));
    QVERIFY(m_boxes[0].progressVisible); // the dialog stays behind the box until it is dismissed
    QProgressDialog *dialog = tab->progressDialog();
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(dialog->labelText(), QStringLiteral("Burning Firmware to Vk-ECAT..."));
    // A range of 0 to 0 is Qt's busy indicator: the dialog shows that work goes on, with no
    // percentage.
    QCOMPARE(dialog->minimum(), 0);
    QCOMPARE(dialog->maximum(), 0);
    QVERIFY(dialog->windowModality() == Qt::WindowModal);
    // The 1000 bytes go out filled with 0xFF to the next multiple of 256: 4 x 256 = 1024, so 24
    // bytes are added.
    QCOMPARE(segment.receivedFile(), pattern(1000) + QByteArray(24, char(0xFF)));
    QVERIFY(button(*tab)->isEnabled());
    // The stop flag is set after a successful run too, so by itself it does not tell an abort from
    // a success.
    QVERIFY(tab->worker() && tab->worker()->stopRequested());

    // The record comes from the worker's report: what was sent and what the slave's SII said.
    QVERIFY(waitForHistoryWrites());
    // Records of earlier tests may still be in the store; a limit of 1 asks for the newest, which
    // is this run's.
    QVector<UpdateRecord> history;
    QVERIFY(readHistory(1, QString(), history));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].family, QStringLiteral("ecat"));
    QCOMPARE(history[0].result, UpdateRecord::Result::Updated);
    QCOMPARE(history[0].message, QStringLiteral("Update firmware successfully."));
    // The hash is taken over the bytes sent, fill included, not over the file as it lies on disk.
    QCOMPARE(history[0].sha256.toLatin1(),
             QCryptographicHash::hash(pattern(1000) + QByteArray(24, char(0xFF)), QCryptographicHash::Sha256).toHex());
    QVERIFY(history[0].identity.toObject().contains(QLatin1String("productCode")));
}

void TestEthercatTab::cardCannotBeOpened()
{
    EthercatSegment segment;
    const ethercat::LinkOpener opener = inProcessCard(segment, kCard); // any other card name is refused
    auto tab = makeTab();
    tab->setLinkOpener(opener);
    cards(*tab)->setCurrentIndex(0);
    tab->on_button_update_clicked();
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(m_boxes[0].text, QStringLiteral("Update Firmware failed."));
    QVERIFY(m_boxes[0].detail.contains(QLatin1String("permission")));
    QVERIFY(m_boxes[0].detail.contains(QLatin1String("setcap cap_net_raw+ep ")));
    QVERIFY(!m_boxes[0].detail.contains(QLatin1String("cap_net_admin")));
    QCOMPARE(segment.framesSeen(), 0);
}

// A pipe chosen as the file is refused at once, before the card is opened;
// the worker never waits for a writer. Should it wait, a writer that comes
// and goes lets it go, so the fault fails the test rather than hanging it.
void TestEthercatTab::pipeInPlaceOfTheFile()
{
    EthercatSegment segment;
    auto tab = makeTab();
    tab->setLinkOpener(inProcessCard(segment, kCard));
    cards(*tab)->setCurrentIndex(1);
    const QByteArray fifo = QFile::encodeName(m_dataHome.filePath(QStringLiteral("pipe.bin")));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    files(*tab)->addItem(QStringLiteral("pipe"), QFile::decodeName(fifo));
    files(*tab)->setCurrentIndex(files(*tab)->count() - 1);
    QTimer valve;
    valve.setSingleShot(true);
    bool blocked = false;
    // Opening a pipe for writing with O_NONBLOCK succeeds when a reader is waiting and lets that
    // reader's open return; closing at once then gives it end of file. With no reader the open
    // fails instead of blocking the test.
    connect(&valve, &QTimer::timeout, [&] {
        blocked = true;
        ::close(::open(fifo.constData(), O_WRONLY | O_NONBLOCK));
    });
    valve.start(30000);
    // Has to come before the press. Qt Test also fails the test if the announced warning does not
    // appear, here and in slaveRefusesBoot().
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("pipe.bin is not a regular file")));
    tab->on_button_update_clicked();
    valve.stop();
    QVERIFY(!blocked);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(m_boxes[0].text, QStringLiteral("Update Firmware failed."));
    QCOMPARE(m_boxes[0].detail, QStringLiteral("File not read OK."));
    QCOMPARE(segment.framesSeen(), 0);
    QVERIFY(button(*tab)->isEnabled());
}

void TestEthercatTab::slaveRefusesBoot()
{
    EthercatSegmentConfig config;
    config.faults.bootRefusedCode = 0x0011;
    EthercatSegment segment(config);
    auto tab = makeTab();
    tab->setLinkOpener(inProcessCard(segment, kCard));
    cards(*tab)->setCurrentIndex(1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("the slave said: ")));
    tab->on_button_update_clicked();
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(m_boxes[0].text, QStringLiteral("Update Firmware failed."));
    QCOMPARE(m_boxes[0].detail,
             QStringLiteral("AL state BOOT refused: AL status 0x0011 Invalid requested state change"));
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
}

void TestEthercatTab::abortDuringDownload()
{
    EthercatSegment segment;
    // A slow line, so that the download is still going when "Abort" comes.
    const ethercat::LinkOpener opener = inProcessCard(segment, kCard, [] { QThread::usleep(300); });
    auto tab = makeTab();
    tab->setLinkOpener(opener);
    cards(*tab)->setCurrentIndex(1);
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("b")));
    abortAfter(*tab, segment, 5);
    tab->on_button_update_clicked();

    // The user asked for the stop, so no box reports it, neither now nor after the worker has
    // finished.
    QVERIFY(m_boxes.isEmpty());
    QVERIFY(tab->worker() && tab->worker()->stopRequested());
    QPointer<FirmwareUpdatorThread> worker = tab->worker();
    QVERIFY(worker);
    // The press returns at the abort, before the worker is done: it still has to end the transfer
    // and request PRE-OP. The button comes back after that. The QTRY macros keep the event loop
    // running, which the news of the worker's end needs to reach the tab.
    QTRY_VERIFY_WITH_TIMEOUT(!worker->isRunning(), 10000);
    QTRY_VERIFY(button(*tab)->isEnabled());
    QVERIFY(!segment.fileComplete());
    QVERIFY(segment.foe().segments < 600);
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
    QVERIFY(m_boxes.isEmpty());
}

void TestEthercatTab::secondPressWaitsForAbortedWorker()
{
    EthercatSegment segment;
    // After the abort the line gets very slow, so the first worker is still
    // finishing when "Update" is pressed again.
    std::atomic<bool> slow{false};
    // The delay runs on the worker's side while the test changes it from the GUI thread, hence the
    // atomic: 0.3 ms while fast, 20 ms while slow.
    const ethercat::LinkOpener opener = inProcessCard(segment, kCard, [&slow] { QThread::usleep(slow ? 20000 : 300); });
    auto tab = makeTab();
    tab->setLinkOpener(opener);
    cards(*tab)->setCurrentIndex(1);
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("b")));
    abortAfter(*tab, segment, 3);
    tab->on_button_update_clicked();
    // Set as soon as the press returns from the abort, so that the worker's remaining exchanges
    // take long enough to be caught running.
    slow = true;

    QPointer<FirmwareUpdatorThread> first = tab->worker();
    QVERIFY(first && first->isRunning());
    QVERIFY(!button(*tab)->isEnabled()); // no new run while the old one still uses the master

    slow = false;
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("A")));
    // Called as a slot, because the button is disabled and a click on it would do nothing. The
    // call has to wait for the first worker before it starts its own.
    tab->on_button_update_clicked();
    QVERIFY(!first); // waited for, then released
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].text, QStringLiteral("Update firmware successfully."));
    QCOMPARE(segment.receivedFile(), pattern(1000) + QByteArray(24, char(0xFF)));
    QVERIFY(button(*tab)->isEnabled());

    // Each run has its one record, the aborted one once its worker had finished.
    QVERIFY(waitForHistoryWrites());
    QVector<UpdateRecord> history;
    QVERIFY(readHistory(2, QString(), history));
    QCOMPARE(history.size(), 2);
    // Newest first, so the aborted run comes second although it started first. A cancelled run has
    // a null message, not an empty one.
    QCOMPARE(history[0].result, UpdateRecord::Result::Updated);
    QVERIFY(history[0].package.endsWith(QLatin1String("A.bin")));
    QCOMPARE(history[1].result, UpdateRecord::Result::Cancelled);
    QVERIFY(history[1].package.endsWith(QLatin1String("b.BIN")));
    QVERIFY(history[1].message.isNull());
}

void TestEthercatTab::closingWaitsForAbortedWorker()
{
    EthercatSegment segment;
    std::atomic<bool> slow{false};
    const ethercat::LinkOpener opener = inProcessCard(segment, kCard, [&slow] { QThread::usleep(slow ? 20000 : 300); });
    auto tab = makeTab();
    tab->setLinkOpener(opener);
    cards(*tab)->setCurrentIndex(1);
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("b")));
    abortAfter(*tab, segment, 3);
    tab->on_button_update_clicked();
    slow = true;
    QPointer<FirmwareUpdatorThread> worker = tab->worker();
    QVERIFY(worker && worker->isRunning());

    tab.reset(); // must neither crash nor leave the run without its PRE-OP request
    // Read directly after the destructor, with no further wait, so the request must have gone out
    // before it returned.
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
    QVERIFY(!segment.fileComplete());
}

void TestEthercatTab::quitDuringRunWaitsForWorker()
{
    // The window closes mid-download: the application's quit ends the tab's
    // wait, then the tab goes while its worker still runs. The worker is
    // stopped and waited for, never left behind.
    EthercatSegment segment;
    std::atomic<bool> slow{false};
    const ethercat::LinkOpener opener =
        inProcessCard(segment, kCard, [&slow] { QThread::usleep(slow ? 20000 : 300); });
    auto tab = makeTab();
    tab->setLinkOpener(opener);
    cards(*tab)->setCurrentIndex(1);
    files(*tab)->setCurrentIndex(files(*tab)->findText(QStringLiteral("b")));
    auto *timer = new QTimer(tab.get());
    connect(timer, &QTimer::timeout, tab.get(), [&segment, &slow, timer] {
        if (segment.foe().segments >= 3) {
            timer->stop();
            slow = true;
            // Ends the event loops running in this thread, including the one in which the press
            // waits, and not by way of the dialog.
            QCoreApplication::exit(0);
        }
    });
    timer->start(1);
    tab->on_button_update_clicked();

    QVERIFY(m_boxes.isEmpty());
    QPointer<FirmwareUpdatorThread> worker = tab->worker();
    QVERIFY(worker);
    tab.reset();
    // A null pointer means that the thread object was deleted along with the tab.
    QVERIFY(!worker);
    QCOMPARE(segment.stateRequests(1).last(), ethercat_state::kPreOp);
    QVERIFY(!segment.fileComplete());
}

namespace {
// At namespace scope because qInstallMessageHandler() takes a plain function, which cannot carry a
// list of its own.
QStringList constructionWarnings;
void keepWarning(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg)
        constructionWarnings << text;
}
} // namespace

void TestEthercatTab::everySlotNameIsMatched()
{
    // connectSlotsByName warns for an on_<object>_<signal> slot it finds no
    // object for; the tab has none left unmatched.
    constructionWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
    { FenloweECAT tab(nullptr, m_programDir.path()); }
    qInstallMessageHandler(previous);
    for (const QString &warning : qAsConst(constructionWarnings))
        QVERIFY2(!warning.contains(QLatin1String("connectSlotsByName")), qPrintable(warning));
}

// Creates the QApplication that widgets need. The .moc include must follow because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(TestEthercatTab)
#include "tst_ethercat_tab.moc"
