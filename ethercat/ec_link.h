#pragma once

#include "ethercat/ethercat_timing.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <memory>

// Where the master's frames go: one send and one receive of whole Ethernet
// frames. The network card's link is a raw packet socket (libpcap only lists
// the cards); tests put an in-process segment behind the same interface.
namespace ethercat {

class EcLink
{
public:
    virtual ~EcLink() = default;
    // The source address the master puts into its frames (6 bytes).
    virtual QByteArray sourceAddress() const = 0;
    virtual bool send(const QByteArray &frame) = 0;
    // The next EtherCAT frame that came back from the segment, or empty once
    // `timeoutMs` milliseconds have passed.
    virtual QByteArray receive(int timeoutMs) = 0;
};

// Opens `ifname` for raw EtherCAT frames: a raw packet socket of its own when
// the process may open one, otherwise the relay of fenlowe-ecat-socket
// (socketHelperPath()), which keeps the socket and passes EtherCAT frames of
// that card alone. Both are the same link to the master. On failure returns
// null with the reason (and the helper's) in `error`. The helper's bounds
// come from `timing`.
std::unique_ptr<EcLink> openCardLink(const QByteArray &ifname, QString *error,
                                     const EthercatTiming &timing = EthercatTiming());

// The link through `helper`'s relay alone, whatever the process may open itself.
std::unique_ptr<EcLink> openRelayLink(const QString &helper, const QByteArray &ifname, QString *error,
                                      const EthercatTiming &timing = EthercatTiming());

// The socket helper to run: beside the program (a build folder or a portable
// copy) or else in the installed libexec folder; never from PATH or the
// environment. Empty when neither exists.
QString socketHelperPath();
// Whether the helper in use is the one beside the program.
bool socketHelperBesideProgram();

// A running helper's relay: our end of its socket pair (close-on-exec, one
// Ethernet frame per message) and its process.
struct HelperRelay
{
    int fd = -1;
    int pid = -1;
};

// Runs `helper` for `ifname` and waits until it says the card is open, at
// most timing.helperReadyMs. The relay, or fd -1 with the helper's refusal in
// `error` (the helper has ended).
HelperRelay relayFromHelper(const QString &helper, const QByteArray &ifname, QString *error,
                            const EthercatTiming &timing = EthercatTiming());

// Closes our end, which ends the helper, and reaps it: waits up to `waitMs`
// milliseconds, then kills it. Whether it ended by itself in that time.
bool closeHelperRelay(HelperRelay &relay, int waitMs = EthercatTiming().helperEndMs);

// One capture device as the capture library lists it.
struct NetworkCard
{
    QByteArray name;
    QByteArray description; // empty when the device has none
};

// What the capture library and the kernel tell of a capture device, which
// decides whether an EtherCAT segment can be behind it.
struct CaptureDevice
{
    NetworkCard card;
    bool loopback = false;  // the library's loopback flag
    bool wireless = false;  // the library's wireless flag
    int interfaceType = -1; // the kernel's hardware type (ARPHRD_*); -1: no network interface of that name
};

// The kernel's hardware type of the network interface `name`, as
// <sysClassNet>/<name>/type gives it; -1 when there is no such interface.
int networkInterfaceType(const QByteArray &name, const QString &sysClassNet = QStringLiteral("/sys/class/net"));

// Whether a device can carry EtherCAT frames: a wired Ethernet interface.
// Pseudo-devices of the capture library ("any", Bluetooth monitors, netfilter
// queues, D-Bus buses, usbmon) are no network interfaces; the loopback and
// wireless cards reach no segment.
bool carriesEthercat(const CaptureDevice &device);

// Lists the local cards that can carry EtherCAT frames, in the library's
// order. False with the library's text in `error`.
bool listNetworkCards(QVector<NetworkCard> *cards, QString *error);

// The text a card is listed and remembered under: its description, shortened
// by shortenCardDescription(), or its device name when it has none.
QString cardLabel(const NetworkCard &card);

// "Network adapter '<name>' on local host" becomes <name>; any other
// description stays as it is.
QString shortenCardDescription(const QString &description);

} // namespace ethercat
