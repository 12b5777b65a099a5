#pragma once

#include "ethercat/ethercat_update.h"

#include <QString>
#include <QThread>
#include <atomic>

// Runs one EtherCAT update on its own thread. It touches no widget: the run
// reaches the window through an UpdateUi that emits queued signals, and the
// tab reads failed() and report() only after done(). stop() sets the flag the
// run's UpdateUi reports as cancelled().
class FirmwareUpdatorThread : public QThread
{
    Q_OBJECT

public:
    FirmwareUpdatorThread(ethercat::EthercatUpdateRequest request, QObject *parent = nullptr);
    ~FirmwareUpdatorThread() override;

    // Ends the run early: the FoE write stops at once, PRE-OP is still requested.
    void stop() { m_stop = true; }
    bool stopRequested() const { return m_stop.load(); }

    bool failed() const { return m_failed; }
    const ethercat::EthercatRunReport &report() const { return m_report; }

signals:
    void done();
    // The download's progress in bytes, forwarded from the run.
    void progress(int value, int maximum);
    // A message of the run, forwarded for the window to show.
    void message(int icon, const QString &title, const QString &text);

protected:
    void run() override;

private:
    const ethercat::EthercatUpdateRequest m_request;
    std::atomic<bool> m_stop{false};
    bool m_failed = true;
    ethercat::EthercatRunReport m_report;
};
