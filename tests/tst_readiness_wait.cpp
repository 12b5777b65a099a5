// The readiness wait every transport uses: ready at once when data is there,
// a deadline that is never cut short, hang-ups and bad descriptors told apart.

#include "core/readiness_wait.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using readiness::Deadline;
using readiness::Wait;

Q_DECLARE_METATYPE(readiness::Wait)

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a pipe or socket pair; closes what is still open.
struct Ends
{
    int fd[2] = {-1, -1};

    explicit Ends(bool socketPair = false)
    {
        const int made = socketPair ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)
                                    : ::pipe2(fd, O_CLOEXEC | O_NONBLOCK);
        if (made != 0)
            fd[0] = fd[1] = -1;
    }
    ~Ends()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i)
    {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
    int reader() const { return fd[0]; }
    int writer() const { return fd[1]; }
};

qint64 msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<int> signalsTaken{0};

void takeSignal(int)
{
    ++signalsTaken;
}

// Sends SIGUSR1 to the constructing thread every 10 ms until destroyed, with a
// handler installed without SA_RESTART, so every blocking call there is cut
// short with EINTR.
class Interrupter
{
public:
    Interrupter() : m_target(::pthread_self())
    {
        struct sigaction action{};
        action.sa_handler = takeSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        m_installed = ::sigaction(SIGUSR1, &action, &m_previous) == 0;
        signalsTaken = 0;
        m_thread = std::thread([this] {
            do {
                ::pthread_kill(m_target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } while (m_running);
        });
    }
    ~Interrupter() { stop(); }
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        if (m_installed)
            ::sigaction(SIGUSR1, &m_previous, nullptr);
        m_installed = false;
    }
    bool installed() const { return m_installed; }

private:
    const pthread_t m_target;
    struct sigaction m_previous{};
    bool m_installed = false;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

} // namespace

class TestReadinessWait : public QObject
{
    Q_OBJECT

private slots:
    void deadline();
    void readableWithData_data();
    void readableWithData();
    void timeOutKeepsItsBound_data();
    void timeOutKeepsItsBound();
    void signalDoesNotCutTheWaitShort();
    void hangUpIsReadable_data();
    void hangUpIsReadable();
    void invalidDescriptor_data();
    void invalidDescriptor();
    void timedReceive_data();
    void timedReceive();
    void timedReceiveSignalDoesNotCutTheWaitShort();
};

void TestReadinessWait::deadline()
{
    const Deadline gone(0);
    QVERIFY(gone.passed());
    QCOMPARE(gone.remainingMs(), 0);
    QVERIFY(Deadline(-20).passed());
    QCOMPARE(Deadline(-20).remainingMs(), 0);

    const Deadline ahead(60000);
    QVERIFY(!ahead.passed());
    QVERIFY(ahead.remainingMs() > 0);
    QVERIFY(ahead.remainingMs() <= 60000);
    QVERIFY(ahead.elapsedMs() >= 0);
}

// Data that is already there is taken even when the deadline has passed, which
// is how a transport drains what arrived without waiting.
void TestReadinessWait::readableWithData_data()
{
    QTest::addColumn<int>("deadlineMs");
    QTest::newRow("generous deadline") << 60000;
    QTest::newRow("deadline already passed") << 0;
}

void TestReadinessWait::readableWithData()
{
    QFETCH(int, deadlineMs);
    Ends pipe;
    QVERIFY(pipe.reader() >= 0);
    QCOMPARE(::write(pipe.writer(), "x", 1), ssize_t(1));
    QCOMPARE(readiness::readable(pipe.reader(), Deadline(deadlineMs)), Wait::Ready);
    QCOMPARE(readiness::writable(pipe.writer(), Deadline(deadlineMs)), Wait::Ready);
}

void TestReadinessWait::timeOutKeepsItsBound_data()
{
    QTest::addColumn<bool>("waitToWrite");
    QTest::newRow("readable on an empty pipe") << false;
    QTest::newRow("writable on a full pipe") << true;
}

void TestReadinessWait::timeOutKeepsItsBound()
{
    QFETCH(bool, waitToWrite);
    Ends pipe;
    QVERIFY(pipe.reader() >= 0);
    if (waitToWrite) {
        const QByteArray chunk(4096, 'f');
        while (::write(pipe.writer(), chunk.constData(), size_t(chunk.size())) > 0) {
        }
        QCOMPARE(errno, EAGAIN);
    }
    const int boundMs = 150;
    const auto start = Clock::now();
    const Deadline deadline(boundMs);
    const Wait result = waitToWrite ? readiness::writable(pipe.writer(), deadline)
                                    : readiness::readable(pipe.reader(), deadline);
    QCOMPARE(result, Wait::TimedOut);
    QVERIFY(deadline.passed());
    QVERIFY2(msSince(start) >= boundMs, qPrintable(QString::number(msSince(start))));
}

// A signal handler installed without SA_RESTART makes poll() return EINTR; the
// wait goes on until its own deadline.
void TestReadinessWait::signalDoesNotCutTheWaitShort()
{
    Ends pipe;
    QVERIFY(pipe.reader() >= 0);
    Interrupter interrupter;
    QVERIFY(interrupter.installed());
    const int boundMs = 300;
    const auto start = Clock::now();
    const Wait result = readiness::readable(pipe.reader(), Deadline(boundMs));
    const qint64 waited = msSince(start);
    interrupter.stop();

    QCOMPARE(result, Wait::TimedOut);
    QVERIFY2(waited >= boundMs, qPrintable(QString::number(waited)));
    QVERIFY(signalsTaken > 0);
}

// A hang-up wakes the reader, whose read then reports the end.
void TestReadinessWait::hangUpIsReadable_data()
{
    QTest::addColumn<bool>("socketPair");
    QTest::newRow("pipe, writer closed") << false;
    QTest::newRow("socket pair, peer closed") << true;
}

void TestReadinessWait::hangUpIsReadable()
{
    QFETCH(bool, socketPair);
    Ends ends(socketPair);
    QVERIFY(ends.reader() >= 0);
    ends.closeEnd(1);
    QCOMPARE(readiness::readable(ends.reader(), Deadline(60000)), Wait::Ready);
    char byte = 0;
    QCOMPARE(::read(ends.reader(), &byte, 1), ssize_t(0));
}

void TestReadinessWait::invalidDescriptor_data()
{
    QTest::addColumn<bool>("closedNumber");
    QTest::newRow("negative") << false;
    QTest::newRow("closed descriptor") << true;
}

void TestReadinessWait::invalidDescriptor()
{
    QFETCH(bool, closedNumber);
    int fd = -1;
    if (closedNumber) {
        Ends pipe;
        fd = pipe.reader();
        QVERIFY(fd >= 0);
    } // both ends closed here; nothing in this test opens a descriptor meanwhile
    QCOMPARE(readiness::readable(fd, Deadline(60000)), Wait::Failed);
    QCOMPARE(readiness::writable(fd, Deadline(60000)), Wait::Failed);
}

namespace {

// A blocking datagram socket pair, as the coupler's UDP socket is.
struct DatagramPair : Ends
{
    DatagramPair()
    {
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd) != 0)
            fd[0] = fd[1] = -1;
    }
};

} // namespace

// The receive that is its own wait: one call when the datagram is there or
// comes within the bound, the socket's time-out set only when it changes, and
// a time-out that keeps its bound.
void TestReadinessWait::timedReceive_data()
{
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<int>("sendAfterMs"); // -1: nothing is sent
    QTest::addColumn<bool>("received");
    QTest::addColumn<int>("calls");       // receive calls of the second wait
    QTest::newRow("already there") << 200 << 0 << true << 1;
    QTest::newRow("there, deadline passed") << 0 << 0 << true << 1;
    QTest::newRow("arrives within the bound") << 5000 << 30 << true << 1;
    QTest::newRow("nothing, deadline passed") << 0 << -1 << false << 1;
    QTest::newRow("nothing within the bound") << 120 << -1 << false << -1;
}

void TestReadinessWait::timedReceive()
{
    QFETCH(int, boundMs);
    QFETCH(int, sendAfterMs);
    QFETCH(bool, received);
    QFETCH(int, calls);
    DatagramPair pair;
    QVERIFY(pair.reader() >= 0);
    readiness::TimedReceive receive;
    int made = 0;
    char byte = 0;
    const auto once = [&](int flags) {
        ++made;
        return ::recv(pair.reader(), &byte, 1, flags);
    };
    // A first wait with the same bound arms the socket, so the second shows the
    // cost of a wait on an armed socket.
    if (boundMs > 0) {
        QCOMPARE(::send(pair.writer(), "a", 1, 0), ssize_t(1));
        QCOMPARE(receive(pair.reader(), Deadline(boundMs), once), ssize_t(1));
    }
    made = 0;
    if (sendAfterMs == 0)
        QCOMPARE(::send(pair.writer(), "b", 1, 0), ssize_t(1));
    std::thread sender([&] {
        if (sendAfterMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sendAfterMs));
            ::send(pair.writer(), "b", 1, 0);
        }
    });
    const auto start = Clock::now();
    const ssize_t got = receive(pair.reader(), Deadline(boundMs), once);
    const int error = errno;
    const qint64 waited = msSince(start);
    sender.join();
    if (received) {
        QCOMPARE(got, ssize_t(1));
        QCOMPARE(byte, 'b');
    } else {
        QCOMPARE(got, ssize_t(-1));
        QCOMPARE(error, EAGAIN);
        QVERIFY2(waited >= boundMs, qPrintable(QString::number(waited)));
    }
    if (calls > 0)
        QCOMPARE(made, calls);
}

// A signal handler without SA_RESTART cuts a socket's timed receive short with
// EINTR; the wait goes on with what is left of its deadline.
void TestReadinessWait::timedReceiveSignalDoesNotCutTheWaitShort()
{
    DatagramPair pair;
    QVERIFY(pair.reader() >= 0);
    Interrupter interrupter;
    QVERIFY(interrupter.installed());
    const int boundMs = 300;
    readiness::TimedReceive receive;
    char byte = 0;
    const auto start = Clock::now();
    const ssize_t got = receive(pair.reader(), Deadline(boundMs),
                                [&](int flags) { return ::recv(pair.reader(), &byte, 1, flags); });
    const int error = errno;
    const qint64 waited = msSince(start);
    interrupter.stop();

    QCOMPARE(got, ssize_t(-1));
    QCOMPARE(error, EAGAIN);
    QVERIFY2(waited >= boundMs, qPrintable(QString::number(waited)));
    QVERIFY(signalsTaken > 0);
}

QTEST_GUILESS_MAIN(TestReadinessWait)
#include "tst_readiness_wait.moc"
