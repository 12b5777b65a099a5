#pragma once

#include "core/progress_figures.h"
#include "core/update_ui.h"

#include <QPointer>
#include <QProgressDialog>
#include <QWidget>
#include <functional>
#include <memory>

class FirmwareUpdatorThread;
class QMessageBox;

// The tabs' UpdateUi: a window-modal QProgressDialog on the tab and modal
// QMessageBoxes. Message boxes are run through a replaceable runner so that
// tests can inspect them without entering a modal loop.
class WidgetUpdateUi : public UpdateUi
{
public:
    enum class ProgressFrame {
        Standard,
        // Only a title bar with a close button; closing the dialog counts as Abort.
        TitleAndClose,
    };

    using BoxRunner = std::function<void(QMessageBox &box)>;

    explicit WidgetUpdateUi(QWidget *tab, ProgressFrame frame = ProgressFrame::Standard);
    ~WidgetUpdateUi() override;

    WidgetUpdateUi(const WidgetUpdateUi &) = delete;
    WidgetUpdateUi &operator=(const WidgetUpdateUi &) = delete;

    // An empty runner restores the default, execBox.
    void setBoxRunner(BoxRunner runner);
    // The default runner: the box's own modal loop.
    static void execBox(QMessageBox &box);

    void showMessage(Icon icon, const QString &title, const QString &text,
                     Parent parent = Parent::Tab) override;

    void progressStart(const QString &label, const QString &cancelText,
                       int minimum, int maximum, int value) override;
    void progressLabel(const QString &label) override;
    void progressRange(int minimum, int maximum) override;
    void progressValue(int value) override;
    bool cancelled() const override;
    void progressClose() override;
    // Runs the event loop for `ms`: the window repaints and Abort is recorded.
    void pause(int ms) override;

    // The dialog of the latest progressStart, or null. It stays alive (hidden)
    // after progressClose so that cancelled() still answers for the last run.
    QProgressDialog *progressDialog() const { return m_dialog; }

    // A run too long for the GUI thread: its work goes on a worker thread,
    // everything else happens on the GUI thread.
    struct WorkerRun
    {
        // The update, on the worker thread. Its UpdateUi's cancelled() is
        // Abort; its messages, saveSettings and what it hands over for the
        // record reach `host` (this UpdateUi when null) in order; its progress
        // calls do not change the busy dialog.
        std::function<void(UpdateUi &ui)> work;
        std::shared_ptr<UpdateUi> host;
        // Once `work` has returned, unless the person left the run first:
        // shows its outcome, the busy dialog still behind it.
        std::function<void()> showOutcome;
        // Once the worker has ended, whatever ended it, and only once. `left`:
        // the person left the run before its end (Abort, the window closed,
        // the application quit), so no outcome was shown.
        std::function<void(bool left)> ended;
    };

    // Runs `run` on a FirmwareUpdatorThread behind a window-modal busy dialog
    // (`label`, `cancelText`, range 0 to 0) and waits for it in a nested event
    // loop, the "Update" button off. Abort ends the wait at once and stops the
    // work; the worker finishes in the background and the button comes back
    // when it has. One worker at a time: an earlier one still finishing is
    // waited for first (waitForWorker). False, doing nothing, while a run or a
    // wait of this UpdateUi is under way (a press from inside its loop).
    bool runOnWorker(const QString &label, const QString &cancelText, WorkerRun run);
    // Waits in a nested event loop until the worker of an earlier run has
    // ended and its `ended` has run. False while a run or a wait is under way.
    bool waitForWorker();
    // The worker of the current or last run, or null; released when the next
    // run starts.
    FirmwareUpdatorThread *worker() const;

private:
    // The worker has finished: its `ended` runs, once.
    void endWorker();

    QPointer<QWidget> m_tab;
    ProgressFrame m_frame;
    BoxRunner m_runBox;
    QPointer<QProgressDialog> m_dialog;
    // The run's own label, and the rate and time left shown after it.
    QString m_label;
    ProgressFigures m_figures;
    qint64 m_figuresShownMs = -1;

    QPointer<FirmwareUpdatorThread> m_worker;
    // Kept until the worker is released: its host and what `ended` holds.
    WorkerRun m_workerRun;
    bool m_workerEnded = true;
    bool m_workerLeft = false;
    bool m_busy = false; // in runOnWorker's or waitForWorker's loop
};
