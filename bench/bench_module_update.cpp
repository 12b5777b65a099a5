// Updates one IO module with a 64 KiB image against the module simulator on
// loopback (pauses and erase time at 0), then replays the same Modbus TCP
// requests, with responses of the same sizes where the coupler answered,
// against a plain loopback server, and prints both times and their ratio.

#include "bench/silent_ui.h"
#include "firmware/firmware_image.h"
#include "module/module_update.h"
#include "sim/module_simulator.h"
#include "tests/firmware_fixtures.h"
#include "tests/test_net.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kImageSize = 64 * 1024;

// One request of the recorded update and the size of its response (0: none).
struct Exchange
{
    // Six header bytes followed by the recorded PDU; bytes 4 and 5 hold the PDU's length, high
    // byte first, and the replay server frames the stream by them.
    QByteArray adu;
    int responseSize;
};

// A TCP stream may hand over a message in pieces, so this keeps receiving until size bytes are in.
// It returns false when the peer closes or recv fails; the caller's buffer must have room for size
// bytes.
bool readExactly(int fd, char *into, int size)
{
    for (int got = 0; got < size;) {
        const ssize_t n = ::recv(fd, into + got, size_t(size - got), 0);
        if (n <= 0)
            return false;
        got += int(n);
    }
    return true;
}

int responseSizeOf(const ModuleRequestRecord &r)
{
    // An answered request yields at least 9 below, which leaves 0 free to mean that the client
    // must not wait. A pass-through answer of 20 bytes, for example, gives 31.
    if (!r.answered)
        return 0;
    switch (r.kind) {
    case ModuleRequestRecord::Kind::ReadRegisters:
        return 11;
    case ModuleRequestRecord::Kind::PassThrough:
        return 11 + r.answer.size();
    default:
        return 9;
    }
}

// The same requests over one plain TCP connection: a thread answers each with
// zero bytes of the recorded size; the client waits for every answer it expects.
double bareRoundTrips(const QString &ip, const QVector<Exchange> &exchanges)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, so bind lets the system pick a free one; getsockname then writes the
    // chosen port back into the same struct, which the client's connect uses.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.toLatin1().constData(), &a.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
        std::perror("bare server");
        std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);

    // The thread works on the caller's exchanges and the local listener by reference, so it has to
    // be joined before this function returns.
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buffer[512];
        // Responses are cut from this block, so a recorded size must not exceed 300: left() would
        // return fewer bytes than the client waits for.
        const QByteArray zeros(300, '\0');
        for (const Exchange &e : exchanges) {
            if (!readExactly(fd, buffer, 6))
                break;
            // The casts keep bytes above 0x7F from turning negative where char is signed. Bytes
            // 0x01 and 0x04 give 260, and header plus body must fit the 512-byte buffer.
            const int length = quint8(buffer[4]) << 8 | quint8(buffer[5]);
            if (!readExactly(fd, buffer + 6, length))
                break;
            if (e.responseSize > 0) {
                QByteArray response = zeros.left(e.responseSize);
                response[4] = char((e.responseSize - 6) >> 8);
                response[5] = char((e.responseSize - 6) & 0xFF);
                ::send(fd, response.constData(), size_t(response.size()), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    });

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    QElapsedTimer timer;
    timer.start();
    // listen has already run, so the connection can be completed from the backlog even if the
    // thread has not reached accept yet. Its set-up counts in the measured time.
    if (::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("bare connect");
        std::exit(1);
    }
    char buffer[512];
    for (const Exchange &e : exchanges) {
        ::send(client, e.adu.constData(), size_t(e.adu.size()), MSG_NOSIGNAL);
        if (e.responseSize > 0 && !readExactly(client, buffer, e.responseSize)) {
            std::fprintf(stderr, "bare server stopped answering\n");
            std::exit(1);
        }
    }
    // Taken before the close and the join, so tear-down stays out of the figure.
    const double ms = timer.nsecsElapsed() / 1e6;
    ::close(client);
    // The client socket is closed by now, so a server still waiting in recv gets an end of stream
    // and the join can finish.
    server.join();
    ::close(listener);
    return ms;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
    // atoi gives 0 for text that is not a number, and the lower bound turns that into 1, so the
    // medians below have at least one sample.
    const int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    LoopbackHost host;
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("bench.hex"));
    const QByteArray binary = fixtures::randomBytes(kImageSize, 64);
    if (!fixtures::writePackage(package, "3101, V1.0.0.0-V1.x.x.x, A=TRUE", binary)) {
        std::fprintf(stderr, "cannot write the package (objcopy and openssl are needed)\n");
        return 1;
    }

    ModuleTiming timing;
    timing.selectPauseMs = 0;
    timing.ispEntryPauseMs = 0;
    timing.startProgramPauseMs = 0;

    QVector<double> simTimes, bareTimes;
    int roundTrips = 0, requests = 0;
    for (int r = 0; r < repeats; ++r) {
        ModuleSimulatorConfig config;
        config.ip = host.address();
        config.modbusPort = 0;
        config.slot(1).eraseMs = 0;
        ModuleSimulator sim(config);
        if (!sim.start()) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.errorString()));
            return 1;
        }
        FirmwareImage image(LoadParameters::module());
        std::vector<quint8> readBack(size_t(image.capacity()), 0xFF);
        SilentUi ui;
        ModuleUpdate update(image, readBack, ui);
        update.setTiming(timing);
        ModuleUpdateRequest request;
        request.address = host.address();
        request.port = sim.modbusPort();
        request.packagePath = package;

        QElapsedTimer timer;
        timer.start();
        const ModuleUpdate::Outcome outcome = update.run(request);
        simTimes << timer.nsecsElapsed() / 1e6;
        if (outcome != ModuleUpdate::Outcome::Succeeded) {
            std::fprintf(stderr, "update failed: %s\n", qPrintable(ui.lastText));
            return 1;
        }

        QVector<Exchange> exchanges;
        // Reset in each run, so the printed counts are those of the last run, not a sum.
        roundTrips = 0;
        for (const ModuleRequestRecord &record : sim.requests()) {
            QByteArray adu(6, '\0');
            adu[4] = char(record.pdu.size() >> 8);
            adu[5] = char(record.pdu.size() & 0xFF);
            exchanges.push_back({adu + record.pdu, responseSizeOf(record)});
            if (exchanges.back().responseSize)
                ++roundTrips;
        }
        requests = exchanges.size();
        sim.stop();
        bareTimes << bareRoundTrips(host.address(), exchanges);
    }
    // The update includes loading the package; the bare replay has nothing like it.
    QVector<double> loadTimes;
    for (int r = 0; r < repeats; ++r) {
        FirmwareImage image(LoadParameters::module());
        image.path = package.toUtf8();
        SilentUi ui;
        QElapsedTimer timer;
        timer.start();
        // The length check keeps a load that yielded fewer or more bytes than the benchmark's
        // image out of the times.
        if (!loadFirmwareImage(image, ui) || image.length != kImageSize) {
            std::fprintf(stderr, "load failed: %s\n", qPrintable(ui.lastText));
            return 1;
        }
        loadTimes << timer.nsecsElapsed() / 1e6;
    }
    std::sort(loadTimes.begin(), loadTimes.end());
    // The middle of the sorted times: with 5 runs index 2, the third smallest; with an even count
    // such as 4 also index 2, the upper of the two middle ones.
    const double load = loadTimes[loadTimes.size() / 2];
    std::sort(simTimes.begin(), simTimes.end());
    std::sort(bareTimes.begin(), bareTimes.end());
    const double sim = simTimes[simTimes.size() / 2];
    const double bare = bareTimes[bareTimes.size() / 2];
    std::printf("module 64 KiB update against the simulator: %d requests, %d round trips in %.1f ms\n", requests,
                roundTrips, sim);
    std::printf("bare Modbus TCP, same requests and response sizes, plain server: %.1f ms\n", bare);
    std::printf("ratio of medians over %d runs: %.2f (goal: at most 1.5)\n", repeats, sim / bare);
    std::printf("of which the package load: %.1f ms; ratio without it: %.2f\n", load, (sim - load) / bare);
    return 0;
}
