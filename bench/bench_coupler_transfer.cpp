// Writes and reads back a 1 MiB image against the coupler simulator on loopback
// (8192 round trips, pauses at 0) and compares the time with 8192 bare UDP round
// trips of the same datagram sizes against a plain echo socket.
//
// What each side does per page:
// - The update: builds the request in its buffer and sends it (one sendto), then
//   the boot loader's tries: the first without waiting (one recvfrom, normally
//   finding nothing yet), the next blocking with the try's bound as the socket's
//   receive time-out (one recvfrom); it checks the reply, notes the answer and
//   sets the progress value. The whole burn also holds ENTER BOOT MODE, the mode
//   queries, the two checksum steps (the simulator's CRC over 1 MiB) and RUN
//   USER MODE.
// - The simulator, on its own thread: poll, one recvfrom per datagram until one
//   finds nothing, then for each the device's checks, a record of the datagram,
//   and the reply (one sendto).
// - Bare: the client sends and makes one blocking recv; the echo peer on its own
//   thread polls, makes one recvfrom and answers with one sendto of zeros.

#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"
#include "sim/coupler_simulator.h"
#include "bench/silent_ui.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
int boundSocket(const char *ip, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

// Answers 11 bytes to a 267-byte datagram and 267 bytes to anything else.
double bareRoundTrips(int rounds)
{
    std::atomic<bool> stop{false};
    const int echo = boundSocket("127.0.0.91", 10275);
    std::thread peer([&] {
        char in[512], out[267] = {};
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t got = ::recvfrom(echo, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len);
            const size_t answer = got == 267 ? 11 : 267;
            ::sendto(echo, out, answer, 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
    const int client = boundSocket("0.0.0.0", 43091);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(10275);
    inet_pton(AF_INET, "127.0.0.91", &to.sin_addr);
    char request[267] = {}, reply[512];
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i) {
        const size_t size = i < rounds / 2 ? 267 : 11;
        ::sendto(client, request, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ::recv(client, reply, sizeof reply, 0);
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    stop = true;
    peer.join();
    ::close(client);
    ::close(echo);
    return ms;
}

double simulatorRoundTrips()
{
    CouplerSimulatorConfig config;
    config.ip = QStringLiteral("127.0.0.90");
    config.modbusEnabled = false;
    CouplerSimulator sim(config);
    if (!sim.start()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.errorString()));
        std::exit(1);
    }
    FirmwareImage image(LoadParameters::coupler());
    for (int i = 0; i < image.capacity(); ++i)
        image.bytes[size_t(i)] = quint8(i * 7 + (i >> 8));
    image.length = image.capacity();
    std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
    SilentUi ui;
    UdpSocket socket;
    if (!socket.bind(43090)) {
        std::fprintf(stderr, "cannot bind 43090\n");
        std::exit(1);
    }
    UdpEndpoint destination{0x7F00005A, coupler::kBootPort};
    CouplerTiming timing;
    timing.bootModePauseMs = 0;
    CouplerUpdate update(image, readBack, ui);
    update.setTiming(timing);
    // The whole burn: entry, 4096 pages written, checksum, 4096 read back, restart.
    QElapsedTimer timer;
    timer.start();
    if (update.burnFirmware(socket, destination) != CouplerUpdate::Outcome::Succeeded) {
        std::fprintf(stderr, "burn failed\n");
        std::exit(1);
    }
    const double ms = timer.nsecsElapsed() / 1e6;
    if (std::memcmp(readBack.data(), image.bytes.data(), readBack.size()) != 0) {
        std::fprintf(stderr, "read-back differs\n");
        std::exit(1);
    }
    return ms;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    const int rounds = 8192;
    // Alternate the two sides and take medians: the machine is shared.
    const int repeats = 5;
    std::vector<double> sims, bares;
    for (int i = 0; i < repeats; ++i) {
        sims.push_back(simulatorRoundTrips());
        bares.push_back(bareRoundTrips(rounds));
    }
    std::sort(sims.begin(), sims.end());
    std::sort(bares.begin(), bares.end());
    const double sim = sims[repeats / 2];
    const double bare = bares[repeats / 2];
    std::printf("coupler 1 MiB write + read-back against the simulator: %d round trips in %.1f ms (%.1f us each)\n",
                rounds, sim, sim * 1000 / rounds);
    std::printf("bare UDP round trips, same sizes, plain echo socket:    %d round trips in %.1f ms (%.1f us each)\n",
                rounds, bare, bare * 1000 / rounds);
    std::printf("ratio of medians over %d runs: %.2f (goal: at most 1.1 on a quiet machine)\n", repeats, sim / bare);
    return 0;
}
