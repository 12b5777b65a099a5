#include "coupler/udp_socket.h"

#include "core/ipv4_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

QString endpointText(const UdpEndpoint &endpoint)
{
    return ipv4_address::text(endpoint.address) + QLatin1Char(':') + QString::number(endpoint.port);
}

UdpSocket::UdpSocket() = default;

UdpSocket::~UdpSocket()
{
    close();
}

bool UdpSocket::bind(quint16 port)
{
    close();
    // Blocking mode only for the bounded receive, whose wait is the socket's own
    // receive time-out; every other call passes MSG_DONTWAIT.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_receive.reset();
    if (m_fd < 0) {
        m_lastError = errno;
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        m_lastError = errno;
        close();
        return false;
    }
    m_localPort = port;
    return true;
}

void UdpSocket::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_localPort = 0;
}

int UdpSocket::sendTo(const quint8 *data, int length, const UdpEndpoint &to)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(to.address);
    peer.sin_port = htons(to.port);
    const ssize_t sent = ::sendto(m_fd, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
    if (sent < 0)
        m_lastError = errno;
    return int(sent);
}

int UdpSocket::receiveFrom(quint8 *buffer, int size, UdpEndpoint &from, int waitMs)
{
    if (m_fd < 0) {
        m_lastError = EBADF;
        return -1;
    }
    // A socket in error is read all the same: the receive reports the error and
    // clears it, so the next try waits again instead of failing at once.
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // MSG_TRUNC reports the datagram's real length, so an oversized one is recognised.
    const ssize_t got = m_receive(m_fd, readiness::Deadline(waitMs), [&](int flags) {
        peerLength = sizeof peer;
        return ::recvfrom(m_fd, buffer, size_t(size), MSG_TRUNC | flags, reinterpret_cast<sockaddr *>(&peer),
                          &peerLength);
    });
    if (got < 0) {
        m_lastError = errno;
        return -1;
    }
    if (got > size) {
        m_lastError = EMSGSIZE;
        return -1;
    }
    from.address = ntohl(peer.sin_addr.s_addr);
    from.port = ntohs(peer.sin_port);
    return int(got);
}
