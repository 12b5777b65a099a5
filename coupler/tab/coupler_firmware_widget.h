#pragma once

#include "ui/widget_update_ui.h"
#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"
#include "history/run_recorder.h"

#include <QWidget>
#include <memory>
#include <vector>

class FirmwareListWatch;

namespace Ui {
class CouplerFirmwareWidget;
}

// The "Coupler" page: package list, coupler address, listen port and the "Update" button.
class CouplerFirmwareWidget : public QWidget
{
    Q_OBJECT

public:
    // `programDir` is where the "Coupler Firmware" folder is looked for; empty means
    // the program's own directory.
    explicit CouplerFirmwareWidget(QWidget *parent = nullptr, const QString &programDir = QString());
    ~CouplerFirmwareWidget() override;

    void loadFirmwareList();
    void loadSettings();
    // Stores the address as typed, the listen port and the package name.
    void saveSettings();

    // For tests and embedding: the dialogs seam and the update run's timing.
    WidgetUpdateUi &updateUi();
    CouplerUpdate &couplerUpdate() { return *m_update; }

public slots:
    void on_button_update_clicked();
    void readPendingDatagrams();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class TabUpdateUi;

    std::unique_ptr<Ui::CouplerFirmwareWidget> m_form;
    QString m_programDir;
    FirmwareImage m_image;
    std::vector<quint8> m_readBack;
    std::unique_ptr<TabUpdateUi> m_updateUi;
    FirmwareListWatch *m_firmwareList = nullptr; // owned as a child
    std::unique_ptr<RunRecorder> m_recorder; // between the run and m_updateUi
    std::unique_ptr<CouplerUpdate> m_update;
    int m_portReleases = 0;
};
