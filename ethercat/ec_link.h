#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <memory>

// Where the master's frames go: one send and one receive of whole Ethernet
// frames. The network card's link runs on libpcap; tests put an in-process
// segment behind the same interface.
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

// Opens `ifname` for raw EtherCAT frames. On failure returns null and puts the
// capture library's reason into `error`.
std::unique_ptr<EcLink> openPcapLink(const QByteArray &ifname, QString *error);

// One capture device as the capture library lists it.
struct NetworkCard
{
    QByteArray name;
    QByteArray description; // empty when the device has none
};

// Lists the local capture devices. False with the library's text in `error`.
bool listNetworkCards(QVector<NetworkCard> *cards, QString *error);

// The text a card is listed under: "Network adapter '<name>' on local host"
// becomes <name>; any other description stays as it is.
QString shortenCardDescription(const QString &description);

} // namespace ethercat
