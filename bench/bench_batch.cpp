// Eight coupler rows against eight coupler simulators, through fenlowe-cli
// batch with --jobs 1 and with --jobs 8. Prints both wall times, their ratio,
// and the --jobs 8 time against one row's (the --jobs 1 time over 8): a plant's
// update should take as long as its slowest device, not the sum of them.

#include "sim/coupler_simulator.h"
#include "tests/firmware_fixtures.h"
#include "tests/test_net.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRows = 8;

struct Figures
{
    double wall = -1;       // the whole batch
    double slowestRow = 0;  // the longest "seconds" of a row in the report
};

// One batch's figures; a wall time of -1 when a row did not update.
Figures runBatch(const QString &cli, const QString &plan, const QString &report, int jobs)
{
    Figures figures;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(cli, {"batch", plan, "--jobs", QString::number(jobs), "--report", report});
    if (!process.waitForFinished(30 * 60 * 1000) || process.exitStatus() != QProcess::NormalExit) {
        std::fprintf(stderr, "batch --jobs %d did not end\n", jobs);
        return figures;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    QFile file(report);
    file.open(QIODevice::ReadOnly);
    const QByteArray text = file.readAll();
    if (process.exitCode() != 0) {
        std::fprintf(stderr, "batch --jobs %d: exit status %d\n%s\n", jobs, process.exitCode(), text.constData());
        return figures;
    }
    for (const QJsonValue &row : QJsonDocument::fromJson(text).object().value(QStringLiteral("rows")).toArray())
        figures.slowestRow = qMax(figures.slowestRow, row.toObject().value(QStringLiteral("seconds")).toDouble());
    figures.wall = seconds;
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/fenlowe-cli");
    QTemporaryDir dir;
    // The rows' commands keep their history here, never in the user's.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    const QString package = dir.filePath(QStringLiteral("coupler.hex"));
    if (!fixtures::writePackage(package, "702, V1.0.0.0-V1.x.x.x, A=TRUE", fixtures::randomBytes(64 * 1024, 11))) {
        std::fprintf(stderr, "cannot write the package (objcopy and openssl are needed)\n");
        return 1;
    }

    std::vector<std::unique_ptr<LoopbackHost>> hosts;
    std::vector<std::unique_ptr<CouplerSimulator>> sims;
    QString plan = QStringLiteral("family,ip,package,modbus-port\n");
    for (int i = 0; i < kRows; ++i) {
        hosts.push_back(std::make_unique<LoopbackHost>());
        CouplerSimulatorConfig config;
        config.ip = hosts.back()->address();
        config.modbusPort = 1502;
        sims.push_back(std::make_unique<CouplerSimulator>(config));
        if (!sims.back()->start()) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(sims.back()->errorString()));
            return 1;
        }
        plan += QStringLiteral("coupler,%1,coupler.hex,1502\n").arg(config.ip);
    }
    const QString planPath = dir.filePath(QStringLiteral("plan.csv"));
    if (!fixtures::writeFile(planPath, plan.toUtf8()))
        return 1;
    const QString report = dir.filePath(QStringLiteral("report.json"));

    const Figures serial = runBatch(cli, planPath, report, 1);
    const Figures parallel = runBatch(cli, planPath, report, kRows);
    if (serial.wall < 0 || parallel.wall < 0)
        return 1;
    const double oneRow = serial.wall / kRows;
    std::printf("batch of %d coupler rows (64 KiB image each)\n", kRows);
    std::printf("  --jobs 1: %.2f s (one row: %.2f s, slowest row %.2f s)\n", serial.wall, oneRow, serial.slowestRow);
    std::printf("  --jobs %d: %.2f s (slowest row %.2f s)\n", kRows, parallel.wall, parallel.slowestRow);
    std::printf("  ratio --jobs 1 / --jobs %d: %.2f\n", kRows, serial.wall / parallel.wall);
    std::printf("  --jobs %d / one row: %.2f (goal: at most 1.5)\n", kRows, parallel.wall / oneRow);
    // What the batch adds beyond its slowest row: starting children, scheduling, the report.
    std::printf("  --jobs %d beyond its slowest row: %.2f s\n", kRows, parallel.wall - parallel.slowestRow);
    return 0;
}
