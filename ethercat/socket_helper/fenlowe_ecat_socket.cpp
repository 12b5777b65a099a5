// fenlowe-ecat-socket <ifname>
//
// The one Fenlowe program with a capability (CAP_NET_RAW, given to the
// installed file; the package lets only the group fenlowe run it). It opens a
// raw packet socket for EtherCAT frames on the card it is given, refusing a
// name that is none, a card that does not exist, the loopback and anything
// not Ethernet; drops every capability; and relays EtherCAT frames between
// that socket and the SOCK_SEQPACKET Unix socket its parent placed on
// descriptor 3 until the parent closes its end. The socket itself never
// leaves this process. It reads no environment, no file and no other input.
// The protocol and the exit statuses are in ethercat_raw_socket.h.
//
// The capabilities are gone before the first frame, but the process stays
// not dumpable, as the kernel made it when it started with a file capability:
// the user who runs it can neither trace it nor take its descriptors.

#include "ethercat/socket_helper/ethercat_raw_socket.h"

#include <csignal>
#include <cstdio>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <thread>

namespace {

using namespace ethercat_raw_socket;

int fail(Status status, const std::string &why)
{
    std::fprintf(stderr, "fenlowe-ecat-socket: %s\n", why.c_str());
    return status;
}

bool relaySocketPresent()
{
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(kRelayDescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return false;
    length = sizeof type;
    if (::getsockopt(kRelayDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

// Nothing after the open needs privilege.
bool dropCapabilities()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Card to parent, on a thread of its own that waits in recvfrom: each frame
// goes on the moment it arrives. Frames as the master's own socket sees them.
void cardToParent(int card)
{
    unsigned char frame[kMaximumFrame + 1];
    for (;;) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(card, frame, sizeof frame, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
            if (errno == EINTR || errno == ENETDOWN)
                continue; // a card gone down reports it once
            return;
        }
        if (size_t(n) > kMaximumFrame || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        ssize_t sent;
        do
            sent = ::send(kRelayDescriptor, frame, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)
            return; // the parent is gone; the other way sees it too
    }
}

// Parent to card, until the parent closes its end or sends what the card may
// not get.
Status parentToCard(int card)
{
    unsigned char frame[kMaximumFrame + 1];
    for (;;) {
        const ssize_t n = ::recv(kRelayDescriptor, frame, sizeof frame, MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return RelayFailed;
        }
        if (n == 0)
            return Opened;
        if (size_t(n) > sizeof frame || !outgoingFrameAllowed(frame, size_t(n)))
            return BadFrame;
        // A frame the card refuses (down, queue full) is lost as on the master's own socket.
        while (::send(card, frame, size_t(n), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A parent that stopped reading standard error must not end the relay.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2)
        return fail(Usage, "usage: fenlowe-ecat-socket <ifname> (with a SOCK_SEQPACKET Unix socket on descriptor 3)");
    // Checked before the raw socket exists, so nothing privileged is opened in vain.
    if (!relaySocketPresent())
        return fail(RelayFailed, "descriptor 3 is no SOCK_SEQPACKET Unix socket to relay the frames on");

    const Result opened = openSocket(argv[1]);
    if (!dropCapabilities()) {
        if (opened.fd >= 0)
            ::close(opened.fd);
        return fail(SocketFailed, std::string("dropping the capabilities: ") + std::strerror(errno));
    }
    if (opened.fd < 0)
        return fail(opened.status, opened.why);
    const unsigned char ready = kReady;
    if (::send(kRelayDescriptor, &ready, 1, MSG_NOSIGNAL) != 1)
        return fail(RelayFailed, std::string("telling the parent the card is open: ") + std::strerror(errno));
    // One thread each way, each waiting in its own receive: no poll between a
    // frame and its forwarding. Started after the capabilities are gone, so it
    // holds none either. Ending main ends it.
    std::thread(cardToParent, opened.fd).detach();
    const Status end = parentToCard(opened.fd);
    const int error = errno;
    if (end == BadFrame)
        return fail(end, std::string(argv[1]) + ": a frame that is no EtherCAT frame of 60 to 1514 bytes; relay ended");
    if (end != Opened)
        return fail(end, std::string(argv[1]) + ": relay: " + std::strerror(error));
    return Opened;
}
