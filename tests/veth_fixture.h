#pragma once

// A veth pair whose far end sits in a network namespace of its own, made for
// one test and removed with the object, plus a raw AF_PACKET socket for the
// near end. Names carry the process id and a counter, so runs side by side
// never meet. Needs root (or CAP_NET_ADMIN + CAP_NET_RAW); a suite calls
// setUp() and QSKIPs with its reason when it fails.
//
//   VethNamespace net;
//   QString why;
//   if (!net.setUp(&why)) QSKIP(qPrintable(why));
//   NamespaceProcess sim; QString ready;   // declared after `net`, so it ends first
//   sim.start(net, devsimPath, {"ecat", "--interface", net.namespaceEnd()}, &ready);
//   RawEtherSocket raw; raw.open(net.hostEnd(), 0x88A4, &why);
//
// Nothing here sends to any address: frames go out of the pair's near end
// only, and the pair is deleted afterwards (deleting the namespace takes its
// end, and with it the pair, along).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veth_fixture {

inline bool isRoot() { return ::geteuid() == 0; }

// Runs a program to its end; false (with its output in `why`) unless it exits 0.
inline bool run(const QString &program, const QStringList &arguments, QString *why = nullptr, int timeoutMs = 20000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) {
        if (why)
            *why = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return false;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        if (why)
            *why = QStringLiteral("%1 %2 did not finish").arg(program, arguments.join(QLatin1Char(' ')));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (why)
            *why = QStringLiteral("%1 %2 failed: %3")
                       .arg(program, arguments.join(QLatin1Char(' ')),
                            QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

} // namespace veth_fixture

class VethNamespace
{
public:
    VethNamespace()
    {
        static int counter = 0;
        const int n = ++counter;
        const QString stem = QStringLiteral("fv%1x%2").arg(::getpid()).arg(n); // at most 15 with the suffix
        m_host = stem + QLatin1Char('a');
        m_far = stem + QLatin1Char('b');
        m_namespace = QStringLiteral("fenlowe-test-%1-%2").arg(::getpid()).arg(n);
    }
    ~VethNamespace() { tearDown(); }
    VethNamespace(const VethNamespace &) = delete;
    VethNamespace &operator=(const VethNamespace &) = delete;

    // Creates the pair and the namespace, moves the far end into it and brings
    // both ends (and the namespace's loopback) up. False with the reason.
    bool setUp(QString *why)
    {
        using veth_fixture::run;
        if (!veth_fixture::isRoot()) {
            *why = QStringLiteral("needs root for veth pairs and network namespaces");
            return false;
        }
        const QString ip = QStringLiteral("ip");
        if (!run(ip, {QStringLiteral("link"), QStringLiteral("add"), m_host, QStringLiteral("type"), QStringLiteral("veth"),
                      QStringLiteral("peer"), QStringLiteral("name"), m_far}, why))
            return false;
        m_haveLink = true;
        if (!run(ip, {QStringLiteral("netns"), QStringLiteral("add"), m_namespace}, why))
            return false;
        m_haveNamespace = true;
        // No IPv6 chatter on the near end: the suites want their own frames only.
        run(QStringLiteral("sysctl"), {QStringLiteral("-qw"), QStringLiteral("net.ipv6.conf.%1.disable_ipv6=1").arg(m_host)});
        return run(ip, {QStringLiteral("link"), QStringLiteral("set"), m_far, QStringLiteral("netns"), m_namespace}, why)
            && run(ip, {QStringLiteral("-n"), m_namespace, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, why)
            && run(ip, {QStringLiteral("-n"), m_namespace, QStringLiteral("link"), QStringLiteral("set"), m_far, QStringLiteral("up")}, why)
            && run(ip, {QStringLiteral("link"), QStringLiteral("set"), m_host, QStringLiteral("up")}, why);
    }

    void tearDown()
    {
        // Deleting the namespace destroys its veth end and so the pair; the
        // link delete covers a pair whose far end never moved.
        if (m_haveNamespace)
            veth_fixture::run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), m_namespace});
        if (m_haveLink)
            veth_fixture::run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("delete"), m_host});
        m_haveNamespace = m_haveLink = false;
    }

    QString hostEnd() const { return m_host; }          // in the test's own namespace
    QString namespaceEnd() const { return m_far; }      // inside namespaceName()
    QString namespaceName() const { return m_namespace; }

    // Program and arguments for QProcess::start("ip", ...): runs `command`
    // inside the namespace.
    QStringList inNamespace(const QStringList &command) const
    {
        return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_namespace} + command;
    }

private:
    QString m_host;
    QString m_far;
    QString m_namespace;
    bool m_haveLink = false;
    bool m_haveNamespace = false;
};

// A veth pair with both ends here, for a test that sends on one end and
// listens on the other itself. Removed with the object.
class VethPair
{
public:
    VethPair()
    {
        static int counter = 0;
        const QString stem = QStringLiteral("fp%1x%2").arg(::getpid()).arg(++counter);
        m_a = stem + QLatin1Char('a');
        m_b = stem + QLatin1Char('b');
    }
    ~VethPair()
    {
        if (m_made)
            veth_fixture::run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("delete"), m_a});
    }
    VethPair(const VethPair &) = delete;
    VethPair &operator=(const VethPair &) = delete;

    bool setUp(QString *why)
    {
        using veth_fixture::run;
        if (!veth_fixture::isRoot()) {
            *why = QStringLiteral("needs root for veth pairs");
            return false;
        }
        const QString ip = QStringLiteral("ip");
        if (!run(ip, {QStringLiteral("link"), QStringLiteral("add"), m_a, QStringLiteral("type"), QStringLiteral("veth"),
                      QStringLiteral("peer"), QStringLiteral("name"), m_b}, why))
            return false;
        m_made = true;
        for (const QString &end : {m_a, m_b})
            run(QStringLiteral("sysctl"), {QStringLiteral("-qw"), QStringLiteral("net.ipv6.conf.%1.disable_ipv6=1").arg(end)});
        return run(ip, {QStringLiteral("link"), QStringLiteral("set"), m_a, QStringLiteral("up")}, why)
            && run(ip, {QStringLiteral("link"), QStringLiteral("set"), m_b, QStringLiteral("up")}, why);
    }

    QString a() const { return m_a; }
    QString b() const { return m_b; }

private:
    QString m_a;
    QString m_b;
    bool m_made = false;
};

// Raw Ethernet frames of one EtherType on one interface. receive() returns only
// frames that arrived from the wire, never this host's own outgoing copies.
class RawEtherSocket
{
public:
    RawEtherSocket() = default;
    ~RawEtherSocket() { close(); }
    RawEtherSocket(const RawEtherSocket &) = delete;
    RawEtherSocket &operator=(const RawEtherSocket &) = delete;

    bool open(const QString &interfaceName, quint16 etherType, QString *why)
    {
        close();
        m_ifindex = int(::if_nametoindex(interfaceName.toLocal8Bit().constData()));
        if (m_ifindex == 0) {
            *why = QStringLiteral("no interface %1").arg(interfaceName);
            return false;
        }
        // Protocol 0 takes no frame until the bind names the protocol and the
        // interface; made with the protocol, the socket would first queue the
        // frames of every interface here, other suites' segments included.
        m_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            *why = QStringLiteral("raw socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(etherType);
        address.sll_ifindex = m_ifindex;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            *why = QStringLiteral("bind to %1: %2").arg(interfaceName, QString::fromLocal8Bit(std::strerror(errno)));
            close();
            return false;
        }
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool send(const QByteArray &frame)
    {
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_ifindex = m_ifindex;
        address.sll_halen = 6;
        std::memcpy(address.sll_addr, frame.constData(), frame.size() >= 6 ? 6 : 0);
        return ::sendto(m_fd, frame.constData(), size_t(frame.size()), 0,
                        reinterpret_cast<sockaddr *>(&address), sizeof address) == frame.size();
    }

    // The next incoming frame, or empty after `timeoutMs` without one.
    QByteArray receive(int timeoutMs)
    {
        char buffer[65536];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeoutMs);
            if (ready <= 0)
                return QByteArray();
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                return QByteArray();
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            return QByteArray(buffer, int(n));
        }
    }

    int descriptor() const { return m_fd; }

private:
    int m_fd = -1;
    int m_ifindex = 0;
};

// A program run inside the namespace (through "ip netns exec", which execs it
// in place, so the process id is the program's own) until stop(). start()
// waits for its first line on standard output, the ready line of
// fenlowe-devsim, and hands it back.
class NamespaceProcess
{
public:
    ~NamespaceProcess() { stop(); }

    bool start(const VethNamespace &net, const QString &program, const QStringList &arguments, QString *readyLine,
               int timeoutMs = 20000)
    {
        m_process.start(QStringLiteral("ip"), net.inNamespace(QStringList{program} + arguments));
        if (!m_process.waitForStarted(timeoutMs))
            return false;
        QByteArray out;
        while (!out.contains('\n') && m_process.waitForReadyRead(timeoutMs))
            out += m_process.readAllStandardOutput();
        const int end = out.indexOf('\n');
        if (end < 0) {
            if (readyLine)
                *readyLine = QString::fromLocal8Bit(out + m_process.readAllStandardError());
            return false;
        }
        if (readyLine)
            *readyLine = QString::fromLocal8Bit(out.left(end));
        m_pending = out.mid(end + 1);
        return true;
    }

    // SIGTERM, then the rest of its standard output; exitCode() afterwards.
    QString stop(int timeoutMs = 10000)
    {
        if (m_process.state() == QProcess::NotRunning)
            return QString();
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(timeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
        const QString out = QString::fromLocal8Bit(m_pending + m_process.readAllStandardOutput());
        m_pending.clear();
        return out;
    }

    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QString standardError() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_pending;
};
