#pragma once

// Detached Ed25519 signatures of packages. Beside a package X, X.sig holds the
// 64 raw bytes of a signature over X exactly as it is on disk; the keys trusted
// to make them are PEM public keys in the plant's and the user's key folders.
// The check runs on bytes the caller already holds, so the bytes checked are
// the bytes that are then decoded or sent.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

class QSettings;

Q_DECLARE_LOGGING_CATEGORY(lcSignature)

// The outcome of one check, as reports and records carry it.
struct SignatureCheck
{
    enum class Status { Unsigned, Valid, Invalid };
    // Whose folder the key that verified lies in. A key's name is only its
    // file's name, so a user's key may bear the name of a plant's key; the
    // scope and the fingerprint tell them apart.
    enum class Scope { None, Plant, User };
    Status status = Status::Unsigned;
    QString keyName;     // the trusted key that made the signature; only when Valid
    Scope scope = Scope::None;
    QString fingerprint; // SHA-256 of the key's 32 raw bytes, 64 lowercase hex digits; only when Valid

    // "plant" or "user"; a null text when no key verified.
    QString scopeName() const;
};

// Where the trusted keys and the plant's requirement are read from.
struct SignatureLocations
{
    QString userKeyFolder;    // <config>/Orvanta/Fenlowe/trusted-keys
    QString systemKeyFolder;  // <sysconf>/trusted-keys
    QString systemConfigFile; // <sysconf>/fenlowe.conf, [Security] requireSignature and userKeys

    static SignatureLocations defaults();
};

struct SignaturePolicy
{
    bool required = false;   // a package without a signature is refused
    bool reportOnly = false; // check and report, refuse nothing (fenlowe-cli info)
    QString plantKeyFolder;  // its keys are tried first
    QString userKeyFolder;   // empty: the plant lets only its own keys count

    // Required when the plant's file says so, whatever the user's setting, or
    // when the user's own setting Security/requireSignature does, or for one run.
    // The plant's [Security] userKeys=false leaves the user's keys out. A plant
    // file that is there but cannot be read or understood (no permission, a
    // link to nothing, not a regular file, a line that is no setting) counts as
    // the strictest one, with a warning naming it: signatures required, the
    // plant's keys only. Only a file that does not exist means no plant policy.
    static SignaturePolicy fromSettings(const SignatureLocations &locations, const QSettings &userSettings,
                                        bool requiredForThisRun = false);
    // The same with the default locations and the application's settings store.
    static SignaturePolicy fromSettings(bool requiredForThisRun = false);
};

// Checks `path`.sig against the bytes `data` of the package at `path` and the
// keys the policy trusts: the plant's first, so a plant key that verifies is
// the one reported even when a user's key of the same name verifies too. A
// signature file that is there but not exactly 64 bytes, or unreadable, is
// Invalid. Files in the folders that are not Ed25519 public keys are skipped
// with a warning naming them.
SignatureCheck checkPackageSignature(const QByteArray &path, const char *data, qint64 size,
                                     const SignaturePolicy &policy);

// What refuses the package under `policy`: "Package signature does not match
// any trusted key." or "Package is not signed."; empty when it may be used.
QString signatureRefusal(const SignatureCheck &check, const SignaturePolicy &policy);

// "KEYNAME", "invalid" or "none", as `fenlowe-cli info` prints it.
QString signatureText(const SignatureCheck &check);

// "plant key NAME (SHA256:0123456789abcdef)": the signer as a person reads it,
// with the fingerprint's first 16 digits.
QString signerText(const QString &keyName, const QString &scope, const QString &fingerprint);

// Signs the file at `path` with the Ed25519 private key in the PEM file
// `keyPath` and writes `path`.sig: the 64 bytes that
// `openssl pkeyutl -sign -rawin` writes. False with `error` set otherwise,
// also for a key that is not Ed25519.
bool signPackageFile(const QString &keyPath, const QByteArray &path, QString &error);
