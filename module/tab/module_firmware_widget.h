#pragma once

#include "firmware/firmware_image.h"
#include "history/run_recorder.h"
#include "module/module_update.h"
#include "ui/widget_update_ui.h"

#include <QWidget>
#include <memory>
#include <vector>

class FirmwareListWatch;

namespace Ui {
class ModuleFirmwareWidget;
}

// The "Module" page of the "ETN" tab: package list, coupler address, the module
// number or range, Advance Mode and the "Update" button.
class ModuleFirmwareWidget : public QWidget
{
    Q_OBJECT

public:
    // `programDir` is where the "Module Firmware" folder is looked for; empty means
    // the program's own directory.
    explicit ModuleFirmwareWidget(QWidget *parent = nullptr, const QString &programDir = QString());
    ~ModuleFirmwareWidget() override;

    void loadFirmwareList();
    void loadSettings();
    void saveSettings(const QString &address, int start, int end);
    QString ipAddress() const;

    // For tests and embedding: the dialogs seam and the update run's timing.
    WidgetUpdateUi &updateUi();
    ModuleUpdate &moduleUpdate() { return *m_update; }

public slots:
    void on_button_update_clicked();
    void on_spinbox_module_number_start_valueChanged(int value);
    void on_spinbox_module_number_end_valueChanged(int value);
    void on_checkBox_end_toggled(bool checked);
    void on_ADMode_toggled(bool checked);

private:
    class TabUpdateUi;

    std::unique_ptr<Ui::ModuleFirmwareWidget> m_form;
    QString m_programDir;
    FirmwareImage m_image;
    std::vector<quint8> m_readBack;
    std::unique_ptr<TabUpdateUi> m_updateUi;
    FirmwareListWatch *m_firmwareList = nullptr; // owned as a child
    std::unique_ptr<RunRecorder> m_recorder; // between the run and m_updateUi
    std::unique_ptr<ModuleUpdate> m_update;
    // The module numbers of the update under way, for its saveSettings.
    int m_runStart = 1;
    int m_runEnd = 1;
};
