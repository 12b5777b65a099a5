// Prints how long a full 1 MiB coupler package takes to load, as ratios to the
// tools that do the same work:
//  (a) the whole `fenlowe-cli info` process against openssl decrypting the
//      package and objcopy turning the records into the binary;
//  (b) loadFirmwareImage in this process against a bare AES-128-ECB
//      decryption of the same bytes;
//  (c) loadFirmwareImage of the package signed (one Ed25519 check over the
//      file, a trusted key read from its folder) against the unsigned one.
// Goals: (a) <= 1.0, (b) <= 3.0, (c) <= 1.2. Nothing is asserted.

#include "bench/silent_ui.h"
#include "firmware/firmware_image.h"

#include "build_values.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <algorithm>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

QString keyHex()
{
    return QString::fromLatin1(QByteArray(build_values::packageKey).toHex());
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double medianMs(int runs, const std::function<bool()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        if (!work())
            return -1;
        times.push_back(clock.nsecsElapsed() / 1e6);
    }
    return median(times);
}

bool shell(const QString &command)
{
    return run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false\nfenlowe.signature.info=false"));
    const int runs = 11;
    const QString cli = QCoreApplication::applicationDirPath() + QStringLiteral("/fenlowe-cli");
    QTemporaryDir dir;
    const QString binPath = dir.filePath(QStringLiteral("image.bin"));
    const QString hexPath = dir.filePath(QStringLiteral("image.hex"));
    const QString plainPath = dir.filePath(QStringLiteral("plain.txt"));
    const QString packagePath = dir.filePath(QStringLiteral("package.hex"));

    // 1 MiB of data as 65,536 16-byte records behind a header line.
    QByteArray binary(1 << 20, Qt::Uninitialized);
    QRandomGenerator random(20240611);
    random.fillRange(reinterpret_cast<quint32 *>(binary.data()), binary.size() / 4);
    QFile binFile(binPath);
    if (!binFile.open(QIODevice::WriteOnly) || binFile.write(binary) != binary.size())
        return 1;
    binFile.close();
    if (!run(QStringLiteral("objcopy"), {QStringLiteral("-I"), QStringLiteral("binary"), QStringLiteral("-O"),
                                         QStringLiteral("ihex"), binPath, hexPath}))
        return 1;
    QFile hexFile(hexPath);
    if (!hexFile.open(QIODevice::ReadOnly))
        return 1;
    QByteArray plain = "702, V1.0.0.0-V1.x.x.x, A=TRUE\r\n" + hexFile.readAll();
    plain.append(QByteArray((16 - plain.size() % 16) % 16, '\0'));
    QFile plainFile(plainPath);
    if (!plainFile.open(QIODevice::WriteOnly) || plainFile.write(plain) != plain.size())
        return 1;
    plainFile.close();
    if (!run(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-e"), QStringLiteral("-aes-128-ecb"),
                                         QStringLiteral("-nopad"), QStringLiteral("-K"), keyHex(),
                                         QStringLiteral("-in"), plainPath, QStringLiteral("-out"), packagePath}))
        return 1;
    QFile packageFile(packagePath);
    if (!packageFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray cipher = packageFile.readAll();
    packageFile.close();
    std::printf("package: %d bytes, %d data bytes in 16-byte records\n", int(cipher.size()), int(binary.size()));

    // (a) Whole processes. objcopy reads only ordinary files and knows no header
    // line or zero padding, so the tool side also drops those before converting.
    const QString cliCommand = QStringLiteral("exec %1 info %2 >/dev/null").arg(quoted(cli), quoted(packagePath));
    const QString toolCommand =
        QStringLiteral("openssl enc -d -aes-128-ecb -nopad -K %1 -in %2 | sed 1d | tr -d '\\000' > %3 && "
                       "exec objcopy -I ihex -O binary %3 %4")
            .arg(keyHex(), quoted(packagePath), quoted(dir.filePath(QStringLiteral("tool.hex"))),
                 quoted(dir.filePath(QStringLiteral("tool.bin"))));
    shell(cliCommand); // warm the page cache for both sides
    shell(toolCommand);
    // Alternating the two sides spreads any drift of the machine's load over both.
    std::vector<double> cliTimes, toolTimes;
    for (int i = 0; i < runs; ++i) {
        cliTimes.push_back(medianMs(1, [&] { return shell(cliCommand); }));
        toolTimes.push_back(medianMs(1, [&] { return shell(toolCommand); }));
    }
    const double cliMs = median(cliTimes);
    const double toolMs = median(toolTimes);
    QFile toolBin(dir.filePath(QStringLiteral("tool.bin")));
    if (!toolBin.open(QIODevice::ReadOnly) || toolBin.readAll() != binary)
        std::fprintf(stderr, "warning: the tool pipeline did not reproduce the binary\n");

    // (b) The load alone against bare decryption of the same bytes.
    FirmwareImage image(LoadParameters::coupler());
    image.path = QFile::encodeName(packagePath);
    image.signaturePolicy = SignaturePolicy(); // unsigned, nothing required, whatever this machine's settings
    SilentUi ui;
    if (!loadFirmwareImage(image, ui) || image.length != binary.size()) {
        std::fprintf(stderr, "load failed: %s\n", qPrintable(ui.lastText));
        return 1;
    }
    // Each side takes about a millisecond, so more runs steady the medians.
    const int inProcessRuns = 101;
    const double loadMs = medianMs(inProcessRuns, [&] { return loadFirmwareImage(image, ui); });
    std::vector<unsigned char> out(size_t(cipher.size()));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const double aesMs = medianMs(inProcessRuns, [&] {
        int written = 0;
        return EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                  reinterpret_cast<const unsigned char *>(build_values::packageKey), nullptr) == 1
            && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
            && EVP_DecryptUpdate(ctx, out.data(), &written,
                                 reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) == 1;
    });
    EVP_CIPHER_CTX_free(ctx);

    // (c) The same package signed, the signature required, the key trusted.
    const QString keyFolder = dir.filePath(QStringLiteral("trusted-keys"));
    const QString privateKey = dir.filePath(QStringLiteral("maker.key.pem"));
    const QString signedPath = dir.filePath(QStringLiteral("signed.hex"));
    if (!QDir().mkpath(keyFolder) || !QFile::copy(packagePath, signedPath)
        || !run(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                            QStringLiteral("ed25519"), QStringLiteral("-out"), privateKey})
        || !run(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), privateKey,
                                            QStringLiteral("-pubout"), QStringLiteral("-out"),
                                            keyFolder + QStringLiteral("/maker.pem")})
        || !run(QStringLiteral("openssl"), {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                                            QStringLiteral("-inkey"), privateKey, QStringLiteral("-in"), signedPath,
                                            QStringLiteral("-out"), signedPath + QStringLiteral(".sig")}))
        return 1;
    FirmwareImage signedImage(LoadParameters::coupler());
    signedImage.path = QFile::encodeName(signedPath);
    SignaturePolicy required;
    required.required = true;
    required.plantKeyFolder = keyFolder;
    signedImage.signaturePolicy = required;
    if (!loadFirmwareImage(signedImage, ui) || signedImage.signature.keyName != QLatin1String("maker")) {
        std::fprintf(stderr, "signed load failed: %s\n", qPrintable(ui.lastText));
        return 1;
    }
    // Alternating the two sides again.
    std::vector<double> signedTimes, unsignedTimes;
    for (int i = 0; i < inProcessRuns; ++i) {
        signedTimes.push_back(medianMs(1, [&] { return loadFirmwareImage(signedImage, ui); }));
        unsignedTimes.push_back(medianMs(1, [&] { return loadFirmwareImage(image, ui); }));
    }
    const double signedMs = median(signedTimes);
    const double unsignedMs = median(unsignedTimes);

    std::printf("(a) fenlowe-cli info: %.2f ms, openssl + objcopy: %.2f ms, ratio %.2f (goal <= 1.0)\n",
                cliMs, toolMs, cliMs / toolMs);
    std::printf("(b) loadFirmwareImage: %.3f ms, bare AES-128-ECB: %.3f ms, ratio %.2f (goal <= 3.0)\n",
                loadMs, aesMs, loadMs / aesMs);
    std::printf("(c) signed package: %.3f ms, unsigned: %.3f ms, ratio %.2f (goal <= 1.2)\n", signedMs,
                unsignedMs, signedMs / unsignedMs);
    std::printf("medians of %d process runs and %d in-process runs\n", runs, inProcessRuns);
    return 0;
}
