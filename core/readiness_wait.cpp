#include "core/readiness_wait.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace readiness {

namespace {

constexpr std::int64_t kNsPerMs = 1000000;

// The steady clock (CLOCK_MONOTONIC), in nanoseconds.
std::int64_t nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

Deadline::Deadline(int ms) : m_startNs(nowNs()), m_endNs(m_startNs + (ms > 0 ? ms : 0) * kNsPerMs) {}

int Deadline::remainingMs() const
{
    const std::int64_t left = m_endNs - nowNs();
    if (left <= 0)
        return 0;
    // Rounded up: a wait of "0 ms" would poll without waiting and spin.
    return int((left + kNsPerMs - 1) / kNsPerMs);
}

bool Deadline::passed() const
{
    return nowNs() >= m_endNs;
}

int Deadline::elapsedMs() const
{
    return int((nowNs() - m_startNs) / kNsPerMs);
}

namespace {

Wait waitFor(int fd, short events, const Deadline &deadline)
{
    if (fd < 0)
        return Wait::Failed;
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, deadline.remainingMs());
        if (ready < 0) {
            if (errno == EINTR && !deadline.passed())
                continue;
            return errno == EINTR ? Wait::TimedOut : Wait::Failed;
        }
        if (ready == 0) {
            // poll's own clock may end a hair early; only the deadline decides.
            if (!deadline.passed())
                continue;
            return Wait::TimedOut;
        }
        if (p.revents & events)
            return Wait::Ready;
        if (p.revents & POLLNVAL)
            return Wait::Failed;
        if (p.revents & POLLHUP)
            return events == POLLIN ? Wait::Ready : Wait::Failed;
        return Wait::Failed; // POLLERR
    }
}

} // namespace

Wait readable(int fd, const Deadline &deadline)
{
    return waitFor(fd, POLLIN, deadline);
}

Wait writable(int fd, const Deadline &deadline)
{
    return waitFor(fd, POLLOUT, deadline);
}

bool TimedReceive::arm(int fd, int ms)
{
    if (ms == m_armedMs)
        return true;
    const timeval timeout{ms / 1000, (ms % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return false;
    m_armedMs = ms;
    return true;
}

bool TimedReceive::again(int leftMs, const Deadline &deadline)
{
    const int error = errno;
    if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)
        return false;
    // The socket's timer may end a hair early, and a signal cuts it short.
    if (leftMs > 0 && !deadline.passed())
        return true;
    errno = EAGAIN;
    return false;
}

} // namespace readiness
