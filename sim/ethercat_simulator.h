#pragma once

// EthercatSegment on a network card: an AF_PACKET raw socket on a named interface
// takes every EtherCAT frame (kEtherType 0x88A4) that arrives, runs it through
// the segment on the runner's own thread and sends the returned frame back out
// of the same interface. Needs root or CAP_NET_RAW. Use it on a veth end or
// in a network namespace made for the purpose, never on a plant network.
//
//   EthercatSimulator sim(config);
//   if (!sim.start(QStringLiteral("veth1"))) qWarning() << sim.errorString();
//   ... master runs on the peer interface ...
//   sim.stop(); sim.segment().receivedFile();

#include "sim/ethercat_segment.h"

#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

class EthercatSimulator
{
public:
    explicit EthercatSimulator(const EthercatSegmentConfig &config = EthercatSegmentConfig());
    ~EthercatSimulator();
    EthercatSimulator(const EthercatSimulator &) = delete;
    EthercatSimulator &operator=(const EthercatSimulator &) = delete;

    // Opens the socket on `interfaceName` and starts the thread; false with
    // errorString() when the interface is unknown or the socket cannot be opened.
    bool start(const QString &interfaceName);
    // The same with the interface inside the named network namespace (as
    // "ip netns add" makes them, under /run/netns): the socket is opened
    // there and keeps to it, while the process stays where it is. Lets a test
    // keep the simulator in-process, records and fault switches at hand.
    bool start(const QString &interfaceName, const QString &networkNamespace);
    void stop();
    bool isRunning() const { return m_thread.joinable(); }
    QString errorString() const;
    QString interfaceName() const { return m_interface; }

    // The segment behind the socket: its record and fault switches are safe to
    // use while running.
    EthercatSegment &segment() { return m_segment; }
    const EthercatSegment &segment() const { return m_segment; }

    int framesAnswered() const { return m_answered.load(); }

    // The segment's power and link (see EthercatSegment), for symmetry with the
    // other simulators.
    void powerOff() { m_segment.powerOff(); }
    void powerOn() { m_segment.powerOn(); }
    void powerCycle() { m_segment.powerCycle(); }
    bool powered() const { return m_segment.powered(); }
    void setLinkUp(bool up) { m_segment.setLinkUp(up); }
    bool linkUp() const { return m_segment.linkUp(); }

private:
    void run();
    bool open(const QString &interfaceName, QString *error);

    EthercatSegment m_segment;
    QString m_interface;
    mutable std::mutex m_errorMutex;
    QString m_error;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_answered{0};
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    int m_ifindex = 0;
};
