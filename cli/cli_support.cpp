#include "cli/cli_support.h"

#include "cli/cli_command.h"
#include "core/ipv4_address.h"
#include "core/path_bytes.h"

#include <cstdio>

int usageError(const char *command, const QString &text)
{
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
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toLongLong(&ok, 16);
    else
        value = t.toLongLong(&ok, 10);
    return ok && value >= minimum && value <= maximum;
}

bool isIpv4Option(const QString &text)
{
    // Refused here rather than by the run: the coupler's boot socket and the
    // Modbus connection would otherwise each read an odd address in their own way.
    return ipv4_address::isAddress(text);
}

int ipv4UsageError(const char *command, const QString &text)
{
    return usageError(command, QStringLiteral("--ip takes an IPv4 address such as 192.168.0.212, not '%1'").arg(text));
}
