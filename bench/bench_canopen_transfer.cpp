// Writes and reads back a 128 KiB image through the CANopen transport against the
// coupler simulator on a pty, pauses at 0 (512 blocks of 65 request/answer pairs
// each way: 66,560 pairs), and compares the time with as many bare 11-byte round
// trips over a pty against a plain echo peer. Then once more on a busy bus:
// three other nodes send their heartbeats every 10 ms, which the transport
// reads and passes over.

#include "bench/silent_ui.h"
#include "build_values.h"
#include "canopen/canopen_update.h"
#include "canopen/usb_pass_through_canopen_comm.h"
#include "firmware/firmware_image.h"
#include "sim/canopen_simulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Both sides of the comparison are divided by this count, so it has to match the image size.
constexpr int kPairs = 512 * 65 * 2;

// Times the transfer only: from the progress display's start to the restart label.
class TimingUi : public SilentUi
{
public:
    // progressStart starts it, and the label beginning with "Enter user mode" reads it. The match
    // depends on that wording: if no such label arrives, transferMs stays 0.
    QElapsedTimer clock;
    double transferMs = 0;
    void progressStart(const QString &, const QString &, int, int, int) override { clock.start(); }
    void progressLabel(const QString &label) override
    {
        if (label.startsWith(QLatin1String("Enter user mode")))
            transferMs = clock.nsecsElapsed() / 1e6;
    }
};

// Reads exactly `size` bytes. A pty carries a byte stream, so one read may return part of a frame:
// after 8 of 11 bytes the next read asks for the remaining 3. The 4 second limit applies to each
// wait, not to the whole frame; a time-out, an error or an end of file gives false.
bool readAll(int fd, char *buffer, int size)
{
    int got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 4000) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer + got, size_t(size - got));
        if (n <= 0)
            return false;
        got += int(n);
    }
    return true;
}

// Milliseconds for `rounds` strictly sequential exchanges: this thread talks on the slave end
// while the peer thread echoes on the master end.
double bareRoundTrips(int rounds)
{
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::perror("openpty");
        std::exit(1);
    }
    // Raw mode keeps the terminal layer from touching the frames. By default it would hold input
    // back until a newline, echo it, and take the request's bytes 3 and 4 as interrupt and
    // end-of-file characters.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    // Counts the same rounds as the client, so it ends by itself and needs no stop flag.
    std::thread peer([&] {
        char frame[11];
        for (int i = 0; i < rounds; ++i) {
            if (!readAll(master, frame, 11))
                return;
            if (::write(master, frame, 11) != 11)
                return;
        }
    });
    char request[11] = {5, 6, 8, 0x23, 0x02, 0x51, 0, 1, 2, 3, 4}, reply[11];
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i) {
        // The whole reply is read before the next request goes out, so one frame at most is under
        // way. On failure std::exit skips the destructors of locals, so the thread that is still
        // joinable does not trigger std::terminate.
        if (::write(slave, request, 11) != 11 || !readAll(slave, reply, 11)) {
            std::fprintf(stderr, "bare round trip %d failed\n", i);
            std::exit(1);
        }
    }
    // Taken before the join, so the end of the thread is not timed.
    const double ms = timer.nsecsElapsed() / 1e6;
    // The peer uses `master` until it returns, so the descriptors may be closed only after this.
    peer.join();
    ::close(slave);
    ::close(master);
    return ms;
}

// One complete update against a fresh simulator, returning only the time TimingUi measured. Any
// failure ends the process, so a broken run never enters the medians.
double simulatorTransfer(bool busyBus)
{
    CanopenSimulatorConfig config;
    if (busyBus) {
        config.traffic.heartbeatNodes = {2, 3, 4};
        config.traffic.heartbeatMs = 10;
    }
    config.nodeId = 5;
    config.commandKey = build_values::canopenCommandKey;
    config.programmingKey = build_values::canopenProgrammingKey;
    CanopenSimulator sim(config);
    if (!sim.start()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.errorString()));
        std::exit(1);
    }
    FirmwareImage image(LoadParameters::canopen());
    // The shifted term moves the pattern on by one every 256 bytes: byte 0 is 0, byte 256 is 1. A
    // block stored 256 bytes off therefore fails the flash comparison below.
    for (int i = 0; i < image.capacity(); ++i)
        image.bytes[size_t(i)] = quint8(i * 7 + (i >> 8));
    image.length = image.capacity();
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    TimingUi ui;
    CanopenUpdate update(image, readBack, ui);
    CanopenTiming timing;
    timing.bootEntryPauseMs = 0;
    timing.userModePauseMs = 0;
    update.setTiming(timing);
    USBPassThroughCANopenCOMM comm;
    comm.openDevice(QFile::encodeName(sim.slavePath()));
    // The node number must be the one the simulator was configured with.
    if (update.burnLoadedImage(comm, config.nodeId) != CanopenUpdate::Outcome::Succeeded) {
        std::fprintf(stderr, "update failed: %s\n", qPrintable(ui.lastText));
        std::exit(1);
    }
    // Compares the simulator's own flash, not readBack, so the check does not rest on what the
    // update read.
    if (sim.flash() != QByteArray(reinterpret_cast<const char *>(image.bytes.data()), image.capacity())) {
        std::fprintf(stderr, "flash differs\n");
        std::exit(1);
    }
    // Without traffic the busy figure would just be a second quiet one.
    if (busyBus && sim.trafficFrames() == 0) {
        std::fprintf(stderr, "no other node sent anything\n");
        std::exit(1);
    }
    if (busyBus)
        std::printf("busy bus: %d frames of other nodes passed over\n", sim.trafficFrames());
    return ui.transferMs;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    // Alternate the two sides and take medians: the machine is shared.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<double> sims, busySims, bares;
    for (int i = 0; i < repeats; ++i) {
        sims.push_back(simulatorTransfer(false));
        bares.push_back(bareRoundTrips(kPairs));
        busySims.push_back(simulatorTransfer(true));
    }
    std::sort(sims.begin(), sims.end());
    std::sort(busySims.begin(), busySims.end());
    std::sort(bares.begin(), bares.end());
    // The argument is raised to at least 1, so the lists are never empty. Three runs take index 1,
    // the middle; four take index 2, the higher of the two middle values.
    const double sim = sims[size_t(repeats / 2)];
    const double busy = busySims[size_t(repeats / 2)];
    const double bare = bares[size_t(repeats / 2)];
    // Milliseconds times 1000 over the pairs gives microseconds per pair: 6656 ms would be 100 us.
    std::printf("CANopen 128 KiB write + read-back against the simulator: %d pairs in %.1f ms (%.1f us each)\n",
                kPairs, sim, sim * 1000 / kPairs);
    std::printf("bare 11-byte round trips over a pty, plain echo peer:     %d pairs in %.1f ms (%.1f us each)\n",
                kPairs, bare, bare * 1000 / kPairs);
    std::printf("the same on a busy bus (heartbeats of 3 nodes every 10 ms): %d pairs in %.1f ms (%.1f us each)\n",
                kPairs, busy, busy * 1000 / kPairs);
    // Both ratios use the same bare median, so they can be compared with each other.
    std::printf("ratio: %.2f quiet, %.2f busy bus (goal: at most 1.5)\n", sim / bare, busy / bare);
    return 0;
}
