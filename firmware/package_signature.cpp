#include "firmware/package_signature.h"

#include "install_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

Q_LOGGING_CATEGORY(lcSignature, "fenlowe.signature")

namespace {

constexpr int kSignatureBytes = 64;
// A PEM public or private key is a few hundred bytes; anything far larger is no key.
constexpr qint64 kMaxKeyFileBytes = 64 * 1024;
constexpr char kSecurityKey[] = "Security/requireSignature";

QString tr(const char *text)
{
    return QCoreApplication::translate("PackageSignature", text);
}

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

enum class Read { Missing, Failed, Done };

// Reads a whole regular file of at most `limit` bytes, without blocking on a
// pipe or a device put in its place.
Read readSmallFile(const QByteArray &path, qint64 limit, QByteArray &out)
{
    if (path.isEmpty() || path.contains('\0'))
        return Read::Failed;
    int fd = -1;
    do
        fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ENOENT ? Read::Missing : Read::Failed;
    Read result = Read::Failed;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= limit) {
        // One byte more than allowed tells a file that grew since fstat.
        out.resize(int(limit) + 1);
        qint64 got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, out.data() + got, size_t(out.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    result = Read::Done;
                break;
            }
            got += n;
            if (got > limit)
                break;
        }
        out.resize(int(got));
        if (got > limit)
            result = Read::Failed;
    }
    ::close(fd);
    return result;
}

Pkey readKey(const QByteArray &pem, bool privateKey)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    Pkey key(privateKey ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

struct TrustedKey
{
    QString name;
    Pkey key;
};

std::vector<TrustedKey> trustedKeys(const QStringList &folders)
{
    std::vector<TrustedKey> keys;
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        const QFileInfoList entries =
            dir.entryInfoList({QStringLiteral("*.pem")}, QDir::Files, QDir::Name);
        for (const QFileInfo &entry : entries) {
            QByteArray pem;
            Pkey key;
            if (readSmallFile(QFile::encodeName(entry.absoluteFilePath()), kMaxKeyFileBytes, pem) == Read::Done)
                key = readKey(pem, false);
            if (!key) {
                qCWarning(lcSignature, "%s skipped: not an Ed25519 public key",
                          qUtf8Printable(entry.absoluteFilePath()));
                continue;
            }
            keys.push_back(TrustedKey{entry.completeBaseName(), std::move(key)});
        }
    }
    return keys;
}

bool verifies(EVP_PKEY *key, const QByteArray &signature, const char *data, qint64 size)
{
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(data), size_t(size))
        == 1;
}

} // namespace

SignatureLocations SignatureLocations::defaults()
{
    SignatureLocations locations;
    locations.userKeyFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Orvanta/Fenlowe/trusted-keys");
    const QString sysconf = QString::fromUtf8(install_paths::sysconfDir);
    locations.systemKeyFolder = sysconf + QStringLiteral("/trusted-keys");
    locations.systemConfigFile = sysconf + QStringLiteral("/fenlowe.conf");
    return locations;
}

SignaturePolicy SignaturePolicy::fromSettings(const SignatureLocations &locations, const QSettings &userSettings,
                                              bool requiredForThisRun)
{
    SignaturePolicy policy;
    bool system = false;
    if (QFileInfo::exists(locations.systemConfigFile)) {
        const QSettings plant(locations.systemConfigFile, QSettings::IniFormat);
        system = plant.value(QLatin1String(kSecurityKey), false).toBool();
        // The plant's file is there but says nothing readable: its word may be
        // "required", and a user must not escape it by a file they cannot read.
        if (plant.status() != QSettings::NoError) {
            qCWarning(lcSignature, "%s cannot be read; signatures are required",
                      qUtf8Printable(locations.systemConfigFile));
            system = true;
        }
    }
    const bool user = userSettings.value(QLatin1String(kSecurityKey), false).toBool();
    policy.required = system || user || requiredForThisRun;
    policy.keyFolders = QStringList{locations.userKeyFolder, locations.systemKeyFolder};
    return policy;
}

SignaturePolicy SignaturePolicy::fromSettings(bool requiredForThisRun)
{
    const QSettings user;
    return fromSettings(SignatureLocations::defaults(), user, requiredForThisRun);
}

SignatureCheck checkPackageSignature(const QByteArray &path, const char *data, qint64 size,
                                     const QStringList &keyFolders)
{
    SignatureCheck check;
    QByteArray signature;
    const Read read = readSmallFile(path + ".sig", kSignatureBytes, signature);
    if (read == Read::Missing)
        return check;
    check.status = SignatureCheck::Status::Invalid;
    if (read != Read::Done || signature.size() != kSignatureBytes) {
        qCInfo(lcSignature, "%s.sig is no 64-byte signature", path.constData());
        return check;
    }
    for (const TrustedKey &trusted : trustedKeys(keyFolders)) {
        if (verifies(trusted.key.get(), signature, data, size)) {
            check.status = SignatureCheck::Status::Valid;
            check.keyName = trusted.name;
            qCInfo(lcSignature, "%s signed by %s", path.constData(), qUtf8Printable(trusted.name));
            return check;
        }
    }
    qCInfo(lcSignature, "%s: the signature matches no trusted key", path.constData());
    return check;
}

QString signatureRefusal(const SignatureCheck &check, const SignaturePolicy &policy)
{
    if (policy.reportOnly)
        return QString();
    switch (check.status) {
    case SignatureCheck::Status::Valid:
        return QString();
    case SignatureCheck::Status::Invalid:
        return tr("Package signature does not match any trusted key.");
    case SignatureCheck::Status::Unsigned:
        return policy.required ? tr("Package is not signed.") : QString();
    }
    return QString();
}

QString signatureText(const SignatureCheck &check)
{
    switch (check.status) {
    case SignatureCheck::Status::Valid:
        return check.keyName;
    case SignatureCheck::Status::Invalid:
        return QStringLiteral("invalid");
    case SignatureCheck::Status::Unsigned:
        break;
    }
    return QStringLiteral("none");
}

bool signPackageFile(const QString &keyPath, const QByteArray &path, QString &error)
{
    QByteArray pem;
    if (readSmallFile(QFile::encodeName(keyPath), kMaxKeyFileBytes, pem) != Read::Done) {
        error = tr("Cannot read the key %1.").arg(keyPath);
        return false;
    }
    const Pkey key = readKey(pem, true);
    if (!key) {
        error = tr("%1 is not an Ed25519 private key.").arg(keyPath);
        return false;
    }
    QFile package(QFile::decodeName(path));
    if (!QFileInfo(package).isFile() || !package.open(QIODevice::ReadOnly)) {
        error = tr("Cannot read %1.").arg(package.fileName());
        return false;
    }
    const QByteArray data = package.readAll();
    if (package.error() != QFileDevice::NoError) {
        error = tr("Cannot read %1.").arg(package.fileName());
        return false;
    }
    MdCtx context(EVP_MD_CTX_new());
    QByteArray signature(kSignatureBytes, '\0');
    size_t length = size_t(signature.size());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                          reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()))
            != 1
        || length != size_t(kSignatureBytes)) {
        error = tr("Signing %1 failed.").arg(package.fileName());
        return false;
    }
    QSaveFile out(QFile::decodeName(path + ".sig"));
    if (!out.open(QIODevice::WriteOnly) || out.write(signature) != signature.size() || !out.commit()) {
        error = tr("Cannot write %1.").arg(out.fileName());
        return false;
    }
    return true;
}
