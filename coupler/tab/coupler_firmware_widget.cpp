/*
 * Backs a settings page from which one coupler update is started. The constructor builds a chain
 * in which the run reports to a recorder, the recorder to the tab's own UI adapter, and the
 * adapter back to the form's fields and button. It then fills the package list and the fields from
 * stored settings. A press of the button copies the fields into a request and hands the run to the
 * recorder; during that run, storing the settings reads the fields afresh, not the request.
 */
#include "coupler/tab/coupler_firmware_widget.h"

#include "core/ipv4_address.h"
#include "history/history_store.h"
#include "ui/firmware_folder.h"
#include "ui/strict_int_validator.h"
#include "ui_coupler_firmware_widget.h"

#include <QEvent>
#include <QIntValidator>
#include <QSettings>

namespace {
// Listed as the directory gives them; a stored name selects in exact letter case.
const FirmwareFolder kFolder(QStringLiteral("Coupler Firmware"), {QStringLiteral("*.hex"), QStringLiteral("*.HEX")},
                             FirmwareFolder::Order::AsListed, Qt::CaseSensitive);
const char kIpKey[] = "Coupler/Settings/ip";
const char kPortKey[] = "Coupler/Settings/port";
const char kFileKey[] = "Coupler/Settings/filename";
constexpr quint16 kDefaultListenPort = 23456;
} // namespace

// The tab's UpdateUi: the shared dialogs, with the tab's fields written when
// the run stores its settings and its "Update" button.
class CouplerFirmwareWidget::TabUpdateUi : public WidgetUpdateUi
{
public:
    explicit TabUpdateUi(CouplerFirmwareWidget &tab) : WidgetUpdateUi(&tab), m_tab(tab) {}
    void saveSettings() override { m_tab.saveSettings(); }
    void setUpdateEnabled(bool enabled) override { m_tab.m_form->button_update->setEnabled(enabled); }

private:
    // The tab owns this object through m_updateUi, so the reference stays valid for the adapter's
    // whole life.
    CouplerFirmwareWidget &m_tab;
};

CouplerFirmwareWidget::CouplerFirmwareWidget(QWidget *parent, const QString &programDir)
    : QWidget(parent), m_form(new Ui::CouplerFirmwareWidget), m_programDir(programDir),
      m_image(LoadParameters::coupler()), m_readBack(size_t(LoadParameters::coupler().capacity), 0xFF)
{
    m_form->setupUi(this);
    // The order matters: the recorder takes a reference to the adapter and the update takes one to
    // the recorder. The header declares the members in the same order, so destruction runs
    // backwards and the update goes before what it refers to.
    m_updateUi = std::make_unique<TabUpdateUi>(*this);
    m_recorder = std::make_unique<RunRecorder>(*m_updateUi);
    m_update = std::make_unique<CouplerUpdate>(m_image, m_readBack, *m_recorder);

    // The listen port is unlocked by clicking the disabled field; its filter sees
    // the releases before the disabled widget drops them.
    m_form->lineEdit_port->installEventFilter(this);
    // The list has to be filled first, because loadSettings selects the stored package among the
    // entries already in the combo box.
    loadFirmwareList();
    loadSettings();
}

// Defined here because the form class and TabUpdateUi are complete types only in this file, and
// the unique_ptr members need them complete to delete them.
CouplerFirmwareWidget::~CouplerFirmwareWidget() = default;

WidgetUpdateUi &CouplerFirmwareWidget::updateUi()
{
    return *m_updateUi;
}

void CouplerFirmwareWidget::loadFirmwareList()
{
    for (QLineEdit *octet : {m_form->lineEdit_ip1, m_form->lineEdit_ip2, m_form->lineEdit_ip3, m_form->lineEdit_ip4})
        octet->setValidator(new StrictIntValidator(0, 255, octet));
    m_form->lineEdit_port->setValidator(new StrictIntValidator(1, 65535, m_form->lineEdit_port));

    // Read again whenever a folder changes, so a package put there is offered at once.
    if (!m_firmwareList)
        m_firmwareList = new FirmwareListWatch(kFolder, m_programDir, m_form->comboBox_firmware_file,
                                               m_form->textEdit_explain, this);
    // The watch is created on the first call only; later calls reuse it and just read the folder
    // again.
    m_firmwareList->reload();
}

void CouplerFirmwareWidget::loadSettings()
{
    QSettings settings;
    const QString address = settings.value(QLatin1String(kIpKey)).toString();
    const QVariant port = settings.value(QLatin1String(kPortKey));
    const QString fileName = settings.value(QLatin1String(kFileKey)).toString();

    // Text around a stored address does not hide it.
    const QStringList octets = ipv4_address::findOctets(address);
    // A non-empty result is indexed up to 3, so it must hold all four octets. With no address
    // found, the fields get 192.168.0.212.
    if (!octets.isEmpty()) {
        m_form->lineEdit_ip1->setText(octets[0]);
        m_form->lineEdit_ip2->setText(octets[1]);
        m_form->lineEdit_ip3->setText(octets[2]);
        m_form->lineEdit_ip4->setText(octets[3]);
    } else {
        m_form->lineEdit_ip1->setText(QStringLiteral("192"));
        m_form->lineEdit_ip2->setText(QStringLiteral("168"));
        m_form->lineEdit_ip3->setText(QStringLiteral("0"));
        m_form->lineEdit_ip4->setText(QStringLiteral("212"));
    }

    // The default stands in only for a key that was never stored.
    const quint16 listenPort = port.isValid() ? quint16(port.toInt()) : kDefaultListenPort;
    m_form->lineEdit_port->setText(QString::number(listenPort));

    if (!fileName.isEmpty()) {
        const int index = kFolder.findStoredName(*m_form->comboBox_firmware_file, fileName);
        // A stored package that is no longer listed leaves the current selection as it is.
        if (index >= 0)
            m_form->comboBox_firmware_file->setCurrentIndex(index);
    }
}

void CouplerFirmwareWidget::saveSettings()
{
    // The address as typed; the port as the run read it.
    const QString address = QStringLiteral("%1.%2.%3.%4")
                                .arg(m_form->lineEdit_ip1->text(), m_form->lineEdit_ip2->text(),
                                     m_form->lineEdit_ip3->text(), m_form->lineEdit_ip4->text());
    QSettings settings;
    settings.setValue(QLatin1String(kFileKey), m_form->comboBox_firmware_file->currentText());
    settings.setValue(QLatin1String(kIpKey), address);
    // Going through a number normalises the text, so "0502" is stored as "502"; text that is no
    // valid 16-bit number is stored as "0".
    settings.setValue(QLatin1String(kPortKey), QString::number(m_form->lineEdit_port->text().toUShort()));
}

void CouplerFirmwareWidget::on_button_update_clicked()
{
    CouplerUpdateRequest request;
    request.ip1 = m_form->lineEdit_ip1->text();
    request.ip2 = m_form->lineEdit_ip2->text();
    request.ip3 = m_form->lineEdit_ip3->text();
    request.ip4 = m_form->lineEdit_ip4->text();
    request.listenPortText = m_form->lineEdit_port->text();
    // The entry's data carries the path, while its visible text is the name that saveSettings
    // stores. With nothing selected the data is invalid and the path becomes empty, which the
    // request defines as none chosen.
    request.packagePath = m_form->comboBox_firmware_file->currentData().toString();
    // The recorder passed here is the one m_update reports to, so the messages of the run pass
    // through the object that records it.
    runRecorded(*m_recorder, QStringLiteral("coupler"),
                QStringLiteral("%1.%2.%3.%4").arg(request.ip1, request.ip2, request.ip3, request.ip4),
                request.packagePath, [&] { return m_update->run(request); });
}

void CouplerFirmwareWidget::readPendingDatagrams()
{
    // The outcome is dropped, since a slot has no caller to hand it to.
    m_update->readPendingDatagrams();
}

bool CouplerFirmwareWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_form->lineEdit_port && event->type() == QEvent::MouseButtonRelease) {
        ++m_portReleases;
        // The sixth release enables the field. The count is never reset, and the event is still
        // passed on, so clicks keep their normal effect.
        if (m_portReleases > 5)
            m_form->lineEdit_port->setEnabled(true);
    }
    return QWidget::eventFilter(watched, event);
}
