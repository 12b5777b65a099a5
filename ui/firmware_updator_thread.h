#pragma once

#include "core/update_ui.h"

#include <QThread>
#include <atomic>
#include <functional>

// Runs one update on its own thread, for a run too long to hold the GUI thread
// (WidgetUpdateUi::runOnWorker starts it and waits for it). The work never
// touches a widget: it gets an UpdateUi whose calls are queued to `host` on the
// thread this object lives in, the GUI thread, in the order they were made,
// and whose cancelled() is stop(). The host must outlive this object.
class FirmwareUpdatorThread : public QThread
{
    Q_OBJECT

public:
    using Work = std::function<void(UpdateUi &ui)>;

    FirmwareUpdatorThread(Work work, UpdateUi &host, QObject *parent = nullptr);
    // Stops a run still going and waits for its end: no thread outlives its owner.
    ~FirmwareUpdatorThread() override;

    // The work's cancelled() answers true from now on. Its messages are no
    // longer shown, since whoever waited for them has left the run; what it
    // hands over for the run's record still arrives.
    void stop() { m_stop = true; }
    bool stopRequested() const { return m_stop.load(); }

signals:
    // Emitted on the worker thread as the work's last act.
    void done();

protected:
    void run() override;

private:
    class ForwardingUi;

    const Work m_work;
    UpdateUi &m_host;
    std::atomic<bool> m_stop{false};
};
