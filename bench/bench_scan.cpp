// fenlowe-cli scan over a /24 of loopback addresses: 4 are couplers (with a
// module each), 10 accept a connection and never answer, the rest refuse.
// Prints the scan's wall time over one --timeout-ms bound: the silent ones are
// asked side by side, so the whole range should take a few bounds, not ten.

#include "core/ipv4_address.h"
#include "sim/module_simulator.h"
#include "tests/test_net.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kTimeoutMs = 300;
constexpr int kCouplers = 4;
constexpr int kSilent = 10;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/fenlowe-cli");
    // A /24 outside the addresses the test suites claim, picked by process.
    const quint32 base = (127u << 24) | (253u << 16) | ((quint32(::getpid()) % 250) << 8);

    std::vector<int> listeners;
    quint16 port = 0;
    for (int i = 1; i <= kSilent; ++i) {
        listeners.push_back(silentListener(base + quint32(100 + i), port));
        if (listeners.back() < 0) {
            std::fprintf(stderr, "cannot listen on %s\n", qPrintable(ipv4_address::text(base + quint32(100 + i))));
            return 1;
        }
    }
    std::vector<std::unique_ptr<ModuleSimulator>> couplers;
    for (int i = 1; i <= kCouplers; ++i) {
        ModuleSimulatorConfig config;
        config.ip = ipv4_address::text(base + quint32(10 * i));
        config.modbusPort = port;
        config.couplerIdentity = true;
        for (int n = 2; n <= ModuleSimulatorConfig::kSlotCount; ++n)
            config.slot(n).present = false;
        couplers.push_back(std::make_unique<ModuleSimulator>(config));
        if (!couplers.back()->start()) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(couplers.back()->errorString()));
            return 1;
        }
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(cli, {"scan", "--ip", ipv4_address::text(base) + QStringLiteral("/24"), "--modbus-port",
                        QString::number(port), "--timeout-ms", QString::number(kTimeoutMs), "--json"});
    if (!process.waitForFinished(10 * 60 * 1000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        std::fprintf(stderr, "scan did not end well\n");
        return 1;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const int found = QJsonDocument::fromJson(process.readAllStandardOutput()).array().size();
    for (int fd : listeners)
        ::close(fd);
    std::printf("scan of a /24: %d couplers with a module each, %d silent, %d refusing\n", kCouplers, kSilent,
                254 - kCouplers - kSilent);
    std::printf("  devices found: %d (expected %d)\n", found, 2 * kCouplers);
    std::printf("  %.0f ms, %.2f bounds of %d ms (goal: at most 3)\n", ms, ms / kTimeoutMs, kTimeoutMs);
    return 0;
}
