/*
 * Puts an EthercatSegment on a Linux network interface: a worker thread receives EtherCAT frames
 * from a raw packet socket, passes them through the segment and sends back what returns. start()
 * opens the socket, optionally inside a named network namespace, then creates a wake pipe and
 * launches the thread. stop() wakes and joins that thread before it closes any descriptor, so the
 * loop never polls a closed one. Failures before launch make start() return false, while a failed
 * poll or receive ends the loop; both leave their text for errorString() under m_errorMutex.
 */
#include "sim/ethercat_simulator.h"

#include <QFile>
#include <QLoggingCategory>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcEthercatSim)

namespace {

// Reads errno, so call it before anything else, such as close(), can overwrite the value.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

EthercatSimulator::EthercatSimulator(const EthercatSegmentConfig &config) : m_segment(config) {}

// Destroying a joinable std::thread would terminate the process, so the thread is joined here
// while m_segment still exists.
EthercatSimulator::~EthercatSimulator() { stop(); }

QString EthercatSimulator::errorString() const
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_error;
}

bool EthercatSimulator::open(const QString &interfaceName, QString *error)
{
    // The message is built before the lambda body runs, so closing the socket cannot disturb the
    // errno it reports.
    const auto fail = [&](const QString &text) {
        *error = text;
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        return false;
    };
    const QByteArray name = interfaceName.toLocal8Bit();
    // IF_NAMESIZE counts the terminating null: with its value of 16, a name may take up to 15
    // bytes in the local encoding.
    if (name.isEmpty() || name.size() >= IF_NAMESIZE)
        return fail(QStringLiteral("no interface named \"%1\"").arg(interfaceName));
    m_ifindex = int(::if_nametoindex(name.constData()));
    if (m_ifindex == 0)
        return fail(QStringLiteral("no interface named \"%1\"").arg(interfaceName));
    // Protocol 0 takes no frame until the bind below names the protocol and the
    // interface: a socket made with the protocol would queue the frames of every
    // interface in the meantime.
    m_socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return fail(systemError("raw socket (needs root or CAP_NET_RAW)"));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(EthercatSegment::kEtherType);
    address.sll_ifindex = m_ifindex;
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail(systemError("bind to the interface"));
    // Masters address frames to anyone; a real card would drop those not for it.
    packet_mreq membership{};
    membership.mr_ifindex = m_ifindex;
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(m_socket, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail(systemError("promiscuous mode"));
    return true;
}

bool EthercatSimulator::start(const QString &interfaceName)
{
    return start(interfaceName, QString());
}

bool EthercatSimulator::start(const QString &interfaceName, const QString &networkNamespace)
{
    stop();
    m_interface = interfaceName;
    QString error;
    bool opened = false;
    if (networkNamespace.isEmpty()) {
        opened = open(interfaceName, &error);
    } else if (networkNamespace.contains(QLatin1Char('/')) || networkNamespace.startsWith(QLatin1Char('.'))) {
        // The name is appended to /run/netns/, so something like "../x" would lead out of that
        // directory.
        error = QStringLiteral("no network namespace named \"%1\"").arg(networkNamespace);
    } else {
        // setns() moves only the calling thread: a short-lived one opens the
        // socket in there, and the socket stays in that namespace for good.
        std::thread opener([&] {
            const QByteArray path = QFile::encodeName(QStringLiteral("/run/netns/") + networkNamespace);
            const int ns = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) {
                error = systemError("network namespace") + QStringLiteral(" (%1)").arg(networkNamespace);
                return;
            }
            if (::setns(ns, CLONE_NEWNET) != 0) {
                error = systemError("entering the network namespace");
                ::close(ns);
                return;
            }
            ::close(ns);
            // The interface lookup must happen in this thread too, because interface indexes
            // belong to a namespace.
            opened = open(interfaceName, &error);
        });
        // The lambda writes error and opened by reference; joining here keeps both alive and makes
        // the results visible.
        opener.join();
    }
    if (opened && ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = systemError("pipe");
        ::close(m_socket);
        m_socket = -1;
        opened = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        m_error = opened ? QString() : error;
    }
    if (!opened)
        return false;
    // Must precede the launch: a true left by an earlier stop() would end run() at once.
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void EthercatSimulator::stop()
{
    // Still joinable when run() has returned after an error, so that case is joined and saved as
    // well.
    if (m_thread.joinable()) {
        m_stopping = true;
        const char byte = 1;
        if (::write(m_wake[1], &byte, 1) < 0) {
            // the thread also looks at m_stopping after each poll timeout
        }
        m_thread.join();
        m_segment.saveState();
    }
    if (m_socket >= 0)
        ::close(m_socket);
    // The -1 marks let stop() run again, or after a failed start(), without closing a descriptor
    // twice.
    m_socket = -1;
    for (int &fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void EthercatSimulator::run()
{
    std::vector<char> buffer(16384);
    while (!m_stopping) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, 500);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::lock_guard<std::mutex> lock(m_errorMutex);
            m_error = systemError("poll");
            return;
        }
        // Checked before the socket, so a steady stream of frames cannot delay stopping. The byte
        // is never read; the pipe is discarded by stop().
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        // Without MSG_DONTWAIT, a readiness report that no longer holds would block here, out of
        // reach of the wake pipe.
        const ssize_t n = ::recvfrom(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            std::lock_guard<std::mutex> lock(m_errorMutex);
            m_error = systemError("receive");
            return;
        }
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue; // our own answers, seen on their way out
        const QByteArray back = m_segment.process(QByteArray(buffer.data(), int(n)));
        // A lost frame gets no answer at all, so the master has to notice by its own timeout.
        if (back.isEmpty())
            continue;
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(EthercatSegment::kEtherType);
        to.sll_ifindex = m_ifindex;
        to.sll_halen = 6;
        // An Ethernet frame starts with its six-byte destination address. SOCK_RAW sends the
        // header contained in the frame as it stands.
        std::memcpy(to.sll_addr, back.constData(), 6);
        // Only a completely sent frame counts as answered; a failure is logged and the loop
        // carries on.
        if (::sendto(m_socket, back.constData(), size_t(back.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
            == back.size())
            ++m_answered;
        else
            qCWarning(lcEthercatSim) << "sending the answer failed:" << std::strerror(errno);
    }
}
