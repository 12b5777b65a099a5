#pragma once

#include <QDialog>

class QLabel;
class QTableWidget;

// "History...": the update runs of this user, newest first, read-only.
class HistoryDialog : public QDialog
{
    Q_OBJECT

public:
    explicit HistoryDialog(QWidget *parent = nullptr);

    // Reads the history again.
    void reload();

private:
    QTableWidget *m_table;
    QLabel *m_status;
};
