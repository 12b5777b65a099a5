#pragma once

// Builds firmware packages for tests with independent tools only: objcopy turns
// a binary into Intel HEX records and openssl encrypts the text, so a fault in
// our own package reader cannot hide on both sides.

#include "build_values.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace package_tools {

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
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QByteArray();
    QByteArray out = process.readAllStandardOutput();
    if (out.isNull())
        out = QByteArray("");
    return out;
}

// Intel HEX text (CR LF line ends) for `binary`, records of `recordBytes` bytes, made by objcopy.
inline QByteArray ihexFromBinary(const QByteArray &binary, int recordBytes = 16)
{
    // objcopy refuses an empty input; an empty image is just the end-of-file record.
    if (binary.isEmpty())
        return QByteArray(":00000001FF\r\n");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("image.bin"));
    const QString out = dir.filePath(QStringLiteral("image.hex"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(binary) != binary.size())
        return QByteArray();
    file.close();
    QStringList args{QStringLiteral("-I"), QStringLiteral("binary"), QStringLiteral("-O"),
                     QStringLiteral("ihex")};
    if (recordBytes != 16)
        args << QStringLiteral("--srec-len=%1").arg(recordBytes);
    args << in << out;
    if (runTool(QStringLiteral("objcopy"), args).isNull())
        return QByteArray();
    QFile hex(out);
    if (!hex.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text = hex.readAll();
    text.replace("\r\n", "\n");
    text.replace("\n", "\r\n");
    return text;
}

// Zero-pads `plain` to whole AES blocks and encrypts it with openssl under the build's package key.
inline QByteArray encrypt(QByteArray plain, const QByteArray &key = QByteArray(build_values::packageKey))
{
    if (plain.size() % 16)
        plain.append(QByteArray(16 - plain.size() % 16, '\0'));
    return runTool(QStringLiteral("openssl"),
                   {QStringLiteral("enc"), QStringLiteral("-e"), QStringLiteral("-aes-128-ecb"),
                    QStringLiteral("-nopad"), QStringLiteral("-K"), QString::fromLatin1(key.toHex())},
                   plain);
}

// Writes a package: optional header line, then objcopy's records of `binary`.
inline bool writePackage(const QString &path, const QByteArray &headerLine, const QByteArray &binary)
{
    QByteArray text;
    if (!headerLine.isEmpty())
        text = headerLine + "\r\n";
    const QByteArray records = ihexFromBinary(binary);
    if (records.isNull())
        return false;
    const QByteArray package = encrypt(text + records);
    if (package.isNull())
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(package) == package.size();
}

// `binary` as the coupler's flash should hold it: word 7 makes the first eight
// little-endian words add up to 0 (computed here, independently of the loader).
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

} // namespace package_tools
