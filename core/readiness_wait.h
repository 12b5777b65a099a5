#pragma once

#include <chrono>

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
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_end;
};

enum class Wait {
    Ready,    // something to read (or room to write); also a hang-up, which the read then reports
    TimedOut, // the deadline passed first
    Failed,   // the descriptor is invalid or in error
};

Wait readable(int fd, const Deadline &deadline);
Wait writable(int fd, const Deadline &deadline);

} // namespace readiness
