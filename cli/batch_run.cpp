#include "cli/batch_run.h"

#include "cli/terminal_ui.h"
#include "core/app_identity.h"
#include "history/history_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a batch tells each row's child.
const char kBatchPidVariable[] = "FENLOWE_BATCH_PID";
const char kRunIdVariable[] = "FENLOWE_BATCH_RUN_ID";

QString &rowRunId()
{
    static QString id;
    return id;
}

// The write end of the batch's signal pipe; the handler only writes a byte.
int signalPipeWrite = -1;

extern "C" void onBatchInterrupt(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipeWrite, &byte, 1);
    errno = saved;
}

// A child in a process group of its own: the terminal's SIGINT goes to the
// foreground group, which then holds the batch alone.
class RowProcess : public QProcess
{
public:
    explicit RowProcess(QObject *parent) : QProcess(parent)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override { ::setpgid(0, 0); }
#endif
};

// What the batch itself reports of a row that left no record of its own.
UpdateRecord rowRecord(const batch_plan::PlanRow &plan, UpdateRecord::Result result)
{
    UpdateRecord record;
    record.family = plan.family;
    record.target = plan.target;
    record.package = plan.package;
    record.result = result;
    record.version = QLatin1String(app_identity::version);
    return record;
}

QString secondsText(qint64 ms)
{
    if (ms % 3600000 == 0)
        return QStringLiteral("%1 h").arg(ms / 3600000);
    if (ms % 60000 == 0)
        return QStringLiteral("%1 min").arg(ms / 60000);
    return QStringLiteral("%1 s").arg(double(ms) / 1000.0);
}

} // namespace

struct BatchRun::Row
{
    enum class State { Waiting, Running, Done, NotRun };

    explicit Row(const batch_plan::PlanRow &row) : plan(row) {}

    const batch_plan::PlanRow plan;
    State state = State::Waiting;
    RowProcess *process = nullptr;
    QTimer *deadline = nullptr;
    QTimer *killer = nullptr;
    bool interrupted = false; // SIGINT sent, never twice
    bool timedOut = false;
    bool killed = false;
    quint16 listenPort = 0;
    QString runId; // the child's history record carries it
    int percent = -1;
    QDateTime started;
    QElapsedTimer clock;
    QByteArray output;
    QByteArray errorLine; // the part of a stderr line not yet ended
    QString lastErrorLine;
    QJsonObject record;
};

void batch_row::setUp()
{
    const QByteArray batchPid = qgetenv(kBatchPidVariable);
    rowRunId() = QString::fromLatin1(qgetenv(kRunIdVariable));
    // Not passed on to whatever this process starts.
    qunsetenv(kBatchPidVariable);
    qunsetenv(kRunIdVariable);
    bool ok = false;
    const qint64 pid = batchPid.toLongLong(&ok);
    if (!ok || pid <= 0)
        return;
    // The cancel flag first, so the signal never finds the default action.
    TerminalUi::installInterruptHandler();
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    // A batch that ended before the signal was armed sent nothing: this
    // process was handed to another parent by then.
    if (::getppid() != pid_t(pid))
        ::raise(SIGINT);
}

QString batch_row::runId()
{
    return rowRunId();
}

bool parseDuration(const QString &text, qint64 &milliseconds)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{1,9})(s|m|h)?$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    const qint64 value = match.captured(1).toLongLong();
    const QString unit = match.captured(2);
    const qint64 scale = unit == QLatin1String("h") ? 3600000 : unit == QLatin1String("m") ? 60000 : 1000;
    milliseconds = value * scale;
    return milliseconds > 0;
}

BatchRun::BatchRun(const QVector<batch_plan::PlanRow> &rows, const Settings &settings) : m_settings(settings)
{
    for (const batch_plan::PlanRow &plan : rows) {
        m_rows.push_back(std::make_unique<Row>(plan));
        for (const QString &resource : plan.resources)
            if (resource.startsWith(QLatin1String("udp:")))
                m_planPorts.insert(quint16(resource.mid(4).toUInt()));
    }
}

BatchRun::~BatchRun()
{
    for (auto &row : m_rows)
        if (row->process && row->process->state() != QProcess::NotRunning) {
            ::kill(-pid_t(row->process->processId()), SIGKILL);
            row->process->waitForFinished(5000);
        }
}

void BatchRun::exec()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        fds[0] = fds[1] = -1;
    signalPipeWrite = fds[1];
    // SIGTERM and SIGHUP too: a batch that died would leave its rows writing
    // into closed pipes, and SIGPIPE would end them mid-transfer.
    static const int caught[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action = {}, previous[3] = {};
    action.sa_handler = onBatchInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (fds[0] >= 0) {
        for (int i = 0; i < 3; ++i)
            sigaction(caught[i], &action, &previous[i]);
        m_signalNotifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, [this, fd = fds[0]] {
            char bytes[16];
            const ssize_t got = ::read(fd, bytes, sizeof bytes);
            for (ssize_t i = 0; i < got; ++i)
                onInterruptSignal();
        });
    }
    if (m_settings.liveTable) {
        m_drawTimer = new QTimer(this);
        connect(m_drawTimer, &QTimer::timeout, this, [this] { drawTable(); });
        m_drawTimer->start(200);
        drawTable();
    }

    QEventLoop loop;
    start();
    while (!m_finished)
        loop.processEvents(QEventLoop::WaitForMoreEvents);

    if (fds[0] >= 0) {
        for (int i = 0; i < 3; ++i)
            sigaction(caught[i], &previous[i], nullptr);
        delete m_signalNotifier;
        m_signalNotifier = nullptr;
        signalPipeWrite = -1;
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

void BatchRun::start()
{
    startRows();
    if (m_running == 0)
        complete();
}

void BatchRun::complete()
{
    if (m_finished)
        return;
    for (auto &row : m_rows)
        if (row->state == Row::State::Waiting) {
            row->state = Row::State::NotRun;
            row->record = rowRecord(row->plan, UpdateRecord::Result::NotRun).toJson();
            row->record.insert(QStringLiteral("line"), row->plan.line);
            event(*row, QStringLiteral("not-run"));
            emit rowFinished(indexOf(*row), row->record);
        }
    m_finished = true;
    if (m_settings.liveTable) {
        m_drawTimer->stop();
        drawTable();
    }
    emit finished();
}

int BatchRun::indexOf(const Row &row) const
{
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].get() == &row)
            return int(i);
    return -1;
}

void BatchRun::startRows()
{
    if (m_interrupts > 0)
        return;
    ++m_startDepth;
    // A row waits behind every earlier row that reaches the same thing, running or not.
    QSet<QString> taken;
    for (auto &row : m_rows) {
        if (row->state == Row::State::Done)
            continue;
        const QStringList &resources = row->plan.resources;
        const bool free = std::none_of(resources.begin(), resources.end(),
                                       [&](const QString &resource) { return taken.contains(resource); });
        if (row->state == Row::State::Waiting && m_running < m_settings.jobs && free)
            start(*row);
        for (const QString &resource : resources)
            taken.insert(resource);
    }
    --m_startDepth;
}

quint16 BatchRun::reserveListenPort()
{
    // The kernel's pick among ports free right now, never one a running row
    // holds or one the plan gives a row of its own.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t size = sizeof address;
        quint16 port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        if (port != 0 && !m_listenPorts.contains(port) && !m_planPorts.contains(port)) {
            m_listenPorts.insert(port);
            return port;
        }
    }
    return 0;
}

void BatchRun::start(Row &row)
{
    row.state = Row::State::Running;
    ++m_running;
    row.started = QDateTime::currentDateTimeUtc();
    row.clock.start();

    QStringList arguments{row.plan.family};
    arguments << row.plan.arguments;
    if (!row.plan.freePortOption.isEmpty()) {
        row.listenPort = reserveListenPort();
        if (row.listenPort)
            arguments << QStringLiteral("--%1=%2").arg(row.plan.freePortOption).arg(row.listenPort);
    }
    arguments << QStringLiteral("--json");

    row.process = new RowProcess(this);
    row.process->setStandardInputFile(QProcess::nullDevice());
    // The child's Ctrl-C comes with this process's end (QProcess forks from
    // this, the main, thread); the run id finds its history record.
    row.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kBatchPidVariable), QString::number(QCoreApplication::applicationPid()));
    environment.insert(QLatin1String(kRunIdVariable), row.runId);
    row.process->setProcessEnvironment(environment);
    connect(row.process, &QProcess::readyReadStandardOutput, this,
            [this, &row] { row.output += row.process->readAllStandardOutput(); });
    connect(row.process, &QProcess::readyReadStandardError, this, [this, &row] { readProgress(row); });
    connect(row.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, &row] { finish(row); });
    connect(row.process, &QProcess::errorOccurred, this, [this, &row](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(row);
    });

    row.deadline = new QTimer(this);
    row.deadline->setSingleShot(true);
    connect(row.deadline, &QTimer::timeout, this, [this, &row] {
        row.timedOut = true;
        event(row, QStringLiteral("time-out after %1, stopping").arg(secondsText(m_settings.rowTimeoutMs)));
        interrupt(row);
    });
    row.deadline->start(int(qMin<qint64>(m_settings.rowTimeoutMs, INT_MAX)));

    event(row, QStringLiteral("started"));
    emit rowStarted(indexOf(row));
    row.process->start(m_settings.program, arguments);
}

void BatchRun::interrupt(Row &row)
{
    if (row.state != Row::State::Running || row.interrupted || !row.process)
        return;
    row.interrupted = true;
    const qint64 pid = row.process->processId();
    if (pid > 0)
        ::kill(pid_t(pid), SIGINT);
    // A child that does not end after its Ctrl-C is ended; its group goes with it.
    row.killer = new QTimer(this);
    row.killer->setSingleShot(true);
    connect(row.killer, &QTimer::timeout, this, [&row] {
        const qint64 id = row.process->processId();
        if (id > 0) {
            row.killed = true;
            ::kill(-pid_t(id), SIGKILL);
        }
    });
    row.killer->start(int(m_settings.graceMs));
}

void BatchRun::abort()
{
    if (++m_interrupts > 1)
        return;
    for (auto &row : m_rows)
        if (row->state == Row::State::Running) {
            event(*row, QStringLiteral("cancelling"));
            interrupt(*row);
        }
}

void BatchRun::onInterruptSignal()
{
    abort();
    if (m_interrupts == 1)
        return;
    // A second signal must not cut a row's cancel half-way, as it does not
    // in a single command; a row that hangs is still killed after its grace.
    std::fwrite(kCancellingLine, 1, sizeof kCancellingLine - 1, stderr);
    std::fflush(stderr);
}

void BatchRun::readProgress(Row &row)
{
    // The child's progress lines (stderr is no terminal): "LABEL: N%".
    static const QRegularExpression progress(QStringLiteral(": (\\d{1,3})%$"));
    row.errorLine += row.process->readAllStandardError();
    int end;
    while ((end = row.errorLine.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(row.errorLine.left(end)).trimmed();
        row.errorLine.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        row.lastErrorLine = line;
        const QRegularExpressionMatch match = progress.match(line);
        if (match.hasMatch()) {
            const int percent = qMin(100, match.captured(1).toInt());
            if (percent != row.percent) {
                row.percent = percent;
                if (!m_settings.liveTable)
                    event(row, QStringLiteral("%1%").arg(percent));
                emit rowProgress(indexOf(row), percent);
            }
        }
    }
}

void BatchRun::finish(Row &row)
{
    if (row.state != Row::State::Running)
        return;
    row.state = Row::State::Done;
    --m_running;
    row.deadline->stop();
    if (row.killer)
        row.killer->stop();
    if (row.listenPort)
        m_listenPorts.remove(row.listenPort);
    row.output += row.process->readAllStandardOutput();
    readProgress(row);
    if (!row.errorLine.trimmed().isEmpty())
        row.lastErrorLine = QString::fromUtf8(row.errorLine).trimmed();

    const bool started = row.process->error() != QProcess::FailedToStart;
    const bool normalExit = started && row.process->exitStatus() == QProcess::NormalExit;
    const int exitCode = normalExit ? row.process->exitCode() : -1;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(row.output.trimmed(), &parseError);
    QJsonObject record;
    QString failure;
    // Whether the child added its record to the history (or tried, and said
    // why not): then the batch adds none of its own.
    bool ownRecord = false;
    UpdateRecord recorded;
    if (!started) {
        failure = QStringLiteral("could not start %1: %2").arg(m_settings.program, row.process->errorString());
    } else if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        // Printed after its history record, so a child that died after
        // printing had recorded its run: its record stands.
        record = document.object();
        ownRecord = true;
        const QString result = record.value(QStringLiteral("result")).toString();
        UpdateRecord::Result reported;
        const bool known = UpdateRecord::resultFromName(result, reported);
        // The exit status is the command's own verdict; a report that claims more is not believed.
        if (!known || (normalExit && (result == QLatin1String("updated")) != (exitCode == 0)))
            failure = QStringLiteral("fenlowe-cli ended with status %1 and reported '%2'").arg(exitCode).arg(result);
    } else if (findInHistory(row.runId, recorded)) {
        // It recorded its run and died before printing it.
        record = recorded.toJson();
        ownRecord = true;
    } else if (!normalExit) {
        failure = row.killed ? QStringLiteral("fenlowe-cli did not end after its Ctrl-C and was killed")
                             : QStringLiteral("fenlowe-cli crashed");
    } else {
        failure = QStringLiteral("fenlowe-cli ended with status %1 and no report").arg(exitCode);
    }
    const QString timeOutText =
        QStringLiteral("row time-out: stopped after %1").arg(secondsText(m_settings.rowTimeoutMs));
    if (!failure.isEmpty() && !row.lastErrorLine.isEmpty() && record.isEmpty())
        failure += QStringLiteral(" (last line: %1)").arg(row.lastErrorLine);
    // A command that ended without its record (a crash, a kill) could not
    // add it to the history; the batch adds what it knows instead.
    if (!ownRecord) {
        UpdateRecord own = rowRecord(row.plan, UpdateRecord::Result::Failed);
        own.started = row.started;
        own.seconds = double(row.clock.elapsed()) / 1000.0;
        own.message = row.timedOut ? timeOutText : failure;
        record = own.toJson();
        own.user = currentUserName();
        own.host = currentHostName();
        if (started && m_settings.recordLater) {
            recordInHistoryLater(own);
        } else if (started) {
            QString error;
            if (!recordInHistory(own, &error)) {
                const QByteArray line = QStringLiteral("fenlowe-cli batch: line %1: not added to the history: %2\n")
                                            .arg(row.plan.line)
                                            .arg(error)
                                            .toUtf8();
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            }
        }
    }
    const bool updated = failure.isEmpty() && record.value(QStringLiteral("result")).toString() == QLatin1String("updated");
    if (!failure.isEmpty()) {
        record.insert(QStringLiteral("result"), QStringLiteral("failed"));
        record.insert(QStringLiteral("message"), failure);
    }
    // A row that updated its device stays updated, however late; any other
    // row past its time-out is failed by it.
    if (row.timedOut) {
        record.insert(QStringLiteral("timedOut"), true);
        if (!updated) {
            record.insert(QStringLiteral("result"), QStringLiteral("failed"));
            record.insert(QStringLiteral("message"), timeOutText);
        }
    }
    record.insert(QStringLiteral("line"), row.plan.line);
    row.record = record;

    const QString result = record.value(QStringLiteral("result")).toString();
    const QString message = record.value(QStringLiteral("message")).toString();
    event(row, message.isEmpty() || result == QLatin1String("updated") ? result : result + QStringLiteral(": ") + message);
    row.process->deleteLater();
    row.process = nullptr;
    emit rowFinished(indexOf(row), row.record);
    startRows();
    if (m_running == 0 && m_startDepth == 0)
        complete();
}

void BatchRun::event(const Row &row, const QString &text)
{
    if (m_settings.liveTable || !m_settings.out)
        return;
    const QByteArray line = QStringLiteral("line %1 %2 %3: %4\n")
                                .arg(row.plan.line)
                                .arg(row.plan.family, row.plan.target, QString(text).replace(QLatin1Char('\n'), QStringLiteral(" / ")))
                                .toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), m_settings.out);
    std::fflush(m_settings.out);
}

void BatchRun::drawTable()
{
    QString text;
    int lines = 0;
    auto add = [&](const QString &line) {
        text += QStringLiteral("\r") + line + QStringLiteral("\x1b[K\n");
        ++lines;
    };
    add(QStringLiteral("%1  %2  %3  %4  %5").arg(QStringLiteral("LINE"), 5).arg(QStringLiteral("FAMILY"), -7)
            .arg(QStringLiteral("TARGET"), -20).arg(QStringLiteral("STATE"), -10).arg(QStringLiteral("%"), 4));
    for (const auto &row : m_rows) {
        QString state;
        switch (row->state) {
        case Row::State::Waiting: state = QStringLiteral("waiting"); break;
        case Row::State::Running:
            state = row->interrupted ? QStringLiteral("stopping") : QStringLiteral("running");
            break;
        case Row::State::Done:
        case Row::State::NotRun: state = row->record.value(QStringLiteral("result")).toString(); break;
        }
        add(QStringLiteral("%1  %2  %3  %4  %5")
                .arg(row->plan.line, 5)
                .arg(row->plan.family, -7)
                .arg(row->plan.target, -20)
                .arg(state, -10)
                .arg(row->percent >= 0 ? QString::number(row->percent) : QString(), 4));
    }
    // Redrawn only when a row changed, so a terminal's scrollback stays quiet.
    if (text == m_drawnText)
        return;
    m_drawnText = text;
    if (m_drawnLines > 0)
        text.prepend(QStringLiteral("\x1b[%1A").arg(m_drawnLines));
    m_drawnLines = lines;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_settings.out);
    std::fflush(m_settings.out);
}

QJsonArray BatchRun::records() const
{
    QJsonArray array;
    for (const auto &row : m_rows)
        array.append(row->record);
    return array;
}

int BatchRun::count(const QString &result) const
{
    int n = 0;
    for (const auto &row : m_rows)
        n += row->record.value(QStringLiteral("result")).toString() == result;
    return n;
}
