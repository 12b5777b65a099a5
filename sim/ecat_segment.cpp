#include "sim/ecat_segment.h"

struct EcatSegment::Slave
{
};

struct EcatSegment::Datagram
{
};

EcatSegment::EcatSegment(const EcatSegmentConfig &config) : m_config(config), m_faults(config.faults) {}
EcatSegment::~EcatSegment() = default;

QByteArray EcatSegment::process(const QByteArray &) { return QByteArray(); }
void EcatSegment::setFaults(const EcatFaults &faults) { std::lock_guard<std::mutex> lock(m_mutex); m_faults = faults; }
void EcatSegment::reset() {}
void EcatSegment::setEventObserver(std::function<void(const QString &)> observer) { std::lock_guard<std::mutex> lock(m_mutex); m_observer = std::move(observer); }
quint8 EcatSegment::alState(int) const { return 0; }
quint16 EcatSegment::alStatusCode(int) const { return 0; }
quint16 EcatSegment::stationAddress(int) const { return 0; }
QVector<EcatStateRequest> EcatSegment::stateRequests() const { return {}; }
QVector<quint8> EcatSegment::stateRequests(int) const { return {}; }
QVector<EcatSdoDownload> EcatSegment::sdoDownloads() const { return {}; }
bool EcatSegment::unlocked() const { return false; }
EcatFoeRecord EcatSegment::foe() const { return {}; }
QByteArray EcatSegment::receivedFile() const { return {}; }
QByteArray EcatSegment::receivedFileName() const { return {}; }
bool EcatSegment::fileComplete() const { return false; }
bool EcatSegment::ioSlaveTouched() const { return false; }
QStringList EcatSegment::ioSlaveTouches() const { return {}; }
QVector<quint16> EcatSegment::eepromReads(int) const { return {}; }
int EcatSegment::framesSeen() const { return 0; }
int EcatSegment::framesLost() const { return 0; }
int EcatSegment::mailboxWrites(int) const { return 0; }
void EcatSegment::processDatagram(Datagram &) {}
void EcatSegment::advanceClocks() {}
void EcatSegment::note(const QString &) {}
