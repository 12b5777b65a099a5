/*
 * Reads a package into memory, hands that buffer to the signature check and turns the outcome into
 * a refusal text, all gathered in one VettedPackage for the caller to act on.
 */
#include "firmware/package_vetting.h"

#include "core/update_ui.h"

VettedPackage vetPackageFile(const QByteArray &path, qint64 limit, PackageExtent extent,
                             const std::optional<SignaturePolicy> &policy)
{
    VettedPackage package;
    package.path = path;
    {
        const PackageFile file(path);
        package.opened = file.isOpen();
        package.fileSize = file.isRegular() ? file.size() : -1;
        package.complete = file.readBytes(limit, extent, package.bytes);
    }
    // An incomplete read leaves refusal empty and the signature Unsigned, so callers must look at
    // complete before they take an empty refusal as permission.
    if (!package.complete)
        return package;
    const SignaturePolicy rules = policy ? *policy : SignaturePolicy::fromSettings();
    package.signature = checkPackageSignature(path, package.bytes.constData(), package.bytes.size(), rules);
    package.refusal = signatureRefusal(package.signature, rules);
    if (!package.refusal.isEmpty())
        qCWarning(lcSignature, "%s refused: %s", path.constData(), qUtf8Printable(package.refusal));
    return package;
}

void VettedPackage::tellSigner(UpdateUi &ui) const
{
    if (signature.status == SignatureCheck::Status::Valid)
        ui.packageSigned(signature.keyName, signature.scopeName(), signature.fingerprint);
}
