#include "ethercat/ec_link.h"
#include "ethercat/ec_frame.h"

#include "core/readiness_wait.h"

#include <QFile>

#include <pcap/pcap.h>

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

class PcapLink : public EcLink
{
public:
    PcapLink(pcap_t *handle, bool directionIn, QByteArray source)
        : m_handle(handle), m_directionIn(directionIn), m_source(std::move(source)),
          m_fd(pcap_get_selectable_fd(handle))
    {
    }
    ~PcapLink() override { pcap_close(m_handle); }

    QByteArray sourceAddress() const override { return m_source; }

    bool send(const QByteArray &frame) override
    {
        return pcap_sendpacket(m_handle, reinterpret_cast<const u_char *>(frame.constData()), frame.size()) == 0;
    }

    QByteArray receive(int timeoutMs) override
    {
        const readiness::Deadline deadline(timeoutMs);
        for (;;) {
            pcap_pkthdr *header = nullptr;
            const u_char *data = nullptr;
            const int rc = pcap_next_ex(m_handle, &header, &data);
            if (rc == 1) {
                const QByteArray frame(reinterpret_cast<const char *>(data), int(header->caplen));
                if (accept(frame))
                    return frame;
                continue;
            }
            if (rc < 0)
                return {};
            if (deadline.passed())
                return {};
            // Without a selectable descriptor the non-blocking read is polled.
            if (m_fd >= 0 && readiness::readable(m_fd, deadline) == readiness::Wait::Failed)
                return {};
        }
    }

private:
    bool accept(const QByteArray &frame) const
    {
        if (frame.size() < kEthernetHeaderLength + kFrameHeaderLength)
            return false;
        if (quint8(frame[12]) != (kEtherType >> 8) || quint8(frame[13]) != (kEtherType & 0xFF))
            return false;
        // Without a capture direction our own frames show up too; only a
        // slave's mark tells a returned frame then.
        return m_directionIn || isReturnedFrame(frame);
    }

    pcap_t *m_handle;
    bool m_directionIn;
    QByteArray m_source;
    int m_fd;
};

} // namespace

std::unique_ptr<EcLink> openPcapLink(const QByteArray &ifname, QString *error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_create(ifname.constData(), errbuf);
    if (!handle) {
        if (error)
            *error = QString::fromLocal8Bit(errbuf);
        return nullptr;
    }
    pcap_set_snaplen(handle, 2048);
    pcap_set_promisc(handle, 1);
    pcap_set_immediate_mode(handle, 1);
    pcap_set_timeout(handle, 1);
    const int rc = pcap_activate(handle);
    if (rc < 0) {
        if (error) {
            const QString reason = QString::fromLocal8Bit(pcap_geterr(handle));
            *error = reason.isEmpty() ? QString::fromLocal8Bit(pcap_statustostr(rc)) : reason;
            if (rc == PCAP_ERROR_PERM_DENIED && !error->contains(QLatin1String("permission"), Qt::CaseInsensitive))
                *error += QStringLiteral(" (permission denied)");
        }
        pcap_close(handle);
        return nullptr;
    }
    if (pcap_datalink(handle) != DLT_EN10MB) {
        if (error)
            *error = QStringLiteral("%1 is not an Ethernet device").arg(QString::fromLocal8Bit(ifname));
        pcap_close(handle);
        return nullptr;
    }
    const bool directionIn = pcap_setdirection(handle, PCAP_D_IN) == 0;
    bpf_program program = {};
    if (pcap_compile(handle, &program, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) == 0) {
        pcap_setfilter(handle, &program);
        pcap_freecode(&program);
    }
    pcap_setnonblock(handle, 1, errbuf);
    return std::make_unique<PcapLink>(handle, directionIn, masterAddressFor(ifname));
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
    for (pcap_if_t *d = devices; d; d = d->next)
        result.push_back({QByteArray(d->name), d->description ? QByteArray(d->description) : QByteArray()});
    pcap_freealldevs(devices);
    if (cards)
        *cards = result;
    return true;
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
