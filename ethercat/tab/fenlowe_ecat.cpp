#include "ethercat/tab/fenlowe_ecat.h"
#include "core/path_bytes.h"
#include "history/history_store.h"
#include "ui/firmware_folder.h"
#include "ui/firmware_updator_thread.h"

#include "ui_fenlowe_ecat.h"

#include <QEvent>
#include <QSettings>

#include <cstdio>

namespace {
// Raw files, listed as the directory gives them (the filter ignores letter case,
// so each file is listed once).
const FirmwareFolder kFolder(QStringLiteral("ECAT Firmware"), {QStringLiteral("*.bin"), QStringLiteral("*.BIN")},
                             FirmwareFolder::Order::AsListed, Qt::CaseSensitive);
const char kFileKey[] = "Settings/filename";
const char kNicKey[] = "Settings/nic";
} // namespace

// The tab's UpdateUi: the shared dialogs and worker, with the tab's fields
// written when the settings are stored and its "Update" button.
class FenloweECAT::TabUpdateUi : public WidgetUpdateUi
{
public:
    explicit TabUpdateUi(FenloweECAT &tab) : WidgetUpdateUi(&tab, ProgressFrame::TitleAndClose), m_tab(tab) {}
    void saveSettings() override { m_tab.saveSettings(); }
    void setUpdateEnabled(bool enabled) override { m_tab.m_form->button_update->setEnabled(enabled); }

private:
    FenloweECAT &m_tab;
};

FenloweECAT::FenloweECAT(QWidget *parent, const QString &programDir)
    : QMainWindow(parent), m_form(new Ui::FenloweECAT), m_programDir(programDir),
      m_listCards(ethercat::listNetworkCards)
{
    m_form->setupUi(this);
    m_updateUi = std::make_unique<TabUpdateUi>(*this);
    refreshNicList();
    m_form->comboBox->installEventFilter(this);
    loadFirmwareList();
    loadSettings();
}

// A run still going, or an aborted one still finishing, is stopped and waited
// for by the UpdateUi, which goes first.
FenloweECAT::~FenloweECAT() = default;

void FenloweECAT::setCardLister(CardLister lister)
{
    m_listCards = lister ? std::move(lister) : CardLister(ethercat::listNetworkCards);
}

WidgetUpdateUi &FenloweECAT::updateUi()
{
    return *m_updateUi;
}

QProgressDialog *FenloweECAT::progressDialog() const
{
    return m_updateUi->progressDialog();
}

FirmwareUpdatorThread *FenloweECAT::worker() const
{
    return m_updateUi->worker();
}

void FenloweECAT::refreshNicList()
{
    QVector<ethercat::NetworkCard> cards;
    QString error;
    const ethercat::CardList listed = ethercat::listCardsToChoose(m_listCards, &cards, &error);
    // With no item selected there is nothing to keep.
    const bool hadSelection = m_form->comboBox->currentIndex() >= 0;
    const QString remembered = m_form->comboBox->currentText();
    m_form->comboBox->clear();
    if (listed == ethercat::CardList::Failed) {
        // The other tabs keep working; this one shows why it has no cards.
        m_cardListError = tr("The network cards could not be listed: %1").arg(error);
        showExplainText();
        return;
    }
    if (!m_cardListError.isEmpty()) {
        m_cardListError.clear();
        showExplainText();
    }
    int number = 0;
    for (const ethercat::NetworkCard &card : cards) {
        std::printf("%d. %s", ++number, card.name.constData());
        const QString text = ethercat::cardLabel(card);
        const QString name = QString::fromLocal8Bit(card.name);
        m_form->comboBox->addItem(text, name);
        const int index = m_form->comboBox->count() - 1;
        m_form->comboBox->setItemData(index, name, Qt::ToolTipRole);
        if (hadSelection && text == remembered)
            m_form->comboBox->setCurrentIndex(index);
        if (card.description.isEmpty())
            std::printf(" (No description available)\n");
        else
            std::printf(" (%s)\n", card.description.constData());
    }
    std::fflush(stdout);
}

void FenloweECAT::loadFirmwareList()
{
    // Read again whenever a folder changes, so a package put there is offered at once.
    if (!m_firmwareList) {
        m_firmwareList = new FirmwareListWatch(
            kFolder, m_programDir, m_form->comboBox_firmware_file,
            [this](const FirmwareFolder::Contents &folder) {
                m_readme = folder.readme;
                showExplainText();
            },
            this);
    }
    m_firmwareList->reload();
}

void FenloweECAT::showExplainText()
{
    if (m_cardListError.isEmpty())
        m_form->textEdit_explain->setPlainText(m_readme);
    else
        m_form->textEdit_explain->setPlainText(m_cardListError + QStringLiteral("\n\n") + m_readme);
}

void FenloweECAT::loadSettings()
{
    QSettings settings;
    const QVariant fileName = settings.value(QLatin1String(kFileKey));
    if (fileName.isValid()) {
        const int index = m_form->comboBox_firmware_file->findText(fileName.toString(),
                                                                   Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            m_form->comboBox_firmware_file->setCurrentIndex(index);
    }
    const QString nic = settings.value(QLatin1String(kNicKey)).toString();
    if (!nic.isEmpty() && m_form->comboBox->count() > 0) {
        const int index = m_form->comboBox->findText(nic, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            m_form->comboBox->setCurrentIndex(index);
    }
}

void FenloweECAT::saveSettings()
{
    QSettings settings;
    settings.setValue(QLatin1String(kFileKey), m_form->comboBox_firmware_file->currentText());
    settings.setValue(QLatin1String(kNicKey), m_form->comboBox->currentText());
}

void FenloweECAT::on_button_update_clicked()
{
    // Only one run may use the master: an aborted one still finishing is
    // waited for first.
    if (!m_updateUi->waitForWorker() || m_form->comboBox->currentIndex() < 0)
        return;
    const QString ifname = m_form->comboBox->currentData().toString();
    const QString filePath = m_form->comboBox_firmware_file->currentIndex() >= 0
        ? m_form->comboBox_firmware_file->currentData().toString()
        : QString();
    m_updateUi->saveSettings();

    ethercat::EthercatUpdateRequest request;
    request.card = ifname.toLocal8Bit();
    request.filePath = path_bytes::encode(filePath);
    request.slave = 1;
    request.timing = m_timing;
    request.openLink = m_openLink;

    // An aborted run outlives this press: its record and report are its own.
    auto recorder = std::make_shared<RunRecorder>(*m_updateUi);
    recorder->begin(QStringLiteral("ecat"), ifname, filePath);
    auto report = std::make_shared<ethercat::EthercatRunReport>();
    WidgetUpdateUi::WorkerRun run;
    run.host = recorder;
    run.work = [request, report](UpdateUi &ui) { *report = ethercat::ecatUpdateFirmware(request, ui); };
    // Through the recorder, so the time the box stays open is no part of the run's.
    run.showOutcome = [recorder, report] {
        const ethercat::EthercatOutcome outcome = ethercat::ethercatOutcome(*report);
        // What the slave said first, then what to do about it.
        QStringList details;
        for (const QString &part : {outcome.deviceSaid, outcome.detail}) {
            if (!part.isEmpty())
                details << part;
        }
        recorder->deviceSaid(details.join(QStringLiteral("\n\n")));
        showMessage(*recorder, outcome.succeeded ? UpdateUi::Icon::Information : UpdateUi::Icon::Critical,
                    outcome.text);
    };
    run.ended = [recorder, report](bool left) {
        const ethercat::EthercatOutcome outcome = ethercat::ethercatOutcome(*report, left);
        recordInHistoryLater(recorder->finish(recordResult(outcome.result), outcome.text, outcome.deviceSaid,
                                              report->identity, report->sha256));
    };
    m_updateUi->runOnWorker(QStringLiteral("Burning Firmware to Vk-ECAT..."), QStringLiteral("Abort"), std::move(run));
}

bool FenloweECAT::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_form->comboBox && event->type() == QEvent::MouseButtonPress)
        refreshNicList();
    return QMainWindow::eventFilter(watched, event);
}
