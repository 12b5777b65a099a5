/*
 * Passes the configuration to m_segment; start() keeps the interface name, returns false and
 * leaves a text that errorString() reads under the same mutex.
 */
#include "sim/ecat_simulator.h"

EcatSimulator::EcatSimulator(const EcatSegmentConfig &config) : m_segment(config) {}
EcatSimulator::~EcatSimulator() { stop(); }
bool EcatSimulator::start(const QString &interfaceName)
{
    m_interface = interfaceName;
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_error = QStringLiteral("not yet available");
    return false;
}
void EcatSimulator::stop() {}
QString EcatSimulator::errorString() const { std::lock_guard<std::mutex> lock(m_errorMutex); return m_error; }
void EcatSimulator::run() {}
