#pragma once

#include "ethercat/ec_link.h"
#include "ethercat/ethercat_timing.h"
#include "ethercat/ethercat_update.h"
#include "ui/widget_update_ui.h"

#include <QMainWindow>
#include <memory>

class FirmwareListWatch;

namespace Ui {
class FenloweECAT;
}
class FirmwareUpdatorThread;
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

    // Seams for tests and embedding: where the card list comes from, the
    // dialogs, the sequence's time-outs and how a card is opened.
    using CardLister = ethercat::CardLister;
    void setCardLister(CardLister lister);
    WidgetUpdateUi &updateUi();
    void setBoxRunner(WidgetUpdateUi::BoxRunner runner) { updateUi().setBoxRunner(std::move(runner)); }
    void setTiming(const EthercatTiming &timing) { m_timing = timing; }
    void setLinkOpener(ethercat::LinkOpener opener) { m_openLink = std::move(opener); }

    // The progress dialog of the current or last update, or null.
    QProgressDialog *progressDialog() const;
    // The worker of the current or last update, or null.
    FirmwareUpdatorThread *worker() const;

public slots:
    void on_button_update_clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class TabUpdateUi;

    void showExplainText();

    std::unique_ptr<Ui::FenloweECAT> m_form;
    QString m_programDir;
    QString m_readme;
    QString m_cardListError;
    CardLister m_listCards;
    EthercatTiming m_timing;
    ethercat::LinkOpener m_openLink;
    std::unique_ptr<TabUpdateUi> m_updateUi;
    FirmwareListWatch *m_firmwareList = nullptr; // owned as a child
};
