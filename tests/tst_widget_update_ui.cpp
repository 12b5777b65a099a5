/*
 * Checks WidgetUpdateUi, which shows a run's messages and progress as Qt dialogs and can move the
 * run's work to a worker thread. Message boxes are caught by a replaceable runner that inspects
 * them without blocking, while progress dialogs are real and get pressed by timers that fire
 * inside the ui's own event loops. The worker tests pass a WorkerRun with its work, outcome and
 * end callbacks to runOnWorker() and follow what reaches the GUI thread. Semaphores and atomic
 * flags hold a worker at a known point, so that aborting, refusing and queueing runs can be
 * checked in a fixed order.
 */
#include "recording_ui.h"
#include "ui/firmware_updator_thread.h"
#include "ui/widget_update_ui.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

// The three types are columns of data tables below and so must fit in a QVariant.
Q_DECLARE_METATYPE(UpdateUi::Icon)
Q_DECLARE_METATYPE(UpdateUi::Parent)
Q_DECLARE_METATYPE(WidgetUpdateUi::ProgressFrame)

namespace {

// A dialog window whose title bar holds a close button and nothing else. (Qt adds
// the system-menu hint itself whenever a title-bar button is asked for.)
bool titleAndCloseOnly(Qt::WindowFlags flags)
{
    const Qt::WindowFlags wanted =
        Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
    const Qt::WindowFlags unwanted = Qt::WindowContextHelpButtonHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint
        | Qt::FramelessWindowHint | Qt::WindowShadeButtonHint;
    // The window type is masked out and compared whole, because types such as Qt::Tool contain the
    // bits of Qt::Dialog too. All the wanted hints must be set, while a single unwanted one is
    // enough to fail.
    return (flags & Qt::WindowType_Mask) == Qt::Dialog && (flags & wanted) == wanted
        && !(flags & unwanted);
}

// What a box runner saw of a message box while it was alive.
struct SeenBox
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QWidget *parent = nullptr;
    QMessageBox::StandardButtons buttons;
    int buttonCount = 0;
    bool modal = false;
    Qt::WindowFlags flags;
};

// Copies the properties out while the box is alive, so that a test can compare them after
// showMessage() has returned. The parent is kept as a bare pointer and serves for comparison only.
SeenBox see(const QMessageBox &box)
{
    SeenBox seen;
    seen.icon = box.icon();
    seen.title = box.windowTitle();
    seen.text = box.text();
    seen.parent = box.parentWidget();
    seen.buttons = box.standardButtons();
    seen.buttonCount = box.buttons().size();
    seen.modal = box.isModal();
    seen.flags = box.windowFlags();
    return seen;
}

QPushButton *cancelButton(QProgressDialog *dialog)
{
    const auto buttons = dialog->findChildren<QPushButton *>();
    // Null unless there is exactly one button, so a dialog with an extra button fails the test
    // instead of having the wrong one pressed.
    return buttons.size() == 1 ? buttons.first() : nullptr;
}

// A tab's side of a run on a worker: its "Update" button.
class ButtonUi : public WidgetUpdateUi
{
public:
    using WidgetUpdateUi::WidgetUpdateUi;
    // Keeps each change in order, so a test can tell one "off, on" pair from repeated switching.
    QVector<bool> buttonStates;
    void setUpdateEnabled(bool enabled) override { buttonStates.push_back(enabled); }
};

// Where a worker's calls arrive: each in order, and whether any came off the GUI thread.
class HostUi : public RecordingUi
{
public:
    QStringList calls;
    bool offGuiThread = false;

    void showMessage(Icon icon, const QString &title, const QString &text, Parent parent) override
    {
        note(QStringLiteral("message ") + text);
        // Passed on as well, because the base class keeps the messages with their device detail,
        // which calls does not hold.
        RecordingUi::showMessage(icon, title, text, parent);
    }
    void saveSettings() override { note(QStringLiteral("settings")); }
    void packageSigned(const QString &keyName, const QString &, const QString &) override
    {
        note(QStringLiteral("signed ") + keyName);
    }
    void identityRead(const QString &key, const QJsonValue &) override { note(QStringLiteral("identity ") + key); }

private:
    void note(const QString &call)
    {
        calls << call;
        // The flag is only ever set, so one call from a wrong thread shows up however many correct
        // ones follow.
        if (QThread::currentThread() != qApp->thread())
            offGuiThread = true;
    }
};

// Presses "Abort" on the run's dialog once `started` is set.
void abortOnceStarted(QTimer &presser, WidgetUpdateUi &ui, const std::atomic<bool> &started)
{
    QObject::connect(&presser, &QTimer::timeout, [&presser, &ui, &started] {
        // Both conditions are needed: the dialog may be up before the work has begun, and the work
        // may begin before the dialog is visible. Until both hold, the timer simply tries again a
        // millisecond later.
        if (started && ui.progressDialog() && ui.progressDialog()->isVisible()) {
            // Stopped before the click, so that events handled during the click can't press a
            // second time.
            presser.stop();
            cancelButton(ui.progressDialog())->click();
        }
    });
    // The timer fires only while the GUI thread runs an event loop, which here is the wait inside
    // runOnWorker(). The lambda holds references, so the ui and the flag must outlive the timer;
    // the callers declare the timer after them.
    presser.start(1);
}

} // namespace

class WidgetUpdateUiTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void showMessage_data();
    void showMessage();
    void defaultRunnerRunsTheBoxModally();
    void deviceDetailBehindShowDetails_data();
    void deviceDetailBehindShowDetails();

    void progressStart_data();
    void progressStart();
    void everyStartBuildsANewDialog();
    void cancelSeenThroughProgressValue_data();
    void cancelSeenThroughProgressValue();
    void labelRangeAndClose();
    void rateAndTimeLeftFollowTheLabel();
    void callsWithoutDialogAreHarmless();
    void dialogLifetime();

    void pauseKeepsEventsFlowing_data();
    void pauseKeepsEventsFlowing();

    void workerRunShowsItsOutcomeOnce();
    void abortReachesTheWorker();
    void secondRunRefusedWhileOneRuns();
    void nextRunWaitsForAnAbortedOne();
};

void WidgetUpdateUiTest::initTestCase()
{
    // Message boxes whose title equals the application name get the bare frame, so the name must
    // be set before any row runs.
    QCoreApplication::setApplicationName(QStringLiteral("Fenlowe"));
}

void WidgetUpdateUiTest::showMessage_data()
{
    QTest::addColumn<UpdateUi::Icon>("icon");
    QTest::addColumn<UpdateUi::Parent>("parent");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("expectedIcon");
    // True only where the title is exactly the application name, whatever the icon or parent. The
    // last row adds a single trailing space and expects the ordinary frame.
    QTest::addColumn<bool>("bareFrame");

    QTest::newRow("information on the tab")
        << UpdateUi::Icon::Information << UpdateUi::Parent::Tab
        << "Burning Firmware Successful" << int(QMessageBox::Information) << false;
    QTest::newRow("warning on the tab")
        << UpdateUi::Icon::Warning << UpdateUi::Parent::Tab
        << "Load hex file error" << int(QMessageBox::Warning) << false;
    QTest::newRow("critical without parent")
        << UpdateUi::Icon::Critical << UpdateUi::Parent::None
        << "Burning Firmware Failed" << int(QMessageBox::Critical) << false;
    QTest::newRow("application box on the tab")
        << UpdateUi::Icon::Critical << UpdateUi::Parent::Tab
        << "Fenlowe" << int(QMessageBox::Critical) << true;
    QTest::newRow("application box without parent")
        << UpdateUi::Icon::Information << UpdateUi::Parent::None
        << "Fenlowe" << int(QMessageBox::Information) << true;
    QTest::newRow("title only close to the application name")
        << UpdateUi::Icon::Warning << UpdateUi::Parent::Tab
        << "Fenlowe " << int(QMessageBox::Warning) << false;
}

void WidgetUpdateUiTest::showMessage()
{
    QFETCH(UpdateUi::Icon, icon);
    QFETCH(UpdateUi::Parent, parent);
    QFETCH(QString, title);
    QFETCH(int, expectedIcon);
    QFETCH(bool, bareFrame);

    QWidget tab;
    WidgetUpdateUi ui(&tab);
    QVector<SeenBox> boxes;
    // Stands in for running the box, so showMessage() returns without anyone pressing OK.
    ui.setBoxRunner([&](QMessageBox &box) { boxes.push_back(see(box)); });

    const QString text = QStringLiteral("Data size in hex file is bigger than 1048576");
    ui.showMessage(icon, title, text, parent);

    QCOMPARE(boxes.size(), 1);
    const SeenBox &box = boxes.first();
    QCOMPARE(int(box.icon), expectedIcon);
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    // A box without a parent must really have none, even though the ui was built with a tab.
    QCOMPARE(box.parent, parent == UpdateUi::Parent::Tab ? &tab : nullptr);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.buttonCount, 1);
    // The box is already modal when the runner receives it, so a runner doesn't have to set that
    // itself.
    QVERIFY(box.modal);
    QCOMPARE(titleAndCloseOnly(box.flags), bareFrame);
}

void WidgetUpdateUiTest::deviceDetailBehindShowDetails_data()
{
    QTest::addColumn<UpdateUi::Icon>("icon");
    QTest::addColumn<bool>("shown");
    QTest::newRow("critical") << UpdateUi::Icon::Critical << true;
    QTest::newRow("warning") << UpdateUi::Icon::Warning << true;
    QTest::newRow("information") << UpdateUi::Icon::Information << false;
}

// The design's text stays; what the device said sits behind "Show Details...",
// and only in the box it was said for.
void WidgetUpdateUiTest::deviceDetailBehindShowDetails()
{
    QFETCH(UpdateUi::Icon, icon);
    QFETCH(bool, shown);
    QWidget tab;
    WidgetUpdateUi ui(&tab);
    QStringList texts, details;
    ui.setBoxRunner([&](QMessageBox &box) {
        texts << box.text();
        details << box.detailedText();
    });
    const QString detail = QStringLiteral("FoE error 0x8002 Access denied at FoE write request");
    ui.deviceSaid(detail);
    ui.showMessage(icon, QStringLiteral("Fenlowe"), QStringLiteral("Update Firmware failed."));
    // Always critical, the kind that would show a detail. Its empty detail proves that the first
    // box used the text up, even in the information row where it was not shown.
    ui.showMessage(UpdateUi::Icon::Critical, QStringLiteral("Fenlowe"), QStringLiteral("Update Firmware failed."));
    QCOMPARE(texts, (QStringList{QStringLiteral("Update Firmware failed."), QStringLiteral("Update Firmware failed.")}));
    QCOMPARE(details, (QStringList{shown ? detail : QString(), QString()}));
}

void WidgetUpdateUiTest::defaultRunnerRunsTheBoxModally()
{
    QWidget tab;
    WidgetUpdateUi ui(&tab);
    int replaced = 0;
    ui.setBoxRunner([&](QMessageBox &) { ++replaced; });
    ui.setBoxRunner(nullptr); // back to the default

    QString seenText;
    bool wasModalAndShown = false;
    QTimer::singleShot(0, [&] {
        // Queued before showMessage() is called, this runs inside the modal loop of the box. The
        // click on OK is what ends that loop and lets the test go on.
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seenText = box->text();
            wasModalAndShown = box->isVisible();
            box->button(QMessageBox::Ok)->click();
        } else if (modal) {
            // Some other modal window would otherwise keep the loop running and hang the test.
            modal->close();
        }
    });
    ui.showMessage(UpdateUi::Icon::Information, QStringLiteral("Fenlowe"),
                   QStringLiteral("Update firmware successfully."));

    // A null runner must bring back the built-in one and not leave the earlier replacement in
    // place.
    QCOMPARE(replaced, 0);
    QVERIFY(wasModalAndShown);
    QCOMPARE(seenText, QStringLiteral("Update firmware successfully."));
}

void WidgetUpdateUiTest::progressStart_data()
{
    QTest::addColumn<WidgetUpdateUi::ProgressFrame>("frame");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");

    // The rows cover both frames and a start value above zero. A range of 0 to 0 is how Qt is
    // asked for a busy indicator instead of a percentage.
    QTest::newRow("standard frame")
        << WidgetUpdateUi::ProgressFrame::Standard
        << "Burning Firmware to Device..." << 0 << 1025 << 1;
    QTest::newRow("title and close only")
        << WidgetUpdateUi::ProgressFrame::TitleAndClose
        << "Burning Firmware to module 3..." << 0 << 2049 << 0;
    QTest::newRow("busy indicator")
        << WidgetUpdateUi::ProgressFrame::TitleAndClose
        << "Burning Firmware to Vk-ECAT..." << 0 << 0 << 0;
}

void WidgetUpdateUiTest::progressStart()
{
    QFETCH(WidgetUpdateUi::ProgressFrame, frame);
    QFETCH(QString, label);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, value);

    QWidget tab;
    WidgetUpdateUi ui(&tab, frame);
    ui.progressStart(label, QStringLiteral("Abort"), minimum, maximum, value);

    QProgressDialog *dialog = ui.progressDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->parentWidget(), &tab);
    QCOMPARE(dialog->labelText(), label);
    QPushButton *abort = cancelButton(dialog);
    QVERIFY(abort);
    QCOMPARE(abort->text(), QStringLiteral("Abort"));
    QCOMPARE(dialog->minimum(), minimum);
    QCOMPARE(dialog->maximum(), maximum);
    QCOMPARE(dialog->value(), value);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(dialog->isVisible());
    // Never below what its contents need, whatever the style.
    QCOMPARE(dialog->size(), QSize(400, 100).expandedTo(dialog->sizeHint()));
    QCOMPARE(titleAndCloseOnly(dialog->windowFlags()),
             frame == WidgetUpdateUi::ProgressFrame::TitleAndClose);
    QVERIFY(!ui.cancelled());
}

void WidgetUpdateUiTest::everyStartBuildsANewDialog()
{
    QWidget tab;
    WidgetUpdateUi ui(&tab);
    ui.progressStart(QStringLiteral("first"), QStringLiteral("Abort"), 0, 100, 1);
    QPointer<QProgressDialog> first = ui.progressDialog();
    // Leaves the first dialog cancelled, so that the next start has something to clear.
    first->cancel();
    QVERIFY(ui.cancelled());

    ui.progressStart(QStringLiteral("second"), QStringLiteral("Abort"), 0, 10, 1);

    // The old dialog is gone by the time progressStart() returns. If it stayed as a hidden child,
    // the tab would collect one dialog per phase, and its cancelled state could leak into the new
    // run.
    QVERIFY(first.isNull());
    QCOMPARE(tab.findChildren<QProgressDialog *>().size(), 1);
    QCOMPARE(ui.progressDialog()->labelText(), QStringLiteral("second"));
    QVERIFY(!ui.cancelled());
}

void WidgetUpdateUiTest::cancelSeenThroughProgressValue_data()
{
    QTest::addColumn<WidgetUpdateUi::ProgressFrame>("frame");
    QTest::addColumn<QString>("userAction");
    QTest::addColumn<bool>("expectCancelled");

    QTest::newRow("Abort pressed")
        << WidgetUpdateUi::ProgressFrame::Standard << "abort" << true;
    QTest::newRow("Abort pressed, title and close only")
        << WidgetUpdateUi::ProgressFrame::TitleAndClose << "abort" << true;
    QTest::newRow("dialog closed, title and close only")
        << WidgetUpdateUi::ProgressFrame::TitleAndClose << "close" << true;
    QTest::newRow("nothing pressed")
        << WidgetUpdateUi::ProgressFrame::Standard << "none" << false;
}

void WidgetUpdateUiTest::cancelSeenThroughProgressValue()
{
    QFETCH(WidgetUpdateUi::ProgressFrame, frame);
    QFETCH(QString, userAction);
    QFETCH(bool, expectCancelled);

    QWidget tab;
    WidgetUpdateUi ui(&tab, frame);
    ui.progressStart(QStringLiteral("Burning Firmware to Remote IO..."),
                     QStringLiteral("Abort"), 0, 513, 1);
    QProgressDialog *dialog = ui.progressDialog();

    // The user acts while the run is busy; only the next value change lets it through.
    QTimer::singleShot(0, dialog, [&] {
        // Closing the window by its title bar must count as a cancel just as the button does.
        if (userAction == QLatin1String("abort"))
            cancelButton(dialog)->click();
        else if (userAction == QLatin1String("close"))
            dialog->close();
    });
    // The action is queued but no events have been handled yet, so nothing is cancelled at this
    // point.
    QVERIFY(!ui.cancelled());
    // Updating a modal QProgressDialog handles pending events, and that is when the queued click
    // or close gets through. A run that never reports a value would not notice the user this way.
    ui.progressValue(256);

    QCOMPARE(ui.cancelled(), expectCancelled);
}

void WidgetUpdateUiTest::labelRangeAndClose()
{
    QWidget tab;
    WidgetUpdateUi ui(&tab);
    ui.progressStart(QStringLiteral("Burning Firmware to Device..."), QStringLiteral("Abort"),
                     0, 1025, 1);
    QProgressDialog *dialog = ui.progressDialog();

    // The range grows in the same dialog, from 1025 to 4097, so a run can change phase without a
    // new window.
    ui.progressRange(0, 4097);
    ui.progressValue(512);
    ui.progressLabel(QStringLiteral("Comparing Data..."));
    QCOMPARE(dialog->minimum(), 0);
    QCOMPARE(dialog->maximum(), 4097);
    QCOMPARE(dialog->value(), 512);
    QCOMPARE(dialog->labelText(), QStringLiteral("Comparing Data..."));

    // Closing at the end of a run is not a cancel by the user.
    ui.progressClose();
    QVERIFY(!dialog->isVisible());
    QVERIFY(!ui.cancelled());
    // The closed dialog is hidden but kept, so its label and range can still be read afterwards.
    QCOMPARE(ui.progressDialog(), dialog);
}

void WidgetUpdateUiTest::callsWithoutDialogAreHarmless()
{
    QWidget tab;
    WidgetUpdateUi ui(&tab);
    ui.progressLabel(QStringLiteral("label"));
    ui.progressRange(0, 10);
    ui.progressValue(5);
    ui.progressClose();
    // With no dialog there is nothing to cancel, and none of the calls above may create one as a
    // side effect.
    QVERIFY(!ui.cancelled());
    QVERIFY(!ui.progressDialog());
    QVERIFY(tab.findChildren<QProgressDialog *>().isEmpty());
}

void WidgetUpdateUiTest::dialogLifetime()
{
    // The dialog goes with the UpdateUi that made it...
    QWidget tab;
    auto ui = std::make_unique<WidgetUpdateUi>(&tab);
    ui->progressStart(QStringLiteral("label"), QStringLiteral("Abort"), 0, 10, 1);
    // A QPointer turns null when its object is destroyed, which makes the deletion visible here
    // while the tab is still alive.
    QPointer<QProgressDialog> dialog = ui->progressDialog();
    ui.reset();
    QVERIFY(dialog.isNull());

    // ...and with the tab when the tab goes first.
    auto ownTab = std::make_unique<QWidget>();
    WidgetUpdateUi survivor(ownTab.get());
    survivor.progressStart(QStringLiteral("label"), QStringLiteral("Abort"), 0, 10, 1);
    // Deleting the tab deletes the dialog as its child. The ui must notice that, since a plain
    // pointer would dangle and the progressValue() below would use it.
    ownTab.reset();
    QVERIFY(!survivor.progressDialog());
    QVERIFY(!survivor.cancelled());
    survivor.progressValue(3);
}

void WidgetUpdateUiTest::pauseKeepsEventsFlowing_data()
{
    QTest::addColumn<QString>("during");
    QTest::addColumn<bool>("expectCancelled");

    QTest::newRow("a queued timer fires") << "timer" << false;
    QTest::newRow("Abort pressed") << "abort" << true;
    QTest::newRow("dialog closed") << "close" << true;
    // The loop is ended from outside; the device still needs the whole pause.
    QTest::newRow("application quits") << "quit" << false;
}

void WidgetUpdateUiTest::pauseKeepsEventsFlowing()
{
    QFETCH(QString, during);
    QFETCH(bool, expectCancelled);
    // Long enough that the timer at 20 ms fires well inside the pause, leaving about 280 ms for a
    // pause that ends early to be noticed.
    const int ms = 300;

    QWidget tab;
    WidgetUpdateUi ui(&tab, WidgetUpdateUi::ProgressFrame::TitleAndClose);
    ui.progressStart(QStringLiteral("Burning Firmware to module 1..."), QStringLiteral("Abort"), 0, 2049, 1);
    QProgressDialog *dialog = ui.progressDialog();

    bool fired = false;
    // The dialog is the timer's context, so the callback is dropped if the dialog goes away first.
    QTimer::singleShot(20, dialog, [&] {
        fired = true;
        if (during == QLatin1String("abort"))
            cancelButton(dialog)->click();
        else if (during == QLatin1String("close"))
            dialog->close();
        else if (during == QLatin1String("quit"))
            QCoreApplication::quit();
    });
    QElapsedTimer clock;
    clock.start();
    ui.pause(ms);
    const qint64 elapsed = clock.elapsed();

    // Cleared before the checks, because a failing check returns from the test at once and would
    // leave the following tests with loops that won't run. The queued quit ends this exec() as
    // soon as it starts.
    if (during == QLatin1String("quit")) {
        // A quit leaves every later loop refusing to run; exec() clears that for the next rows.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    QVERIFY(fired);
    QVERIFY2(elapsed >= ms, qPrintable(QString::number(elapsed)));
    // Recorded, not acted on: the run asks where it always does.
    QCOMPARE(ui.cancelled(), expectCancelled);
}

void WidgetUpdateUiTest::workerRunShowsItsOutcomeOnce()
{
    QWidget tab;
    ButtonUi ui(&tab, WidgetUpdateUi::ProgressFrame::TitleAndClose);
    auto host = std::make_shared<HostUi>();
    QThread *workThread = nullptr;
    int outcomes = 0;
    bool dialogBehindOutcome = false;
    // A copy taken at the moment of the outcome. Comparing host->calls at the end could not tell
    // whether something arrived late.
    QStringList callsAtOutcome;
    QVector<bool> ends;

    WidgetUpdateUi::WorkerRun run;
    run.host = host;
    run.work = [&workThread](UpdateUi &worker) {
        workThread = QThread::currentThread();
        worker.saveSettings();
        worker.packageSigned(QStringLiteral("plant key"), QStringLiteral("plant"), QStringLiteral("ab12"));
        worker.identityRead(QStringLiteral("productCode"), 7);
        // The busy dialog is the wait's: a run's own progress leaves it as it is.
        worker.progressStart(QStringLiteral("writing"), QStringLiteral("Abort"), 0, 100, 0);
        worker.progressValue(50);
        // Said just before the message, the detail has to cross to the GUI thread together with
        // it; the host's record is checked for both further down.
        worker.deviceSaid(QStringLiteral("code 7"));
        worker.showMessage(UpdateUi::Icon::Warning, QStringLiteral("Fenlowe"), QStringLiteral("slow answer"));
    };
    run.showOutcome = [&] {
        ++outcomes;
        // The dialog must still be up while the outcome is shown and hidden once runOnWorker() has
        // returned.
        dialogBehindOutcome = ui.progressDialog() && ui.progressDialog()->isVisible();
        callsAtOutcome = host->calls;
    };
    run.ended = [&ends](bool left) { ends << left; };
    QVERIFY(ui.runOnWorker(QStringLiteral("Burning Firmware to Vk-ECAT..."), QStringLiteral("Abort"), std::move(run)));

    QVERIFY(workThread && workThread != qApp->thread());
    QCOMPARE(outcomes, 1);
    QVERIFY(dialogBehindOutcome);
    // Everything the work handed over arrived, on the GUI thread and in order, before its outcome.
    QCOMPARE(callsAtOutcome, (QStringList{QStringLiteral("settings"), QStringLiteral("signed plant key"),
                                          QStringLiteral("identity productCode"), QStringLiteral("message slow answer")}));
    QVERIFY(!host->offGuiThread);
    QCOMPARE(host->messages.size(), 1);
    QCOMPARE(host->messages[0].device, QStringLiteral("code 7"));
    // False means that the run was waited for to its end; a run the user left reports true.
    QCOMPARE(ends, QVector<bool>{false});

    QProgressDialog *dialog = ui.progressDialog();
    QVERIFY(dialog);
    // Still the label given to runOnWorker(), although the work called progressStart() with
    // "writing". The range likewise stays 0 to 0 and not 0 to 100.
    QCOMPARE(dialog->labelText(), QStringLiteral("Burning Firmware to Vk-ECAT..."));
    QCOMPARE(dialog->minimum(), 0);
    QCOMPARE(dialog->maximum(), 0);
    QVERIFY(dialog->windowModality() == Qt::WindowModal);
    QVERIFY(titleAndCloseOnly(dialog->windowFlags()));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(ui.buttonStates, (QVector<bool>{false, true}));
    // The finished worker stays available after the run. Its stop flag is set even though nobody
    // aborted.
    QVERIFY(ui.worker() && ui.worker()->isFinished() && ui.worker()->stopRequested());

    // Nothing comes a second time.
    QCoreApplication::processEvents();
    QCOMPARE(outcomes, 1);
    QCOMPARE(ends.size(), 1);
}

void WidgetUpdateUiTest::abortReachesTheWorker()
{
    QWidget tab;
    ButtonUi ui(&tab, WidgetUpdateUi::ProgressFrame::TitleAndClose);
    auto host = std::make_shared<HostUi>();
    std::atomic<bool> started{false};
    std::atomic<bool> sawCancel{false};
    // Starts empty, so the worker blocks in acquire() until the test releases it. That keeps the
    // thread alive while the state after the abort is checked.
    QSemaphore finish;
    int outcomes = 0;
    QVector<bool> ends;

    WidgetUpdateUi::WorkerRun run;
    run.host = host;
    run.work = [&](UpdateUi &worker) {
        started = true;
        // The abort reaches the work only through cancelled(). Nothing stops the thread from
        // outside, so the work has to keep asking.
        while (!worker.cancelled())
            QThread::msleep(1);
        sawCancel = true;
        // Nobody waits for this any more.
        worker.showMessage(UpdateUi::Icon::Critical, QStringLiteral("Fenlowe"), QStringLiteral("too late"));
        worker.identityRead(QStringLiteral("productCode"), 7);
        finish.acquire();
    };
    run.showOutcome = [&outcomes] { ++outcomes; };
    run.ended = [&ends](bool left) { ends << left; };
    QTimer presser;
    abortOnceStarted(presser, ui, started);
    QVERIFY(ui.runOnWorker(QStringLiteral("Burning..."), QStringLiteral("Abort"), std::move(run)));

    // The wait is over at once; the worker finishes in the background, "Update" off meanwhile.
    QTRY_VERIFY(sawCancel);
    QCOMPARE(outcomes, 0);
    // An abandoned run reports its end only when its thread is done, not when the user leaves it.
    QVERIFY(ends.isEmpty());
    QVERIFY(ui.worker()->isRunning());
    QCOMPARE(ui.buttonStates, QVector<bool>{false});
    QVERIFY(!ui.progressDialog()->isVisible());

    finish.release();
    // The end is delivered through the GUI thread's event loop, which this macro keeps turning
    // while it waits. Only then is the button switched on again.
    QTRY_COMPARE(ends, QVector<bool>{true});
    QCOMPARE(ui.buttonStates, (QVector<bool>{false, true}));
    QCOMPARE(outcomes, 0);
    // Its message is dropped; what it handed over for the record still arrived.
    QVERIFY(host->messages.isEmpty());
    QCOMPARE(host->calls, QStringList{QStringLiteral("identity productCode")});
}

void WidgetUpdateUiTest::secondRunRefusedWhileOneRuns()
{
    QWidget tab;
    ButtonUi ui(&tab);
    QSemaphore go;
    bool secondRan = false;
    // Both flags start out true, so the checks pass only if the calls really returned false.
    bool secondAccepted = true;
    bool waitAccepted = true;
    int outcomes = 0;

    WidgetUpdateUi::WorkerRun first;
    // Holds the first run open until the timer below has made both attempts. This run sets neither
    // a host nor an end callback, and is accepted without them.
    first.work = [&go](UpdateUi &) { go.acquire(); };
    first.showOutcome = [&outcomes] { ++outcomes; };
    // A press that comes from inside the run's own loop.
    QTimer::singleShot(0, &tab, [&] {
        WidgetUpdateUi::WorkerRun second;
        second.work = [&secondRan](UpdateUi &) { secondRan = true; };
        // Sets the same flag as the work does, so a refused run that still showed an outcome would
        // be caught too.
        second.showOutcome = [&secondRan] { secondRan = true; };
        secondAccepted = ui.runOnWorker(QStringLiteral("second"), QStringLiteral("Abort"), std::move(second));
        // Waiting here would block the very loop that has to deliver the first run's end, so this
        // must be refused as well.
        waitAccepted = ui.waitForWorker();
        // Released last; otherwise the first run could finish before the attempts and there would
        // be nothing to refuse.
        go.release();
    });
    QVERIFY(ui.runOnWorker(QStringLiteral("first"), QStringLiteral("Abort"), std::move(first)));

    QVERIFY(!secondAccepted);
    QVERIFY(!waitAccepted);
    QVERIFY(!secondRan);
    QCOMPARE(outcomes, 1);
    QCOMPARE(ui.progressDialog()->labelText(), QStringLiteral("first"));
    // One "off, on" pair in total: the refused run must not touch the button.
    QCOMPARE(ui.buttonStates, (QVector<bool>{false, true}));
}

void WidgetUpdateUiTest::nextRunWaitsForAnAbortedOne()
{
    QWidget tab;
    ButtonUi ui(&tab);
    std::atomic<bool> started{false};
    std::atomic<int> working{0};
    std::atomic<bool> overlapped{false};
    QSemaphore finish;
    QStringList events;

    WidgetUpdateUi::WorkerRun first;
    first.work = [&](UpdateUi &worker) {
        // Counts the work bodies in progress. The first brings it to 1 and keeps it there until it
        // is released; a second one starting meanwhile would reach 2 and set the flag, while one
        // that starts afterwards gets 1 again.
        if (++working > 1)
            overlapped = true;
        started = true;
        while (!worker.cancelled())
            QThread::msleep(1);
        finish.acquire();
        --working;
    };
    first.ended = [&events](bool left) { events << QStringLiteral("first ended") + (left ? ", left" : ""); };
    QTimer presser;
    abortOnceStarted(presser, ui, started);
    // Returns true even though the user aborted: the result tells whether the run was accepted,
    // not how it ended.
    QVERIFY(ui.runOnWorker(QStringLiteral("first"), QStringLiteral("Abort"), std::move(first)));
    // A QPointer, because the next run deletes this worker and the test checks that it did.
    QPointer<FirmwareUpdatorThread> firstWorker = ui.worker();
    QVERIFY(firstWorker && firstWorker->isRunning());

    // The next press comes while the aborted worker still holds on: it waits for that end.
    QTimer::singleShot(0, &tab, [&] {
        // Runs inside the second runOnWorker(), where that call is waiting for the first worker.
        // The GUI thread must therefore go on handling events during the wait, or the release
        // would never come.
        events << QStringLiteral("released");
        finish.release();
    });
    WidgetUpdateUi::WorkerRun second;
    second.work = [&](UpdateUi &) {
        if (++working > 1)
            overlapped = true;
        --working;
    };
    second.showOutcome = [&events] { events << QStringLiteral("second outcome"); };
    second.ended = [&events](bool left) { events << QStringLiteral("second ended") + (left ? ", left" : ""); };
    QVERIFY(ui.runOnWorker(QStringLiteral("second"), QStringLiteral("Abort"), std::move(second)));

    // The first run's end comes before anything of the second, and only the first is marked as
    // left.
    QCOMPARE(events, (QStringList{QStringLiteral("released"), QStringLiteral("first ended, left"),
                                  QStringLiteral("second outcome"), QStringLiteral("second ended")}));
    QVERIFY(!overlapped);
    QVERIFY(!firstWorker); // released once the next run started
    QVERIFY(ui.worker() && ui.worker()->isFinished());
    // Only the last state is checked, so the test does not fix how often the button changes
    // between the two runs.
    QCOMPARE(ui.buttonStates.last(), true);
}

// A second into a phase the dialog adds the rate and the time left under the
// run's own label, as the command line does; a new label starts a new phase.
void WidgetUpdateUiTest::rateAndTimeLeftFollowTheLabel()
{
    QWidget tab;
    WidgetUpdateUi ui(&tab);
    const QString label = QStringLiteral("Burning Firmware to Device...");
    ui.progressStart(label, QStringLiteral("Abort"), 0, 1 << 20, 0);
    QProgressDialog *dialog = ui.progressDialog();
    // Just past the first second of the phase, before which no rate is shown.
    QTest::qWait(1100);
    // A quarter of the range in about 1.1 s: 262144 / 1.1 is near 233 KiB/s, and the remaining
    // 786432 bytes take about 3 s more. Real timing varies, so the pattern below fixes the shape
    // of the line and not its numbers.
    ui.progressValue(1 << 18);
    const QStringList lines = dialog->labelText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], label);
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+(\\.\\d)? (B|KiB|MiB)/s  \\d\\d:\\d\\d left$"))
                 .match(lines[1]).hasMatch(),
             qPrintable(lines[1]));

    ui.progressLabel(QStringLiteral("Comparing Data..."));
    // The second line goes at once with the new label, without waiting for another value.
    QCOMPARE(dialog->labelText(), QStringLiteral("Comparing Data..."));
    ui.progressClose();
}

// Real widgets are shown, so this needs the full QApplication and a usable platform plugin.
QTEST_MAIN(WidgetUpdateUiTest)
#include "tst_widget_update_ui.moc"
