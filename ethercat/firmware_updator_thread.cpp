#include "ethercat/firmware_updator_thread.h"

#include "core/update_ui.h"

namespace {

// The run's UpdateUi on the worker thread: everything for the window leaves
// as a signal of the worker, which Qt queues to the receiver's (GUI) thread.
class ForwardingUi : public UpdateUi
{
public:
    ForwardingUi(FirmwareUpdatorThread &worker) : m_worker(worker) {}

    void showMessage(Icon icon, const QString &title, const QString &text, Parent) override
    {
        emit m_worker.message(int(icon), title, text);
    }
    void progressStart(const QString &, const QString &, int, int maximum, int value) override
    {
        m_maximum = maximum;
        m_lastPercent = -1;
        progressValue(value);
    }
    void progressLabel(const QString &) override {}
    void progressRange(int, int maximum) override { m_maximum = maximum; }
    void progressValue(int value) override
    {
        // One signal per percent: a segment is a few hundred bytes.
        const int percent = m_maximum > 0 ? int(qint64(value) * 100 / m_maximum) : 0;
        if (percent == m_lastPercent)
            return;
        m_lastPercent = percent;
        emit m_worker.progress(value, m_maximum);
    }
    bool cancelled() const override { return m_worker.stopRequested(); }
    void progressClose() override {}

private:
    FirmwareUpdatorThread &m_worker;
    int m_maximum = 0;
    int m_lastPercent = -1;
};

} // namespace

FirmwareUpdatorThread::FirmwareUpdatorThread(ethercat::EthercatUpdateRequest request, QObject *parent)
    : QThread(parent), m_request(std::move(request))
{
}

FirmwareUpdatorThread::~FirmwareUpdatorThread()
{
    // Never destroyed while it runs: whoever owns it stops and waits first;
    // this is the last guard.
    stop();
    wait();
}

void FirmwareUpdatorThread::run()
{
    ForwardingUi ui(*this);
    m_report = ethercat::ecatUpdateFirmware(m_request, ui);
    m_failed = !ethercat::ethercatOutcome(m_report).succeeded;
    emit done();
}
