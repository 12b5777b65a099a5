#include "ui/widget_update_ui.h"
#include "ui/firmware_updator_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QMessageBox>

namespace {

constexpr Qt::WindowFlags kTitleAndCloseOnly =
    Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;

QMessageBox::Icon boxIcon(UpdateUi::Icon icon)
{
    switch (icon) {
    case UpdateUi::Icon::Information:
        return QMessageBox::Information;
    case UpdateUi::Icon::Warning:
        return QMessageBox::Warning;
    case UpdateUi::Icon::Critical:
        break;
    }
    return QMessageBox::Critical;
}

// Qt 6 answers QCoreApplication::quit() by closing every window first, and a
// close of the progress dialog counts as Abort; Qt 5 only ends the loops. A
// close that comes from a quit hides the dialog without cancelling, so Abort
// stays the person's whichever Qt runs.
class QuitCloseFilter : public QObject
{
public:
    explicit QuitCloseFilter(QProgressDialog *dialog) : QObject(dialog)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
            m_quitting = true;
            // The windows close while the Quit event is handled; a quit that a
            // window refused leaves later closes to the person again.
            QMetaObject::invokeMethod(this, [this] { m_quitting = false; }, Qt::QueuedConnection);
        } else if (m_quitting && watched == parent() && event->type() == QEvent::Close) {
            return true; // the event stays accepted, so the dialog still hides
        }
        return false;
    }

private:
    bool m_quitting = false;
};

} // namespace

void WidgetUpdateUi::execBox(QMessageBox &box)
{
    box.exec();
}

WidgetUpdateUi::WidgetUpdateUi(QWidget *tab, ProgressFrame frame)
    : m_tab(tab), m_frame(frame), m_runBox(execBox)
{
}

WidgetUpdateUi::~WidgetUpdateUi()
{
    // Closing during a run, or while an aborted one finishes: the worker is
    // stopped and waited for, which its run's own time-outs bound. No thread
    // outlives the window.
    if (m_worker) {
        m_worker->stop();
        if (!m_workerEnded)
            m_workerLeft = true;
        endWorker();
        delete m_worker.data();
    }
    delete m_dialog.data();
}

void WidgetUpdateUi::setBoxRunner(BoxRunner runner)
{
    m_runBox = runner ? std::move(runner) : BoxRunner(execBox);
}

void WidgetUpdateUi::showMessage(Icon icon, const QString &title, const QString &text,
                                 Parent parent)
{
    QMessageBox box(boxIcon(icon), title, text, QMessageBox::Ok,
                    parent == Parent::Tab ? m_tab.data() : nullptr);
    // The application's own box (titled with its name) has a bare frame.
    if (title == QCoreApplication::applicationName())
        box.setWindowFlags(kTitleAndCloseOnly);
    // Shown behind "Show Details...", so the design's text stays as it is.
    const QString detail = takeDeviceDetail(icon);
    if (!detail.isEmpty())
        box.setDetailedText(detail);
    m_runBox(box);
}

void WidgetUpdateUi::progressStart(const QString &label, const QString &cancelText,
                                   int minimum, int maximum, int value)
{
    delete m_dialog.data();
    m_dialog = new QProgressDialog(label, cancelText, minimum, maximum, m_tab);
    new QuitCloseFilter(m_dialog);
    if (m_frame == ProgressFrame::TitleAndClose)
        m_dialog->setWindowFlags(kTitleAndCloseOnly);
    m_dialog->setWindowModality(Qt::WindowModal);
    // Shown at once, so no minimum duration: it would only delay the point from
    // which value changes process events, which is where a press on Abort gets through.
    m_dialog->setMinimumDuration(0);
    m_dialog->resize(400, 100);
    // Shown before the value is set: a value that shows a hidden dialog shrinks it
    // to its size hint.
    m_dialog->show();
    m_dialog->setValue(value);
    m_label = label;
    m_figures.start(value);
    m_figuresShownMs = -1;
}

void WidgetUpdateUi::progressLabel(const QString &label)
{
    if (!m_dialog)
        return;
    // A new label is a new phase (writing, then reading back): its own rate.
    m_label = label;
    m_figures.start(m_dialog->value());
    m_figuresShownMs = -1;
    m_dialog->setLabelText(label);
}

void WidgetUpdateUi::progressRange(int minimum, int maximum)
{
    if (m_dialog)
        m_dialog->setRange(minimum, maximum);
}

void WidgetUpdateUi::progressValue(int value)
{
    if (!m_dialog)
        return;
    m_dialog->setValue(value);
    if (!m_dialog)
        return;
    // The run's label first, then the figures, as the command line shows them;
    // from a second into the phase, and redrawn twice a second at most.
    const qint64 now = m_figures.elapsedMs();
    if (m_figuresShownMs >= 0 && now - m_figuresShownMs < 500)
        return;
    const QString figures = m_figures.text(value, m_dialog->maximum(), 1000);
    if (figures.isEmpty())
        return;
    m_figuresShownMs = now;
    m_dialog->setLabelText(m_label + QLatin1Char('\n') + figures);
}

bool WidgetUpdateUi::cancelled() const
{
    return m_dialog && m_dialog->wasCanceled();
}

void WidgetUpdateUi::progressClose()
{
    // hide(), not close(): a close event would count as Abort.
    if (m_dialog)
        m_dialog->hide();
}

void WidgetUpdateUi::pause(int ms)
{
    if (ms <= 0)
        return;
    // A nested loop rather than a sleep: a window that does not answer for
    // seconds is greyed out and offered for killing, which would leave the
    // device in its boot loader.
    QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    // Only the application quitting ends the loop early, and from then on no
    // loop runs at all: the rest is slept, since the device still needs it.
    const qint64 leftNs = deadline.remainingTimeNSecs();
    if (leftNs > 0)
        UpdateUi::pause(int((leftNs + 999999) / 1000000));
}

bool WidgetUpdateUi::runOnWorker(const QString &label, const QString &cancelText, WorkerRun run)
{
    if (!waitForWorker())
        return false;
    m_busy = true;
    setUpdateEnabled(false);
    delete m_worker.data(); // its run has ended
    m_workerRun = std::move(run);
    m_workerEnded = false;
    m_workerLeft = false;

    progressStart(label, cancelText, 0, 0, 0);
    QEventLoop loop;
    bool done = false;
    auto *worker = new FirmwareUpdatorThread(m_workerRun.work, m_workerRun.host ? *m_workerRun.host : *this, m_tab);
    m_worker = worker;
    QObject::connect(m_dialog.data(), &QProgressDialog::canceled, &loop, [this, &loop] {
        m_workerLeft = true;
        loop.quit();
    });
    QObject::connect(
        worker, &FirmwareUpdatorThread::done, &loop,
        [&loop, &done] {
            done = true;
            loop.quit();
        },
        Qt::QueuedConnection);
    // A worker that goes on after its wait has ended (Abort) ends here.
    QObject::connect(worker, &QThread::finished, worker, [this, worker] {
        if (worker != m_worker || m_busy)
            return;
        endWorker();
        setUpdateEnabled(true);
    });
    worker->start(QThread::InheritPriority);
    loop.exec();

    // Whatever ended the wait, the work stops now.
    worker->stop();
    if (done && !m_workerLeft) {
        worker->wait(); // done() was its last act
        if (m_workerRun.showOutcome)
            m_workerRun.showOutcome();
    } else {
        // Abort, or the application quitting under the wait: nobody sees an outcome.
        m_workerLeft = true;
    }
    if (worker->isFinished())
        endWorker();
    progressClose();
    m_busy = false;
    if (m_workerEnded)
        setUpdateEnabled(true);
    return true;
}

bool WidgetUpdateUi::waitForWorker()
{
    if (m_busy)
        return false;
    if (!m_worker || m_workerEnded)
        return true;
    m_busy = true;
    QEventLoop loop;
    // Connected before the check, so an end in between is not missed.
    QObject::connect(m_worker.data(), &QThread::finished, &loop, &QEventLoop::quit);
    if (m_worker->isRunning())
        loop.exec();
    // The loop also ends when the application quits under it; the worker is
    // waited for all the same.
    endWorker();
    m_busy = false;
    setUpdateEnabled(true);
    return true;
}

FirmwareUpdatorThread *WidgetUpdateUi::worker() const
{
    return m_worker;
}

void WidgetUpdateUi::endWorker()
{
    if (m_workerEnded || !m_worker)
        return;
    m_worker->wait();
    m_workerEnded = true;
    // What the work handed over and the GUI thread has not taken yet (the
    // window closing waits without an event loop) arrives before its end.
    QCoreApplication::sendPostedEvents(m_worker.data(), QEvent::MetaCall);
    if (m_workerRun.ended)
        m_workerRun.ended(m_workerLeft);
}
