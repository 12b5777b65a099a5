#include "cli/terminal_ui.h"

#include <QTextCodec>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onTerminalUiInterrupt(int)
{
    interrupted = 1;
}

QString humanRate(double bytesPerSecond)
{
    static const char *const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    int unit = 0;
    while (bytesPerSecond >= 1024.0 && unit < 3) {
        bytesPerSecond /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(bytesPerSecond, 0, 'f', unit ? 1 : 0).arg(QLatin1String(units[unit]));
}

QString clockText(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// UTF-8 with invalid bytes kept as lone low surrogates (U+DC80 + byte - 0x80).
class ByteKeepingUtf8Codec : public QTextCodec
{
public:
    QByteArray name() const override { return QByteArrayLiteral("UTF-8 (bytes kept)"); }
    int mibEnum() const override { return -106; } // no registered MIB; not to be found as UTF-8

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override
    {
        // Bytes of a sequence cut by the previous piece come first.
        QByteArray bytes;
        if (state && state->remainingChars > 0) {
            for (int i = 0; i < state->remainingChars; ++i)
                bytes.append(char(state->state_data[i]));
            state->remainingChars = 0;
        }
        bytes.append(in, length);
        const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
        const int n = bytes.size();
        QString out;
        out.reserve(n);
        for (int i = 0; i < n;) {
            const uchar lead = b[i];
            if (lead < 0x80) {
                out.append(QChar(lead));
                ++i;
                continue;
            }
            int size = 0;
            uchar low = 0x80, high = 0xBF; // range of the second byte
            if (lead >= 0xC2 && lead <= 0xDF) {
                size = 2;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                size = 3;
                if (lead == 0xE0)
                    low = 0xA0; // no overlong forms
                else if (lead == 0xED)
                    high = 0x9F; // no encoded surrogates
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                size = 4;
                if (lead == 0xF0)
                    low = 0x90;
                else if (lead == 0xF4)
                    high = 0x8F; // nothing above U+10FFFF
            }
            int valid = size ? 1 : 0;
            while (valid && valid < size && i + valid < n) {
                const uchar c = b[i + valid];
                if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF))
                    break;
                ++valid;
            }
            if (size && valid < size && i + valid == n && state && n - i <= 3) {
                // A sequence still whole so far at the end of the piece: wait for the rest.
                for (int k = 0; i + k < n; ++k)
                    state->state_data[k] = b[i + k];
                state->remainingChars = n - i;
                break;
            }
            if (!size || valid < size) {
                out.append(QChar(ushort(0xDC00 + lead)));
                ++i;
                continue;
            }
            uint code = lead & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
            for (int k = 1; k < size; ++k)
                code = code << 6 | (b[i + k] & 0x3F);
            if (code > 0xFFFF) {
                out.append(QChar(QChar::highSurrogate(code)));
                out.append(QChar(QChar::lowSurrogate(code)));
            } else {
                out.append(QChar(ushort(code)));
            }
            i += size;
        }
        return out;
    }

    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *state) const override
    {
        QByteArray out;
        out.reserve(length * 3 + 4);
        const auto put = [&out](uint code) {
            if (code < 0x80) {
                out.append(char(code));
            } else if (code < 0x800) {
                out.append(char(0xC0 | code >> 6));
                out.append(char(0x80 | (code & 0x3F)));
            } else if (code < 0x10000) {
                out.append(char(0xE0 | code >> 12));
                out.append(char(0x80 | (code >> 6 & 0x3F)));
                out.append(char(0x80 | (code & 0x3F)));
            } else {
                out.append(char(0xF0 | code >> 18));
                out.append(char(0x80 | (code >> 12 & 0x3F)));
                out.append(char(0x80 | (code >> 6 & 0x3F)));
                out.append(char(0x80 | (code & 0x3F)));
            }
        };
        ushort pendingHigh = 0;
        if (state && state->remainingChars == 1) {
            pendingHigh = ushort(state->state_data[0]);
            state->remainingChars = 0;
        }
        for (int i = 0; i < length; ++i) {
            const ushort c = in[i].unicode();
            if (pendingHigh) {
                const ushort high = pendingHigh;
                pendingHigh = 0;
                if (QChar::isLowSurrogate(c)) {
                    put(QChar::surrogateToUcs4(high, c));
                    continue;
                }
                out.append('?');
            }
            if (QChar::isHighSurrogate(c)) {
                if (i + 1 < length) {
                    pendingHigh = c;
                } else if (state) {
                    state->state_data[0] = c;
                    state->remainingChars = 1;
                } else {
                    out.append('?');
                }
            } else if (c >= 0xDC80 && c <= 0xDCFF) {
                out.append(char(c - 0xDC00)); // a byte kept from invalid input
            } else if (QChar::isLowSurrogate(c)) {
                out.append('?');
            } else {
                put(c);
            }
        }
        if (pendingHigh)
            out.append('?');
        return out;
    }
};

} // namespace

void installByteKeepingLocaleCodec()
{
    static QTextCodec *const installed = [] {
        QTextCodec *system = QTextCodec::codecForLocale();
        if (!system || system->mibEnum() != 106)
            return system; // another 8-bit encoding keeps its bytes already
        QTextCodec *codec = new ByteKeepingUtf8Codec; // owned by Qt's codec list from here on
        QTextCodec::setCodecForLocale(codec);
        return codec;
    }();
    (void)installed;
}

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
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

void TerminalUi::showMessage(Icon icon, const QString &title, const QString &text, Parent)
{
    endBarLine();
    const QString shown = escapedForTerminal(title.isEmpty() ? text : title + QStringLiteral(": ") + text);
    write(shown + QLatin1Char('\n'));
    const QString detail = takeDeviceDetail();
    if (icon != Icon::Information && !detail.isEmpty())
        write(QStringLiteral("Device: ") + escapedForTerminal(detail) + QLatin1Char('\n'));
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
    m_startValue = value;
    m_lastStep = -1;
    m_lastDraw = -1;
    m_clock.start();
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
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
    std::fflush(m_stream);
}

int TerminalUi::percent() const
{
    const qint64 span = qint64(m_maximum) - m_minimum;
    if (span <= 0)
        return 100;
    const qint64 done = qBound<qint64>(0, qint64(m_value) - m_minimum, span);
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
    const qint64 now = m_clock.elapsed();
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
    const double seconds = now / 1000.0;
    const qint64 moved = qint64(m_value) - m_startValue;
    if (seconds > 0.2 && moved > 0) {
        const double rate = moved / seconds;
        const qint64 left = qMax<qint64>(0, qint64(m_maximum) - m_value);
        line += QStringLiteral("  %1  %2 left").arg(humanRate(rate), clockText(qint64(left / rate)));
    }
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
