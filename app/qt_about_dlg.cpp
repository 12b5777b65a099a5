/*
 * Shows the About box with a link to the licence page. The constructor picks the page's folder
 * with licensePageFolder, turns it into an anchor with licenseLinkHtml and lets the label open it
 * in the external browser.
 */
#include "app/qt_about_dlg.h"

#include "ui_qt_about_dlg.h"

#include "install_paths.h"

#include <QCoreApplication>
#include <QFileInfo>

QString licenseLinkHtml(const QString &programDir)
{
    QString path = programDir + QStringLiteral("/third-party-license.html");
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // "file:///" already ends in the root slash of an absolute Unix path.
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // Blanks stay as they are; these three would otherwise end the path part of the URL.
    path.replace(QLatin1Char('%'), QLatin1String("%25"));
    path.replace(QLatin1Char('#'), QLatin1String("%23"));
    path.replace(QLatin1Char('?'), QLatin1String("%3F"));
    return QStringLiteral("<a href=\"file:///%1\">Third-party Licenses...</a>")
        .arg(path.toHtmlEscaped());
}

QString licensePageFolder(const QString &programDir, const QString &docDir)
{
    if (QFileInfo(programDir + QStringLiteral("/third-party-license.html")).isFile())
        return programDir;
    // Returned without checking that the page is there.
    return docDir;
}

QtAboutDlg::QtAboutDlg(QWidget *parent)
    : QDialog(parent), m_form(new Ui::QtAboutDlg)
{
    m_form->setupUi(this);
    // CustomizeWindowHint drops the default title bar buttons, leaving the title and the close
    // button.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint
                   | Qt::WindowCloseButtonHint);
    m_form->ThridPartLicenses->setText(licenseLinkHtml(
        licensePageFolder(QCoreApplication::applicationDirPath(),
                          QString::fromUtf8(install_paths::docDir))));
    m_form->ThridPartLicenses->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_form->ThridPartLicenses->setOpenExternalLinks(true);
}

QtAboutDlg::~QtAboutDlg() = default;

void QtAboutDlg::on_OKButton_clicked()
{
    accept();
}
