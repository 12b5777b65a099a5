#include "ethercat/firmware_updator_thread.h"
#include "ethercat/ecat_update.h"

FirmwareUpdatorThread::FirmwareUpdatorThread(const QString &ifname, quint8 slave, const QString &filePath,
                                             QObject *parent, const EcatTiming &timing)
    : QThread(parent), ifname(ifname), slave(slave), filePath(filePath), m_timing(timing)
{
}

void FirmwareUpdatorThread::run()
{
    const QByteArray name = ifname.toUtf8();
    const QByteArray path = filePath.toUtf8();
    ethercat::EcatRunReport report;
    const int result = ethercat::ecatUpdateFirmware(name.constData(), slave, path.constData(), m_timing, &report);
    m_failed = result <= 0;
    m_failureDetail = report.cardOpened ? QString() : ethercat::cardOpenAdvice(report.cardError);
    emit done();
}
