#pragma once

#include "core/progress_figures.h"
#include "core/update_ui.h"

#include <QString>

#include <cstdio>

// What a signal that comes while a run is cancelling prints, in a single
// command and in a batch.
constexpr char kCancellingLine[] = "Cancelling: waiting for the device to reach a safe point\n";

// Text for a terminal: control characters and bytes kept from invalid UTF-8
// become \xNN, so device bytes and odd file names print as what they are.
QString escapedForTerminal(const QString &text);

// The command line's UpdateUi: messages on stderr (escaped), progress as a redrawn bar on
// a terminal and as plain lines otherwise, and Ctrl-C (or SIGTERM, SIGHUP) as the cancel button.
class TerminalUi : public UpdateUi
{
public:
    // Writes to stderr, as a bar when stderr is a terminal. Every TerminalUi
    // installs the interrupt handler.
    TerminalUi();
    TerminalUi(bool interactive, std::FILE *stream);
    ~TerminalUi() override;

    void showMessage(Icon icon, const QString &title, const QString &text,
                     Parent parent = Parent::Tab) override;
    void progressStart(const QString &label, const QString &cancelText, int minimum, int maximum,
                       int value) override;
    void progressLabel(const QString &label) override;
    void progressRange(int minimum, int maximum) override;
    void progressValue(int value) override;
    bool cancelled() const override;
    void progressClose() override;
    // The fixed pauses of the run. In a build with the test suites, the
    // environment variable FENLOWE_TEST_PAUSE_CAP_MS caps each of them, so a
    // suite can run a whole update against a simulator without the device's
    // waits; a build without the suites has no such switch.
    void pause(int ms) override;
    // "Signed by plant key NAME (SHA256:0123456789abcdef)" (or "user key") on stderr.
    void packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint) override;

    // Sets up the flag that cancelled() reports: SIGINT, SIGTERM and SIGHUP
    // each cancel the run. One that comes while the run is cancelling prints
    // "Cancelling: waiting for the device to reach a safe point" on stderr and
    // changes nothing else; only SIGKILL ends the process at once.
    static void installInterruptHandler();

private:
    void draw(bool force);
    void endBarLine();
    int percent() const;
    void write(const QString &text);

    bool m_interactive;
    std::FILE *m_stream;
    bool m_active = false;
    bool m_barDrawn = false;
    QString m_label;
    int m_minimum = 0;
    int m_maximum = 0;
    int m_value = 0;
    int m_lastStep = -1;
    qint64 m_lastDraw = -1;
    ProgressFigures m_figures;
};
