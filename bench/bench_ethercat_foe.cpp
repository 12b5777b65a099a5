// Times an FoE download of 1 MiB into `fenlowe-devsim ecat` over a veth pair
// (the simulator's end in a namespace of its own) and, in the same run, bare
// raw-frame round trips through the same pair and the same simulator; once on
// the process's own raw socket, once through the relay of fenlowe-ecat-socket.
// Prints for each the download time, frames per FoE segment and
// download time / (segments x median bare round trip on the raw socket), then
// the relay's times over the raw socket's. Needs root.

#include "tests/veth_fixture.h"

#include "build_values.h"
#include "ethercat/ec_frame.h"
#include "ethercat/ec_link.h"
#include "core/update_error.h"
#include "ethercat/ec_master.h"
#include "ethercat/foe_transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace ethercat;

namespace {

std::atomic<long> framesSent{0};

class CountingLink : public EcLink
{
public:
    explicit CountingLink(std::unique_ptr<EcLink> link) : m_link(std::move(link)) {}
    QByteArray sourceAddress() const override { return m_link->sourceAddress(); }
    bool send(const QByteArray &frame) override
    {
        ++framesSent;
        return m_link->send(frame);
    }
    QByteArray receive(int timeoutMs) override { return m_link->receive(timeoutMs); }

private:
    std::unique_ptr<EcLink> m_link;
};

bool waitForSimulator(QProcess &sim)
{
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000 && sim.state() != QProcess::NotRunning) {
        sim.waitForReadyRead(100);
        out += sim.readAll();
        if (out.contains("ecat simulator on"))
            return true;
    }
    std::fprintf(stderr, "simulator did not start: %s\n", out.constData());
    return false;
}

struct Figures
{
    bool ok = false;
    double downloadUs = 0;  // median of the downloads
    double fastestUs = 0;
    long foeFrames = 0;     // frames of one download
    int segments = 0;
    int room = 0;           // file bytes per segment
    double tripUs = 0;      // median bare round trip
    size_t downloads = 0;
    size_t trips = 0;
};

constexpr int kSize = 1024 * 1024;

// Downloads kSize bytes a few times, then times bare round trips, on links
// `opener` opens.
Figures measure(const QByteArray &card, const LinkOpener &opener)
{
    Figures figures;
    EcMaster master(EthercatTiming(), [&opener](const QByteArray &name, QString *error) -> std::unique_ptr<EcLink> {
        auto link = opener(name, error);
        return link ? std::make_unique<CountingLink>(std::move(link)) : nullptr;
    });
    if (!master.ec_init(card.constData())) {
        std::fprintf(stderr, "cannot open %s: %s\n", card.constData(), qPrintable(master.lastError()));
        return figures;
    }
    if (master.ec_config_init() < 1 || !master.readState(1, 2000)
        || (master.ec_slave(1).ALstatus & 0x0F) != EC_STATE_BOOT) {
        std::fprintf(stderr, "the simulated coupler is not in BOOT\n");
        return figures;
    }
    // The boot loader's mailbox, as its SII announces it.
    const quint32 receive = master.ec_readeeprom(1, sii::kBootstrapReceiveMailbox, 20);
    const quint32 send = master.ec_readeeprom(1, sii::kBootstrapSendMailbox, 20);
    master.useBootstrapMailbox(1, receive, send, 20);
    const ec_slavet &slave = master.ec_slave(1);

    std::vector<quint8> file(static_cast<size_t>(kSize));
    for (int i = 0; i < kSize; ++i)
        file[size_t(i)] = quint8(i * 13 + i / 4096);
    figures.room = slave.SM[0].SMlength - kMailboxHeaderLength - kFoeHeaderLength;
    figures.segments = kSize / figures.room + 1;

    // Several downloads, the median counts: the machine is shared.
    constexpr int kDownloads = 5;
    std::vector<double> downloads;
    int result = 0;
    for (int run = 0; run < kDownloads; ++run) {
        const long framesBefore = framesSent;
        QElapsedTimer clock;
        clock.start();
        try {
            FoeTransfer transfer(master, 1, 2000);
            result = transfer.write("bench.bin", build_values::ethercatFoePassword,
                                    reinterpret_cast<const char *>(file.data()), kSize);
        } catch (const UpdateError &failure) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(failure.request()), failure.what());
            result = 0;
        }
        downloads.push_back(clock.nsecsElapsed() / 1000.0);
        figures.foeFrames = framesSent - framesBefore;
        if (result <= 0)
            break;
    }
    std::sort(downloads.begin(), downloads.end());
    const quint16 sm0 = slave.SM[0].SMlength, sm1 = slave.SM[1].SMlength;
    master.ec_close();

    // Bare round trips on the same pair: a frame of the FoE frames' size
    // (two register reads of a mailbox's length each) out and back
    // through the simulator, nothing else.
    QString error;
    auto link = opener(card, &error);
    std::vector<double> trips;
    if (link) {
        Datagram first, second;
        first.command = second.command = Brd;
        first.ado = 0x0000;
        second.ado = 0x0200;
        first.data = QByteArray(sm0, '\0');
        second.data = QByteArray(sm1, '\0');
        for (int i = 0; i < 2000; ++i) {
            first.index = quint8(2 * i);
            second.index = quint8(2 * i + 1);
            const QByteArray frame = buildFrame(link->sourceAddress(), {first, second});
            QElapsedTimer trip;
            trip.start();
            link->send(frame);
            QByteArray back = link->receive(100);
            if (!back.isEmpty())
                trips.push_back(trip.nsecsElapsed() / 1000.0);
        }
    }
    if (result <= 0 || trips.empty()) {
        std::fprintf(stderr, "FoE write result %d, %zu bare round trips%s%s\n", result, trips.size(),
                     error.isEmpty() ? "" : ": ", qPrintable(error));
        return figures;
    }
    std::sort(trips.begin(), trips.end());
    figures.downloadUs = downloads[downloads.size() / 2];
    figures.fastestUs = downloads.front();
    figures.downloads = downloads.size();
    figures.tripUs = trips[trips.size() / 2];
    figures.trips = trips.size();
    figures.ok = true;
    return figures;
}

void print(const char *way, const Figures &f, double bareTripUs)
{
    std::printf("%s: download median %.1f ms of %zu (fastest %.1f ms), %ld frames (%.2f per segment); "
                "round trip median %.1f us (%zu trips)\n",
                way, f.downloadUs / 1000.0, f.downloads, f.fastestUs / 1000.0, f.foeFrames,
                double(f.foeFrames) / f.segments, f.tripUs, f.trips);
    std::printf("%s: download time / (segments x median bare round trip) = %.2f (goal: at most 2)\n", way,
                f.downloadUs / (f.segments * bareTripUs));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    if (!veth_fixture::isRoot()) {
        std::printf("bench_ethercat_foe: needs root for a veth pair and a network namespace; nothing measured\n");
        return 0;
    }
    const QString devsim = QCoreApplication::applicationDirPath() + QStringLiteral("/fenlowe-devsim");
    if (!QFileInfo(devsim).isExecutable()) {
        std::printf("bench_ethercat_foe: %s is not built; nothing measured\n", qPrintable(devsim));
        return 0;
    }

    VethNamespace net;
    QString why;
    if (!net.setUp(&why)) {
        std::printf("bench_ethercat_foe: %s; nothing measured\n", qPrintable(why));
        return 0;
    }
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral("ip"), net.inNamespace({devsim, QStringLiteral("ecat"), QStringLiteral("--interface"),
                                                     net.namespaceEnd(), QStringLiteral("--slaves"),
                                                     QStringLiteral("1"), QStringLiteral("--start-in-boot")}));
    if (!sim.waitForStarted(10000) || !waitForSimulator(sim))
        return 1;

    const QByteArray card = net.hostEnd().toLocal8Bit();
    const QString helper = socketHelperPath();
    const Figures direct = measure(card, [](const QByteArray &name, QString *error) { return openCardLink(name, error); });
    if (!direct.ok) {
        sim.terminate();
        sim.waitForFinished(10000);
        return 1;
    }
    std::printf("FoE download of %d bytes, %d segments of %d bytes\n", kSize, direct.segments, direct.room);
    print("direct", direct, direct.tripUs);
    int status = 0;
    if (helper.isEmpty()) {
        std::printf("relayed: no fenlowe-ecat-socket built; not measured\n");
    } else {
        const Figures relayed = measure(card, [&helper](const QByteArray &name, QString *error) {
            return openRelayLink(helper, name, error);
        });
        if (!relayed.ok) {
            status = 1;
        } else {
            print("relayed", relayed, direct.tripUs);
            std::printf("relayed / direct: download %.2f, round trip %.2f (goal: at most 1.3)\n",
                        relayed.downloadUs / direct.downloadUs, relayed.tripUs / direct.tripUs);
        }
    }
    sim.terminate();
    sim.waitForFinished(10000);
    return status;
}
