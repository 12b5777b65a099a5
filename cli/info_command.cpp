#include "cli/commands.h"
#include "cli/terminal_ui.h"
#include "firmware/firmware_image.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>

#include <cstdio>

namespace {

const char usage[] = "usage: fenlowe-cli info PACKAGE [--family coupler|module|cop] [--json]\n";

int badUsage()
{
    std::fputs(usage, stderr);
    return 2;
}

QByteArray sha256Hex(const quint8 *data, int size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(data, size_t(size), digest, &digestSize, EVP_sha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(digestSize)).toHex();
}

QString hex(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper();
}

} // namespace

int runInfo(const QStringList &args)
{
    QString package;
    QString family = QStringLiteral("coupler");
    bool json = false;
    bool havePackage = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--json")) {
            json = true;
        } else if (arg == QLatin1String("--family")) {
            if (++i >= args.size())
                return badUsage();
            family = args.at(i);
        } else if (arg.startsWith(QLatin1String("--family="))) {
            family = arg.mid(int(sizeof "--family=") - 1);
        } else if (arg.startsWith(QLatin1String("--")) || havePackage) {
            return badUsage();
        } else {
            package = arg;
            havePackage = true;
        }
    }
    if (!havePackage)
        return badUsage();

    LoadParameters parameters;
    if (family == QLatin1String("coupler"))
        parameters = LoadParameters::coupler();
    else if (family == QLatin1String("module"))
        parameters = LoadParameters::module();
    else if (family == QLatin1String("cop"))
        parameters = LoadParameters::canopen();
    else
        return badUsage();
    const bool identityRead = parameters.headerReading != LoadParameters::HeaderReading::ChecksumSwitchOnly;

    FirmwareImage image(parameters);
    if (!package.isEmpty())
        image.path = QFile::encodeName(QFileInfo(package).absoluteFilePath());
    TerminalUi ui;
    if (!loadFirmwareImage(image, ui))
        return 1;

    const PackageHeader &header = image.header;
    const QByteArray digest = sha256Hex(image.bytes.data(), image.length);
    QByteArray output;
    if (json) {
        QJsonObject object;
        QJsonArray extra;
        if (identityRead) {
            object.insert(QStringLiteral("productCode"), qint64(header.productCode));
            object.insert(QStringLiteral("lowestVersion"), qint64(header.lowestVersion));
            object.insert(QStringLiteral("highestVersion"), qint64(header.highestVersion));
            for (quint32 code : header.extraProductCodes)
                extra.append(qint64(code));
        } else {
            object.insert(QStringLiteral("productCode"), QJsonValue::Null);
            object.insert(QStringLiteral("lowestVersion"), QJsonValue::Null);
            object.insert(QStringLiteral("highestVersion"), QJsonValue::Null);
        }
        object.insert(QStringLiteral("patchVectorChecksum"), header.patchVectorChecksum);
        object.insert(QStringLiteral("extraProductCodes"), extra);
        object.insert(QStringLiteral("length"), image.length);
        object.insert(QStringLiteral("sha256"), QString::fromLatin1(digest));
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
        text += QStringLiteral("extraProductCodes: %1\n")
                    .arg(!identityRead ? notRead : extra.isEmpty() ? QStringLiteral("none") : extra.join(QStringLiteral(", ")));
        text += QStringLiteral("length: %1\n").arg(image.length);
        text += QStringLiteral("sha256: %1\n").arg(QString::fromLatin1(digest));
        output = text.toUtf8();
    }
    std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
    return 0;
}
