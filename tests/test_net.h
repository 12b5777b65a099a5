#pragma once

// The loopback plan every suite follows: a suite never writes a fixed address.
// It claims a host address of its own with LoopbackHost, which picks one in
// 127.1.1.1 - 127.2.250.250 and holds an exclusive lock on it
// for the life of the object, so suites running side by side, and a second
// copy of the whole test run on the same machine, never meet on an address.
// Ports on a claimed host can then be the device's fixed ones (10275, 502)
// or any the suite likes. Where a port is ours to choose, prefer 0 and read
// back what the kernel gave.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class LoopbackHost
{
public:
    LoopbackHost()
    {
        const QString dir = QDir::tempPath() + QStringLiteral("/fenlowe-test-hosts");
        QDir().mkpath(dir);
        // Start from a place that depends on the process, so claims rarely contend.
        const quint32 span = 250 * 250;
        quint32 start = quint32(::getpid()) * 7919u % span;
        for (quint32 i = 0; i < span; ++i) {
            const quint32 n = (start + i) % span;
            const QString address = QStringLiteral("127.%1.%2.%3").arg(1 + n / 62500).arg(1 + (n / 250) % 250).arg(1 + n % 250);
            const QByteArray lockPath = QFile::encodeName(dir + QLatin1Char('/') + address);
            const int fd = ::open(lockPath.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_fd = fd;
                m_address = address;
                return;
            }
            ::close(fd);
        }
        qFatal("no free loopback address for this test");
    }
    ~LoopbackHost()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LoopbackHost(const LoopbackHost &) = delete;
    LoopbackHost &operator=(const LoopbackHost &) = delete;

    // Dotted text such as "127.1.37.201".
    const QString &address() const { return m_address; }
    QByteArray latin1() const { return m_address.toLatin1(); }
    // The address as a host-order number.
    quint32 value() const
    {
        const QStringList parts = m_address.split(QLatin1Char('.'));
        return (parts[0].toUInt() << 24) | (parts[1].toUInt() << 16) | (parts[2].toUInt() << 8) | parts[3].toUInt();
    }

private:
    int m_fd = -1;
    QString m_address;
};

#include <netinet/in.h>
#include <sys/socket.h>

// A UDP port that was free on all addresses a moment ago, for a client that binds
// 0.0.0.0 with a port of the test's choosing.
inline quint16 freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    quint16 port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A TCP listener on `address` (host order, in 127.0.0.0/8) that takes
// connections into its backlog and never answers them: a device that accepts
// and stays silent. Port 0 in `port` takes the kernel's pick and hands it back.
// The descriptor, or -1.
inline int silentListener(quint32 address, quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    socklen_t size = sizeof where;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&where), &size) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(where.sin_port);
    return fd;
}
