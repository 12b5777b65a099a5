/*
 * Checks the arguments of the sign command and leaves the signing to signPackageFile, turning its
 * result into an exit status and an error line on stderr.
 */
#include "cli/cli_command.h"
#include "cli/cli_support.h"
#include "cli/terminal_ui.h"
#include "firmware/package_signature.h"

#include <cstdio>

namespace {

const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("The maker's Ed25519 private key (PEM)."),
                                   QStringLiteral("PRIVATE.pem"));

int runSign(const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    // An empty value such as --key "" counts as missing. Exactly one file is taken, so two names
    // are a usage error and neither gets signed.
    if (!parser.isSet(keyOption) || parser.value(keyOption).isEmpty() || positional.size() != 1)
        return usageError("sign", QStringLiteral("--key and one FILE are required"));
    QString error;
    if (!signPackageFile(parser.value(keyOption), pathArgument(positional.first()), error)) {
        // The error text is escaped before it reaches the terminal. The newline is added
        // afterwards, so it stays a real line end.
        const QByteArray text = (escapedForTerminal(error) + QLatin1Char('\n')).toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        return cli_exit::kFailure;
    }
    return cli_exit::kSuccess;
}

} // namespace

CliCommand signCommand()
{
    return CliCommand{"sign",
                      "Writes FILE.sig, the Ed25519 signature of FILE with a maker's private key "
                      "(exit 1 for a key that is not Ed25519).",
                      "FILE",
                      [] { return QList<QCommandLineOption>{keyOption}; },
                      runSign, nullptr, {}};
}
