#pragma once

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

// The one way a transport waits for its device: a steady-clock deadline in
// milliseconds, and a poll on the descriptor until it is ready or the deadline
// has passed. A signal that interrupts the poll does not cut the wait short;
// the clock keeps running, so a retried wait never extends the bound.
namespace readiness {

class Deadline
{
public:
    // A deadline `ms` milliseconds from now; 0 or less has passed already.
    explicit Deadline(int ms);

    // Milliseconds left, rounded up, never below 0.
    int remainingMs() const;
    bool passed() const;
    int elapsedMs() const;

private:
    // Nanoseconds on the steady clock, as plain integers: a transport asks for
    // every datagram it waits for.
    std::int64_t m_startNs;
    std::int64_t m_endNs;
};

enum class Wait {
    Ready,    // something to read (or room to write); also a hang-up, which the read then reports
    TimedOut, // the deadline passed first
    Failed,   // the descriptor is invalid or in error
};

Wait readable(int fd, const Deadline &deadline);
Wait writable(int fd, const Deadline &deadline);

// The same wait for a socket in blocking mode, folded into the receive itself:
// the socket's receive time-out (SO_RCVTIMEO) is set to the time left, and only
// when that differs from what it holds, so a reply that is already there or
// arrives within the bound costs one call. A deadline that has passed makes one
// receive that does not block. A signal or a time-out that ends early receives
// again with what is left; the deadline alone decides.
class TimedReceive
{
public:
    // Calls `receive(flags)` (a recv/recvfrom on `fd` that adds `flags` to its
    // own) until it returns something other than a time-out or an interruption,
    // or the deadline passes. Returns what the last call returned; after a
    // time-out errno is EAGAIN.
    template <typename Receive>
    ssize_t operator()(int fd, const Deadline &deadline, Receive &&receive)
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
            if (got >= 0 || !again(leftMs, deadline))
                return got;
        }
    }

    // Forget the time-out set on the socket, e.g. after it was closed or replaced.
    void reset() { m_armedMs = -1; }

private:
    bool arm(int fd, int ms);
    // After a receive that failed: true when it is to be made again; false with
    // errno EAGAIN for a time-out, or the receive's own error.
    static bool again(int leftMs, const Deadline &deadline);

    int m_armedMs = -1;
};

} // namespace readiness
