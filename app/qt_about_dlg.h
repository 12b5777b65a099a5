#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class QtAboutDlg;
}

// The link to the licence page installed in `programDir`, as label rich text.
QString licenseLinkHtml(const QString &programDir);

class QtAboutDlg : public QDialog
{
    Q_OBJECT

public:
    explicit QtAboutDlg(QWidget *parent = nullptr);
    ~QtAboutDlg() override;

private slots:
    void on_OKButton_clicked();

private:
    std::unique_ptr<Ui::QtAboutDlg> m_form;
};
