#include "cli/terminal_ui.h"

#include "firmware/package_signature.h"

#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t interrupted = 0;

// SIGINT, SIGTERM and SIGHUP: the first is the cancel; the run ends at its next
// safe point. Any later one only says so, written straight from the handler,
// since the run may be waiting on the device. A closed stderr drops the line.
extern "C" void onTerminalUiInterrupt(int)
{
    if (!interrupted) {
        interrupted = 1;
        return;
    }
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kCancellingLine, sizeof kCancellingLine - 1);
    errno = saved;
}

} // namespace

QString escapedForTerminal(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        uint byte = 0x100;
        if (u < 0x20 || (u >= 0x7F && u < 0xA0))
            byte = u;
        else if (u >= 0xDC80 && u <= 0xDCFF)
            byte = u - 0xDC00u;
        if (byte < 0x100)
            out += QStringLiteral("\\x") + QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

TerminalUi::TerminalUi() : TerminalUi(::isatty(STDERR_FILENO) == 1, stderr) {}

TerminalUi::TerminalUi(bool interactive, std::FILE *stream) : m_interactive(interactive), m_stream(stream)
{
    installInterruptHandler();
}

TerminalUi::~TerminalUi()
{
    endBarLine();
}

void TerminalUi::installInterruptHandler()
{
    struct sigaction action = {};
    action.sa_handler = onTerminalUiInterrupt;
    sigemptyset(&action.sa_mask);
    // Blocked while the handler runs, so signals that come together never race on the flag.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void TerminalUi::showMessage(Icon icon, const QString &title, const QString &text, Parent)
{
    endBarLine();
    const QString shown = escapedForTerminal(title.isEmpty() ? text : title + QStringLiteral(": ") + text);
    write(shown + QLatin1Char('\n'));
    // A detail of several lines (what the module refused, which modules run
    // the new firmware) gets a "Device: " line for each.
    const QString detail = takeDeviceDetail(icon);
    if (!detail.isEmpty())
        for (const QString &line : detail.split(QLatin1Char('\n')))
            write(QStringLiteral("Device: ") + escapedForTerminal(line) + QLatin1Char('\n'));
}

void TerminalUi::packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint)
{
    endBarLine();
    write(QStringLiteral("Signed by ") + escapedForTerminal(signerText(keyName, scope, fingerprint))
          + QLatin1Char('\n'));
}

void TerminalUi::progressStart(const QString &label, const QString &, int minimum, int maximum,
                               int value)
{
    endBarLine();
    m_active = true;
    m_label = label;
    m_minimum = minimum;
    m_maximum = maximum;
    m_value = value;
    m_figures.start(value);
    m_lastStep = -1;
    m_lastDraw = -1;
    if (!m_interactive)
        write(label + QLatin1Char('\n'));
    draw(true);
}

void TerminalUi::progressLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    if (!m_interactive)
        write(label + QLatin1Char('\n'));
    draw(true);
}

void TerminalUi::progressRange(int minimum, int maximum)
{
    m_minimum = minimum;
    m_maximum = maximum;
    draw(true);
}

void TerminalUi::progressValue(int value)
{
    m_value = value;
    draw(false);
}

bool TerminalUi::cancelled() const
{
    return interrupted != 0;
}

void TerminalUi::progressClose()
{
    endBarLine();
    m_active = false;
}

void TerminalUi::write(const QString &text)
{
    // A closed stderr (a pipe to `head` that ended) drops the text: SIGPIPE is
    // ignored, and the run goes on to its end.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
    std::fflush(m_stream);
    std::clearerr(m_stream);
}

int TerminalUi::percent() const
{
    const qint64 span = qint64(m_maximum) - m_minimum;
    if (span <= 0)
        return 100;
    const qint64 done = qBound(qint64(0), qint64(m_value) - m_minimum, span);
    return int(done * 100 / span);
}

void TerminalUi::draw(bool force)
{
    if (!m_active)
        return;
    const int pct = percent();
    if (!m_interactive) {
        const int step = pct / 10;
        if (step != m_lastStep) {
            m_lastStep = step;
            write(QStringLiteral("%1: %2%\n").arg(m_label).arg(step * 10));
        }
        return;
    }
    // Redraw at most ten times a second: a run may set thousands of values.
    const qint64 now = m_figures.elapsedMs();
    if (!force && m_lastDraw >= 0 && now - m_lastDraw < 100 && pct != 100)
        return;
    m_lastDraw = now;

    const int width = 30;
    const int filled = pct * width / 100;
    QString line = QStringLiteral("\r%1 [%2%3] %4%")
                       .arg(m_label)
                       .arg(QString(filled, QLatin1Char('#')))
                       .arg(QString(width - filled, QLatin1Char('.')))
                       .arg(pct, 3);
    const QString figures = m_figures.text(m_value, m_maximum, 200);
    if (!figures.isEmpty())
        line += QStringLiteral("  ") + figures;
    line += QStringLiteral("\x1b[K");
    write(line);
    m_barDrawn = true;
}

void TerminalUi::endBarLine()
{
    if (m_barDrawn) {
        write(QStringLiteral("\n"));
        m_barDrawn = false;
    }
}

void TerminalUi::pause(int ms)
{
#ifdef FENLOWE_TEST_HOOKS
    bool capped = false;
    const int cap = qEnvironmentVariableIntValue("FENLOWE_TEST_PAUSE_CAP_MS", &capped);
    if (capped && cap >= 0 && ms > cap)
        ms = cap;
#endif
    UpdateUi::pause(ms);
}
