/*
 * Holds the option reading that the commands share, so that numbers, addresses and the signature
 * option are treated alike in each of them. Functions that validate return a bool or a text and
 * print nothing, which lets a plan check use them as well as a run; usageError() does the
 * printing. packageLoads() tries a package with a UI that stays silent and hands back the message
 * it caught.
 */
#include "cli/cli_support.h"

#include "cli/cli_command.h"
#include "core/ipv4_address.h"
#include "core/path_bytes.h"
#include "firmware/firmware_image.h"
#include "firmware/package_signature.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <cstdio>

int usageError(const char *command, const QString &text)
{
    // The two-argument arg() fills both places in one pass, so a "%1" inside the user's own text
    // is printed as it is and not replaced.
    const QByteArray bytes = QStringLiteral("fenlowe-cli %1: %2 (see 'fenlowe-cli %1 --help')\n")
                                 .arg(QLatin1String(command), text)
                                 .toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    return cli_exit::kUsage;
}

QByteArray pathArgument(const QString &argument)
{
    return path_bytes::encode(argument);
}

bool parseNumberOption(const QString &text, qint64 minimum, qint64 maximum, qint64 &value)
{
    bool ok = false;
    const QString t = text.trimmed();
    // The base is always stated, so a leading zero does not mean octal: "010" is 10, and "0x10" is
    // 16.
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toLongLong(&ok, 16);
    else
        value = t.toLongLong(&ok, 10);
    // value has been written even when this is false, so a caller may use it only after a true
    // result.
    return ok && value >= minimum && value <= maximum;
}

bool isIpv4Option(const QString &text)
{
    // Refused here rather than by the run: the coupler's boot socket and the
    // Modbus connection would otherwise each read an odd address in their own way.
    return ipv4_address::isAddress(text);
}

QString ipv4OptionError(const QString &text)
{
    return QStringLiteral("--ip takes an IPv4 address such as 192.168.0.212, not '%1'").arg(text);
}

int ipv4UsageError(const char *command, const QString &text)
{
    return usageError(command, ipv4OptionError(text));
}

namespace {

// Keeps the load's first message; the load has no progress and no cancel.
class LoadMessageUi : public UpdateUi
{
public:
    void showMessage(Icon, const QString &title, const QString &text, Parent) override
    {
        // Only the first message with any text is kept. A title "Load" with the text "no file"
        // gives "Load: no file"; without a title the text stands alone.
        if (message.isEmpty())
            message = title.isEmpty() ? text : title + QStringLiteral(": ") + text;
    }
    void progressStart(const QString &, const QString &, int, int, int) override {}
    void progressLabel(const QString &) override {}
    void progressRange(int, int) override {}
    void progressValue(int) override {}
    bool cancelled() const override { return false; }
    void progressClose() override {}

    QString message;
};

} // namespace

bool packageLoads(const LoadParameters &parameters, const QByteArray &path, const SignaturePolicy &policy,
                  QString &message)
{
    FirmwareImage image(parameters);
    image.path = path;
    image.signaturePolicy = policy;
    LoadMessageUi ui;
    const bool loaded = loadFirmwareImage(image, ui);
    // Copied on success too, so the message can be non-empty although the package loaded; only the
    // return value tells the outcome.
    message = ui.message;
    // Makes sure that a refusal has a text to show even when the load gave none.
    if (!loaded && message.isEmpty())
        message = QStringLiteral("the package does not load");
    return loaded;
}

const QCommandLineOption &requireSignatureOption()
{
    static const QCommandLineOption option(
        QStringLiteral("require-signature"),
        QStringLiteral("Refuse a package that has no valid signature of a trusted key."));
    return option;
}

SignaturePolicy signaturePolicy(const QCommandLineParser &parser)
{
    // isSet() is false for an option the parser was never given, so a command has to list
    // requireSignatureOption() among its options for it to take effect.
    return SignaturePolicy::fromSettings(parser.isSet(requireSignatureOption()));
}
