/*
 * Turns typed addresses, cards and COM ports into a scan request, runs it on a worker thread and
 * keeps the answers as table rows, then writes the ticked rows as a CSV plan for a BatchRun.
 * Results come back to the rows by way of m_planRows, which maps a plan index to a table row. A
 * scan and an update exclude each other: m_scanThread and m_batch double as the busy flags, and
 * both scan() and update() refuse while either is set. That keeps the row numbers in m_planRows
 * valid until the batch ends. View edits go through setData(), which is closed during an update.
 */
#include "plant/plant_model.h"

#include "cli/batch_plan.h"
#include "cli/batch_run.h"
#include "core/path_bytes.h"
#include "history/history_store.h"
#include "history/update_record.h"
#include "install_paths.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QThread>

namespace {

// A run of commas and blanks counts as one separator and empty pieces are dropped, so "a, ,b"
// gives two words and a blank field gives none. A range typed as "A - B" with blanks falls into
// three words.
QStringList words(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

// Accepts plain digits without sign or blanks. Nine digits at most keep toInt() from overflowing,
// since 999999999 still fits an int. The value is written before the range check, so it may have
// changed even when the result is false.
bool number(const QString &text, int lowest, int highest, int &value)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    value = text.toInt();
    return value >= lowest && value <= highest;
}

// takeScan() gives package 0 to the rows that pass here. The others keep package -1, and with it
// they get no check box and never enter a plan.
bool isUpdatable(const plant_scan::Device &device)
{
    // An EtherCAT IO slave behind the coupler takes no package.
    return !device.fitPaths.isEmpty() && (device.family != QLatin1String("ecat") || device.position == 1);
}

} // namespace

// What the scan's thread hands back.
struct PlantModel::Found
{
    QVector<plant_scan::Device> devices;
    QVector<int> nodes;
    QStringList errors;
    QVector<UpdateRecord> lastRuns; // per device; an empty family: none
};

PlantModel::PlantModel(QObject *parent) : QAbstractTableModel(parent) {}

PlantModel::~PlantModel()
{
    // The batch's end, awaited below, still emits dataChanged and updateFinished. With the model's
    // own signals cut, no listener that is itself being torn down receives them. The connections
    // from BatchRun to the model stay.
    disconnect(this, nullptr, nullptr, nullptr);
    // The scan ends within its bounds; its results are no one's.
    if (m_scanThread)
        m_scanThread->wait();
    // Closing the window is a Ctrl-C to the batch: every running row stops at
    // its safe point, never killed mid-write by the batch's end.
    if (m_batch) {
        // The local event loop keeps events flowing while the rows stop, so that BatchRun can
        // still report its end to this thread.
        m_batch->abort();
        QEventLoop loop;
        connect(m_batch, &BatchRun::finished, &loop, &QEventLoop::quit);
        if (!m_batch->isFinished())
            loop.exec();
    }
}

// Prefers the program in this application's own folder. The installed path is returned without a
// look at the disk; update() checks whether it can be run.
QString PlantModel::defaultProgram()
{
    const QString beside = path_bytes::applicationDirPath() + QStringLiteral("/fenlowe-cli");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QString::fromUtf8(install_paths::binDir) + QStringLiteral("/fenlowe-cli");
}

// Checks the whole input before a thread exists, so a usage error leaves the current table as it
// was. True means that the scan has started, not that anything has answered.
bool PlantModel::scan(const Input &input, QString &error)
{
    if (isScanning() || isUpdating()) {
        error = tr("Wait until the scan or the update has ended.");
        return false;
    }
    plant_scan::Request request;
    for (const QString &range : words(input.ranges)) {
        QString why;
        if (!plant_scan::parseRange(range, request.addresses, why)) {
            error = tr("Addresses: %1").arg(why);
            return false;
        }
    }
    // An empty field leaves the request's own default port in place. The range check stops 0 and
    // 65536, and text that is no number fails as well.
    if (!input.modbusPort.trimmed().isEmpty()
        && !number(input.modbusPort.trimmed(), 1, 65535, request.ethernet.modbusPort)) {
        error = tr("Modbus port: a port from 1 to 65535");
        return false;
    }
    request.cards = words(input.cards);
    QVector<int> nodes;
    for (const QString &com : words(input.comPorts)) {
        const QStringList parts = com.split(QLatin1Char(':'));
        plant_scan::Request::ComPort port;
        // "21:5" gives port 21 and node 5, while "21" leaves the node at the request's default.
        // "21:" fails because its second part is empty, and "1:2:3" because it has three parts.
        // The size test comes first, and parts[0] exists even then, as split() returns at least
        // one part.
        if (parts.size() > 2 || !number(parts[0], 1, 0x7FFFFFFF, port.port)
            || (parts.size() == 2 && !number(parts[1], 1, 127, port.node))) {
            error = tr("COM ports: \"%1\" is no COM port number with an optional node ID 1 to 127 (21 or 21:5)")
                        .arg(com);
            return false;
        }
        request.comPorts << port;
    }
    if (request.addresses.isEmpty() && request.cards.isEmpty() && request.comPorts.isEmpty()) {
        error = tr("Enter addresses, cards or COM ports to scan.");
        return false;
    }
    request.packagesFolder = m_packagesFolder;
    // The scan works on another thread, so the signal is posted to the model's own thread, where
    // slots may touch widgets. This callback holds the model's pointer, which is why the
    // destructor has to wait for the thread.
    request.ethernet.progress = [this](int asked, int total) {
        QMetaObject::invokeMethod(this, [this, asked, total] { emit scanProgress(asked, total); },
                                  Qt::QueuedConnection);
    };

    // Shared by the worker and the finished handler, so the results outlive the worker's function
    // without being owned by either side alone.
    auto found = std::make_shared<Found>();
    m_scanThread = QThread::create([request, found] {
        found->devices = plant_scan::scan(request, found->errors);
        QMap<QString, QVector<UpdateRecord>> history;
        for (const plant_scan::Device &device : found->devices) {
            // The node ID comes from the request, matched by port: a "cop" device with target
            // "COM21" takes the node typed for port 21. Other families keep 1, which their plan
            // lines do not use.
            int node = 1;
            for (const plant_scan::Request::ComPort &com : request.comPorts)
                if (device.family == QLatin1String("cop") && device.target == QStringLiteral("COM%1").arg(com.port))
                    node = com.node;
            found->nodes << node;
            // Devices can share a target, as modules do with their coupler, so the history is read
            // once per target and kept for the next device.
            if (!history.contains(device.target)) {
                QVector<UpdateRecord> records;
                readHistory(200, device.target, records);
                history.insert(device.target, records);
            }
            UpdateRecord last;
            // The history names a card, not a slave: its runs are the EtherCAT coupler's.
            const bool ioSlave = device.family == QLatin1String("ecat") && device.position != 1;
            // Takes the first record of the same family. Without the family test, a coupler's run
            // would also show on the modules that share its address. If nothing matches, the
            // family of the added record stays empty and takeScan() leaves the last update blank.
            for (const UpdateRecord &record : history.value(device.target))
                if (!ioSlave && record.family == device.family) {
                    last = record;
                    break;
                }
            found->lastRuns << last;
        }
    });
    // Connected before the start, so that even a very short scan cannot end unnoticed. With the
    // model as context, takeScan() runs on the model's thread.
    connect(m_scanThread, &QThread::finished, this, [this, found] { takeScan(found); });
    m_scanThread->start();
    return true;
}

// Replaces the table as a whole: ticks, chosen packages and outcomes of the earlier rows go with
// it.
void PlantModel::takeScan(const std::shared_ptr<Found> &found)
{
    m_scanThread->deleteLater();
    // Cleared before the signals below, since their listeners ask isScanning() to decide what to
    // enable.
    m_scanThread = nullptr;
    beginResetModel();
    m_rows.clear();
    for (int i = 0; i < found->devices.size(); ++i) {
        Row row;
        row.device = found->devices[i];
        row.node = found->nodes[i];
        // The first fitting package is preselected, but the row stays unticked until someone ticks
        // it.
        if (isUpdatable(row.device))
            row.package = 0;
        const UpdateRecord &last = found->lastRuns[i];
        if (!last.family.isEmpty()) {
            row.lastWhen = last.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"));
            row.lastResult = UpdateRecord::resultName(last.result);
        }
        m_rows << row;
    }
    endResetModel();
    emit scanFinished(found->errors);
}

int PlantModel::tickedCount() const
{
    int n = 0;
    for (const Row &row : m_rows)
        n += row.ticked && row.package >= 0;
    return n;
}

// Names each chosen package once, in table order, so five couplers that take the same package add
// one name to the question put to the user.
QStringList PlantModel::tickedPackages() const
{
    QStringList names;
    for (const Row &row : m_rows)
        if (row.ticked && row.package >= 0 && !names.contains(row.device.fits[row.package]))
            names << row.device.fits[row.package];
    return names;
}

// Builds the plan, has it checked, and only then touches the rows and starts the batch. On a false
// return no row has changed and no batch exists.
bool PlantModel::update(QString &error)
{
    if (isScanning() || isUpdating()) {
        error = tr("Wait until the scan or the update has ended.");
        return false;
    }
    const QString program = m_program.isEmpty() ? defaultProgram() : m_program;
    if (!QFileInfo(program).isExecutable()) {
        error = tr("%1 was not found: it belongs beside this program.").arg(program);
        return false;
    }
    // One plan row per ticked device, in the batch's own columns; a coupler's
    // modules before it, as updating the coupler restarts it under them.
    QStringList lines{QStringLiteral("family,ip,modbus-port,package,start,end,interface,com,node-id")};
    // Plan index to table row. With a coupler in row 0 and its ticked modules in rows 1 and 2, it
    // becomes 1, 2, 0, as pass 0 takes the modules and pass 1 the rest.
    QVector<int> planRows;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < m_rows.size(); ++i) {
            const Row &row = m_rows[i];
            const plant_scan::Device &device = row.device;
            // The last test skips a row whose kind does not belong to this pass: non-modules in
            // pass 0, modules in pass 1. Each ticked row is thus taken exactly once.
            if (!row.ticked || row.package < 0 || (device.family == QLatin1String("module")) != (pass == 0))
                continue;
            // Each line below has eight commas to match the nine header columns. A module in slot
            // 3 fills both start and end with 3, and a target "COM21" loses its first three
            // characters to leave 21 in the com column. A new column must be added to the header
            // and to all four forms.
            const QString package = plant_scan::csvCell(device.fitPaths[row.package]);
            QString line;
            if (device.family == QLatin1String("coupler"))
                line = QStringLiteral("coupler,%1,%2,%3,,,,,").arg(device.target).arg(device.modbusPort).arg(package);
            else if (device.family == QLatin1String("module"))
                line = QStringLiteral("module,%1,%2,%3,%4,%4,,,")
                           .arg(device.target)
                           .arg(device.modbusPort)
                           .arg(package)
                           .arg(device.slot);
            else if (device.family == QLatin1String("ecat"))
                line = QStringLiteral("ecat,,,%1,,,%2,,").arg(package, plant_scan::csvCell(device.target));
            else
                line = QStringLiteral("cop,,,%1,,,,%2,%3").arg(package, device.target.mid(3)).arg(row.node);
            lines << line;
            // Appended together with its line, as the error lookup below and the batch's plan
            // indexes both count on the two lists staying in step.
            planRows << i;
        }
    if (planRows.isEmpty()) {
        error = tr("Tick the devices to update.");
        return false;
    }
    QVector<batch_plan::PlanRow> plan;
    QVector<batch_plan::PlanError> errors;
    const QByteArray csv = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (!batch_plan::readPlan(csv, QDir::currentPath(), plan, errors)) {
        QStringList texts;
        for (const batch_plan::PlanError &planError : errors) {
            const int at = planError.line - 2; // after the header line
            const QString where = at >= 0 && at < planRows.size() ? plant_scan::where(m_rows[planRows[at]].device)
                                                                  : QString();
            texts << (where.isEmpty() ? planError.text : QStringLiteral("%1: %2").arg(where, planError.text));
        }
        error = texts.join(QLatin1Char('\n'));
        return false;
    }

    m_planRows = planRows;
    // Clears what an earlier run left on the planned rows. Rows outside the plan keep their last
    // outcome on show.
    for (int i : planRows) {
        Row &row = m_rows[i];
        row.run = Row::Run::Waiting;
        row.percent = -1;
        row.figuresText.clear();
        row.record = QJsonObject();
        // The size is taken once here; rowProgress() needs it to turn percentages into bytes.
        row.packageBytes = QFileInfo(row.device.fitPaths[row.package]).size();
    }

    BatchRun::Settings settings;
    settings.program = program;
    settings.out = nullptr;
    settings.recordLater = true;
    m_batch = new BatchRun(plan, settings);
    m_batch->setParent(this);
    // Every row: the waiting ones, and no ticking or choosing while it runs.
    emit dataChanged(index(0, 0), index(m_rows.size() - 1, ColumnCount - 1));
    connect(m_batch, &BatchRun::rowStarted, this, &PlantModel::rowStarted);
    connect(m_batch, &BatchRun::rowProgress, this, &PlantModel::rowProgress);
    connect(m_batch, &BatchRun::rowFinished, this, &PlantModel::rowFinished);
    connect(m_batch, &BatchRun::finished, this, [this] {
        // This runs inside a signal of the batch, so the object is deleted later instead of at
        // once. m_batch becomes null before the signals go out, so that views and listeners
        // already find the rows open for changes.
        m_batch->deleteLater();
        m_batch = nullptr;
        emit dataChanged(index(0, 0), index(m_rows.size() - 1, ColumnCount - 1));
        emit updateFinished();
    });
    // Started last, when the handlers are connected and m_planRows is in place; the row handlers
    // index it without a check.
    m_batch->start();
    return true;
}

void PlantModel::abort()
{
    if (m_batch)
        m_batch->abort();
}

// Both ends are column numbers, so callers that pass a span rely on the order of the Column enum,
// where LastUpdate, Progress and Outcome stand side by side.
void PlantModel::changed(int row, int first, int last)
{
    emit dataChanged(index(row, first), index(row, last));
}

// Percent 0 brings up the bar before any progress has arrived. The span reaches Outcome, which now
// reads "running".
void PlantModel::rowStarted(int planIndex)
{
    Row &row = m_rows[m_planRows[planIndex]];
    row.run = Row::Run::Running;
    row.percent = 0;
    row.figures.start(0);
    changed(m_planRows[planIndex], Progress, Outcome);
}

// Only a percentage arrives, so the bytes are estimated from the package's size: 40 percent of
// 200000 bytes counts as 80000.
void PlantModel::rowProgress(int planIndex, int percent)
{
    Row &row = m_rows[m_planRows[planIndex]];
    // A new phase (erase, then write) starts over from 0: so do its figures.
    if (percent < row.percent)
        row.figures.start(0);
    row.percent = percent;
    // Multiplied in 64 bits before the division, as a package of 30000000 bytes at 100 percent
    // makes 3000000000, too much for a 32-bit int.
    const qint64 bytes = row.packageBytes * percent / 100;
    row.figuresText = row.figures.text(int(bytes), int(row.packageBytes), 1000);
    changed(m_planRows[planIndex], Progress, Progress);
}

// Keeps the whole record, from which data() builds the outcome, the tooltip and the details on
// demand.
void PlantModel::rowFinished(int planIndex, const QJsonObject &record)
{
    Row &row = m_rows[m_planRows[planIndex]];
    row.run = Row::Run::Done;
    row.record = record;
    row.figuresText.clear();
    const QString result = record.value(QStringLiteral("result")).toString();
    // A row that was not run did nothing to its device, so the last update shown from the history
    // stays. Otherwise the record's start time is used, or the present time if it cannot be read.
    if (result != UpdateRecord::resultName(UpdateRecord::Result::NotRun)) {
        const QDateTime started = QDateTime::fromString(record.value(QStringLiteral("started")).toString(), Qt::ISODate);
        row.lastWhen = started.isValid() ? started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                                         : QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm"));
        row.lastResult = result;
    }
    changed(m_planRows[planIndex], LastUpdate, Outcome);
}

// The table is flat: a valid parent means a cell, and cells have no children.
int PlantModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

int PlantModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant PlantModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return QVariant();
    const Row &row = m_rows[index.row()];
    const plant_scan::Device &device = row.device;
    // Empty until rowFinished() stores a record, and empty again once update() clears it, so
    // ResultRole also tells whether there is an outcome to show.
    const QString result = row.record.value(QStringLiteral("result")).toString();
    switch (index.column()) {
    case Family:
        // An invalid value instead of Unchecked makes the view draw no check box at all on a row
        // without a package.
        if (role == Qt::CheckStateRole)
            return row.package >= 0 ? QVariant(row.ticked ? Qt::Checked : Qt::Unchecked) : QVariant();
        return role == Qt::DisplayRole ? QVariant(device.family) : QVariant();
    case Where:
        return role == Qt::DisplayRole ? QVariant(plant_scan::where(device)) : QVariant();
    case Product:
        return role == Qt::DisplayRole ? QVariant(plant_scan::productText(device)) : QVariant();
    case Version:
        return role == Qt::DisplayRole ? QVariant(plant_scan::versionText(device)) : QVariant();
    case State:
        return role == Qt::DisplayRole ? QVariant(device.state) : QVariant();
    case Package:
        if (role == ChoicesRole)
            return device.fits;
        if (role == Qt::EditRole)
            return row.package;
        if (role == Qt::DisplayRole) {
            if (row.package < 0)
                return tr("none: not updatable");
            return device.checked ? device.fits[row.package] : tr("%1 (unchecked)").arg(device.fits[row.package]);
        }
        if (role == Qt::ToolTipRole && row.package >= 0)
            return device.fitPaths[row.package];
        return QVariant();
    case LastUpdate:
        if (role != Qt::DisplayRole)
            return QVariant();
        return row.lastWhen.isEmpty() && row.lastResult.isEmpty() ? QStringLiteral("-")
                                                                  : QStringLiteral("%1 %2").arg(row.lastWhen, row.lastResult);
    case Progress:
        // Any row that is not running reports -1, even if its last percentage is still stored, so
        // the bar disappears when the run ends.
        if (role == PercentRole)
            return row.run == Row::Run::Running ? row.percent : -1;
        if (role != Qt::DisplayRole)
            return QVariant();
        if (row.run == Row::Run::Waiting)
            return tr("waiting");
        // Until the first progress arrives there are no figures and the cell shows a bare "0%".
        if (row.run == Row::Run::Running)
            return row.figuresText.isEmpty() ? QStringLiteral("%1%").arg(qMax(0, row.percent))
                                             : QStringLiteral("%1%  %2").arg(row.percent).arg(row.figuresText);
        return QVariant();
    case Outcome: {
        if (role == ResultRole)
            return result;
        if (row.run != Row::Run::Done)
            return role == Qt::DisplayRole && row.run == Row::Run::Running ? QVariant(tr("running")) : QVariant();
        const QString message = row.record.value(QStringLiteral("message")).toString();
        // A result of "updated" stands alone even when it has a message; others read like "failed:
        // reason". The message is still in the tooltip.
        if (role == Qt::DisplayRole)
            return message.isEmpty() || result == QLatin1String("updated") ? result
                                                                           : QStringLiteral("%1: %2").arg(result, message);
        // Both roles share the same summary lines, and the detail role adds the full record as
        // indented JSON.
        if (role == DetailRole || role == Qt::ToolTipRole) {
            QString text = tr("Result: %1").arg(result);
            if (!message.isEmpty())
                text += QLatin1Char('\n') + tr("Message: %1").arg(message);
            const QString answer = row.record.value(QStringLiteral("device")).toString();
            if (!answer.isEmpty())
                text += QLatin1Char('\n') + tr("Device: %1").arg(answer);
            if (role == DetailRole)
                text += QStringLiteral("\n\n")
                        + QString::fromUtf8(QJsonDocument(row.record).toJson(QJsonDocument::Indented)).trimmed();
            return text;
        }
        return QVariant();
    }
    default:
        return QVariant();
    }
}

// Refuses changes during an update, because the plan already holds the packages chosen at its
// start.
bool PlantModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.row() >= m_rows.size() || isUpdating())
        return false;
    Row &row = m_rows[index.row()];
    if (index.column() == Family && role == Qt::CheckStateRole && row.package >= 0) {
        row.ticked = value.toInt() == Qt::Checked;
        changed(index.row(), Family, Family);
        return true;
    }
    if (index.column() == Package && role == Qt::EditRole && row.package >= 0) {
        const int chosen = value.toInt();
        // The index is used unchecked on fits and fitPaths elsewhere, so a bad one must stop here,
        // such as the -1 of a combo box with nothing selected.
        if (chosen < 0 || chosen >= row.device.fits.size())
            return false;
        row.package = chosen;
        changed(index.row(), Package, Package);
        return true;
    }
    return false;
}

// Without these two flags a cell can be neither ticked nor chosen. They go away during an update,
// and a single fitting package leaves nothing to choose.
Qt::ItemFlags PlantModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (!index.isValid() || index.row() >= m_rows.size() || isUpdating())
        return flags;
    const Row &row = m_rows[index.row()];
    if (index.column() == Family && row.package >= 0)
        flags |= Qt::ItemIsUserCheckable;
    if (index.column() == Package && row.device.fits.size() > 1)
        flags |= Qt::ItemIsEditable;
    return flags;
}

QVariant PlantModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Family: return tr("Family");
    case Where: return tr("Where");
    case Product: return tr("Product");
    case Version: return tr("Version");
    case State: return tr("State");
    case Package: return tr("Package");
    case LastUpdate: return tr("Last update");
    case Progress: return tr("Progress");
    case Outcome: return tr("Outcome");
    default: return QVariant();
    }
}
