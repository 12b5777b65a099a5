#pragma once

#include "cli/plant_scan.h"
#include "core/progress_figures.h"

#include <QAbstractTableModel>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class BatchRun;
class QThread;

// What the Plant tab shows and does, without widgets: the scan on a thread of
// its own, one table row per device found, and the update of the ticked rows
// as a batch (BatchRun, each row a child `fenlowe-cli FAMILY ... --json`). It
// updates nothing itself.
class PlantModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { Family, Where, Product, Version, State, Package, LastUpdate, Progress, Outcome, ColumnCount };
    enum Role {
        PercentRole = Qt::UserRole + 1, // Progress: 0 to 100, or -1 when the row has not run
        ChoicesRole,                    // Package: the fitting packages' names
        DetailRole,                     // Outcome: the row's whole story, for a click
        ResultRole,                     // Outcome: "updated", "failed", ...; empty before its run
    };

    // What to scan, as the person typed it.
    struct Input
    {
        QString ranges;     // "A, A-B, A/N", separated by commas or spaces
        QString modbusPort; // empty: 502
        QString cards;      // card names, separated by commas or spaces
        QString comPorts;   // "21, 22:5": COM port numbers, each with ":node" unless node 1
    };

    explicit PlantModel(QObject *parent = nullptr);
    ~PlantModel() override;

    // Checks the input and starts the scan; false with a usage error, and
    // nothing asked. scanFinished() comes when the table holds what answered.
    bool scan(const Input &input, QString &error);
    bool isScanning() const { return m_scanThread != nullptr; }
    // Packages for couplers and modules from this folder instead of the firmware folders (tests).
    void setPackagesFolder(const QString &folder) { m_packagesFolder = folder; }
    // The fenlowe-cli each row runs; found beside the program, else in the installed bindir.
    void setProgram(const QString &program) { m_program = program; }
    static QString defaultProgram();

    // The ticked rows that have a package, and the names of their packages.
    int tickedCount() const;
    QStringList tickedPackages() const;
    // Runs the ticked rows as a batch; false with the reason when it cannot start.
    bool update(QString &error);
    // Cancels each running row once and starts no new one.
    void abort();
    bool isUpdating() const { return m_batch != nullptr; }

    const plant_scan::Device &device(int row) const { return m_rows[row].device; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    void scanProgress(int asked, int total);
    // `errors` names each card or port that could not be opened.
    void scanFinished(const QStringList &errors);
    void updateFinished();

private:
    struct Row
    {
        plant_scan::Device device;
        int node = 1;          // a CANopen coupler's node ID
        bool ticked = false;
        int package = -1;      // the chosen one of device.fits; -1: none fits
        QString lastWhen;      // the newest run on this device in the history
        QString lastResult;
        enum class Run { Idle, Waiting, Running, Done } run = Run::Idle;
        int percent = -1;
        qint64 packageBytes = 0;
        ProgressFigures figures;
        QString figuresText;
        QJsonObject record;    // the batch's record of the row's run
    };
    struct Found;

    void takeScan(const std::shared_ptr<Found> &found);
    void rowStarted(int planIndex);
    void rowProgress(int planIndex, int percent);
    void rowFinished(int planIndex, const QJsonObject &record);
    void changed(int row, int first, int last);

    QVector<Row> m_rows;
    QString m_packagesFolder;
    QString m_program;
    QThread *m_scanThread = nullptr;
    BatchRun *m_batch = nullptr;
    QVector<int> m_planRows; // the table row of each plan row
};
