#include "ethercat/tab/fenlowe_ecat.h"
#include "ethercat/ethercat_update.h"
#include "ethercat/firmware_updator_thread.h"
#include "core/path_bytes.h"
#include "history/history_store.h"
#include "ui/firmware_folder.h"

#include "ui_fenlowe_ecat.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QTextStream>

#include <cstdio>

namespace {
// Raw files, listed as the directory gives them (the filter ignores letter case,
// so each file is listed once).
const FirmwareFolder kFolder(QStringLiteral("ECAT Firmware"), {QStringLiteral("*.bin"), QStringLiteral("*.BIN")},
                             FirmwareFolder::Order::AsListed, Qt::CaseSensitive);
const char kFileKey[] = "Settings/filename";
const char kNicKey[] = "Settings/nic";

constexpr Qt::WindowFlags titleAndCloseOnly =
    Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;

// The widget kit's default box runner, under the name this file uses.
constexpr auto execBox = &WidgetUpdateUi::execBox;
} // namespace

FenloweECAT::FenloweECAT(QWidget *parent, const QString &programDir)
    : QMainWindow(parent), m_form(new Ui::FenloweECAT), m_runBox(execBox), m_listCards(ethercat::listNetworkCards),
      m_programDir(programDir)
{
    m_form->setupUi(this);
    m_updateUi = std::make_unique<WidgetUpdateUi>(this, WidgetUpdateUi::ProgressFrame::TitleAndClose);
    m_recorder = std::make_unique<RunRecorder>(*m_updateUi);
    refreshNicList();
    m_form->comboBox->installEventFilter(this);
    loadFirmwareList();
    loadSettings();
}

FenloweECAT::~FenloweECAT()
{
    // Closing during a run, or while an aborted one finishes: stop it and wait
    // for its end (its segment, the PRE-OP request, the card closed), bounded
    // by the sequence's own time-outs. No thread outlives the window.
    if (m_worker) {
        m_worker->stop();
        m_worker->wait();
        recordRun(true);
    }
}

void FenloweECAT::setCardLister(CardLister lister)
{
    m_listCards = lister ? std::move(lister) : CardLister(ethercat::listNetworkCards);
}

void FenloweECAT::setBoxRunner(WidgetUpdateUi::BoxRunner runner)
{
    m_runBox = runner ? runner : WidgetUpdateUi::BoxRunner(execBox);
    m_updateUi->setBoxRunner(std::move(runner));
}

QProgressDialog *FenloweECAT::progressDialog() const
{
    return m_updateUi->progressDialog();
}

void FenloweECAT::refreshNicList()
{
    QVector<ethercat::NetworkCard> cards;
    QString error;
    const bool listed = m_listCards(&cards, &error);
    // With no item selected there is nothing to keep.
    const bool hadSelection = m_form->comboBox->currentIndex() >= 0;
    const QString remembered = m_form->comboBox->currentText();
    m_form->comboBox->clear();
    if (!listed) {
        // The other tabs keep working; this one shows why it has no cards.
        std::fprintf(stderr, "Error in pcap_findalldevs_ex: %s\n", error.toLocal8Bit().constData());
        std::fflush(stderr);
        m_cardListError = tr("The network cards could not be listed: %1").arg(error);
        showExplainText();
        return;
    }
    if (!m_cardListError.isEmpty()) {
        m_cardListError.clear();
        showExplainText();
    }
    if (cards.isEmpty()) {
        std::printf("\nNo interfaces found! Make sure WinPcap is installed.\n");
        std::fflush(stdout);
        return;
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
    const FirmwareFolder::Contents folder = kFolder.read(m_programDir);
    m_form->comboBox_firmware_file->clear();
    for (const FirmwareFolder::Entry &entry : folder.entries)
        m_form->comboBox_firmware_file->addItem(entry.text, entry.path);
    m_form->comboBox_firmware_file->setToolTip(folder.toolTip);
    m_readme = folder.readme;
    showExplainText();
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

void FenloweECAT::waitForWorker()
{
    if (!m_worker)
        return;
    if (m_worker->isRunning()) {
        QEventLoop loop;
        connect(m_worker.data(), &QThread::finished, &loop, &QEventLoop::quit);
        if (m_worker->isRunning())
            loop.exec();
    }
    m_worker->wait();
    recordRun(true);
    delete m_worker.data();
}

void FenloweECAT::on_button_update_clicked()
{
    if (m_updating)
        return;
    m_updating = true;
    m_form->button_update->setEnabled(false);
    // Only one run may use the master: an aborted one still finishing is
    // waited for first.
    waitForWorker();

    if (m_form->comboBox->currentIndex() < 0) {
        m_form->button_update->setEnabled(true);
        m_updating = false;
        return;
    }
    const QString ifname = m_form->comboBox->currentData().toString();
    const QString filePath = m_form->comboBox_firmware_file->currentIndex() >= 0
        ? m_form->comboBox_firmware_file->currentData().toString()
        : QString();
    saveSettings();
    m_recorder->begin(QStringLiteral("ecat"), ifname, filePath);
    m_recordPending = true;

    m_updateUi->progressStart(QStringLiteral("Burning Firmware to Vk-ECAT..."), QStringLiteral("Abort"), 0, 0, 0);
    QProgressDialog *dialog = m_updateUi->progressDialog();
    QEventLoop loop;
    connect(dialog, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
    connect(dialog, &QProgressDialog::canceled, this, [this] { on_progress_dialog_abort(); });

    aborted = false;
    ethercat::EthercatUpdateRequest request;
    request.card = ifname.toLocal8Bit();
    request.filePath = path_bytes::encode(filePath);
    request.slave = 1;
    request.timing = m_timing;
    request.openLink = m_openLink;
    m_worker = new FirmwareUpdatorThread(std::move(request), this);
    bool doneArrived = false;
    connect(
        m_worker.data(), &FirmwareUpdatorThread::done, &loop,
        [&loop, &doneArrived] {
            doneArrived = true;
            loop.quit();
        },
        Qt::QueuedConnection);
    m_worker->start(QThread::InheritPriority);
    loop.exec();

    m_worker->stop();
    // The wait also ends when the application quits under it; that is no
    // outcome to report either.
    if (doneArrived && !aborted) {
        m_worker->wait(); // done() was its last act
        showOutcome(ethercat::ethercatOutcome(m_worker->report()));
        recordRun(false);
    }

    // An aborted run may still be finishing: the button comes back when it
    // has. Connected before the check, so a run ending in between is not missed.
    connect(m_worker.data(), &QThread::finished, this, [this] {
        if (m_worker && m_worker->isFinished())
            recordRun(true);
        if (!m_updating)
            m_form->button_update->setEnabled(true);
    });
    if (m_worker->isFinished())
        recordRun(aborted);
    if (!m_worker->isRunning())
        m_form->button_update->setEnabled(true);
    m_updateUi->progressClose();
    m_updating = false;
}

void FenloweECAT::recordRun(bool abortPressed)
{
    if (!m_recordPending || !m_worker || !m_worker->isFinished())
        return;
    m_recordPending = false;
    const ethercat::EthercatRunReport &report = m_worker->report();
    const ethercat::EthercatOutcome outcome = ethercat::ethercatOutcome(report);
    const UpdateRecord::Result result = outcome.succeeded            ? UpdateRecord::Result::Updated
                                        : abortPressed || report.stopped ? UpdateRecord::Result::Cancelled
                                                                          : UpdateRecord::Result::Failed;
    UpdateRecord record = m_recorder->finish(result, outcome.text, outcome.deviceSaid, report.identity, report.sha256);
    // The worker's host does not pass the signer on; the report has it.
    if (report.signature.status == SignatureCheck::Status::Valid) {
        record.signature = report.signature.keyName;
        record.signatureScope = report.signature.scopeName();
        record.signatureFingerprint = report.signature.fingerprint;
    }
    recordInHistoryLater(record);
}

void FenloweECAT::on_progress_dialog_abort()
{
    aborted = true;
}

void FenloweECAT::showOutcome(const ethercat::EthercatOutcome &outcome)
{
    QMessageBox box(outcome.succeeded ? QMessageBox::Information : QMessageBox::Critical,
                    QCoreApplication::applicationName(), outcome.text, QMessageBox::Ok, this);
    box.setWindowFlags(titleAndCloseOnly);
    // What the slave said first, then what to do about it.
    QStringList details;
    for (const QString &part : {outcome.deviceSaid, outcome.detail}) {
        if (!part.isEmpty())
            details << part;
    }
    if (!details.isEmpty())
        box.setDetailedText(details.join(QStringLiteral("\n\n")));
    m_runBox(box);
}

bool FenloweECAT::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_form->comboBox && event->type() == QEvent::MouseButtonPress)
        refreshNicList();
    return QMainWindow::eventFilter(watched, event);
}
