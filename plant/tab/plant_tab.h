#pragma once

#include "plant/plant_model.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;

// The "Plant" page: what to scan (kept in the settings), "Scan", the table of
// devices, "Update selected" and "Abort". The work is PlantModel's.
class PlantTab : public QWidget
{
    Q_OBJECT

public:
    explicit PlantTab(QWidget *parent = nullptr);
    ~PlantTab() override;

    PlantModel &model() { return *m_model; }
    // Asks before an update; true goes ahead. A message box unless replaced (tests).
    void setConfirm(std::function<bool(const QString &text)> confirm) { m_confirm = std::move(confirm); }

public slots:
    void scan();
    void updateSelected();
    void abort();

private:
    void loadSettings();
    void saveSettings();
    void scanFinished(const QStringList &errors);
    void placePackageChoices();
    void showDetail(const QModelIndex &index);
    void showStatus(const QString &text, bool error);
    void enableButtons();

    PlantModel *m_model;
    QLineEdit *m_ranges;
    QLineEdit *m_modbusPort;
    QLineEdit *m_cards;
    QLineEdit *m_comPorts;
    QPushButton *m_scanButton;
    QProgressBar *m_scanProgress;
    QLabel *m_status;
    QTableView *m_table;
    QPushButton *m_updateButton;
    QPushButton *m_abortButton;
    std::function<bool(const QString &)> m_confirm;
};
