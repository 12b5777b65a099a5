// The settings file format: whatever a file holds reads without failing, and
// what it read writes as printable ASCII that reads back to the same settings.
// The input is the file.

#include "core/settings_format.h"
#include "fuzz_support.h"

#include <QBuffer>
#include <QHash>
#include <QSet>

#include <cstdlib>

namespace {

QSettings::SettingsMap readBytes(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        std::abort();
    QSettings::SettingsMap map;
    if (!settings_format::read(buffer, map))
        std::abort();
    return map;
}

QByteArray writeMap(const QSettings::SettingsMap &map)
{
    QBuffer buffer;
    if (!buffer.open(QIODevice::WriteOnly) || !settings_format::write(buffer, map))
        std::abort();
    return buffer.data();
}

// A key as QSettings asks for it: no empty part between, before or after slashes.
bool isPlainKey(const QString &key)
{
    return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
        && !key.contains(QLatin1String("//"));
}

// The key the settings come back under: without empty parts, and a section
// named "general" in any case spelled as Qt 5 writes it, "%General", reads back.
QString writtenKey(const QString &key)
{
    QStringList parts = key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() > 1 && parts.first().compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
        parts.first() = QStringLiteral("General");
    return parts.join(QLatin1Char('/'));
}

// writtenKey() where a first part spelled "general" in any case always reads
// "General": a key with empty parts ("GeneRal//") was written under the section
// before its first slash, and that section comes back as "General".
QString looseKey(const QString &key)
{
    QStringList parts = key.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty() && parts.first().compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
        parts.first() = QStringLiteral("General");
    return parts.join(QLatin1Char('/'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return -1;
    const QSettings::SettingsMap read = readBytes(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        if (it.key().isEmpty())
            std::abort();

    const QByteArray written = writeMap(read);
    // Written text is printable ASCII, whatever the settings hold.
    for (const char c : written)
        if (c != '\n' && (c < 0x20 || c > 0x7E))
            std::abort();
    const QSettings::SettingsMap again = readBytes(written);
    // Every setting under a key a program can ask for comes back as it was
    // read, unless another key, from a file edited by hand, comes back under
    // the same name.
    QHash<QString, int> names;
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        ++names[writtenKey(it.key())];
    for (auto it = read.constBegin(); it != read.constEnd(); ++it) {
        const QString key = writtenKey(it.key());
        if (isPlainKey(it.key()) && names.value(key) == 1 && again.value(key) != it.value())
            std::abort();
    }
    // Nothing comes back that was not there.
    QSet<QString> loose;
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        loose.insert(looseKey(it.key()));
    for (auto it = again.constBegin(); it != again.constEnd(); ++it)
        if (!loose.contains(looseKey(it.key())))
            std::abort();
    return 0;
}
