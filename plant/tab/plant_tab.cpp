/*
 * Lays out the scan fields, the device table and the buttons, and passes what the user does on to
 * a PlantModel that holds the state. Scan and update go the same way: the model's call either
 * refuses with a text for the status line or starts work, and one of its signals later reports the
 * end. enableButtons() reads the model's busy state, so it has to run after a start and after an
 * end. Two delegates draw the progress bars and offer the package choice inside the table.
 */
#include "plant/tab/plant_tab.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// These names are the stored form of the four fields. If one is renamed, a text saved under the
// old name is no longer found and the field opens empty.
const char kRangesKey[] = "Plant/Settings/ranges";
const char kModbusPortKey[] = "Plant/Settings/modbus_port";
const char kCardsKey[] = "Plant/Settings/cards";
const char kComPortsKey[] = "Plant/Settings/com_ports";

// A running row's progress as a bar, its rate and time left written on it.
class ProgressDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // A negative value means that the row is not running. The default painting then shows the
        // plain text, such as "waiting", or an empty cell.
        const int percent = index.data(PlantModel::PercentRole).toInt();
        if (percent < 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(1, 1, -1, -1);
        bar.state = option.state | QStyle::State_Horizontal;
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = percent;
        bar.text = index.data().toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        // The table's own style draws the bar so that it matches the other widgets; the
        // application's style serves if the option names no widget.
        QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    }
};

// The package of a row that several fit, as a choice that always shows the model's.
class PackageDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        auto *combo = new QComboBox(parent);
        combo->addItems(index.data(PlantModel::ChoicesRole).toStringList());
        // A persistent editor does not close after a choice, so the choice is committed at once
        // and the view calls setModelData(). The activated signal comes from the user's pick and
        // not from setCurrentIndex(), so filling the combo box does not write back. The cast is
        // needed because this method is const and the signal is not.
        connect(combo, QOverload<int>::of(&QComboBox::activated), this,
                [this, combo] { emit const_cast<PackageDelegate *>(this)->commitData(combo); });
        return combo;
    }
    // The view calls this again when the model reports a change. The model's full-table signals at
    // the start and end of a batch therefore lock and unlock the combo box.
    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *combo = static_cast<QComboBox *>(editor);
        combo->setCurrentIndex(index.data(Qt::EditRole).toInt());
        // No other choice while a batch runs.
        combo->setEnabled(index.flags() & Qt::ItemIsEditable);
    }
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override
    {
        model->setData(index, static_cast<QComboBox *>(editor)->currentIndex(), Qt::EditRole);
    }
};

} // namespace

// Builds the widgets, joins them to the model and then fills in the stored fields. enableButtons()
// comes last, as it needs the model and the widgets in place.
PlantTab::PlantTab(QWidget *parent)
    : QWidget(parent), m_model(new PlantModel(this)), m_ranges(new QLineEdit(this)), m_modbusPort(new QLineEdit(this)),
      m_cards(new QLineEdit(this)), m_comPorts(new QLineEdit(this)), m_scanButton(new QPushButton(tr("Scan"), this)),
      m_scanProgress(new QProgressBar(this)), m_status(new QLabel(this)), m_table(new QTableView(this)),
      m_updateButton(new QPushButton(tr("Update selected"), this)), m_abortButton(new QPushButton(tr("Abort"), this))
{
    m_ranges->setObjectName(QStringLiteral("lineEdit_ranges"));
    m_modbusPort->setObjectName(QStringLiteral("lineEdit_modbus_port"));
    m_cards->setObjectName(QStringLiteral("lineEdit_cards"));
    m_comPorts->setObjectName(QStringLiteral("lineEdit_com_ports"));
    m_scanButton->setObjectName(QStringLiteral("button_scan"));
    m_scanProgress->setObjectName(QStringLiteral("progress_scan"));
    m_status->setObjectName(QStringLiteral("label_status"));
    m_table->setObjectName(QStringLiteral("table_devices"));
    m_updateButton->setObjectName(QStringLiteral("button_update"));
    m_abortButton->setObjectName(QStringLiteral("button_abort"));

    m_ranges->setPlaceholderText(tr("192.168.0.10, 192.168.0.20-192.168.0.40, 192.168.1.0/24"));
    m_modbusPort->setPlaceholderText(QStringLiteral("502"));
    m_cards->setPlaceholderText(tr("enp3s0"));
    m_comPorts->setPlaceholderText(tr("21, 22:5 (COM port:node ID)"));
    // A range of 0 to 1 at value 0 shows an empty, idle bar. A range of 0 to 0 would make it run
    // as busy, which scan() uses on purpose.
    m_scanProgress->setRange(0, 1);
    m_scanProgress->setValue(0);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *what = new QFormLayout;
    auto *addresses = new QHBoxLayout;
    addresses->addWidget(m_ranges, 1);
    addresses->addWidget(new QLabel(tr("Modbus port"), this));
    addresses->addWidget(m_modbusPort);
    m_modbusPort->setMaximumWidth(70);
    what->addRow(tr("Addresses"), addresses);
    auto *others = new QHBoxLayout;
    others->addWidget(m_cards, 1);
    others->addWidget(new QLabel(tr("COM ports"), this));
    others->addWidget(m_comPorts, 1);
    what->addRow(tr("Cards"), others);
    auto *scanRow = new QHBoxLayout;
    scanRow->addWidget(m_scanButton);
    scanRow->addWidget(m_scanProgress, 1);
    what->addRow(scanRow);

    m_table->setModel(m_model);
    // A view does not own its delegates, so the table is made their parent to have them deleted
    // with it.
    m_table->setItemDelegateForColumn(PlantModel::Progress, new ProgressDelegate(m_table));
    m_table->setItemDelegateForColumn(PlantModel::Package, new PackageDelegate(m_table));
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    // No click or key opens an editor; packages are chosen in the combo boxes that
    // placePackageChoices() keeps open. Ticking still works, as a check box needs no editor.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Sets the mode of all columns, so the exceptions for Progress and Outcome must follow it.
    // Progress keeps a width of its own and does not shift as its text changes.
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(PlantModel::Progress, QHeaderView::Interactive);
    m_table->horizontalHeader()->setSectionResizeMode(PlantModel::Outcome, QHeaderView::Stretch);
    m_table->setColumnWidth(PlantModel::Progress, 200);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_updateButton);
    buttons->addWidget(m_abortButton);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(what);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);

    connect(m_scanButton, &QPushButton::clicked, this, &PlantTab::scan);
    connect(m_updateButton, &QPushButton::clicked, this, &PlantTab::updateSelected);
    connect(m_abortButton, &QPushButton::clicked, this, &PlantTab::abort);
    connect(m_model, &PlantModel::scanProgress, this, [this](int asked, int total) {
        m_scanProgress->setRange(0, total);
        m_scanProgress->setValue(asked);
    });
    connect(m_model, &PlantModel::scanFinished, this, &PlantTab::scanFinished);
    // The model has already let go of its batch when this arrives, so enableButtons() finds it
    // idle and opens the fields again.
    connect(m_model, &PlantModel::updateFinished, this, [this] {
        showStatus(tr("Update finished."), false);
        enableButtons();
    });
    connect(m_table, &QTableView::clicked, this, &PlantTab::showDetail);

    // updateSelected() asks through this function and goes on only if it returns true. Closing the
    // box without an answer counts as no.
    m_confirm = [this](const QString &text) {
        return QMessageBox::question(this, tr("Update selected"), text) == QMessageBox::Yes;
    };
    loadSettings();
    enableButtons();
}

PlantTab::~PlantTab() = default;

// A key that was never stored gives an empty text, which lets the placeholder show.
void PlantTab::loadSettings()
{
    // Shown as stored, never scanned until "Scan" is pressed.
    QSettings settings;
    m_ranges->setText(settings.value(QLatin1String(kRangesKey)).toString());
    m_modbusPort->setText(settings.value(QLatin1String(kModbusPortKey)).toString());
    m_cards->setText(settings.value(QLatin1String(kCardsKey)).toString());
    m_comPorts->setText(settings.value(QLatin1String(kComPortsKey)).toString());
}

void PlantTab::saveSettings()
{
    QSettings settings;
    settings.setValue(QLatin1String(kRangesKey), m_ranges->text().trimmed());
    settings.setValue(QLatin1String(kModbusPortKey), m_modbusPort->text().trimmed());
    settings.setValue(QLatin1String(kCardsKey), m_cards->text().trimmed());
    settings.setValue(QLatin1String(kComPortsKey), m_comPorts->text().trimmed());
}

// Passes the fields on as typed, since the model does the splitting and checking.
void PlantTab::scan()
{
    QString error;
    const PlantModel::Input input{m_ranges->text(), m_modbusPort->text(), m_cards->text(), m_comPorts->text()};
    if (!m_model->scan(input, error)) {
        showStatus(error, true);
        return;
    }
    // Saved only once the model has accepted the input, so a refused entry does not replace the
    // last good one. Progress reports are queued, so none can arrive before the bar is set to busy
    // below.
    saveSettings();
    // Busy until the first address is asked.
    m_scanProgress->setRange(0, 0);
    showStatus(tr("Scanning..."), false);
    enableButtons();
}

// Errors do not mean an empty table: devices that answered are listed even when a card or port
// could not be opened, but the status line then shows the errors instead of the count.
void PlantTab::scanFinished(const QStringList &errors)
{
    m_scanProgress->setRange(0, 1);
    m_scanProgress->setValue(1);
    // The model's reset has closed the editors of the earlier table, so they are opened anew after
    // each scan.
    placePackageChoices();
    if (errors.isEmpty())
        showStatus(tr("%n device(s) found.", nullptr, m_model->rowCount()), false);
    else
        showStatus(errors.join(QLatin1Char('\n')), true);
    enableButtons();
}

void PlantTab::placePackageChoices()
{
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row, PlantModel::Package);
        // With one package or none there is nothing to pick, and the cell shows its plain text.
        if (index.data(PlantModel::ChoicesRole).toStringList().size() > 1)
            m_table->openPersistentEditor(index);
    }
}

// Asks before anything starts, with the count and the package names, for example "Update 3
// device(s) with a, b?". A refusal leaves the ticks as they are.
void PlantTab::updateSelected()
{
    const int count = m_model->tickedCount();
    if (count == 0) {
        showStatus(tr("Tick the devices to update."), true);
        return;
    }
    const QString text = tr("Update %n device(s) with %1?", nullptr, count)
                             .arg(m_model->tickedPackages().join(QStringLiteral(", ")));
    if (!m_confirm(text))
        return;
    QString error;
    // The model checks again for itself, so a missing program or a bad plan line ends up here as a
    // text, which may have several lines.
    if (!m_model->update(error)) {
        showStatus(error, true);
        return;
    }
    showStatus(tr("Updating %n device(s)...", nullptr, count), false);
    enableButtons();
}

// Returns at once while the running rows are still stopping; updateFinished brings the final
// status.
void PlantTab::abort()
{
    m_model->abort();
    showStatus(tr("Cancelling: each running device stops at its next safe point."), false);
    // Set directly, because enableButtons() would switch the button on again as long as the batch
    // is running.
    m_abortButton->setEnabled(false);
}

// Reacts to clicks in the Outcome column of rows that have a result. The box shows the short
// summary and keeps the full record behind its details button.
void PlantTab::showDetail(const QModelIndex &index)
{
    if (index.column() != PlantModel::Outcome || index.data(PlantModel::ResultRole).toString().isEmpty())
        return;
    auto *box = new QMessageBox(QMessageBox::Information, tr("Outcome"),
                                index.data(Qt::ToolTipRole).toString(), QMessageBox::Ok, this);
    box->setDetailedText(index.data(PlantModel::DetailRole).toString());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so this method does not wait for the box to be closed. The box
    // deletes itself on closing.
    box->open();
}

// An empty style sheet takes the red of an earlier error away again.
void PlantTab::showStatus(const QString &text, bool error)
{
    m_status->setStyleSheet(error ? QStringLiteral("color: #b00000;") : QString());
    m_status->setText(text);
}

// The fields become read-only instead of disabled, so their text can still be selected and copied
// during a scan. Abort follows the update alone, as a scan offers no way to cancel it.
void PlantTab::enableButtons()
{
    const bool busy = m_model->isScanning() || m_model->isUpdating();
    m_scanButton->setEnabled(!busy);
    for (QLineEdit *edit : {m_ranges, m_modbusPort, m_cards, m_comPorts})
        edit->setReadOnly(busy);
    // Needs rows, not ticks: pressing it with nothing ticked leads to the hint in
    // updateSelected().
    m_updateButton->setEnabled(!busy && m_model->rowCount() > 0);
    m_abortButton->setEnabled(m_model->isUpdating());
}
