// fenlowe-ecat-socket <ifname>
//
// The one Fenlowe program with a capability (CAP_NET_RAW, given to the
// installed file; the package restricts it to the group fenlowe). It opens a
// raw packet socket for EtherCAT frames on the card it is given, refusing a
// name that is none, a card that does not exist, the loopback and anything
// not Ethernet; drops every capability; sends the open descriptor to its
// parent over the Unix stream socket the parent placed on descriptor 3
// (SCM_RIGHTS); and exits. It reads no environment, no file and no input.
//
// Exit status: 0 handed over; otherwise the Status of ecat_raw_socket.h
// (2 usage, 3 bad name, 4 no such card, 5 loopback, 6 not Ethernet,
// 7 no permission, 8 socket failed, 9 hand-over failed), with one line on
// standard error.

#include "ethercat/socket_helper/ecat_raw_socket.h"

#include <cstdio>
#include <linux/capability.h>
#include <sys/syscall.h>

namespace {

int fail(ecat_raw_socket::Status status, const std::string &why)
{
    std::fprintf(stderr, "fenlowe-ecat-socket: %s\n", why.c_str());
    return status;
}

bool handOverSocketPresent()
{
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(ecat_raw_socket::kHandOverDescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return false;
    length = sizeof type;
    if (::getsockopt(ecat_raw_socket::kHandOverDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    return domain == AF_UNIX && type == SOCK_STREAM;
}

// Nothing after the socket needs privilege; a failure here is no reason to
// keep the descriptor from the parent, whose socket is already open.
void dropCapabilities()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capset, &header, data);
}

bool sendDescriptor(int fd)
{
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t sent;
    do
        sent = ::sendmsg(ecat_raw_socket::kHandOverDescriptor, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace ecat_raw_socket;
    if (argc != 2)
        return fail(Usage, "usage: fenlowe-ecat-socket <ifname> (with the parent's Unix socket on descriptor 3)");
    // Checked before the raw socket exists, so nothing privileged is opened in vain.
    if (!handOverSocketPresent())
        return fail(HandOverFailed, "descriptor 3 is no Unix stream socket to hand the card over on");

    const Result opened = openSocket(argv[1]);
    dropCapabilities();
    if (opened.fd < 0)
        return fail(opened.status, opened.why);
    if (!sendDescriptor(opened.fd))
        return fail(HandOverFailed, std::string("sending the socket to the parent: ") + std::strerror(errno));
    ::close(opened.fd);
    return Opened;
}
