#include "ethercat/ec_link.h"
#include "ethercat/ec_frame.h"

#include "ethercat/socket_helper/ecat_raw_socket.h"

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
// card and to EtherType 0x88A4, whether opened here or by the helper.
class RawSocketLink : public EcLink
{
public:
    RawSocketLink(int fd, QByteArray source) : m_fd(fd), m_source(std::move(source)) {}
    ~RawSocketLink() override { ::close(m_fd); }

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
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr *>(&from), &length);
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
};

QString helperRefusal(int status)
{
    using namespace ecat_raw_socket;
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

// The one descriptor an SCM_RIGHTS message carries; -1 for anything else.
int receiveDescriptor(int socket, const readiness::Deadline &deadline)
{
    if (readiness::readable(socket, deadline) != readiness::Wait::Ready)
        return -1;
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    int fd = -1;
    for (cmsghdr *h = CMSG_FIRSTHDR(&message); n > 0 && h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof received);
            if (fd < 0)
                fd = received;
            else
                ::close(received);
        }
    }
    if (fd >= 0 && (message.msg_flags & MSG_CTRUNC)) {
        ::close(fd);
        return -1;
    }
    // Only what the helper promises is taken: a packet socket.
    int domain = 0;
    socklen_t length = sizeof domain;
    if (fd >= 0 && (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_PACKET)) {
        ::close(fd);
        return -1;
    }
    return fd;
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

int socketFromHelper(const QString &helper, const QByteArray &ifname, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return -1;
    };
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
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
    posix_spawn_file_actions_adddup2(&actions, theirs, ecat_raw_socket::kHandOverDescriptor);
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

    // The helper ends at once: it answers with the descriptor or closes its end.
    const readiness::Deadline deadline(10000);
    int fd = receiveDescriptor(ours, deadline);
    ::close(ours);
    if (fd < 0 && deadline.passed())
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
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

    const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (fd >= 0 && exitedWell)
        return fd;
    if (fd >= 0)
        ::close(fd);
    QString why = QString::fromLocal8Bit(said).trimmed();
    if (why.isEmpty())
        why = WIFEXITED(status) ? helperRefusal(WEXITSTATUS(status))
                                : QStringLiteral("%1 ended without handing over a socket").arg(helper);
    return fail(why);
}

std::unique_ptr<EcLink> openCardLink(const QByteArray &ifname, QString *error)
{
    ecat_raw_socket::Result own = ecat_raw_socket::openSocket(ifname.constData());
    if (own.fd >= 0)
        return std::make_unique<RawSocketLink>(own.fd, masterAddressFor(ifname));
    QString reason = QString::fromLocal8Bit(own.why.c_str());
    if (own.status == ecat_raw_socket::NoPermission) {
        // The window and the CLI hold no capability of their own: the helper does.
        const QString helper = socketHelperPath();
        if (helper.isEmpty()) {
            reason += QStringLiteral("; no fenlowe-ecat-socket beside the program or in %1")
                          .arg(QString::fromUtf8(install_paths::libexecDir));
        } else {
            QString helperError;
            const int fd = socketFromHelper(helper, ifname, &helperError);
            if (fd >= 0)
                return std::make_unique<RawSocketLink>(fd, masterAddressFor(ifname));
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
