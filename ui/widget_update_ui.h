#pragma once

#include "core/update_ui.h"

#include <QPointer>
#include <QProgressDialog>
#include <QWidget>
#include <functional>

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

private:
    QPointer<QWidget> m_tab;
    ProgressFrame m_frame;
    BoxRunner m_runBox;
    QPointer<QProgressDialog> m_dialog;
};
