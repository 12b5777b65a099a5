#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class QtAboutDlg;
}

// The link to the licence page installed in `programDir`, as label rich text.
QString licenseLinkHtml(const QString &programDir);

// The folder holding the licence page: beside the program when it is there (a
// build folder or a portable copy), otherwise the installed documentation folder.
QString licensePageFolder(const QString &programDir, const QString &docDir);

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
