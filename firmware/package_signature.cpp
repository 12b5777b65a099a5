/*
 * Makes and checks detached signatures, and works out the policy they are judged by. A policy
 * comes from SignaturePolicy::fromSettings, which merges the plant's file, the user's setting and
 * a flag for one run. checkPackageSignature reads the signature beside the package, loads the keys
 * of the policy's two folders and tries them in turn; signatureRefusal then weighs the outcome
 * against the same policy. Nothing is cached between calls: a changed key folder counts at the
 * next check, a changed plant file at the next fromSettings. signPackageFile stands apart from the
 * policy and writes the file that the check reads.
 */
#include "firmware/package_signature.h"

#include "firmware/package_file.h"
#include "install_paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

Q_LOGGING_CATEGORY(lcSignature, "fenlowe.signature")

namespace {

constexpr int kSignatureBytes = 64;
// A PEM public or private key is a few hundred bytes; anything far larger is no key.
constexpr qint64 kMaxKeyFileBytes = 64 * 1024;
constexpr char kSecurityKey[] = "Security/requireSignature";
// The plant's file holds a few lines; a larger one is no plant file.
constexpr qint64 kMaxPlantFileBytes = 64 * 1024;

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

// Missing stands for ENOENT alone. The callers lean on the difference: a missing signature makes a
// package unsigned, but one that is there and cannot be read makes it invalid.
enum class Read { Missing, Failed, Done };

// Reads a whole regular file of at most `limit` bytes, without blocking on a
// pipe or a device put in its place. `openError` gets why the open failed, or
// 0 when it opened but was no such file.
Read readSmallFile(const QByteArray &path, qint64 limit, QByteArray &out, int *openError = nullptr)
{
    const PackageFile file(path);
    if (openError)
        *openError = file.openError();
    if (!file.isOpen())
        return file.openError() == ENOENT ? Read::Missing : Read::Failed;
    // The size is held against the limit before the buffer is made, so a huge file costs no memory
    // and the cast to int below cannot overflow with the limits used here, 64 bytes and 64 KiB.
    if (!file.isRegular() || file.size() > limit)
        return Read::Failed;
    out.resize(int(file.size()));
    return file.read(0, reinterpret_cast<unsigned char *>(out.data()), out.size()) ? Read::Done : Read::Failed;
}

Pkey readKey(const QByteArray &pem, bool privateKey)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    Pkey key(privateKey ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // The PEM readers accept other key types too, such as RSA. Dropping those here lets callers
    // treat a null result as the one sign of an unusable key.
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

struct TrustedKey
{
    QString name;
    SignatureCheck::Scope scope;
    QString fingerprint;
    Pkey key;
};

// SHA-256 of the 32 raw bytes of an Ed25519 public key, in lowercase hex.
QString fingerprintOf(EVP_PKEY *key)
{
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw)
        return QString();
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(reinterpret_cast<const char *>(raw), int(length)),
                                 QCryptographicHash::Sha256)
            .toHex());
}

QFileInfoList keyFiles(const QString &folder)
{
    // QDir takes an empty path for the current directory, so without this test the .pem files of
    // the working directory would count as keys whenever the policy leaves the user folder empty.
    if (folder.isEmpty())
        return {};
    return QDir(folder).entryInfoList({QStringLiteral("*.pem")}, QDir::Files, QDir::Name);
}

// The plant's keys first: when a plant key and a user's key both verify, the
// plant's is the one reported.
std::vector<TrustedKey> trustedKeys(const SignaturePolicy &policy)
{
    std::vector<TrustedKey> keys;
    const std::pair<QString, SignatureCheck::Scope> folders[] = {
        {policy.plantKeyFolder, SignatureCheck::Scope::Plant},
        {policy.userKeyFolder, SignatureCheck::Scope::User},
    };
    for (const auto &[folder, scope] : folders) {
        for (const QFileInfo &entry : keyFiles(folder)) {
            QByteArray pem;
            Pkey key;
            // A file that cannot be read leaves key null and so ends in the same warning as one of
            // the wrong type; one bad file does not keep the others from loading.
            if (readSmallFile(QFile::encodeName(entry.absoluteFilePath()), kMaxKeyFileBytes, pem) == Read::Done)
                key = readKey(pem, false);
            const QString fingerprint = key ? fingerprintOf(key.get()) : QString();
            if (fingerprint.isEmpty()) {
                qCWarning(lcSignature, "%s skipped: not an Ed25519 public key",
                          qUtf8Printable(entry.absoluteFilePath()));
                continue;
            }
            keys.push_back(TrustedKey{entry.completeBaseName(), scope, fingerprint, std::move(key)});
        }
    }
    return keys;
}

// What the plant's fenlowe.conf says. A file that is there but cannot be read
// or understood counts as its strictest form: a user must not escape the
// plant's word through a file they may not read.
struct PlantPolicy
{
    bool requireSignature = false;
    bool userKeys = true;
};

// Leaves out untouched when the value is no boolean. For example, "Yes" in quotes is lowered,
// stripped of its quotes and sets true, while an empty value is refused.
bool parseBoolean(QByteArray value, bool &out)
{
    value = value.trimmed().toLower();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        value = value.mid(1, value.size() - 2).trimmed();
    if (value == "true" || value == "1" || value == "yes" || value == "on")
        out = true;
    else if (value == "false" || value == "0" || value == "no" || value == "off")
        out = false;
    else
        return false;
    return true;
}

// The INI lines of the file: [Section], key=value, comments after ';' or '#'.
// Empty when they say nothing wrong, else why not.
QString parsePlantFile(const QByteArray &text, PlantPolicy &policy)
{
    QByteArray section;
    int number = 0;
    for (QByteArray line : text.split('\n')) {
        ++number;
        line = line.trimmed();
        // A comment has to start its line. After a value the same characters belong to the value,
        // so "userKeys=true # note" under [Security] is neither true nor false and fails the file.
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            if (!line.endsWith(']'))
                return QStringLiteral("line %1 is no [section]").arg(number);
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int equals = line.indexOf('=');
        // Catches a line without '=' (-1) and one with nothing before it (0). The test comes
        // before the section is looked at, so a malformed line in a foreign section fails the file
        // too.
        if (equals <= 0)
            return QStringLiteral("line %1 is no key=value").arg(number);
        // Settings above the first section header land here as well, since section is still empty
        // then. The comparison is case-sensitive.
        if (section != "Security")
            continue;
        const QByteArray key = line.left(equals).trimmed();
        bool *target = key == "requireSignature" ? &policy.requireSignature
                       : key == "userKeys"       ? &policy.userKeys
                                                 : nullptr;
        if (target && !parseBoolean(line.mid(equals + 1), *target))
            return QStringLiteral("line %1: %2 is neither true nor false").arg(number).arg(QString::fromUtf8(key));
    }
    return QString();
}

// Absent only when the file does not exist (with its folder searchable, or
// the folder itself missing); anything else that keeps it from being read is
// a policy that cannot be known. Then `why` says what happened.
enum class PlantFile { Absent, Read, Unknown };

PlantFile readPlantFile(const QString &path, PlantPolicy &policy, QString &why)
{
    const QByteArray bytes = QFile::encodeName(path);
    struct stat info;
    // lstat looks at the name itself, so a dangling link counts as there. With stat it would give
    // ENOENT and pass for an absent file, which means no plant policy.
    if (::lstat(bytes.constData(), &info) != 0) {
        if (errno == ENOENT)
            return PlantFile::Absent;
        why = QString::fromLocal8Bit(std::strerror(errno));
        return PlantFile::Unknown;
    }
    QByteArray text;
    int openError = 0;
    switch (readSmallFile(bytes, kMaxPlantFileBytes, text, &openError)) {
    // The name was there a moment ago for lstat, so ENOENT from the open points to a link whose
    // target is gone.
    case Read::Missing:
        why = QStringLiteral("a link to nothing");
        return PlantFile::Unknown;
    case Read::Failed:
        why = openError ? QString::fromLocal8Bit(std::strerror(openError))
                        : QStringLiteral("not a regular file of at most 64 KiB");
        return PlantFile::Unknown;
    case Read::Done:
        break;
    }
    why = parsePlantFile(text, policy);
    return why.isEmpty() ? PlantFile::Read : PlantFile::Unknown;
}

bool verifies(EVP_PKEY *key, const QByteArray &signature, const char *data, qint64 size)
{
    MdCtx context(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing and takes the message in
    // one call, which is why data must be the whole package.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    // Only 1 means a match: 0 is a mismatch and other values are errors, which count as no match
    // too.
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
    PlantPolicy plant;
    QString why;
    if (readPlantFile(locations.systemConfigFile, plant, why) == PlantFile::Unknown) {
        qCWarning(lcSignature, "%s cannot be read (%s); signatures are required, and only the plant's keys count",
                  qUtf8Printable(locations.systemConfigFile), qUtf8Printable(why));
        // Both fields are set, not just the one in doubt: a file with userKeys=true on one line
        // and a broken line after it has already stored true.
        plant.requireSignature = true;
        plant.userKeys = false;
    }
    SignaturePolicy policy;
    const bool user = userSettings.value(QLatin1String(kSecurityKey), false).toBool();
    // Joined by or, so each source can demand signatures but none can lift another's demand.
    policy.required = plant.requireSignature || user || requiredForThisRun;
    policy.plantKeyFolder = locations.systemKeyFolder;
    // The empty folder is how the ban on user keys reaches trustedKeys, where keyFiles returns no
    // entries for it.
    if (plant.userKeys)
        policy.userKeyFolder = locations.userKeyFolder;
    else if (!keyFiles(locations.userKeyFolder).isEmpty())
        qCWarning(lcSignature, "the keys in %s are ignored: the plant trusts only its own keys",
                  qUtf8Printable(locations.userKeyFolder));
    return policy;
}

SignaturePolicy SignaturePolicy::fromSettings(bool requiredForThisRun)
{
    // A default QSettings finds its store by the organization and application names, so these must
    // be set on QCoreApplication before this call.
    const QSettings user;
    return fromSettings(SignatureLocations::defaults(), user, requiredForThisRun);
}

SignatureCheck checkPackageSignature(const QByteArray &path, const char *data, qint64 size,
                                     const SignaturePolicy &policy)
{
    SignatureCheck check;
    QByteArray signature;
    const Read read = readSmallFile(path + ".sig", kSignatureBytes, signature);
    if (read == Read::Missing)
        return check;
    // Set ahead of the tests, so from here on every way out reports Invalid unless a key verifies;
    // that includes a policy whose folders hold no usable key.
    check.status = SignatureCheck::Status::Invalid;
    if (read != Read::Done || signature.size() != kSignatureBytes) {
        qCInfo(lcSignature, "%s.sig is no 64-byte signature", path.constData());
        return check;
    }
    for (const TrustedKey &trusted : trustedKeys(policy)) {
        if (verifies(trusted.key.get(), signature, data, size)) {
            check.status = SignatureCheck::Status::Valid;
            check.keyName = trusted.name;
            check.scope = trusted.scope;
            check.fingerprint = trusted.fingerprint;
            qCInfo(lcSignature, "%s signed by %s", path.constData(),
                   qUtf8Printable(signerText(check.keyName, check.scopeName(), check.fingerprint)));
            return check;
        }
    }
    qCInfo(lcSignature, "%s: the signature matches no trusted key", path.constData());
    return check;
}

QString SignatureCheck::scopeName() const
{
    switch (scope) {
    case Scope::Plant:
        return QStringLiteral("plant");
    case Scope::User:
        return QStringLiteral("user");
    case Scope::None:
        break;
    }
    return QString();
}

QString signerText(const QString &keyName, const QString &scope, const QString &fingerprint)
{
    // The single arg call replaces all places at once, so a key file name that itself holds
    // something like %3 comes out unchanged.
    return QStringLiteral("%1 key %2 (SHA256:%3)").arg(scope, keyName, fingerprint.left(16));
}

QString signatureRefusal(const SignatureCheck &check, const SignaturePolicy &policy)
{
    if (policy.reportOnly)
        return QString();
    switch (check.status) {
    case SignatureCheck::Status::Valid:
        return QString();
    // A signature that fails is refused even when the policy does not require one; policy.required
    // matters just for a package without a signature file.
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
    // readAll returns what it got when reading breaks off. Without this test the signature would
    // cover a shortened text and not verify against the package.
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
    // QSaveFile writes to a temporary file and renames it on commit, so a failure on the way
    // leaves an earlier signature file as it was.
    QSaveFile out(QFile::decodeName(path + ".sig"));
    if (!out.open(QIODevice::WriteOnly) || out.write(signature) != signature.size() || !out.commit()) {
        error = tr("Cannot write %1.").arg(out.fileName());
        return false;
    }
    return true;
}
