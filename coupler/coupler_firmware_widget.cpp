/*
 * Lets the user choose a coupler address, a listen port and a firmware file, and starts the update
 * with them. The constructor fills the file list and restores the saved choices; a press of the
 * update button copies the fields into a request for CouplerUpdate. The image and the read-back
 * buffer belong to the widget and are shared with the updater by reference.
 */
#include "coupler/coupler_firmware_widget.h"

#include "ui_coupler_firmware_widget.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QIntValidator>
#include <QRegularExpression>
#include <QSettings>
#include <QTextStream>

namespace {
const char kFolder[] = "Coupler Firmware";
// Both loadSettings and saveSettings use these keys, so changing one abandons the values users
// have already stored.
const char kIpKey[] = "Coupler/Settings/ip";
const char kPortKey[] = "Coupler/Settings/port";
const char kFileKey[] = "Coupler/Settings/filename";
constexpr quint16 kDefaultListenPort = 23456;

// QIntValidator lets "256" through as intermediate input because it has no more
// digits than 255; an address or port field should refuse it while typing.
class StrictIntValidator : public QIntValidator
{
public:
    using QIntValidator::QIntValidator;
    State validate(QString &input, int &pos) const override
    {
        const State state = QIntValidator::validate(input, pos);
        bool ok = false;
        const int value = input.toInt(&ok);
        // Text that is no number, such as an empty field, stays Intermediate, so the user can
        // still clear it. With a top of 65535, "70000" is refused.
        if (state == Intermediate && ok && value > top())
            return Invalid;
        return state;
    }
};
} // namespace

// setupUi comes first because the later steps use the form's fields. The updater is built on
// m_image, m_readBack and *m_ui, so these must exist before it and stay alive as long as it does.
CouplerFirmwareWidget::CouplerFirmwareWidget(QWidget *parent, const QString &programDir)
    : QWidget(parent), ui(new Ui::CouplerFirmwareWidget), m_programDir(programDir),
      m_image(LoadParameters::coupler()), m_readBack(size_t(LoadParameters::coupler().capacity), 0xFF)
{
    ui->setupUi(this);
    m_ui = std::make_unique<WidgetUpdateUi>(this);
    m_update = std::make_unique<CouplerUpdate>(m_image, m_readBack, *m_ui);
    m_update->saveSettings = [this](const QString &address, quint16 port) { saveSettings(address, port); };
    m_update->setUpdateEnabled = [this](bool enabled) { ui->button_update->setEnabled(enabled); };

    // The listen port is unlocked by clicking the disabled field; its filter sees
    // the releases before the disabled widget drops them.
    ui->lineEdit_port->installEventFilter(this);
    // The list has to be filled before the settings are loaded, because the saved file is selected
    // by searching its entries.
    loadFirmwareList();
    loadSettings();
}

CouplerFirmwareWidget::~CouplerFirmwareWidget() = default;

void CouplerFirmwareWidget::loadFirmwareList()
{
    for (QLineEdit *octet : {ui->lineEdit_ip1, ui->lineEdit_ip2, ui->lineEdit_ip3, ui->lineEdit_ip4})
        octet->setValidator(new StrictIntValidator(0, 255, octet));
    ui->lineEdit_port->setValidator(new StrictIntValidator(1, 65535, ui->lineEdit_port));

    QString base = m_programDir.isEmpty() ? QCoreApplication::applicationDirPath() : m_programDir;
    base = QDir::fromNativeSeparators(base);
    const QString folder = base + QLatin1Char('/') + QLatin1String(kFolder);

    QFile readme(folder + QStringLiteral("/README.txt"));
    // The readme is optional: if it cannot be opened, the explanation keeps the text from the
    // form.
    if (readme.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&readme);
        ui->textEdit_explain->setText(stream.readAll());
    }

    const QDir dir(folder);
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*.hex"), QStringLiteral("*.HEX")}, QDir::Files, QDir::NoSort);
    // The visible text is the name without its last suffix, so "a.b.hex" shows as "a.b"; the full
    // path travels as item data for the update request.
    for (const QFileInfo &file : files)
        ui->comboBox_firmware_file->addItem(file.completeBaseName(), file.absoluteFilePath());
}

void CouplerFirmwareWidget::loadSettings()
{
    QSettings settings;
    const QString address = settings.value(QLatin1String(kIpKey)).toString();
    const QVariant port = settings.value(QLatin1String(kPortKey));
    const QString fileName = settings.value(QLatin1String(kFileKey)).toString();

    static const QRegularExpression ipv4(QStringLiteral(
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
        "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"));
    const QRegularExpressionMatch match = ipv4.match(address);
    // The address is restored as a whole or not at all: a missing or unusable value brings in the
    // four defaults together.
    if (match.hasMatch()) {
        ui->lineEdit_ip1->setText(match.captured(1));
        ui->lineEdit_ip2->setText(match.captured(2));
        ui->lineEdit_ip3->setText(match.captured(3));
        ui->lineEdit_ip4->setText(match.captured(4));
    } else {
        ui->lineEdit_ip1->setText(QStringLiteral("192"));
        ui->lineEdit_ip2->setText(QStringLiteral("168"));
        ui->lineEdit_ip3->setText(QStringLiteral("0"));
        ui->lineEdit_ip4->setText(QStringLiteral("212"));
    }

    // The default applies only when no port has been stored.
    const quint16 listenPort = port.isValid() ? quint16(port.toInt()) : kDefaultListenPort;
    ui->lineEdit_port->setText(QString::number(listenPort));

    if (!fileName.isEmpty()) {
        const int index = ui->comboBox_firmware_file->findText(fileName, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // A saved file that is no longer in the folder gives -1, and the current selection stays.
        if (index >= 0)
            ui->comboBox_firmware_file->setCurrentIndex(index);
    }
}

void CouplerFirmwareWidget::saveSettings(const QString &address, quint16 port)
{
    QSettings settings;
    // Stores the visible name, not the path, because loadSettings searches the list by that text.
    settings.setValue(QLatin1String(kFileKey), ui->comboBox_firmware_file->currentText());
    settings.setValue(QLatin1String(kIpKey), address);
    settings.setValue(QLatin1String(kPortKey), QString::number(port));
}

// Qt connects this slot by its name, so renaming it or button_update breaks the link. The fields
// are passed on as text and parsed by the updater; with an empty list the package path is empty.
void CouplerFirmwareWidget::on_button_update_clicked()
{
    CouplerUpdateRequest request;
    request.ip1 = ui->lineEdit_ip1->text();
    request.ip2 = ui->lineEdit_ip2->text();
    request.ip3 = ui->lineEdit_ip3->text();
    request.ip4 = ui->lineEdit_ip4->text();
    request.listenPortText = ui->lineEdit_port->text();
    request.packagePath = ui->comboBox_firmware_file->currentData().toString();
    m_update->run(request);
}

// Starts a burn with the socket, address and image left by the last run, not just a read. Before
// the first press of the button there is no socket, and the call returns without sending anything.
void CouplerFirmwareWidget::readPendingDatagrams()
{
    m_update->readPendingDatagrams();
}

bool CouplerFirmwareWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->lineEdit_port && event->type() == QEvent::MouseButtonRelease) {
        ++m_portReleases;
        // The release that takes the count past 5 enables the field. The count is not reset
        // between clicks, so they need not follow quickly.
        if (m_portReleases > 5)
            ui->lineEdit_port->setEnabled(true);
    }
    // The event is only observed here and continues to its normal handling.
    return QWidget::eventFilter(watched, event);
}
