#pragma once

#include "firmware/package_file.h"
#include "firmware/package_signature.h"

#include <QByteArray>
#include <QString>
#include <optional>

class UpdateUi;

// A package read once and its signature checked on those very bytes, so what
// was checked is what is then decoded or sent. Every family vets its package
// through here before its first device traffic.
struct VettedPackage
{
    QByteArray path;
    bool opened = false;   // the path opened, whatever it names
    qint64 fileSize = -1;  // -1: no regular file
    bool complete = false; // `bytes` holds what was asked for; only then was the signature checked
    QByteArray bytes;
    SignatureCheck signature;
    QString refusal; // why the package must not be used; empty when it may

    // Tells `ui` the trusted key that signed it, when one did.
    void tellSigner(UpdateUi &ui) const;
};

// Reads what `extent` takes of the package at `path` (at most `limit` bytes)
// and checks its signature on those bytes under `policy` (empty: the plant's
// and the user's settings now). A refusal is logged; nothing is shown: the
// caller says what a refusal means to it.
VettedPackage vetPackageFile(const QByteArray &path, qint64 limit, PackageExtent extent,
                             const std::optional<SignaturePolicy> &policy);
