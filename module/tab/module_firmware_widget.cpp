/*
 * Shows the page that starts a module update and keeps its choices between sessions. A click
 * copies the fields into a ModuleUpdateRequest and hands it to ModuleUpdate; what the run reports
 * goes through the RunRecorder to TabUpdateUi, which acts on this widget again to store the
 * settings and switch the button. The package list has to be filled before the settings are
 * loaded, because the stored package is selected by finding it in that list. The two module number
 * fields correct each other through their change handlers.
 */
#include "module/tab/module_firmware_widget.h"

#include "core/ipv4_address.h"
#include "history/history_store.h"
#include "ui/firmware_folder.h"
#include "ui/strict_int_validator.h"
#include "ui_module_firmware_widget.h"

#include <QIntValidator>
#include <QSettings>
#include <QSignalBlocker>

namespace {
// Listed as the directory gives them; a stored name selects whatever its letter case.
const FirmwareFolder kFolder(QStringLiteral("Module Firmware"), {QStringLiteral("*.hex"), QStringLiteral("*.HEX")},
                             FirmwareFolder::Order::AsListed, Qt::CaseInsensitive);
const char kIpKey[] = "Module/Settings/ip";
const char kStartKey[] = "Module/Settings/module_number_start";
const char kEndKey[] = "Module/Settings/module_number_end";
const char kFileKey[] = "Module/Settings/filename";
const char kEndEnableKey[] = "Module/Settings/end_enable";
constexpr int kMaxModule = 16;


// A stored number within [minimum, maximum], or `fallback`.
int storedNumber(const QVariant &value, int minimum, int maximum, int fallback)
{
    // Text that is no number, a missing value and a number out of range all end in the fallback:
    // with limits 1 to 16, "7" gives 7, while "17" and an empty text give the fallback.
    bool ok = false;
    const int number = value.toString().toInt(&ok);
    return ok && number >= minimum && number <= maximum ? number : fallback;
}
} // namespace

// The tab's UpdateUi: the shared dialogs, with the tab's fields written when
// the run stores its settings and its "Update" button.
class ModuleFirmwareWidget::TabUpdateUi : public WidgetUpdateUi
{
public:
    explicit TabUpdateUi(ModuleFirmwareWidget &tab) : WidgetUpdateUi(&tab, ProgressFrame::TitleAndClose), m_tab(tab) {}
    // The module numbers are those noted at the click, while the address is read from the fields
    // at the moment of this call.
    void saveSettings() override { m_tab.saveSettings(m_tab.ipAddress(), m_tab.m_runStart, m_tab.m_runEnd); }
    void setUpdateEnabled(bool enabled) override { m_tab.m_form->button_update->setEnabled(enabled); }

private:
    ModuleFirmwareWidget &m_tab;
};

ModuleFirmwareWidget::ModuleFirmwareWidget(QWidget *parent, const QString &programDir)
    : QWidget(parent), m_form(new Ui::ModuleFirmwareWidget), m_programDir(programDir),
      m_image(LoadParameters::module()), m_readBack(size_t(LoadParameters::module().capacity), 0xFF)
{
    m_form->setupUi(this);
    // Each of these three objects keeps to the one built before it, so the order matters. The
    // members are declared in the same order, so they are destroyed in reverse and the run goes
    // first.
    m_updateUi = std::make_unique<TabUpdateUi>(*this);
    m_recorder = std::make_unique<RunRecorder>(*m_updateUi);
    m_update = std::make_unique<ModuleUpdate>(m_image, m_readBack, *m_recorder);
    loadFirmwareList();
    loadSettings();
}

// Defined here because the header only forward-declares the form and TabUpdateUi, and unique_ptr
// needs the complete types to delete them.
ModuleFirmwareWidget::~ModuleFirmwareWidget() = default;

WidgetUpdateUi &ModuleFirmwareWidget::updateUi()
{
    return *m_updateUi;
}

void ModuleFirmwareWidget::loadFirmwareList()
{
    for (QLineEdit *octet : {m_form->lineEdit_ip1, m_form->lineEdit_ip2, m_form->lineEdit_ip3, m_form->lineEdit_ip4})
        octet->setValidator(new StrictIntValidator(0, 255, octet));
    m_form->lineEdit_port->setValidator(new StrictIntValidator(1, 65535, m_form->lineEdit_port));
    m_form->spinbox_module_number_start->setMaximum(kMaxModule);
    m_form->spinbox_module_number_end->setMaximum(kMaxModule);

    // Read again whenever a folder changes, so a package put there is offered at once.
    if (!m_firmwareList)
        m_firmwareList = new FirmwareListWatch(kFolder, m_programDir, m_form->comboBox_firmware_file,
                                               m_form->textEdit_explain, this);
    m_firmwareList->reload();
}

void ModuleFirmwareWidget::loadSettings()
{
    QSettings settings;
    const QString address = settings.value(QLatin1String(kIpKey)).toString();
    const int start = storedNumber(settings.value(QLatin1String(kStartKey)), 1, kMaxModule, 1);
    // The start is the lower limit here, so a stored range of 5 to 3 is read as 5 to 5.
    const int end = storedNumber(settings.value(QLatin1String(kEndKey)), start, kMaxModule, start);
    const QString fileName = settings.value(QLatin1String(kFileKey)).toString();
    const bool endEnabled = settings.value(QLatin1String(kEndEnableKey), false).toBool();

    // The check box is set before the numbers because their change handlers ask it whether the end
    // may differ from the start.
    m_form->checkBox_end->setChecked(endEnabled);
    m_form->spinbox_module_number_end->setEnabled(endEnabled);
    if (!endEnabled)
        m_form->spinbox_module_number_end->setValue(m_form->spinbox_module_number_start->value());

    // Text around a stored address does not hide it.
    QStringList octets = ipv4_address::findOctets(address);
    if (octets.isEmpty())
        octets = QStringList{QStringLiteral("192"), QStringLiteral("168"), QStringLiteral("0"), QStringLiteral("212")};
    m_form->lineEdit_ip1->setText(octets[0]);
    m_form->lineEdit_ip2->setText(octets[1]);
    m_form->lineEdit_ip3->setText(octets[2]);
    m_form->lineEdit_ip4->setText(octets[3]);
    // The port is not among the stored settings, so each load puts it back to 502.
    m_form->lineEdit_port->setText(QStringLiteral("502"));

    // The start goes first because its handler may overwrite the end. With the box ticked, both
    // fields at 1 and 3 to 5 stored, setting the start pulls the end to 3, and the next line then
    // raises it to 5.
    m_form->spinbox_module_number_start->setValue(start);
    m_form->spinbox_module_number_end->setValue(end);

    if (!fileName.isEmpty()) {
        const int index = kFolder.findStoredName(*m_form->comboBox_firmware_file, fileName);
        if (index >= 0)
            m_form->comboBox_firmware_file->setCurrentIndex(index);
    }
}

void ModuleFirmwareWidget::saveSettings(const QString &address, int start, int end)
{
    QSettings settings;
    settings.setValue(QLatin1String(kIpKey), address);
    settings.setValue(QLatin1String(kStartKey), QString::number(start));
    settings.setValue(QLatin1String(kEndKey), QString::number(end));
    // The package is stored by its displayed text, which loadSettings looks up again, and not by
    // the path kept in the entry's data.
    settings.setValue(QLatin1String(kFileKey), m_form->comboBox_firmware_file->currentText());
    settings.setValue(QLatin1String(kEndEnableKey),
                      m_form->checkBox_end->isChecked() ? QStringLiteral("true") : QStringLiteral("false"));
}

QString ModuleFirmwareWidget::ipAddress() const
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(m_form->lineEdit_ip1->text(), m_form->lineEdit_ip2->text(), m_form->lineEdit_ip3->text(),
             m_form->lineEdit_ip4->text());
}

void ModuleFirmwareWidget::on_button_update_clicked()
{
    ModuleUpdateRequest request;
    request.address = ipAddress();
    request.port = m_form->lineEdit_port->text().toInt();
    request.packagePath = m_form->comboBox_firmware_file->currentData().toString();
    request.start = m_form->spinbox_module_number_start->value();
    request.end = m_form->spinbox_module_number_end->value();
    request.advanceMode = m_form->ADMode->isChecked();
    // Noted before the run begins, since the run stores its settings through TabUpdateUi, which
    // reads these two members.
    m_runStart = request.start;
    m_runEnd = request.end;
    // The lambda refers to the local request, so it has to be called before this method returns.
    runRecorded(*m_recorder, QStringLiteral("module"), request.address, request.packagePath,
                [&] { return m_update->run(request); });
}

// With the box clear the end follows the start. With it ticked the end moves only when the start
// passes it: for 4 to 5, raising the start to 6 gives 6 to 6.
void ModuleFirmwareWidget::on_spinbox_module_number_start_valueChanged(int value)
{
    QSpinBox *end = m_form->spinbox_module_number_end;
    if (m_form->checkBox_end->isChecked() && end->value() >= value)
        return;
    const QSignalBlocker blocker(end);
    end->setValue(value);
}

// The mirror case, for a ticked box only: for 3 to 5, lowering the end to 2 gives 2 to 2.
void ModuleFirmwareWidget::on_spinbox_module_number_end_valueChanged(int value)
{
    QSpinBox *start = m_form->spinbox_module_number_start;
    if (m_form->checkBox_end->isChecked() && value < start->value()) {
        const QSignalBlocker blocker(start);
        start->setValue(value);
    }
}

void ModuleFirmwareWidget::on_checkBox_end_toggled(bool checked)
{
    m_form->spinbox_module_number_end->setEnabled(checked);
    // The box already reads as clear here, so the end's handler leaves the start alone and a range
    // of 3 to 7 shrinks to module 3.
    if (!checked)
        m_form->spinbox_module_number_end->setValue(m_form->spinbox_module_number_start->value());
}

// Only warns; the mode itself is read from the box at the click and is not stored with the
// settings.
void ModuleFirmwareWidget::on_ADMode_toggled(bool checked)
{
    if (checked)
        m_updateUi->showMessage(UpdateUi::Icon::Warning, tr("Advance mode"),
                                tr("Advance mode contains actions that may harm your device(s). Contact our "
                                   "distributors for more details and instructions."));
}
