#pragma once

#include <QByteArray>
#include <functional>

// An FoE write (File access over EtherCAT) of one file to one slave, built on
// the master's single mailbox exchanges: the write request, then one DATA
// segment per acknowledge. Segments fill the slave's receive mailbox; a file
// that fills its last segment is closed by an empty one.
//
// BUSY from the slave sends the same request again at once; once BUSY has
// lasted the exchange's time-out since its first answer, the write fails. The
// stop check (the run's stop flag) is the transfer's own: it is looked at in
// every loop, the write request's and the wait for each answer included, and
// the write then ends at once. A stop right after a DATA segment whose send
// succeeded returns that send's working counter (positive), without waiting
// for the acknowledge; a stop before any DATA went out returns 0.
namespace ethercat {

class EcMaster;

class FoeTransfer
{
public:
    // `timeoutMs` bounds each answer of the slave, and BUSY. `stop` answers
    // true once the write is to end early; empty: it never is.
    FoeTransfer(EcMaster &master, quint16 slave, int timeoutMs, std::function<bool()> stop = {});

    // Hears the bytes the slave has acknowledged so far.
    void setProgress(std::function<void(int bytes)> progress) { m_progress = std::move(progress); }

    // Sends `size` bytes under `fileName` (cut to the room of the mailbox).
    // The slave's mailbox is the one its entry in the master's table names.
    // Returns the working counter of the last exchange (> 0), or 0 when the
    // stop check ended it before any DATA; throws an EthercatError (TimeoutException,
    // MailboxFailure, FoeFailure) naming the packet when the write fails.
    int write(const QByteArray &fileName, quint32 password, const char *data, int size);

    // The stop check ended the write.
    bool stopped() const { return m_stopped; }

private:
    bool stopRequested() const { return m_stop && m_stop(); }

    EcMaster &m_master;
    quint16 m_slave;
    int m_timeoutMs;
    std::function<bool()> m_stop;
    std::function<void(int)> m_progress;
    bool m_stopped = false;
};

} // namespace ethercat
