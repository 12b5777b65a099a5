#pragma once

// Opening a raw packet socket for EtherCAT frames on one card: the checks and
// the socket, shared by the privileged helper fenlowe-ecat-socket and the
// master's own first try, so that both refuse and open alike. Plain C++ and
// the C library only: the helper links nothing else.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ecat_raw_socket {

constexpr unsigned short kEtherType = 0x88A4;

// The descriptor on which the helper finds the Unix stream socket to its parent.
constexpr int kHandOverDescriptor = 3;

// The helper's exit status; also what openSocket() refuses with.
enum Status : int {
    Opened = 0,
    Usage = 2,         // not exactly one argument
    BadName = 3,       // empty, IFNAMSIZ or longer, '/', ':', white space, "." or ".."
    NoSuchCard = 4,
    Loopback = 5,
    NotEthernet = 6,
    NoPermission = 7,  // the raw socket needs CAP_NET_RAW
    SocketFailed = 8,  // any other failure of socket() or bind()
    HandOverFailed = 9 // no Unix stream socket on the hand-over descriptor, or sending failed
};

struct Result
{
    int fd = -1;
    Status status = Opened;
    std::string why; // one line, empty when opened
};

// The kernel's own rules for a device name, so a name is refused before it
// reaches any call.
inline bool validName(const char *name)
{
    const size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || length >= IFNAMSIZ || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7F)
            return false;
    }
    return true;
}

inline Result refuse(Status status, std::string why, int fd = -1)
{
    if (fd >= 0)
        ::close(fd);
    Result r;
    r.status = status;
    r.why = std::move(why);
    return r;
}

// Opens a raw packet socket that sends and receives EtherType 0x88A4 frames on
// the card `name` only. No promiscuous mode: the master sends to the broadcast
// address and the slaves keep that destination on the way back (they only mark
// the source), so every answer reaches the card's normal receive filter.
inline Result openSocket(const char *name)
{
    if (!validName(name))
        return refuse(BadName, "not a network interface name");
    const std::string card(name);
    const unsigned int index = ::if_nametoindex(name);
    if (index == 0)
        return refuse(NoSuchCard, card + ": no such network interface");

    // Any socket carries the interface ioctls; this one needs no privilege.
    const int query = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (query < 0)
        return refuse(SocketFailed, card + ": " + std::strerror(errno));
    ifreq request{};
    std::memcpy(request.ifr_name, name, card.size() + 1);
    if (::ioctl(query, SIOCGIFFLAGS, &request) != 0)
        return refuse(NoSuchCard, card + ": " + std::strerror(errno), query);
    if (request.ifr_flags & IFF_LOOPBACK)
        return refuse(Loopback, card + ": the loopback interface reaches no EtherCAT segment", query);
    if (::ioctl(query, SIOCGIFHWADDR, &request) != 0)
        return refuse(NoSuchCard, card + ": " + std::strerror(errno), query);
    ::close(query);
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return refuse(NotEthernet, card + ": not an Ethernet interface");

    // Protocol 0 until bound: a socket made with the EtherType at once would
    // queue frames of every card until bind() narrows it to this one.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        return refuse(e == EPERM || e == EACCES ? NoPermission : SocketFailed,
                      card + ": raw socket: " + std::strerror(e));
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kEtherType);
    address.sll_ifindex = int(index);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return refuse(SocketFailed, card + ": bind: " + std::strerror(errno), fd);

    // The checks went by name and the socket by index: both must still be one card.
    char now[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, now) || card != now)
        return refuse(NoSuchCard, card + ": the interface changed while it was opened", fd);
    Result r;
    r.fd = fd;
    return r;
}

} // namespace ecat_raw_socket
