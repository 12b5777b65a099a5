#pragma once

#include "canopen/canopen_update.h"
#include "firmware/firmware_image.h"
#include "history/run_recorder.h"
#include "ui/widget_update_ui.h"

#include <QMainWindow>
#include <memory>
#include <vector>

class FirmwareListWatch;

namespace Ui {
class OrvantaRemoteIOFirmwareUpdater;
}

// The "COP" page: package list, COM port of the USB pass-through adapter, node ID
// and the "Update" button.
class OrvantaRemoteIOFirmwareUpdater : public QMainWindow
{
    Q_OBJECT

public:
    explicit OrvantaRemoteIOFirmwareUpdater(QWidget *parent = nullptr);
    // `programDir` is where the "COP Firmware" folder is looked for; empty means
    // the program's own directory.
    OrvantaRemoteIOFirmwareUpdater(QWidget *parent, const QString &programDir);
    ~OrvantaRemoteIOFirmwareUpdater() override;

    // Lists the COM ports afresh, keeping the current one when it is still there.
    void refreshComPorts();

    // For tests and embedding: the dialogs seam and the update run's timing.
    WidgetUpdateUi &updateUi();
    CanopenUpdate &canopenUpdate() { return *m_update; }

public slots:
    void on_button_update_clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class TabUpdateUi;

    void loadFirmwareList();
    void loadSettings();
    void saveSettings();

    std::unique_ptr<Ui::OrvantaRemoteIOFirmwareUpdater> m_form;
    QString m_programDir;
    FirmwareImage m_image;
    std::vector<quint8> m_readBack;
    std::unique_ptr<TabUpdateUi> m_updateUi;
    FirmwareListWatch *m_firmwareList = nullptr; // owned as a child
    std::unique_ptr<RunRecorder> m_recorder; // between the run and m_updateUi
    std::unique_ptr<CanopenUpdate> m_update;
};
