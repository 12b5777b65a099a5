/*
 * Loads one firmware package under a chosen family's rules and prints what the load found, as
 * "name: value" lines or as a JSON object. runInfo maps the family to its LoadParameters, lets
 * loadFirmwareImage fill a FirmwareImage, and formats its header, length, digest and signature.
 * Both forms carry the same fields under the same names. The output is built whole and written at
 * the end, so a failed load leaves no partial report.
 */
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "core/digest.h"
#include "core/path_bytes.h"
#include "firmware/firmware_image.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// No zero padding here: 255 gives 0xFF and 10 gives 0xA. The prefix is joined after toUpper, which
// would otherwise turn it into 0X.
QString hex(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

} // namespace

static const QCommandLineOption familyOption(QStringLiteral("family"),
                                      QStringLiteral("Loads as FAMILY does: coupler (default), module or cop."),
                                      QStringLiteral("FAMILY"), QStringLiteral("coupler"));
static const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Prints JSON."));

static int runInfo(const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    // An argument count of none and one above one are both usage errors, told apart only by the
    // text.
    if (positional.size() != 1)
        return usageError("info", positional.isEmpty() ? QStringLiteral("a PACKAGE is required")
                                                       : QStringLiteral("one PACKAGE only"));
    const QString package = positional.first();
    const QString family = parser.value(familyOption);
    const bool json = parser.isSet(jsonOption);

    LoadParameters parameters;
    if (family == QLatin1String("coupler"))
        parameters = LoadParameters::coupler();
    else if (family == QLatin1String("module"))
        parameters = LoadParameters::module();
    else if (family == QLatin1String("cop"))
        parameters = LoadParameters::canopen();
    else
        return usageError("info", QStringLiteral("unknown family '%1' (coupler, module or cop)").arg(family));
    // A family that reads only the checksum switch never takes codes or versions from the package.
    // The flag keeps both output forms from showing the header's untouched values as if they had
    // been read.
    const bool identityRead = parameters.headerReading != LoadParameters::HeaderReading::ChecksumSwitchOnly;

    FirmwareImage image(parameters);
    // An empty PACKAGE leaves image.path as constructed, and the load below decides what comes of
    // it.
    if (!package.isEmpty())
        image.path = pathArgument(path_bytes::absoluteFilePath(package));
    // Info reports a signature and refuses nothing for it.
    SignaturePolicy policy = SignaturePolicy::fromSettings();
    policy.reportOnly = true;
    image.signaturePolicy = policy;
    TerminalUi ui;
    if (!loadFirmwareImage(image, ui))
        return 1;

    const PackageHeader &header = image.header;
    // The digest covers the first image.length bytes of the loaded buffer, the same count that is
    // printed as the length. It is therefore the digest of the image as loaded, not one taken here
    // from the package file.
    const QString digest = sha256Hex(image.bytes.data(), image.length);
    QByteArray output;
    if (json) {
        QJsonObject object;
        QJsonArray extra;
        if (identityRead) {
            // QJsonValue has no unsigned constructor; qint64 holds every quint32, so a code such
            // as 0x80000000 does not turn negative.
            object.insert(QStringLiteral("productCode"), qint64(header.productCode));
            object.insert(QStringLiteral("lowestVersion"), qint64(header.lowestVersion));
            object.insert(QStringLiteral("highestVersion"), qint64(header.highestVersion));
            for (quint32 code : header.extraProductCodes)
                extra.append(qint64(code));
        } else {
            // The keys stay present as null, so a reader finds the same set for each family.
            // extraProductCodes is then an empty array, and only the null productCode tells "not
            // read" from "none listed".
            object.insert(QStringLiteral("productCode"), QJsonValue::Null);
            object.insert(QStringLiteral("lowestVersion"), QJsonValue::Null);
            object.insert(QStringLiteral("highestVersion"), QJsonValue::Null);
        }
        object.insert(QStringLiteral("patchVectorChecksum"), header.patchVectorChecksum);
        object.insert(QStringLiteral("extraProductCodes"), extra);
        object.insert(QStringLiteral("length"), image.length);
        object.insert(QStringLiteral("skippedLines"), image.skippedLines);
        object.insert(QStringLiteral("sha256"), digest);
        // Null stands for an unsigned package alone; every other status, a failed check included,
        // is given as text.
        if (image.signature.status == SignatureCheck::Status::Unsigned)
            object.insert(QStringLiteral("signature"), QJsonValue::Null);
        else
            object.insert(QStringLiteral("signature"), signatureText(image.signature));
        // Null unless a key verified: whose folder it lies in, and which key it is.
        const QString scope = image.signature.scopeName();
        // A default QJsonValue is JSON null, so scope and fingerprint are either both given or
        // both null.
        object.insert(QStringLiteral("signatureScope"), scope.isNull() ? QJsonValue() : QJsonValue(scope));
        object.insert(QStringLiteral("signatureFingerprint"), scope.isNull()
                                                                  ? QJsonValue()
                                                                  : QJsonValue(image.signature.fingerprint));
        output = QJsonDocument(object).toJson(QJsonDocument::Indented);
    } else {
        const QString notRead = QStringLiteral("not read by this family");
        QStringList extra;
        for (quint32 code : header.extraProductCodes)
            extra << hex(code);
        QString text;
        text += QStringLiteral("productCode: %1\n").arg(identityRead ? hex(header.productCode) : notRead);
        text += QStringLiteral("lowestVersion: %1\n").arg(identityRead ? hex(header.lowestVersion) : notRead);
        text += QStringLiteral("highestVersion: %1\n").arg(identityRead ? hex(header.highestVersion) : notRead);
        text += QStringLiteral("patchVectorChecksum: %1\n")
                    .arg(header.patchVectorChecksum ? QStringLiteral("true") : QStringLiteral("false"));
        // "Not read" is tested before "none", because the list is empty in both cases.
        text += QStringLiteral("extraProductCodes: %1\n")
                    .arg(!identityRead ? notRead : extra.isEmpty() ? QStringLiteral("none") : extra.join(QStringLiteral(", ")));
        text += QStringLiteral("length: %1\n").arg(image.length);
        text += QStringLiteral("skippedLines: %1\n").arg(image.skippedLines);
        text += QStringLiteral("sha256: %1\n").arg(digest);
        // The text may reach a terminal directly, hence the escape; the JSON form needs none, as
        // the JSON writer escapes control characters below 0x20 itself.
        text += QStringLiteral("signature: %1\n").arg(escapedForTerminal(signatureText(image.signature)));
        // Scope and fingerprint are shown only for a valid signature; any other status prints
        // "none" for both.
        const bool verified = image.signature.status == SignatureCheck::Status::Valid;
        text += QStringLiteral("signatureScope: %1\n").arg(verified ? image.signature.scopeName() : QStringLiteral("none"));
        text += QStringLiteral("signatureFingerprint: %1\n")
                    .arg(verified ? image.signature.fingerprint : QStringLiteral("none"));
        output = text.toUtf8();
    }
    // Written by byte count, with no line end added: both forms already finish with one.
    std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
    return 0;
}

CliCommand infoCommand()
{
    return CliCommand{"info", "Shows what a firmware package holds: header values, length, SHA-256.", "PACKAGE",
                      [] { return QList<QCommandLineOption>{familyOption, jsonOption}; },
                      runInfo, nullptr, {}};
}
