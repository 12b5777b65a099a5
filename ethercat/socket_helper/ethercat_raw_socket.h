#pragma once

// Raw EtherCAT frames on one card: the checks and the packet socket, shared by
// the privileged helper fenlowe-ecat-socket and the master's own first try, so
// that both refuse and open alike; and the helper's relay protocol. Plain C++
// and the C library only: the helper links nothing else.
//
// The relay. A packet socket's limits are checked only when it is created: its
// holder could bind it again to any card and protocol. So the helper keeps it
// and hands out none:
//
//   fenlowe-ecat-socket <ifname>     descriptor 3: one end of a
//                                    socketpair(AF_UNIX, SOCK_SEQPACKET)
//
//   1. The helper checks the name and the card and opens the packet socket
//      (openSocket() below), then drops every capability: nothing after the
//      open needs one. A refusal is one line on standard error and the exit
//      status of Status; the socket pair then only sees the end.
//   2. Opened, it sends one message of one byte, kReady.
//   3. From then on every message, either way, is one whole Ethernet frame
//      without FCS (destination, source, EtherType, payload):
//      - parent to card: a frame is sent on the card only when
//        outgoingFrameAllowed() holds (60 to 1514 bytes, untagged, EtherType
//        0x88A4). Anything else ends the relay at once with status BadFrame:
//        the master never builds such a frame, so whoever sends one gets no
//        second try.
//      - card to parent: the frames of EtherType 0x88A4 that reached the card
//        (the bind lets no other through); the host's own outgoing copies and
//        frames longer than 1514 bytes are left out, as the master's own
//        socket leaves them out. A frame the parent has no room for is
//        dropped, as a full receive queue drops it.
//   4. When the parent closes its end (hang-up, or an empty message) the
//      helper ends with status 0. It waits for nothing else, so it ends as
//      soon as it sees the hang-up.

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ethercat_raw_socket {

constexpr unsigned short kEtherType = 0x88A4;

// The descriptor on which the helper finds its end of the parent's socket pair.
constexpr int kRelayDescriptor = 3;

// The helper's first message once the card is open.
constexpr unsigned char kReady = 0;

// An untagged Ethernet frame without FCS.
constexpr size_t kMinimumFrame = 60;
constexpr size_t kMaximumFrame = 1514;

// The helper's exit status; also what openSocket() refuses with.
enum Status : int {
    Opened = 0,        // for the helper: relayed until the parent closed its end
    Usage = 2,         // not exactly one argument
    BadName = 3,       // empty, IFNAMSIZ or longer, '/', ':', white space, "." or ".."
    NoSuchCard = 4,
    Loopback = 5,
    NotEthernet = 6,
    NoPermission = 7,  // the raw socket needs CAP_NET_RAW
    SocketFailed = 8,  // any other failure of socket() or bind()
    RelayFailed = 9,   // no SOCK_SEQPACKET Unix socket on descriptor 3, or it failed
    BadFrame = 10      // the parent sent something outgoingFrameAllowed() refuses
};

// The one kind of frame the relay sends on the card.
inline bool outgoingFrameAllowed(const unsigned char *frame, size_t length)
{
    return length >= kMinimumFrame && length <= kMaximumFrame && frame[12] == (kEtherType >> 8)
        && frame[13] == (kEtherType & 0xFF);
}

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

} // namespace ethercat_raw_socket
