#include "ethercat/ec_link.h"
#include "ethercat/ec_frame.h"

#include "ethercat/socket_helper/ethercat_raw_socket.h"

#include "core/path_bytes.h"
#include "core/readiness_wait.h"
#include "install_paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace ethercat {

namespace {

// The card's own address with the locally-administered bit cleared, so that the
// bit a slave sets on returned frames tells them from our own.
QByteArray masterAddressFor(const QByteArray &ifname)
{
    QByteArray address = QByteArray::fromHex("020000000001");
    QFile file(QStringLiteral("/sys/class/net/%1/address").arg(QString::fromLocal8Bit(ifname)));
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray text = file.readAll().trimmed();
        const QByteArray bytes = QByteArray::fromHex(text.replace(':', ""));
        if (bytes.size() == 6)
            address = bytes;
    }
    address[0] = char(quint8(address[0]) & ~0x03); // unicast, bit 1 clear
    return address;
}

// One link for both ways of opening the card: a raw packet socket bound to the
// card and to EtherType 0x88A4, or the helper's relay of that socket's frames.
class RawSocketLink : public EcLink
{
public:
    RawSocketLink(int fd, QByteArray source) : m_fd(fd), m_source(std::move(source)) {}
    RawSocketLink(const HelperRelay &relay, QByteArray source, int helperEndMs)
        : m_fd(relay.fd), m_source(std::move(source)), m_relay(relay), m_helperEndMs(helperEndMs)
    {
    }
    ~RawSocketLink() override
    {
        if (m_relay.fd >= 0)
            closeHelperRelay(m_relay, m_helperEndMs);
        else
            ::close(m_fd);
    }

    QByteArray sourceAddress() const override { return m_source; }

    bool send(const QByteArray &frame) override
    {
        ssize_t sent;
        do
            sent = ::send(m_fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent == frame.size();
    }

    QByteArray receive(int timeoutMs) override
    {
        const readiness::Deadline deadline(timeoutMs);
        char buffer[2048]; // an Ethernet frame without FCS is at most 1514 bytes
        for (;;) {
            // The relay leaves out our own outgoing frames itself, as below.
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = m_relay.fd >= 0
                ? ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC)
                : ::recvfrom(m_fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr *>(&from), &length);
            if (n == 0 && m_relay.fd >= 0)
                return {}; // the helper has ended
            if (n >= 0) {
                if (size_t(n) > sizeof buffer)
                    continue; // cut short: no answer of ours
                const QByteArray frame(buffer, int(n));
                if (from.sll_pkttype != PACKET_OUTGOING && accept(frame))
                    return frame;
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return {};
            if (deadline.passed())
                return {};
            if (readiness::readable(m_fd, deadline) == readiness::Wait::Failed)
                return {};
        }
    }

private:
    // Our own frames going out are dropped by their packet type above; what
    // remains must at least be an EtherCAT frame.
    static bool accept(const QByteArray &frame)
    {
        if (frame.size() < kEthernetHeaderLength + kFrameHeaderLength)
            return false;
        return quint8(frame[12]) == (kEtherType >> 8) && quint8(frame[13]) == (kEtherType & 0xFF);
    }

    int m_fd;
    QByteArray m_source;
    HelperRelay m_relay; // fd -1: the process's own packet socket
    int m_helperEndMs = 0;
};

QString helperRefusal(int status)
{
    using namespace ethercat_raw_socket;
    switch (status) {
    case BadName: return QStringLiteral("not a network interface name");
    case NoSuchCard: return QStringLiteral("no such network interface");
    case Loopback: return QStringLiteral("loopback interface");
    case NotEthernet: return QStringLiteral("not an Ethernet interface");
    case NoPermission: return QStringLiteral("permission denied");
    default: return QStringLiteral("exit status %1").arg(status);
    }
}

// A copy at descriptor 10 or above: the child's descriptors 0 to 3 are set by
// dup2, which must never meet its own source.
int highCopy(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return copy;
}

// Waits for the helper's one-byte message that the card is open. False when
// it ended instead (end of file), said anything else or the deadline passed.
bool relayReady(int socket, const readiness::Deadline &deadline)
{
    for (;;) {
        if (readiness::readable(socket, deadline) != readiness::Wait::Ready)
            return false;
        unsigned char message[2] = {};
        const ssize_t n = ::recv(socket, message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return n == 1 && message[0] == ethercat_raw_socket::kReady;
    }
}

// Reaps `pid`, waiting up to `waitMs` milliseconds before it is killed.
// Whether it ended by itself; its wait status in `status`.
bool reapHelper(pid_t pid, int waitMs, int *status = nullptr)
{
    bool ended = false;
    const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
    if (handle >= 0) {
        ended = readiness::readable(handle, readiness::Deadline(waitMs)) == readiness::Wait::Ready;
        ::close(handle);
    } else {
        ended = true; // no pidfd here: the helper ends on the hang-up, so wait for it
    }
    if (!ended)
        ::kill(pid, SIGKILL);
    int waited = 0;
    while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
    }
    if (status)
        *status = waited;
    return ended;
}

} // namespace

namespace {

// By its bytes, so a program folder whose name is no valid UTF-8 still finds its helper.
bool isRegularFile(const QString &path)
{
    struct stat info;
    return ::stat(path_bytes::encode(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QString helperBesideProgram()
{
    return path_bytes::applicationDirPath() + QStringLiteral("/fenlowe-ecat-socket");
}

} // namespace

QString socketHelperPath()
{
    const QString beside = helperBesideProgram();
    if (isRegularFile(beside))
        return beside;
    const QString installed = QString::fromUtf8(install_paths::libexecDir) + QStringLiteral("/fenlowe-ecat-socket");
    if (isRegularFile(installed))
        return installed;
    return QString();
}

bool socketHelperBesideProgram()
{
    return isRegularFile(helperBesideProgram());
}

HelperRelay relayFromHelper(const QString &helper, const QByteArray &ifname, QString *error,
                            const EthercatTiming &timing)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return HelperRelay();
    };
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return fail(QStringLiteral("socketpair: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return fail(QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    const int ours = pair[0];
    const int theirs = highCopy(pair[1]);
    const int errRead = errPipe[0];
    const int errWrite = highCopy(errPipe[1]);

    const QByteArray program = path_bytes::encode(helper);
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(ifname.constData()), nullptr};
    char *envp[] = {nullptr}; // the helper uses no environment; it gets none
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errWrite, 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite, 2);
    posix_spawn_file_actions_adddup2(&actions, theirs, ethercat_raw_socket::kRelayDescriptor);
    pid_t pid = -1;
    const int spawned = (theirs < 0 || errWrite < 0) ? EMFILE : ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (theirs >= 0)
        ::close(theirs);
    if (errWrite >= 0)
        ::close(errWrite);
    if (spawned != 0) {
        ::close(ours);
        ::close(errRead);
        return fail(QStringLiteral("%1: %2").arg(helper, QString::fromLocal8Bit(std::strerror(spawned))));
    }

    // The helper answers at once: the card is open, or it refuses and ends.
    if (relayReady(ours, readiness::Deadline(timing.helperReadyMs))) {
        ::close(errRead); // it says nothing more; it ignores a closed pipe
        HelperRelay relay;
        relay.fd = ours;
        relay.pid = pid;
        return relay;
    }
    ::close(ours);
    int status = 0;
    reapHelper(pid, timing.helperEndMs, &status); // it has closed its end: it is ending
    QByteArray said;
    char chunk[512];
    ssize_t n;
    while (said.size() < 4096 && (n = ::read(errRead, chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        said.append(chunk, int(n));
    }
    ::close(errRead);
    QString why = QString::fromLocal8Bit(said).trimmed();
    if (why.isEmpty())
        why = WIFEXITED(status) ? helperRefusal(WEXITSTATUS(status))
                                : QStringLiteral("%1 ended without opening the card").arg(helper);
    return fail(why);
}

bool closeHelperRelay(HelperRelay &relay, int waitMs)
{
    if (relay.fd < 0)
        return true;
    ::close(relay.fd);
    const bool ended = reapHelper(pid_t(relay.pid), waitMs);
    relay = HelperRelay();
    return ended;
}

std::unique_ptr<EcLink> openRelayLink(const QString &helper, const QByteArray &ifname, QString *error,
                                      const EthercatTiming &timing)
{
    const HelperRelay relay = relayFromHelper(helper, ifname, error, timing);
    if (relay.fd < 0)
        return nullptr;
    return std::make_unique<RawSocketLink>(relay, masterAddressFor(ifname), timing.helperEndMs);
}

std::unique_ptr<EcLink> openCardLink(const QByteArray &ifname, QString *error, const EthercatTiming &timing)
{
    ethercat_raw_socket::Result own = ethercat_raw_socket::openSocket(ifname.constData());
    if (own.fd >= 0)
        return std::make_unique<RawSocketLink>(own.fd, masterAddressFor(ifname));
    QString reason = QString::fromLocal8Bit(own.why.c_str());
    if (own.status == ethercat_raw_socket::NoPermission) {
        // The window and the CLI hold no capability of their own: the helper does.
        const QString helper = socketHelperPath();
        if (helper.isEmpty()) {
            reason += QStringLiteral("; no fenlowe-ecat-socket beside the program or in %1")
                          .arg(QString::fromUtf8(install_paths::libexecDir));
        } else {
            QString helperError;
            if (auto relayed = openRelayLink(helper, ifname, &helperError, timing))
                return relayed;
            reason += QStringLiteral("; %1").arg(helperError);
        }
    }
    if (error)
        *error = reason;
    return nullptr;
}

int networkInterfaceType(const QByteArray &name, const QString &sysClassNet)
{
    // A name that would leave the folder is no interface.
    if (name.isEmpty() || name.contains('/') || name == "." || name == "..")
        return -1;
    QFile file(sysClassNet + QLatin1Char('/') + QString::fromLocal8Bit(name) + QStringLiteral("/type"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int type = file.readAll().trimmed().toInt(&ok);
    return ok ? type : -1;
}

bool carriesEthercat(const CaptureDevice &device)
{
    constexpr int kEthernetType = 1; // ARPHRD_ETHER
    return device.interfaceType == kEthernetType && !device.loopback && !device.wireless;
}

bool listNetworkCards(QVector<NetworkCard> *cards, QString *error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(errbuf);
        return false;
    }
    QVector<NetworkCard> result;
    for (pcap_if_t *d = devices; d; d = d->next) {
        CaptureDevice device;
        device.card = {QByteArray(d->name), d->description ? QByteArray(d->description) : QByteArray()};
        device.loopback = d->flags & PCAP_IF_LOOPBACK;
#ifdef PCAP_IF_WIRELESS
        device.wireless = d->flags & PCAP_IF_WIRELESS;
#endif
        device.interfaceType = networkInterfaceType(device.card.name);
        if (carriesEthercat(device))
            result.push_back(device.card);
    }
    pcap_freealldevs(devices);
    if (cards)
        *cards = result;
    return true;
}

QString cardLabel(const NetworkCard &card)
{
    const QString description = shortenCardDescription(QString::fromUtf8(card.description));
    return description.isEmpty() ? QString::fromLocal8Bit(card.name) : description;
}

QString shortenCardDescription(const QString &description)
{
    static const QString prefix = QStringLiteral("Network adapter '");
    static const QString suffix = QStringLiteral("' on local host");
    if (description.size() >= prefix.size() + suffix.size() && description.startsWith(prefix)
        && description.endsWith(suffix))
        return description.mid(prefix.size(), description.size() - prefix.size() - suffix.size());
    return description;
}

} // namespace ethercat
