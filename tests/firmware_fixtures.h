#pragma once

// Firmware packages for tests, made by independent tools: objcopy or srec_cat
// write the Intel HEX records and openssl encrypts the text, so a fault in our
// reader cannot hide on both sides of a comparison.

#include "build_values.h"
#include "firmware/package_reader.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace fixtures {

// Runs a tool with `input` on stdin; its stdout, or a null array when it failed.
inline QByteArray runTool(const QString &program, const QStringList &arguments,
                          const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return QByteArray();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QByteArray();
    QByteArray out = process.readAllStandardOutput();
    if (out.isNull())
        out = QByteArray("");
    return out;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray withCrLf(QByteArray text)
{
    text.replace("\r\n", "\n");
    text.replace("\n", "\r\n");
    return text;
}

// Intel HEX records of `binary` as objcopy writes them (16 data bytes a record),
// starting at `address`.
inline QByteArray objcopyRecords(const QByteArray &binary, quint32 address = 0)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("image.bin"));
    const QString out = dir.filePath(QStringLiteral("image.hex"));
    if (!writeFile(in, binary))
        return QByteArray();
    QStringList args{QStringLiteral("-I"), QStringLiteral("binary"), QStringLiteral("-O"), QStringLiteral("ihex")};
    if (address)
        args << QStringLiteral("--change-addresses=0x%1").arg(address, 0, 16);
    args << in << out;
    if (runTool(QStringLiteral("objcopy"), args).isNull())
        return QByteArray();
    QFile hex(out);
    if (!hex.open(QIODevice::ReadOnly))
        return QByteArray();
    return withCrLf(hex.readAll());
}

// Intel HEX records of `binary` with `recordBytes` data bytes a record, made by srec_cat.
inline QByteArray srecCatRecords(const QByteArray &binary, int recordBytes)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("image.bin"));
    if (!writeFile(in, binary))
        return QByteArray();
    const QByteArray out = runTool(QStringLiteral("srec_cat"),
                                   {in, QStringLiteral("-binary"), QStringLiteral("-o"), QStringLiteral("-"),
                                    QStringLiteral("-intel"), QStringLiteral("-Output_Block_Size"),
                                    QString::number(recordBytes)});
    return out.isNull() ? out : withCrLf(out);
}

// The package format: plaintext zero-padded to whole AES blocks, encrypted by
// openssl in ECB mode under the build's package key.
inline QByteArray encrypt(QByteArray plain, const QByteArray &key = QByteArray(build_values::packageKey))
{
    if (plain.size() % 16)
        plain.append(QByteArray(16 - plain.size() % 16, '\0'));
    return runTool(QStringLiteral("openssl"),
                   {QStringLiteral("enc"), QStringLiteral("-e"), QStringLiteral("-aes-128-ecb"),
                    QStringLiteral("-nopad"), QStringLiteral("-K"), QString::fromLatin1(key.toHex())},
                   plain);
}

// `plain` split into independently encrypted packages in one openssl run: ECB
// encrypts every block on its own, so slices of one ciphertext are packages.
inline QList<QByteArray> encryptEach(const QList<QByteArray> &plains)
{
    QByteArray all;
    QList<int> sizes;
    for (QByteArray plain : plains) {
        if (plain.size() % 16)
            plain.append(QByteArray(16 - plain.size() % 16, '\0'));
        sizes << plain.size();
        all += plain;
    }
    const QByteArray cipher = encrypt(all);
    QList<QByteArray> out;
    if (cipher.size() != all.size())
        return out;
    int at = 0;
    for (int size : sizes) {
        out << cipher.mid(at, size);
        at += size;
    }
    return out;
}

// Writes a package file: an optional header line, then objcopy's records of
// `binary` (an empty image is just the end-of-file record, which objcopy will not write).
inline bool writePackage(const QString &path, const QByteArray &headerLine, const QByteArray &binary)
{
    const QByteArray records = binary.isEmpty() ? QByteArray(":00000001FF\r\n") : objcopyRecords(binary);
    if (records.isNull())
        return false;
    const QByteArray package = encrypt((headerLine.isEmpty() ? QByteArray() : headerLine + "\r\n") + records);
    return !package.isNull() && writeFile(path, package);
}

inline PackageHeader header(quint32 product, quint32 lowest, quint32 highest, bool patch,
                            QVector<quint32> extra = {})
{
    PackageHeader h;
    h.productCode = product;
    h.lowestVersion = lowest;
    h.highestVersion = highest;
    h.patchVectorChecksum = patch;
    h.extraProductCodes = extra;
    return h;
}

// Deterministic pseudo-random bytes.
inline QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// `binary` as an image should hold it: padded with 0xFF to 32 bytes at least,
// word 7 set so the first eight little-endian words add up to 0.
inline QByteArray withVectorChecksum(QByteArray binary)
{
    if (binary.size() < 32)
        binary.append(QByteArray(32 - binary.size(), char(0xFF)));
    quint32 sum = 0;
    for (int w = 0; w < 7; ++w) {
        quint32 word = 0;
        for (int b = 3; b >= 0; --b)
            word = (word << 8) | quint8(binary[w * 4 + b]);
        sum += word;
    }
    const quint32 check = 0u - sum;
    for (int b = 0; b < 4; ++b)
        binary[28 + b] = char((check >> (8 * b)) & 0xFF);
    return binary;
}

inline QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// One Intel HEX record line written by hand, for records no tool writes:
// `countOverride` replaces the byte count, `checksumDelta` spoils the checksum.
inline QByteArray recordLine(quint8 type, const QByteArray &data, quint16 address = 0,
                             int countOverride = -1, int checksumDelta = 0)
{
    QByteArray bytes;
    bytes.append(char(countOverride >= 0 ? countOverride : data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (char byte : bytes)
        sum = quint8(sum + quint8(byte));
    bytes.append(char(quint8(0x100 - sum + checksumDelta)));
    return ':' + bytes.toHex().toUpper();
}

// Writes `bytes` to a file named by raw bytes, which need not be valid in the
// locale's encoding.
inline bool writeFileAt(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

// A path in `dir` that is no regular file: "directory" (the folder itself),
// "device" (/dev/zero), "pipe" (a named pipe nobody writes to) or "socket" (a
// Unix socket's file). Null when it could not be made.
inline QByteArray specialFile(const QString &kind, const QString &dir)
{
    static int made = 0;
    const QByteArray at = QFile::encodeName(dir) + "/special" + QByteArray::number(++made);
    if (kind == QLatin1String("directory"))
        return QFile::encodeName(dir);
    if (kind == QLatin1String("device"))
        return QByteArrayLiteral("/dev/zero");
    if (kind == QLatin1String("pipe"))
        return ::mkfifo(at.constData(), 0600) == 0 ? at : QByteArray();
    if (kind == QLatin1String("socket")) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(at.size()) >= sizeof address.sun_path)
            return QByteArray();
        std::memcpy(address.sun_path, at.constData(), size_t(at.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        return bound ? at : QByteArray();
    }
    return QByteArray();
}

// A package of exactly `size` bytes (a multiple of 1024, at least 2048): one
// 16-byte data record of `data`, then lines of 1022 'x' that no family takes
// as records. ECB encrypts equal blocks equally, so openssl only sees three
// blocks however large the package. Null when a tool failed.
inline QByteArray largePackage(qint64 size, const QByteArray &data)
{
    QByteArray first = recordLine(0, data.left(16)) + "\r\n"; // 45 bytes
    first.append(QByteArray(1024 - 2 - first.size(), 'x')).append("\r\n"); // one 1 KiB line more
    const QByteArray filler(16, 'x');
    const QByteArray lineEnd = QByteArray(14, 'x') + "\r\n";
    const QByteArray cipher = encrypt(first + filler + lineEnd);
    if (cipher.size() != 1024 + 32 || size < 2048 || size % 1024 != 0)
        return QByteArray();
    const QByteArray fillerCipher = cipher.mid(1024, 16);
    QByteArray line = fillerCipher.repeated(63) + cipher.mid(1040, 16); // 1 KiB of plaintext, ending in CR LF
    QByteArray out = cipher.left(1024);
    out.reserve(int(size));
    while (out.size() < size)
        out += line;
    return out;
}

} // namespace fixtures
