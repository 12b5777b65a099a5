#pragma once

// Ed25519 keys and detached signatures for tests, made by the openssl command
// so a fault in our signing cannot hide on both sides of a check.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace signing {

inline bool openssl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    const bool done = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (!done)
        qWarning("openssl %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
                 process.readAllStandardError().constData());
    return done;
}

// A maker's key pair: the private key at `privatePath`, the public key as
// `name`.pem in `publicFolder` (made if missing).
inline bool makeKey(const QString &privatePath, const QString &publicFolder, const QString &name)
{
    return QDir().mkpath(publicFolder)
        && openssl({"genpkey", "-algorithm", "ed25519", "-out", privatePath})
        && openssl({"pkey", "-in", privatePath, "-pubout", "-out", publicFolder + '/' + name + ".pem"});
}

// `file`.sig as a maker writes it.
inline bool sign(const QString &privatePath, const QString &file)
{
    return openssl({"pkeyutl", "-sign", "-rawin", "-inkey", privatePath, "-in", file, "-out", file + ".sig"});
}

inline QByteArray readBytes(const QString &path);

// The key's fingerprint as openssl sees it: SHA-256 of the last 32 bytes of the
// DER public key, which are the raw Ed25519 key. Empty when openssl fails.
inline QString fingerprint(const QString &publicPem)
{
    const QString der = publicPem + QStringLiteral(".der");
    if (!openssl({"pkey", "-pubin", "-in", publicPem, "-outform", "DER", "-out", der}))
        return QString();
    const QByteArray bytes = readBytes(der);
    QFile::remove(der);
    if (bytes.size() != 44)
        return QString();
    return QString::fromLatin1(QCryptographicHash::hash(bytes.right(32), QCryptographicHash::Sha256).toHex());
}

// "Signed by user key maker (SHA256:0123456789abcdef)\n", as the commands print it.
inline QByteArray signedByLine(const QString &scope, const QString &name, const QString &publicPem)
{
    return QStringLiteral("Signed by %1 key %2 (SHA256:%3)\n").arg(scope, name, fingerprint(publicPem).left(16)).toUtf8();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The user's key folder under a configuration home.
inline QString userKeyFolder(const QString &configHome)
{
    return configHome + QStringLiteral("/Orvanta/Fenlowe/trusted-keys");
}

// A child fenlowe-cli whose user configuration (keys and settings) lives in `configHome`.
inline QProcessEnvironment environmentWithConfigHome(const QString &configHome)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    return environment;
}

} // namespace signing
