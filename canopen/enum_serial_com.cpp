#include "canopen/enum_serial_com.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcCanopen)

namespace OrvantaCOMLib {

namespace {
constexpr int kFirstHashed = 100;
constexpr int kHashedCount = 900;
constexpr int kLastSerialIndex = 98; // ttyS98 is COM 99

// Serial-core lines publish their UART type in sysfs, and 0 (unknown) means no
// UART is behind the line: the 8250 driver registers such placeholders. Reading
// it keeps the scan from opening a port, which would raise its modem lines.
// An 8250 line whose type cannot be read is not trusted to have hardware.
bool uartAbsent(const QString &sysDir, const QString &driver)
{
    QFile type(sysDir + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return driver == QLatin1String("serial8250");
    bool number = false;
    const int value = type.readAll().trimmed().toInt(&number);
    return !number || value == 0;
}

// Canonical target of every link in `dir`, to the link's name.
QHash<QString, QString> linkNames(const QString &dir)
{
    QHash<QString, QString> names;
    const QFileInfoList links = QDir(dir).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &link : links) {
        const QString target = link.canonicalFilePath();
        if (!target.isEmpty() && !names.contains(target))
            names.insert(target, link.fileName());
    }
    return names;
}

struct Found
{
    QString key;    // what the number is derived from
    QString device; // path shown to the person and opened
    int wanted;     // the number asked for
};

} // namespace

EnumSerialCOM::Roots EnumSerialCOM::Roots::under(const QString &prefix)
{
    Roots r;
    r.sysClassTty.prepend(prefix);
    r.dev.prepend(prefix);
    r.byId.prepend(prefix);
    r.byPath.prepend(prefix);
    return r;
}

EnumSerialCOM::EnumSerialCOM(const Roots &roots, const QString &extra) : m_roots(roots), m_extra(extra) {}

EnumSerialCOM::EnumSerialCOM()
    : m_roots(Roots::under(qEnvironmentVariable("FENLOWE_SERIAL_ROOT"))),
      m_extra(qEnvironmentVariable("FENLOWE_COM_PORTS"))
{
}

int EnumSerialCOM::hashedNumber(const QString &key)
{
    // FNV-1a over the UTF-8 name: the same name gives the same number everywhere.
    quint32 hash = 2166136261u;
    for (const char c : key.toUtf8()) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    return kFirstHashed + int(hash % kHashedCount);
}

QList<EnumSerialCOM::DATA> EnumSerialCOM::ports() const
{
    QList<DATA> out;
    QSet<int> taken;

    // Explicit entries first: their numbers are the person's.
    QList<Found> hashed;
    static const QRegularExpression numbered(QStringLiteral("^(\\d{1,9})=(.+)$"));
    for (const QString &entry : m_extra.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = numbered.match(entry);
        const QString path = m.hasMatch() ? m.captured(2) : entry;
        if (!QFileInfo::exists(path))
            continue;
        if (m.hasMatch()) {
            const int number = m.captured(1).toInt();
            if (number > 0 && !taken.contains(number)) {
                taken.insert(number);
                out.append(DATA{number, std::wstring(), path});
            }
        } else {
            hashed.append(Found{path, path, hashedNumber(path)});
        }
    }

    const QHash<QString, QString> byId = linkNames(m_roots.byId);
    const QHash<QString, QString> byPath = linkNames(m_roots.byPath);
    static const QRegularExpression serialIndex(QStringLiteral("^ttyS(\\d+)$"));
    QList<Found> numberedSerial;
    const QFileInfoList entries =
        QDir(m_roots.sysClassTty).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        const QString sysDir = m_roots.sysClassTty + QLatin1Char('/') + name;
        // Virtual terminals, ptmx and the console have no device behind them.
        if (!QFileInfo(sysDir + QStringLiteral("/device")).exists())
            continue;
        const QString device = m_roots.dev + QLatin1Char('/') + name;
        if (!QFileInfo::exists(device))
            continue;
        const QString driver = QFileInfo(QFileInfo(sysDir + QStringLiteral("/device/driver")).symLinkTarget()).fileName();
        if (uartAbsent(sysDir, driver))
            continue;
        const QRegularExpressionMatch m = serialIndex.match(name);
        if (m.hasMatch() && m.captured(1).toInt() <= kLastSerialIndex) {
            numberedSerial.append(Found{name, device, m.captured(1).toInt() + 1});
            continue;
        }
        const QString canonical = QFileInfo(device).canonicalFilePath();
        QString key = byId.value(canonical);
        if (key.isEmpty())
            key = byPath.value(canonical);
        if (key.isEmpty())
            key = name;
        hashed.append(Found{key, device, hashedNumber(key)});
    }

    for (const Found &f : numberedSerial) {
        if (taken.contains(f.wanted))
            continue;
        taken.insert(f.wanted);
        out.append(DATA{f.wanted, std::wstring(), f.device});
    }
    // Collisions go to the next free number in the order of the names, so the
    // outcome depends only on which devices are present.
    std::sort(hashed.begin(), hashed.end(), [](const Found &a, const Found &b) { return a.key < b.key; });
    for (const Found &f : hashed) {
        int number = f.wanted;
        for (int tries = 0; taken.contains(number) && tries < kHashedCount; ++tries)
            number = kFirstHashed + (number - kFirstHashed + 1) % kHashedCount;
        if (taken.contains(number))
            continue;
        taken.insert(number);
        out.append(DATA{number, std::wstring(), f.device});
    }

    std::stable_sort(out.begin(), out.end(), [](const DATA &a, const DATA &b) { return a.port < b.port; });
    return out;
}

QList<EnumSerialCOM::DATA> EnumSerialCOM::list()
{
    return EnumSerialCOM().ports();
}

QString EnumSerialCOM::devicePath(int portNumber)
{
    for (const DATA &d : list())
        if (d.port == portNumber)
            return d.device;
    return QString();
}

} // namespace OrvantaCOMLib
