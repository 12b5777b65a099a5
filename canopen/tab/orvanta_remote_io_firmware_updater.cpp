/*
 * Runs the tab where a person picks a port, a node ID and a package and starts the coupler update.
 * The constructor fills both lists before it restores the stored choices, since an entry must
 * exist to be selected. A press of the button copies the form into a request and runs it through
 * the recorder. The update reports to the recorder, which is built on the tab's own UpdateUi, and
 * through that the run stores the settings and switches the button.
 */
#include "canopen/tab/orvanta_remote_io_firmware_updater.h"

#include "canopen/enum_serial_com.h"
#include "core/app_identity.h"
#include "core/path_bytes.h"
#include "history/history_store.h"
#include "ui/firmware_folder.h"
#include "ui_orvanta_remote_io_firmware_updater.h"

#include <QMouseEvent>
#include <QSettings>

namespace {
// Listed by name whatever the letter case; a stored name selects in exact letter case.
const FirmwareFolder kFolder(QStringLiteral("COP Firmware"), {QStringLiteral("*.hex"), QStringLiteral("*.HEX")},
                             FirmwareFolder::Order::ByNameIgnoringCase, Qt::CaseSensitive);
const char kNodeIdKey[] = "Settings/nodeid";
const char kComPortKey[] = "Settings/com_port";
const char kFileKey[] = "Settings/filename";
} // namespace

// The tab's UpdateUi: the shared dialogs, with the tab's fields written when
// the run stores its settings and its "Update" button.
class OrvantaRemoteIOFirmwareUpdater::TabUpdateUi : public WidgetUpdateUi
{
public:
    explicit TabUpdateUi(OrvantaRemoteIOFirmwareUpdater &tab)
        : WidgetUpdateUi(&tab, ProgressFrame::TitleAndClose), m_tab(tab)
    {
    }
    void saveSettings() override { m_tab.saveSettings(); }
    void setUpdateEnabled(bool enabled) override { m_tab.m_form->button_update->setEnabled(enabled); }

private:
    OrvantaRemoteIOFirmwareUpdater &m_tab;
};

OrvantaRemoteIOFirmwareUpdater::OrvantaRemoteIOFirmwareUpdater(QWidget *parent)
    : OrvantaRemoteIOFirmwareUpdater(parent, QString())
{
}

// The image and the read-back buffer take their size from the same load parameters, so an address
// within the image also has its place in the buffer.
OrvantaRemoteIOFirmwareUpdater::OrvantaRemoteIOFirmwareUpdater(QWidget *parent, const QString &programDir)
    : QMainWindow(parent), m_form(new Ui::OrvantaRemoteIOFirmwareUpdater), m_programDir(programDir),
      m_image(LoadParameters::canopen()), m_readBack(size_t(LoadParameters::canopen().capacity), 0xFF)
{
    // A default-constructed QSettings finds its store by the application's organisation and name,
    // so this stays ahead of loadSettings.
    applyApplicationIdentity();
    m_form->setupUi(this);
    // The order of these three is fixed: the recorder takes a reference to the UI, and the update
    // takes one to the recorder.
    m_updateUi = std::make_unique<TabUpdateUi>(*this);
    m_recorder = std::make_unique<RunRecorder>(*m_updateUi);
    m_update = std::make_unique<CanopenUpdate>(m_image, m_readBack, *m_recorder);

    refreshComPorts();
    m_form->comboBox->installEventFilter(this);
    loadFirmwareList();
    loadSettings();
}

// Defined here, where TabUpdateUi and the generated form class are complete types, as a smart
// pointer needs in order to delete its object.
OrvantaRemoteIOFirmwareUpdater::~OrvantaRemoteIOFirmwareUpdater() = default;

WidgetUpdateUi &OrvantaRemoteIOFirmwareUpdater::updateUi()
{
    return *m_updateUi;
}

// Rebuilds the port list from a fresh scan and selects the earlier port again by its number, not
// its position. If COM 3 was the only entry and COM 1 appears, COM 3 moves from position 0 to 1
// and is still the one selected.
void OrvantaRemoteIOFirmwareUpdater::refreshComPorts()
{
    QComboBox *list = m_form->comboBox;
    // Read before clear(), which drops the entries together with their data.
    const QVariant current = list->currentData();
    // 0 stands for no earlier selection. The scan numbers ports from 1 up, so it matches no entry
    // in the loop below.
    const int remembered = current.canConvert<OrvantaCOMLib::EnumSerialCOM::DATA>()
        ? current.value<OrvantaCOMLib::EnumSerialCOM::DATA>().port
        : 0;
    const QList<OrvantaCOMLib::EnumSerialCOM::DATA> ports = OrvantaCOMLib::EnumSerialCOM::list();
    list->clear();
    QStringList devices;
    for (const OrvantaCOMLib::EnumSerialCOM::DATA &port : ports) {
        list->addItem(QStringLiteral("COM %1").arg(port.port), QVariant::fromValue(port));
        // The Linux device behind each number, for whoever needs to tell adapters apart.
        list->setItemData(list->count() - 1, port.device, Qt::ToolTipRole);
        devices << QStringLiteral("COM %1 = %2").arg(port.port).arg(port.device);
    }
    for (int i = 0; i < list->count(); ++i)
        if (list->itemData(i).value<OrvantaCOMLib::EnumSerialCOM::DATA>().port == remembered)
            list->setCurrentIndex(i);
    list->setToolTip(devices.join(QLatin1Char('\n')));
}

void OrvantaRemoteIOFirmwareUpdater::loadFirmwareList()
{
    // Read again whenever a folder changes, so a package put there is offered at once.
    if (!m_firmwareList)
        m_firmwareList = new FirmwareListWatch(kFolder, m_programDir, m_form->comboBox_firmware_file,
                                               m_form->textEdit_explain, this);
    // Runs on each call, while the watch itself is created once and belongs to the tab as its Qt
    // parent.
    m_firmwareList->reload();
}

// Restores the stored choices into lists that are already filled. A port or package that is no
// longer listed leaves the current selection as it is.
void OrvantaRemoteIOFirmwareUpdater::loadSettings()
{
    QSettings settings;
    bool converted = false;
    int nodeId = settings.value(QLatin1String(kNodeIdKey)).toString().toInt(&converted);
    // A missing or non-numeric entry fails the conversion, and 0 or 128 fails the range; each of
    // them becomes node 1.
    if (!converted || nodeId < 1 || nodeId > 127)
        nodeId = 1;
    m_form->spinBox_nodeid->setValue(nodeId);

    const QVariant port = settings.value(QLatin1String(kComPortKey));
    // toInt overwrites converted, so the result of the node ID above has no effect on the port.
    const int portNumber = port.toString().toInt(&converted);
    if (port.isValid() && converted) {
        QComboBox *list = m_form->comboBox;
        for (int i = 0; i < list->count(); ++i)
            if (list->itemData(i).value<OrvantaCOMLib::EnumSerialCOM::DATA>().port == portNumber)
                list->setCurrentIndex(i);
    }

    const QVariant fileName = settings.value(QLatin1String(kFileKey));
    if (fileName.isValid()) {
        const int index = kFolder.findStoredName(*m_form->comboBox_firmware_file, fileName.toString());
        if (index >= 0)
            m_form->comboBox_firmware_file->setCurrentIndex(index);
    }
}

// Called by the run through TabUpdateUi. With no port selected the stored number is kept, so a
// start without the adapter does not erase it.
void OrvantaRemoteIOFirmwareUpdater::saveSettings()
{
    QSettings settings;
    const QVariant port = m_form->comboBox->currentData();
    if (port.canConvert<OrvantaCOMLib::EnumSerialCOM::DATA>())
        settings.setValue(QLatin1String(kComPortKey),
                          QString::number(port.value<OrvantaCOMLib::EnumSerialCOM::DATA>().port));
    settings.setValue(QLatin1String(kNodeIdKey), QString::number(m_form->spinBox_nodeid->value()));
    // Stores the name shown in the list, not the path in the entry's data; findStoredName looks it
    // up again at the next start.
    settings.setValue(QLatin1String(kFileKey), m_form->comboBox_firmware_file->currentText());
}

// setupUi connects this slot through its name, made of the button's object name and the signal, so
// renaming either one breaks the connection. Without a selected port the request keeps -1 and an
// empty device path, and is still handed to the run.
void OrvantaRemoteIOFirmwareUpdater::on_button_update_clicked()
{
    CanopenUpdateRequest request;
    const QVariant port = m_form->comboBox->currentData();
    if (m_form->comboBox->currentIndex() >= 0 && port.canConvert<OrvantaCOMLib::EnumSerialCOM::DATA>()) {
        const OrvantaCOMLib::EnumSerialCOM::DATA data = port.value<OrvantaCOMLib::EnumSerialCOM::DATA>();
        request.portNumber = data.port;
        // The device the person saw in the list, even if numbers moved since.
        request.devicePath = path_bytes::encode(data.device);
    }
    request.nodeId = m_form->spinBox_nodeid->value();
    request.packagePath = path_bytes::encode(m_form->comboBox_firmware_file->currentData().toString());
    // The callback holds the local request by reference, so it must not be called after this
    // method has returned.
    runRecorded(*m_recorder, QStringLiteral("cop"),
                request.portNumber >= 0 ? QStringLiteral("COM%1").arg(request.portNumber) : QString(),
                m_form->comboBox_firmware_file->currentData().toString(), [&] { return m_update->run(request); });
}

bool OrvantaRemoteIOFirmwareUpdater::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sees the press before the box does, so the list is up to date when it opens. The
    // event is then passed on, as swallowing it would keep the box from opening.
    if (watched == m_form->comboBox && event->type() == QEvent::MouseButtonPress)
        refreshComPorts();
    return QMainWindow::eventFilter(watched, event);
}
