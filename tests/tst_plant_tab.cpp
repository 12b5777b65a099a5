// The Plant tab offscreen: nothing scanned at start, a usage error shown before
// any scan, and one scan of two couplers with modules followed by an update of
// two modules through the batch, one refusing its copy: each row's outcome, the
// failure's detail and one history record per run.

#include "app/fenlowe_etn.h"
#include "firmware_fixtures.h"
#include "history/history_store.h"
#include "plant/tab/plant_tab.h"
#include "sim/module_simulator.h"
#include "tab_test_support.h"
#include "test_net.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>

#include <memory>

namespace {

const quint16 kModbusPort = 1502;

// A coupler simulator answering its own identity, with modules of product 0x3101 in `occupied`.
std::unique_ptr<ModuleSimulator> coupler(const LoopbackHost &host, const QVector<int> &occupied, char failCommand = 0,
                                         int replyDelayMs = 0)
{
    ModuleSimulatorConfig config;
    config.ip = host.address();
    config.modbusPort = kModbusPort;
    config.couplerIdentity = true;
    for (int n = 1; n <= ModuleSimulatorConfig::kSlotCount; ++n) {
        config.slot(n).present = occupied.contains(n);
        config.slot(n).failCommand = failCommand;
    }
    config.faults.replyDelayMs = replyDelayMs;
    auto sim = std::make_unique<ModuleSimulator>(config);
    if (!sim->start())
        qWarning("module simulator: %s", qPrintable(sim->errorString()));
    return sim;
}

int rowAt(PlantModel &model, const QString &where)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, PlantModel::Where).data().toString() == where)
            return row;
    return -1;
}

QString cell(PlantModel &model, int row, int column, int role = Qt::DisplayRole)
{
    return model.index(row, column).data(role).toString();
}

} // namespace

class TestPlantTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void nothingScannedAtStart();
    void usageErrorBeforeAnyScan();
    void scanAndUpdateTwo();
    void abortCancelsTheRunningRow();

private:
    QTemporaryDir m_dir;
    // Held for the whole suite: no later case meets an earlier one's history.
    const LoopbackHost m_good, m_bad, m_slow;
};

void TestPlantTab::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A history of this run alone, for the tab and the commands it starts.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath("data")));
    tab_test::useSettingsFolder(m_dir.filePath("settings"));
    QVERIFY2(QFileInfo(PlantModel::defaultProgram()).isExecutable(), "fenlowe-cli must lie beside the test");
}

void TestPlantTab::init()
{
    QSettings().clear();
}

// A fresh settings store fills in nothing; a stored list is shown, not scanned.
void TestPlantTab::nothingScannedAtStart()
{
    {
        PlantTab tab;
        QVERIFY(tab_test::child<QLineEdit>(tab, "lineEdit_ranges")->text().isEmpty());
        QVERIFY(tab_test::child<QLineEdit>(tab, "lineEdit_cards")->text().isEmpty());
        QVERIFY(tab_test::child<QLineEdit>(tab, "lineEdit_com_ports")->text().isEmpty());
        QVERIFY(!tab.model().isScanning());
        QCOMPARE(tab.model().rowCount(), 0);
    }
    QSettings().setValue("Plant/Settings/ranges", "127.0.0.1/24");
    PlantTab tab;
    QCOMPARE(tab_test::child<QLineEdit>(tab, "lineEdit_ranges")->text(), QStringLiteral("127.0.0.1/24"));
    QVERIFY(!tab.model().isScanning());
    QCOMPARE(tab.model().rowCount(), 0);
}

void TestPlantTab::usageErrorBeforeAnyScan()
{
    PlantTab tab;
    tab_test::child<QLineEdit>(tab, "lineEdit_ranges")->setText("127.0.0.9-127.0.0.8");
    tab_test::child<QPushButton>(tab, "button_scan")->click();
    QVERIFY(!tab.model().isScanning());
    QVERIFY2(tab_test::child<QLabel>(tab, "label_status")->text().startsWith("Addresses: "),
             qPrintable(tab_test::child<QLabel>(tab, "label_status")->text()));
    // Refused input is not kept.
    QVERIFY(!QSettings().contains("Plant/Settings/ranges"));
}

void TestPlantTab::scanAndUpdateTwo()
{
    const QString packages = m_dir.filePath("packages");
    QVERIFY(QDir().mkpath(packages));
    QVERIFY(fixtures::writePackage(packages + "/coupler.hex", "702, V1.0.0.0-V1.x.x.x, A=TRUE",
                                   fixtures::randomBytes(1500, 3)));
    QVERIFY(fixtures::writePackage(packages + "/module.hex", "3101, V1.0.0.0-V1.x.x.x, A=TRUE",
                                   fixtures::randomBytes(3000, 7)));
    QVERIFY(fixtures::writePackage(packages + "/module-b.hex", "3101, V1.0.0.0-V1.x.x.x, A=TRUE",
                                   fixtures::randomBytes(3000, 8)));
    const LoopbackHost &good = m_good, &bad = m_bad;
    const auto goodSim = coupler(good, {1, 2});
    // Every module copy to flash is refused: the update fails after its write.
    const auto badSim = coupler(bad, {1}, 'C');
    QVERIFY(goodSim->isRunning() && badSim->isRunning());

    // The tab inside the window, as the README's picture shows it.
    FenloweETN window;
    auto *tabs = tab_test::child<QTabWidget>(window, "RunTimeTabWidget");
    tabs->setCurrentWidget(tab_test::child<PlantTab>(window, "PLANT"));
    window.resize(1320, 500);
    window.show();
    PlantTab &tab = *tab_test::child<PlantTab>(window, "PLANT");
    PlantModel &model = tab.model();
    model.setPackagesFolder(packages);
    const QString ranges = good.address() + ", " + bad.address();
    tab_test::child<QLineEdit>(tab, "lineEdit_ranges")->setText(ranges);
    tab_test::child<QLineEdit>(tab, "lineEdit_modbus_port")->setText(QString::number(kModbusPort));
    QSignalSpy scanned(&model, &PlantModel::scanFinished);
    tab_test::child<QPushButton>(tab, "button_scan")->click();
    QVERIFY(model.isScanning());
    QVERIFY(scanned.wait(60000));
    QCOMPARE(QSettings().value("Plant/Settings/ranges").toString(), ranges);

    QCOMPARE(model.rowCount(), 5);
    const int goodModule = rowAt(model, good.address() + " slot 1");
    const int badModule = rowAt(model, bad.address() + " slot 1");
    const int goodCoupler = rowAt(model, good.address());
    QVERIFY(goodModule >= 0 && badModule >= 0 && goodCoupler >= 0);
    QCOMPARE(cell(model, goodCoupler, PlantModel::Family), QStringLiteral("coupler"));
    QCOMPARE(cell(model, goodCoupler, PlantModel::Product), QStringLiteral("0x0702"));
    QCOMPARE(cell(model, goodCoupler, PlantModel::Package), QStringLiteral("coupler.hex"));
    QCOMPARE(cell(model, goodModule, PlantModel::State), QStringLiteral("user"));
    QCOMPARE(cell(model, goodModule, PlantModel::LastUpdate), QStringLiteral("-"));
    // Two packages fit a module: a choice, the first until another is chosen.
    QCOMPARE(model.index(goodModule, PlantModel::Package).data(PlantModel::ChoicesRole).toStringList(),
             (QStringList{"module-b.hex", "module.hex"}));
    QVERIFY(model.setData(model.index(goodModule, PlantModel::Package), 1, Qt::EditRole));
    QVERIFY(model.setData(model.index(badModule, PlantModel::Package), 1, Qt::EditRole));

    QVERIFY(model.setData(model.index(goodModule, PlantModel::Family), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(model.setData(model.index(badModule, PlantModel::Family), Qt::Checked, Qt::CheckStateRole));
    QString question;
    tab.setConfirm([&](const QString &text) {
        question = text;
        return true;
    });
    QSignalSpy updated(&model, &PlantModel::updateFinished);
    tab_test::child<QPushButton>(tab, "button_update")->click();
    QCOMPARE(question, QStringLiteral("Update 2 device(s) with module.hex?"));
    QVERIFY(model.isUpdating());
    QVERIFY(tab_test::child<QPushButton>(tab, "button_abort")->isEnabled());
    QVERIFY(updated.wait(180000));

    QCOMPARE(cell(model, goodModule, PlantModel::Outcome, PlantModel::ResultRole), QStringLiteral("updated"));
    QCOMPARE(cell(model, badModule, PlantModel::Outcome, PlantModel::ResultRole), QStringLiteral("failed"));
    QVERIFY(cell(model, badModule, PlantModel::Outcome).startsWith("failed: "));
    const QString detail = cell(model, badModule, PlantModel::Outcome, PlantModel::DetailRole);
    QVERIFY2(detail.contains("Message: ") && detail.contains("\"family\": \"module\""), qPrintable(detail));
    // A click on the outcome shows it.
    auto *table = tab_test::child<QTableView>(tab, "table_devices");
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(model.index(badModule, PlantModel::Outcome)).center());
    auto *box = tab.findChild<QMessageBox *>();
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->detailedText(), detail);
    box->close();
    QVERIFY(cell(model, goodModule, PlantModel::LastUpdate).endsWith(" updated"));
    QVERIFY(cell(model, badModule, PlantModel::LastUpdate).endsWith(" failed"));
    // Neither the untouched coupler nor anything else ran.
    QVERIFY(cell(model, goodCoupler, PlantModel::Outcome, PlantModel::ResultRole).isEmpty());

    // The README's picture of the tab, when asked for (scripts/screenshot.sh).
    const QString picture = qEnvironmentVariable("FENLOWE_PLANT_SCREENSHOT");
    if (!picture.isEmpty()) {
        QVERIFY(window.grab().save(picture));
    }

    // Each run is in the history once, as its command recorded it.
    for (const auto &[host, result] : {std::pair<const LoopbackHost *, QString>{&good, "updated"},
                                      std::pair<const LoopbackHost *, QString>{&bad, "failed"}}) {
        QVector<UpdateRecord> records;
        QVERIFY(readHistory(50, host->address(), records));
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].family, QStringLiteral("module"));
        QCOMPARE(UpdateRecord::resultName(records[0].result), result);
        QVERIFY(records[0].package.endsWith("/module.hex"));
    }
}

// Abort cancels the running row at its safe point; the row waiting behind it
// on the same coupler never starts. Only the cancelled run is in the history.
void TestPlantTab::abortCancelsTheRunningRow()
{
    const QString packages = m_dir.filePath("abort-packages");
    QVERIFY(QDir().mkpath(packages));
    QVERIFY(fixtures::writePackage(packages + "/module.hex", "3101, V1.0.0.0-V1.x.x.x, A=TRUE",
                                   fixtures::randomBytes(3000, 9)));
    const LoopbackHost &host = m_slow;
    // Slow answers keep the first row running long enough to be aborted.
    const auto sim = coupler(host, {1, 2}, 0, 150);
    QVERIFY(sim->isRunning());

    PlantTab tab;
    PlantModel &model = tab.model();
    model.setPackagesFolder(packages);
    tab.setConfirm([](const QString &) { return true; });
    tab_test::child<QLineEdit>(tab, "lineEdit_ranges")->setText(host.address());
    tab_test::child<QLineEdit>(tab, "lineEdit_modbus_port")->setText(QString::number(kModbusPort));
    QSignalSpy scanned(&model, &PlantModel::scanFinished);
    tab_test::child<QPushButton>(tab, "button_scan")->click();
    QVERIFY(scanned.wait(60000));
    const int first = rowAt(model, host.address() + " slot 1");
    const int second = rowAt(model, host.address() + " slot 2");
    QVERIFY(first >= 0 && second >= 0);
    QVERIFY(model.setData(model.index(first, PlantModel::Family), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(model.setData(model.index(second, PlantModel::Family), Qt::Checked, Qt::CheckStateRole));

    QSignalSpy updated(&model, &PlantModel::updateFinished);
    tab_test::child<QPushButton>(tab, "button_update")->click();
    QVERIFY(model.isUpdating());
    // Rows on one coupler never overlap: the second waits.
    QCOMPARE(cell(model, second, PlantModel::Progress), QStringLiteral("waiting"));
    // Under way past its start, so its command takes the Ctrl-C as its own.
    QTRY_VERIFY_WITH_TIMEOUT(model.index(first, PlantModel::Progress).data(PlantModel::PercentRole).toInt() > 0, 120000);
    QCOMPARE(cell(model, second, PlantModel::Progress), QStringLiteral("waiting"));
    tab_test::child<QPushButton>(tab, "button_abort")->click();
    QVERIFY(!tab_test::child<QPushButton>(tab, "button_abort")->isEnabled());
    QVERIFY(updated.wait(120000));

    QCOMPARE(cell(model, first, PlantModel::Outcome, PlantModel::ResultRole), QStringLiteral("cancelled"));
    QCOMPARE(cell(model, second, PlantModel::Outcome, PlantModel::ResultRole), QStringLiteral("not-run"));
    QCOMPARE(cell(model, second, PlantModel::LastUpdate), QStringLiteral("-"));
    QVector<UpdateRecord> records;
    QVERIFY(readHistory(50, host.address(), records));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].result, UpdateRecord::Result::Cancelled);
}

QTEST_MAIN(TestPlantTab)
#include "tst_plant_tab.moc"
