#include "ui/firmware_updator_thread.h"

#include <QByteArray>
#include <QMetaObject>

// The work's UpdateUi on the worker thread. Every call for the host is queued
// to this object's thread; nothing here waits for the GUI thread, so a GUI
// thread that waits for the worker's end can never hold it up.
class FirmwareUpdatorThread::ForwardingUi : public UpdateUi
{
public:
    explicit ForwardingUi(FirmwareUpdatorThread &worker) : m_worker(worker) {}

    void showMessage(Icon icon, const QString &title, const QString &text, Parent parent) override
    {
        // Settled here for the icon, as the work's own host would have settled it.
        const QString detail = takeDeviceDetail(icon);
        toHost([icon, title, text, parent, detail](FirmwareUpdatorThread &worker) {
            if (worker.stopRequested())
                return;
            if (!detail.isEmpty())
                worker.m_host.outcomeDetail(detail);
            worker.m_host.showMessage(icon, title, text, parent);
        });
    }

    // The window's dialog belongs to the wait, not to the work: it stays the
    // busy indicator it was started as, rather than being replaced or made to
    // follow every segment.
    void progressStart(const QString &, const QString &, int, int, int) override {}
    void progressLabel(const QString &) override {}
    void progressRange(int, int) override {}
    void progressValue(int) override {}
    void progressClose() override {}
    // So is the button: it comes back when the worker has ended.
    void setUpdateEnabled(bool) override {}

    bool cancelled() const override { return m_worker.stopRequested(); }
    // pause() is UpdateUi's own: a sleep against a deadline, on this thread.

    void saveSettings() override
    {
        toHost([](FirmwareUpdatorThread &worker) { worker.m_host.saveSettings(); });
    }
    void packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint) override
    {
        toHost([keyName, scope, fingerprint](FirmwareUpdatorThread &worker) {
            worker.m_host.packageSigned(keyName, scope, fingerprint);
        });
    }
    void identityRead(const QString &key, const QJsonValue &value) override
    {
        toHost([key, value](FirmwareUpdatorThread &worker) { worker.m_host.identityRead(key, value); });
    }
    void imageLoaded(const quint8 *data, qint64 length) override
    {
        // A copy: the work's buffer may be gone or changed by the time it arrives.
        const QByteArray image(reinterpret_cast<const char *>(data), int(length));
        toHost([image](FirmwareUpdatorThread &worker) {
            worker.m_host.imageLoaded(reinterpret_cast<const quint8 *>(image.constData()), image.size());
        });
    }

private:
    template <typename Call>
    void toHost(Call call)
    {
        FirmwareUpdatorThread *worker = &m_worker;
        // Posted to the worker object, which lives on the GUI thread; deleting
        // it drops what has not arrived yet.
        QMetaObject::invokeMethod(worker, [worker, call] { call(*worker); }, Qt::QueuedConnection);
    }

    FirmwareUpdatorThread &m_worker;
};

FirmwareUpdatorThread::FirmwareUpdatorThread(Work work, UpdateUi &host, QObject *parent)
    : QThread(parent), m_work(std::move(work)), m_host(host)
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
    if (m_work)
        m_work(ui);
    emit done();
}
