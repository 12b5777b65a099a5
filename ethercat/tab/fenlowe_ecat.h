#pragma once

#include "ethercat/ec_link.h"
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_timing.h"
#include "ethercat/firmware_updator_thread.h"
#include "history/run_recorder.h"
#include "ui/widget_update_ui.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>

namespace Ui {
class FenloweECAT;
}
class QMessageBox;
class QProgressDialog;

// The "ECAT" page: firmware file, network card and "Update", which runs the
// boot + FoE sequence on a FirmwareUpdatorThread behind a busy dialog.
class FenloweECAT : public QMainWindow
{
    Q_OBJECT

public:
    // `programDir` is where the "ECAT Firmware" folder is looked for; empty
    // means the program's own directory.
    explicit FenloweECAT(QWidget *parent = nullptr, const QString &programDir = QString());
    ~FenloweECAT() override;

    void refreshNicList();
    void loadFirmwareList();
    void loadSettings();
    void saveSettings();

    // Seams for tests and embedding: where the card list comes from, how a
    // message box is run, the sequence's time-outs and how a card is opened.
    using CardLister = std::function<bool(QVector<ethercat::NetworkCard> *cards, QString *error)>;
    void setCardLister(CardLister lister);
    void setBoxRunner(WidgetUpdateUi::BoxRunner runner);
    void setTiming(const EthercatTiming &timing) { m_timing = timing; }
    void setLinkOpener(ethercat::LinkOpener opener) { m_openLink = std::move(opener); }

    // The progress dialog of the current or last update, or null.
    QProgressDialog *progressDialog() const;
    // The worker of the current or last update, or null.
    FirmwareUpdatorThread *worker() const { return m_worker; }

public slots:
    void on_button_update_clicked();

public:
    // Connected to the progress dialog's canceled signal by hand: there is no
    // child "progress_dialog" for the by-name connection to find.
    void on_progress_dialog_abort();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showOutcome(const ethercat::EthercatOutcome &outcome);
    // Adds the run's record to the history once its worker has finished;
    // `abortPressed`: the person pressed Abort. Only the first call of a run writes.
    void recordRun(bool abortPressed);
    void waitForWorker();
    void showExplainText();

    std::unique_ptr<Ui::FenloweECAT> m_form;
    std::unique_ptr<WidgetUpdateUi> m_updateUi;
    WidgetUpdateUi::BoxRunner m_runBox;
    CardLister m_listCards;
    QString m_programDir;
    QString m_readme;
    QString m_cardListError;
    EthercatTiming m_timing;
    ethercat::LinkOpener m_openLink;
    QPointer<FirmwareUpdatorThread> m_worker;
    bool aborted = false;
    bool m_updating = false;
    // The clock and the context of the run; the worker's report fills in the rest.
    std::unique_ptr<RunRecorder> m_recorder;
    bool m_recordPending = false;
};
