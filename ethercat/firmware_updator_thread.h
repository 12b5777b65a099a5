#pragma once

#include "ethercat/ecat_timing.h"

#include <QString>
#include <QThread>

// Runs one EtherCAT update on its own thread. It touches no widget; the tab
// reads failed() and failureDetail() only after done().
class FirmwareUpdatorThread : public QThread
{
    Q_OBJECT

public:
    FirmwareUpdatorThread(const QString &ifname, quint8 slave, const QString &filePath, QObject *parent = nullptr,
                          const EcatTiming &timing = EcatTiming());

    bool failed() const { return m_failed; }
    // Why the card could not be opened, with what to do about it; empty otherwise.
    QString failureDetail() const { return m_failureDetail; }

signals:
    void done();

protected:
    void run() override;

private:
    const QString ifname;
    const quint8 slave;
    const QString filePath;
    const EcatTiming m_timing;
    bool m_failed = true;
    QString m_failureDetail;
};
