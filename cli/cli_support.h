#pragma once

#include <QByteArray>
#include <QString>

class QCommandLineOption;
class QCommandLineParser;
struct SignaturePolicy;
struct LoadParameters;

// What the fenlowe-cli commands share for reading their options.

// Prints "fenlowe-cli COMMAND: TEXT" and one line pointing at --help on stderr;
// returns cli_exit::kUsage.
int usageError(const char *command, const QString &text);

// A command-line path as the bytes given: local 8-bit decoding round-trips on
// Linux, so any file that exists can be named.
QByteArray pathArgument(const QString &argument);

// Parses a decimal number (or 0x hexadecimal) within [minimum, maximum].
bool parseNumberOption(const QString &text, qint64 minimum, qint64 maximum, qint64 &value);

// Whether an --ip value is one dotted IPv4 address and nothing else.
bool isIpv4Option(const QString &text);
// The usage error's text for an --ip value that is not.
QString ipv4OptionError(const QString &text);
// The usage error for an --ip value that is not; returns cli_exit::kUsage.
int ipv4UsageError(const char *command, const QString &text);

// --require-signature: this run refuses a package without a valid signature.
const QCommandLineOption &requireSignatureOption();
// The plant's and the user's policy, with --require-signature on top.
SignaturePolicy signaturePolicy(const QCommandLineParser &parser);
// Loads the package at `path` (absolute, as bytes) as the family's run would,
// its signature checked under `policy`, with nothing shown; false with the
// message the run would show.
bool packageLoads(const LoadParameters &parameters, const QByteArray &path, const SignaturePolicy &policy,
                  QString &message);
