/*
 * Builds the main window and the About dialog as the program does and compares their object trees,
 * tabs, layouts, texts and window flags with fixed tables. Objects are found by name through
 * only(), which searches with collect() and stays out of the tabs' own contents. The settings
 * paths are turned to a temporary folder before the first window exists, so stored values of the
 * user cannot change what a window shows. Dialogs that block their caller are handled by a zero
 * timer queued beforehand, which runs inside the dialog's own event loop, notes what it sees and
 * ends the dialog.
 */
#include "core/app_identity.h"
#include "app/fenlowe_etn.h"
#include "app/history_dialog.h"
#include "app/qt_about_dlg.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QtTest>

namespace {


// The href and anchor text of the first link in label rich text, read the way
// the label's text document reads them.
void firstLink(const QString &html, QString &href, QString &anchorText)
{
    // Both results stay untouched when the text holds no link, so callers that pass in empty
    // strings get empty strings back and fail on their comparison.
    QTextDocument doc;
    doc.setHtml(html);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // A fragment is a run of text in one format. A link whose text changed format midway
            // would give just its first run here.
            if (fragment.charFormat().isAnchor()) {
                href = fragment.charFormat().anchorHref();
                anchorText = fragment.text();
                return;
            }
        }
    }
}

// The window's own objects: the tabs' insides have names of their own forms
// (a tab may well hold a "verticalLayout_2" too) and are not the window's.
void collect(const QObject &parent, const QString &name, QObjectList &found)
{
    // The name is compared before the tab check, so a tab widget can itself be found while its
    // children are skipped. The starting object is not compared, only what lies below it.
    for (QObject *child : parent.children()) {
        if (child->objectName() == name)
            found << child;
        // inherits() takes the class name as text, so this helper needs no tab header, but a
        // renamed class has to be renamed here too or its insides would be searched.
        const bool tab = child->inherits("CouplerFirmwareWidget") || child->inherits("ModuleFirmwareWidget")
            || child->inherits("FenloweECAT") || child->inherits("OrvantaRemoteIOFirmwareUpdater");
        if (!tab)
            collect(*child, name, found);
    }
}

// Gives null in three cases: no object has the name, more than one has it, or the single one is
// not a T. A duplicate name therefore fails a test instead of silently picking the first match.
template<typename T>
T *only(const QObject &root, const QString &name)
{
    QObjectList found;
    collect(root, name, found);
    return found.size() == 1 ? qobject_cast<T *>(found.first()) : nullptr;
}

} // namespace

// Each slot ending in _data fills the table for the slot of the same name without that ending,
// which then runs once for each row. QtTest calls initTestCase() before the others.
class ShellTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void applicationIdentity();

    void windowTree_data();
    void windowTree();
    void tabPages_data();
    void tabPages();
    void layoutPlacement_data();
    void layoutPlacement();
    void windowProperties();
    void helpMenu();

    void aboutTree_data();
    void aboutTree();
    void aboutProperties();
    void licenseLink_data();
    void licenseLink();
    void licensePageLookup_data();
    void licensePageLookup();
    void aboutEnds_data();
    void aboutEnds();
    void aboutActionOpensANewModalDialogEachTime();

    void closingTheWindowEndsTheEventLoop();

private:
    // Lives as long as the test object, so the folder outlasts each window made by the tests and
    // is removed at the end.
    QTemporaryDir m_settings;
};

void ShellTest::initTestCase()
{
    QVERIFY(m_settings.isValid());
    // Native and INI paths are redirected before the identity is applied, so a store opened in
    // those formats during that call would land in the temporary folder as well.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settings.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
    applyApplicationIdentity();
    // This must come after applyApplicationIdentity(), because the default format may be a
    // different one from then on and paths are kept per format.
    QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, m_settings.path());
}

void ShellTest::applicationIdentity()
{
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Orvanta"));
    QCOMPARE(QCoreApplication::organizationDomain(), QStringLiteral("orvanta.com"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Fenlowe"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.7.4.0"));
    // The default store the tabs open lands in the test's own folder.
    QVERIFY(QSettings().fileName().startsWith(m_settings.path()));
    // Where Qt 5's native store was, so an update finds the settings it left.
    QVERIFY2(QSettings().fileName().endsWith(QStringLiteral("/Orvanta/Fenlowe.conf")), qPrintable(QSettings().fileName()));
}

void ShellTest::windowTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    // Each row gives object name, exact class and the name of the direct QObject parent. A layout
    // set on a widget has that widget as its parent, so "gridLayout_2" belongs to "centralwidget".
    const QList<QStringList> rows = {
        {"actionHistory", "QAction", "FenloweETN"},
        {"actionAbout", "QAction", "FenloweETN"},
        {"centralwidget", "QWidget", "FenloweETN"},
        {"gridLayout_2", "QGridLayout", "centralwidget"},
        {"RunTimeTabWidget", "QTabWidget", "centralwidget"},
        {"gridLayout", "QGridLayout", "ETN"},
        {"ETNTabWidget", "QTabWidget", "ETN"},
        {"verticalLayout_2", "QVBoxLayout", "tab"},
        {"widget", "CouplerFirmwareWidget", "tab"},
        {"verticalLayout_3", "QVBoxLayout", "tab_2"},
        {"widget_2", "ModuleFirmwareWidget", "tab_2"},
        // Added as pages themselves: their parent is the tab widget's page stack.
        {"ETHERCAT", "FenloweECAT", "qt_tabwidget_stackedwidget"},
        {"CANBUS", "OrvantaRemoteIOFirmwareUpdater", "qt_tabwidget_stackedwidget"},
        {"version_text", "QLabel", "centralwidget"},
        {"menubar", "QMenuBar", "FenloweETN"},
        {"menuHelp", "QMenu", "menubar"},
        {"statusbar", "QStatusBar", "FenloweETN"},
    };
    for (const QStringList &row : rows)
        QTest::newRow(qPrintable(row[0])) << row[0] << row[1] << row[2];
}

void ShellTest::windowTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    FenloweETN window;
    QObject *object = only<QObject>(window, name);
    QVERIFY2(object, "missing or not unique");
    // className() is the exact class, so a subclass or a plain QWidget standing in for the
    // expected type fails here, although only<QObject> accepts it.
    QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);
    QVERIFY(object->parent());
    QCOMPARE(object->parent()->objectName(), parentName);
}

void ShellTest::tabPages_data()
{
    QTest::addColumn<QString>("tabWidget");
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<QStringList>("texts");

    // Pages are matched by object name and by visible text separately, since the two differ: the
    // page named "CANBUS" is shown as "COP".
    QTest::newRow("outer") << "RunTimeTabWidget"
                           << QStringList{"ETN", "ETHERCAT", "CANBUS", "PLANT"}
                           << QStringList{"ETN", "ECAT", "COP", "Plant"};
    QTest::newRow("inner") << "ETNTabWidget"
                           << QStringList{"tab", "tab_2"}
                           << QStringList{"Coupler", "Module"};
}

void ShellTest::tabPages()
{
    QFETCH(QString, tabWidget);
    QFETCH(QStringList, pages);
    QFETCH(QStringList, texts);

    // An empty settings store: the window still opens on ETN / Coupler.
    FenloweETN window;
    auto *tabs = only<QTabWidget>(window, tabWidget);
    QVERIFY(tabs);
    // Comparing the count first keeps the loop in range, as widget(i) is null beyond the last tab,
    // and also catches an extra page at the end.
    QCOMPARE(tabs->count(), pages.size());
    for (int i = 0; i < pages.size(); ++i) {
        QCOMPARE(tabs->widget(i)->objectName(), pages[i]);
        QCOMPARE(tabs->tabText(i), texts[i]);
    }
    QCOMPARE(tabs->currentIndex(), 0);
}

void ShellTest::layoutPlacement_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("row"); // -1: a box layout, no grid cell

    QTest::newRow("tab area") << "gridLayout_2" << "RunTimeTabWidget" << 0;
    QTest::newRow("version line under it") << "gridLayout_2" << "version_text" << 1;
    QTest::newRow("inner tabs on ETN") << "gridLayout" << "ETNTabWidget" << 0;
    QTest::newRow("coupler tab") << "verticalLayout_2" << "widget" << -1;
    QTest::newRow("module tab") << "verticalLayout_3" << "widget_2" << -1;
}

void ShellTest::layoutPlacement()
{
    QFETCH(QString, layout);
    QFETCH(QString, widget);
    QFETCH(int, row);

    FenloweETN window;
    auto *box = only<QLayout>(window, layout);
    auto *child = only<QWidget>(window, widget);
    QVERIFY(box && child);
    // For a nested layout parentWidget() gives the widget of the enclosing layout, whose layout()
    // is the outer one. Equality therefore proves that this layout is the one installed on the
    // widget.
    QCOMPARE(box->parentWidget() ? box->parentWidget()->layout() : nullptr, box);
    // indexOf() gives -1 unless the widget sits directly in this layout, so a child of some inner
    // widget does not pass.
    const int index = box->indexOf(child);
    QVERIFY(index >= 0);
    if (row >= 0) {
        auto *grid = qobject_cast<QGridLayout *>(box);
        QVERIFY(grid);
        // The starting values are ones the checks below reject, so they cannot pass unless
        // getItemPosition() filled them in.
        int r = -1, c = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(index, &r, &c, &rowSpan, &columnSpan);
        QCOMPARE(r, row);
        QCOMPARE(c, 0);
        QCOMPARE(rowSpan, 1);
        QCOMPARE(columnSpan, 1);
    }
}

void ShellTest::windowProperties()
{
    FenloweETN window;
    QCOMPARE(window.objectName(), QStringLiteral("FenloweETN"));
    QCOMPARE(window.size(), QSize(821, 316));
    QCOMPARE(window.windowTitle(), QStringLiteral("Fenlowe"));
    // family() is the family that was asked for, not the one the system chose in its place, so
    // this holds on machines without that font.
    QCOMPARE(window.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(window.font().pointSize(), 12);
    QVERIFY(window.font().bold());
    QCOMPARE(int(window.font().weight()), int(QFont::Bold)); // 75 in Qt 5, 700 in Qt 6

    QCOMPARE(window.centralWidget(), only<QWidget>(window, "centralwidget"));
    QCOMPARE(window.menuBar(), only<QMenuBar>(window, "menubar"));
    QCOMPARE(window.statusBar(), only<QStatusBar>(window, "statusbar"));
    QVERIFY(window.statusBar()->currentMessage().isEmpty());

    // Set after the retranslation step, which blanks it.
    auto *version = only<QLabel>(window, "version_text");
    QVERIFY(version);
    QCOMPARE(version->text(), QStringLiteral("Fenlowe Version 1.7.4.0"));
    // alignment() holds the horizontal and vertical flags in one value, so each half is masked out
    // before it is compared.
    QCOMPARE(version->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    QCOMPARE(version->alignment() & Qt::AlignVertical_Mask, Qt::AlignVCenter);

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Checked again because showing the window delivers further events, and none of them may
    // replace the version text.
    QCOMPARE(version->text(), QStringLiteral("Fenlowe Version 1.7.4.0"));
}

void ShellTest::helpMenu()
{
    FenloweETN window;
    auto *menu = only<QMenu>(window, "menuHelp");
    auto *about = only<QAction>(window, "actionAbout");
    auto *history = only<QAction>(window, "actionHistory");
    QVERIFY(menu && about && history);
    QCOMPARE(menu->title(), QStringLiteral("Help"));
    QCOMPARE(window.menuBar()->actions(), QList<QAction *>{menu->menuAction()});
    QCOMPARE(menu->actions(), (QList<QAction *>{history, about}));
    QCOMPARE(about->text(), QStringLiteral("About.."));
    QCOMPARE(history->text(), QStringLiteral("History..."));

    // "History..." opens the history as a modal dialog of the window.
    bool seen = false;
    QWidget *seenParent = nullptr;
    // Queued before trigger(), which does not return until the dialog has closed. The dialog's
    // event loop then runs this lambda. It closes whatever modal widget it finds, even one of the
    // wrong class, because otherwise trigger() would never come back and the test would hang.
    QTimer::singleShot(0, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *dialog = qobject_cast<HistoryDialog *>(modal)) {
            seen = true;
            seenParent = dialog->parentWidget();
        }
        if (modal)
            modal->close();
    });
    history->trigger();
    QVERIFY(seen);
    QCOMPARE(seenParent, &window);
}

void ShellTest::aboutTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    // A layout nested in another layout has that outer layout as its QObject parent, so
    // "horizontalLayout" belongs to "gridLayout". Widgets placed in nested layouts still belong to
    // the widget that carries them, which is why the labels name "AboutGroup".
    const QList<QStringList> rows = {
        {"gridLayout_2", "QGridLayout", "QtAboutDlg"},
        {"AboutGroup", "QGroupBox", "QtAboutDlg"},
        {"gridLayout", "QGridLayout", "AboutGroup"},
        {"horizontalLayout", "QHBoxLayout", "gridLayout"},
        {"verticalLayout", "QVBoxLayout", "horizontalLayout"},
        {"label", "QLabel", "AboutGroup"},
        {"label_2", "QLabel", "AboutGroup"},
        {"label_3", "QLabel", "AboutGroup"},
        {"horizontalLayout_2", "QHBoxLayout", "gridLayout_2"},
        {"ThridPartLicenses", "QLabel", "QtAboutDlg"},
        {"OKButton", "QPushButton", "QtAboutDlg"},
    };
    for (const QStringList &row : rows)
        QTest::newRow(qPrintable(row[0])) << row[0] << row[1] << row[2];
}

void ShellTest::aboutTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    QtAboutDlg dialog;
    QObject *object = only<QObject>(dialog, name);
    QVERIFY2(object, "missing or not unique");
    QCOMPARE(QString::fromLatin1(object->metaObject()->className()), className);
    QVERIFY(object->parent());
    QCOMPARE(object->parent()->objectName(), parentName);
}

void ShellTest::aboutProperties()
{
    QtAboutDlg dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("QtAboutDlg"));
    QCOMPARE(dialog.size(), QSize(277, 121));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About Fenlowe"));
    // A title bar with a close button only; Qt adds the system-menu hint for it.
    const Qt::WindowFlags flags = dialog.windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
    // The system-menu hint is masked out, so the comparison holds with or without it. All other
    // flags must match exactly, and an added minimize or help button would fail.
    QCOMPARE(flags & ~Qt::WindowSystemMenuHint,
             Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint
                 | Qt::WindowCloseButtonHint);
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.contextMenuPolicy(), Qt::NoContextMenu);

    QCOMPARE(only<QGroupBox>(dialog, "AboutGroup")->title(), QString());
    QCOMPARE(only<QLabel>(dialog, "label")->text(), QStringLiteral("Fenlowe Version 1.7.4.0"));
    QVERIFY(!only<QLabel>(dialog, "label_2")->text().isEmpty());
    QVERIFY(!only<QLabel>(dialog, "label_3")->text().isEmpty());
    QCOMPARE(only<QPushButton>(dialog, "OKButton")->text(), QStringLiteral("OK"));

    auto *link = only<QLabel>(dialog, "ThridPartLicenses");
    // The build copies the page beside the programs, so the test finds it there.
    QCOMPARE(link->text(), licenseLinkHtml(QCoreApplication::applicationDirPath()));
    QCOMPARE(link->textInteractionFlags(), Qt::TextBrowserInteraction);
    QVERIFY(link->openExternalLinks());

    QString href, anchorText;
    firstLink(link->text(), href, anchorText);
    QCOMPARE(anchorText, QStringLiteral("Third-party Licenses..."));
    // toLocalFile() undoes the percent-encoding, so the comparison is between plain paths.
    QCOMPARE(QUrl(href).toLocalFile(),
             QCoreApplication::applicationDirPath() + QStringLiteral("/third-party-license.html"));
}

void ShellTest::licenseLink_data()
{
    QTest::addColumn<QString>("programDir");
    QTest::addColumn<QString>("expectedHref");
    QTest::addColumn<QString>("expectedFile");

    QTest::newRow("plain")
        << "/opt/fenlowe"
        << "file:///opt/fenlowe/third-party-license.html"
        << "/opt/fenlowe/third-party-license.html";
    QTest::newRow("blanks")
        << "/home/service engineer/Fenlowe 1.7"
        << "file:///home/service engineer/Fenlowe 1.7/third-party-license.html"
        << "/home/service engineer/Fenlowe 1.7/third-party-license.html";
    QTest::newRow("backslashes and drive letter")
        << "C:\\Program Files (x86)\\Orvanta\\Fenlowe"
        << "file:///C:/Program Files (x86)/Orvanta/Fenlowe/third-party-license.html"
#ifdef Q_OS_WIN
        << "C:/Program Files (x86)/Orvanta/Fenlowe/third-party-license.html";
#else
        << "/C:/Program Files (x86)/Orvanta/Fenlowe/third-party-license.html";
#endif
    // Characters with a meaning in a URL must be percent-encoded: "#2" becomes "%232", "50%"
    // becomes "50%25" and "why?" becomes "why%3F". Left bare, "#" would start a fragment and "?" a
    // query, cutting the path short. The "&", "<" and ">" need HTML escaping instead, which the
    // text document has already undone when the href is read.
    QTest::newRow("html and url specials")
        << "/srv/R&D <test>/#2/50%/why?"
        << "file:///srv/R&D <test>/%232/50%25/why%3F/third-party-license.html"
        << "/srv/R&D <test>/#2/50%/why?/third-party-license.html";
    QTest::newRow("non-ascii")
        << QString::fromUtf8("/home/jürgen/Prüfstand")
        << QString::fromUtf8("file:///home/jürgen/Prüfstand/third-party-license.html")
        << QString::fromUtf8("/home/jürgen/Prüfstand/third-party-license.html");
}

void ShellTest::licenseLink()
{
    QFETCH(QString, programDir);
    QFETCH(QString, expectedHref);
    QFETCH(QString, expectedFile);

    // The folder passes through two layers of escaping, HTML and URL. firstLink() undoes the first
    // and QUrl the second, so a mistake in either shows up in one of the comparisons.
    const QString html = licenseLinkHtml(programDir);
    QString href, anchorText;
    firstLink(html, href, anchorText);
    QCOMPARE(href, expectedHref);
    QCOMPARE(anchorText, QStringLiteral("Third-party Licenses..."));
    QCOMPARE(QUrl(href).toLocalFile(), expectedFile);
}

void ShellTest::licensePageLookup_data()
{
    QTest::addColumn<bool>("besideProgram");
    QTest::addColumn<bool>("inDocFolder");
    QTest::addColumn<QString>("expected");

    // The four rows cover each combination of the two places. The documentation folder is also the
    // answer when neither has the page.
    QTest::newRow("build folder or portable copy") << true << false << "program";
    QTest::newRow("beside the program wins") << true << true << "program";
    QTest::newRow("installed") << false << true << "doc";
    QTest::newRow("nowhere: the installed place") << false << false << "doc";
}

void ShellTest::licensePageLookup()
{
    QFETCH(bool, besideProgram);
    QFETCH(bool, inDocFolder);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString programDir = root.path() + QStringLiteral("/bin");
    const QString docDir = root.path() + QStringLiteral("/share/doc/fenlowe");
    // Both folders exist in each row, so the presence of the page is the sole difference the
    // lookup can go by.
    QVERIFY(QDir().mkpath(programDir));
    QVERIFY(QDir().mkpath(docDir));
    for (const auto &[present, dir] : {std::pair{besideProgram, programDir}, {inDocFolder, docDir}}) {
        QFile page(dir + QStringLiteral("/third-party-license.html"));
        // Opening for writing creates an empty page, and the file closes at the end of each pass.
        // For a place that should lack the page, open() is not called, so nothing is created.
        QVERIFY(!present || page.open(QIODevice::WriteOnly));
    }

    QCOMPARE(licensePageFolder(programDir, docDir),
             expected == QLatin1String("program") ? programDir : docDir);
}

void ShellTest::aboutEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");

    QTest::newRow("OK") << "ok" << int(QDialog::Accepted);
    QTest::newRow("title-bar close") << "close" << int(QDialog::Rejected);
}

void ShellTest::aboutEnds()
{
    QFETCH(QString, how);
    QFETCH(int, result);

    QtAboutDlg dialog;
    // Queued before exec(), which blocks until the dialog ends. With the dialog as context, the
    // timer's lambda cannot run once the dialog is gone.
    QTimer::singleShot(0, &dialog, [&] {
        if (how == QLatin1String("ok"))
            only<QPushButton>(dialog, "OKButton")->click();
        else
            dialog.close();
    });
    QCOMPARE(dialog.exec(), result);
    QVERIFY(!dialog.isVisible());
}

void ShellTest::aboutActionOpensANewModalDialogEachTime()
{
    FenloweETN window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *about = only<QAction>(window, "actionAbout");
    QVERIFY(about);

    QStringList firstTexts;
    for (int round = 0; round < 2; ++round) {
        // Becomes null by itself when the dialog is deleted, which lets the check after trigger()
        // tell a deleted dialog from one that was merely hidden.
        QPointer<QtAboutDlg> seen;
        // Starts as the window and not as null, because null is the expected result and must come
        // from the dialog itself. The modality below starts as NonModal for the same reason.
        QWidget *seenParent = &window;
        Qt::WindowModality modality = Qt::NonModal;
        QStringList texts;
        QTimer::singleShot(0, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            seen = qobject_cast<QtAboutDlg *>(modal);
            if (seen) {
                seenParent = seen->parentWidget();
                modality = seen->windowModality();
                // The texts are copied while the dialog is still running, since its labels are
                // gone by the time trigger() returns.
                for (const char *name : {"label", "label_2", "label_3", "ThridPartLicenses"})
                    texts << only<QLabel>(*seen, name)->text();
                only<QPushButton>(*seen, "OKButton")->click();
            } else if (modal) {
                // An unexpected modal widget is closed so that trigger() can return. The texts
                // stay empty then, and the first check below reports it.
                modal->close();
            }
        });
        about->trigger();

        QVERIFY2(!texts.isEmpty(), "no About dialog was running");
        QCOMPARE(seenParent, nullptr);
        QCOMPARE(modality, Qt::ApplicationModal);
        QVERIFY2(seen.isNull(), "the dialog outlived its run");
        if (round == 0)
            firstTexts = texts;
        else
            QCOMPARE(texts, firstTexts);
    }
}

void ShellTest::closingTheWindowEndsTheEventLoop()
{
    FenloweETN window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTimer watchdog; // ends the loop with a telling code should closing not do it
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    // The close is queued so that it happens inside exec(). Closing the last visible window then
    // makes Qt leave the loop with code 0, whereas the watchdog would leave it with 99 after ten
    // seconds.
    QTimer::singleShot(0, &window, &QWidget::close);

    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window.isVisible());
}

// Widgets need a full QApplication, which this macro creates, so the test requires a display or a
// Qt platform plugin that does without one.
QTEST_MAIN(ShellTest)
#include "tst_shell.moc"
