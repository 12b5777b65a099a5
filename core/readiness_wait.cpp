#include "core/readiness_wait.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace readiness {

using Clock = std::chrono::steady_clock;

Deadline::Deadline(int ms) : m_start(Clock::now()), m_end(m_start + std::chrono::milliseconds(ms > 0 ? ms : 0)) {}

int Deadline::remainingMs() const
{
    const auto left = m_end - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up: a wait of "0 ms" would poll without waiting and spin.
    return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool Deadline::passed() const
{
    return Clock::now() >= m_end;
}

int Deadline::elapsedMs() const
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count());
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

ssize_t TimedReceive::operator()(int fd, const Deadline &deadline,
                                 const std::function<ssize_t(int flags)> &receive)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        const int leftMs = deadline.remainingMs();
        // SO_RCVTIMEO 0 would mean "for ever": a passed deadline asks without waiting.
        if (leftMs > 0 && !arm(fd, leftMs))
            return -1;
        const ssize_t got = receive(leftMs > 0 ? 0 : MSG_DONTWAIT);
        if (got >= 0)
            return got;
        const int error = errno;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)
            return -1;
        // The socket's timer may end a hair early, and a signal cuts it short.
        if (leftMs > 0 && !deadline.passed())
            continue;
        errno = EAGAIN;
        return -1;
    }
}

} // namespace readiness
