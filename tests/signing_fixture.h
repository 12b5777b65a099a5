#pragma once

// Ed25519 keys and detached signatures for tests, made by the openssl command
// so a fault in our signing cannot hide on both sides of a check.

#include <QByteArray>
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
