/*
 * Shows the recorded update runs in a read-only table. The constructor lays out the widgets and
 * calls reload(), which empties the table, asks readHistory for records and turns each one into a
 * row of text. The header labels, the cell list and the signer column index are three separate
 * places that must agree on the column order.
 */
#include "app/history_dialog.h"

#include "history/history_store.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {
// More than a plant updates in a long day; older runs stay in the file.
constexpr int kShownRuns = 1000;
// Zero-based place of "Signed by" in both the header labels and the cell list; inserting a column
// before it means raising this too, or the fingerprint tooltip lands on another cell.
constexpr int kSignerColumn = 9;

QString shown(const QString &text)
{
    // Only a null string becomes a dash; an empty but non-null one gives a blank cell.
    return text.isNull() ? QStringLiteral("-") : text;
}

// "plant key maker": the scope says which key it was when a user's key bears a plant key's name.
QString signer(const UpdateRecord &record)
{
    if (record.signature.isNull())
        return QStringLiteral("-");
    if (record.signatureScope.isNull())
        return record.signature;
    // The two-argument arg() fills both places in one pass, so a "%2" inside the scope text is not
    // replaced.
    return HistoryDialog::tr("%1 key %2").arg(record.signatureScope, record.signature);
}
} // namespace

HistoryDialog::HistoryDialog(QWidget *parent)
    : QDialog(parent), m_table(new QTableWidget(this)), m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("HistoryDialog"));
    setWindowTitle(tr("History"));
    m_table->setObjectName(QStringLiteral("tableWidget_history"));
    m_status->setObjectName(QStringLiteral("label_history_status"));
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With sorting on, setItem could move a row while reload() is still filling it.
    m_table->setSortingEnabled(false);
    m_table->verticalHeader()->setVisible(false);
    // Must equal the number of labels below and of cells in reload().
    m_table->setColumnCount(13);
    m_table->setHorizontalHeaderLabels({tr("Started (UTC)"), tr("Family"), tr("Target"), tr("Result"),
                                        tr("Seconds"), tr("Message"), tr("Device"), tr("Package"), tr("SHA-256"),
                                        tr("Signed by"), tr("Identity"), tr("User"), tr("Host")});
    m_table->horizontalHeader()->setStretchLastSection(true);

    // A Close button has the reject role, so rejected is the signal it raises.
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addWidget(m_status);
    layout->addWidget(buttons);
    resize(1000, 480);
    reload();
}

void HistoryDialog::reload()
{
    QVector<UpdateRecord> records;
    QString error;
    // Emptied before the read, so a failure shows no stale rows beside its error text.
    m_table->setRowCount(0);
    if (!readHistory(kShownRuns, QString(), records, &error)) {
        m_status->setText(tr("The history cannot be read: %1").arg(error));
        return;
    }
    // The rows have to exist before setItem, which then hands each item to the table to own.
    m_table->setRowCount(int(records.size()));
    for (int row = 0; row < records.size(); ++row) {
        const UpdateRecord &r = records[row];
        const QString identity = r.identity.isObject()
                                     ? QString::fromUtf8(QJsonDocument(r.identity.toObject()).toJson(QJsonDocument::Compact))
                                     : QStringLiteral("-");
        const QStringList cells{UpdateRecord::timeText(r.started), r.family, r.target, UpdateRecord::resultName(r.result),
                                QString::number(r.seconds, 'f', 1), shown(r.message), shown(r.device), r.package,
                                shown(r.sha256), signer(r), identity, r.user, r.host};
        for (int column = 0; column < cells.size(); ++column)
            m_table->setItem(row, column, new QTableWidgetItem(cells[column]));
        // The item exists by now, as the loop above has filled every column of this row.
        if (!r.signatureFingerprint.isNull())
            m_table->item(row, kSignerColumn)->setToolTip(QStringLiteral("SHA256:") + r.signatureFingerprint);
    }
    m_table->resizeColumnsToContents();
    m_status->setText(records.isEmpty() ? tr("No update has been recorded yet.")
                                        : tr("%n run(s), newest first.", nullptr, int(records.size())));
}
