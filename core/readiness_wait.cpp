#include "core/readiness_wait.h"

#include <cerrno>
#include <poll.h>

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

} // namespace readiness
