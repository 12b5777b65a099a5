/*
 * Runs the main window: the form supplies the widgets, and setupUi connects the on_..._triggered
 * slots to the actions by object name, so an action and its slot must be renamed together.
 */
#include "app/fenlowe_etn.h"

#include "core/app_identity.h"
#include "app/history_dialog.h"
#include "app/qt_about_dlg.h"
#include "ui_fenlowe_etn.h"

FenloweETN::FenloweETN(QWidget *parent)
    : QMainWindow(parent), m_form(new Ui::FenloweETN)
{
    m_form->setupUi(this);
    // After setupUi: its retranslation leaves the label empty.
    m_form->version_text->setText(tr("Fenlowe Version ") + QString::fromLatin1(app_identity::version));
}

// Defaulted here because unique_ptr needs the complete Ui type to delete it.
FenloweETN::~FenloweETN() = default;

void FenloweETN::on_actionAbout_triggered()
{
    QtAboutDlg dialog;
    dialog.exec();
}

void FenloweETN::on_actionHistory_triggered()
{
    HistoryDialog dialog(this);
    dialog.exec();
}
