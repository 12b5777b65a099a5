#pragma once

#include "core/readiness_wait.h"

#include <QString>
#include <QtGlobal>

// An IPv4 address and UDP port, host byte order.
struct UdpEndpoint
{
    quint32 address = 0;
    quint16 port = 0;

    bool operator==(const UdpEndpoint &o) const { return address == o.address && port == o.port; }
};

// "192.168.0.212:10275"
QString endpointText(const UdpEndpoint &endpoint);

// An IPv4 UDP socket on the operating system's socket calls. Sends never block;
// a receive either returns at once or is itself the bounded wait for a datagram,
// so a reply that comes within the bound costs one call.
class UdpSocket
{
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // Binds to 0.0.0.0:port (no address reuse). False when the socket cannot be made or bound.
    bool bind(quint16 port);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // The port of the last successful bind, which the coupler is told to answer to.
    quint16 localPort() const { return m_localPort; }

    // One send call; the byte count it reports, or -1 with the error in lastError().
    int sendTo(const quint8 *data, int length, const UdpEndpoint &to);
    // One receive into `buffer`, returning at once (waitMs 0) or after at most
    // `waitMs` milliseconds; the datagram's length, or -1 when none came, the call
    // failed, or the datagram did not fit the buffer.
    int receiveFrom(quint8 *buffer, int size, UdpEndpoint &from, int waitMs = 0);
    int lastError() const { return m_lastError; }

private:
    int m_fd = -1;
    int m_lastError = 0;
    quint16 m_localPort = 0;
    readiness::TimedReceive m_receive;
};
