#include "ui/firmware_folder.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include "firmware_folder_readmes.h"

#include <algorithm>
#include <utility>

FirmwareFolder::FirmwareFolder(const QString &name, const QStringList &nameFilters, Order order,
                               Qt::CaseSensitivity storedNameCase)
    : m_name(name), m_nameFilters(nameFilters), m_order(order), m_storedNameCase(storedNameCase)
{
}

QString FirmwareFolder::path(const QString &programDir) const
{
    const QString base = programDir.isEmpty() ? QCoreApplication::applicationDirPath() : programDir;
    return QDir::fromNativeSeparators(base) + QLatin1Char('/') + m_name;
}

QString FirmwareFolder::userPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Orvanta/Fenlowe/")
        + m_name;
}

QStringList FirmwareFolder::systemPaths() const
{
    QStringList paths;
    QStringList bases = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    bases.removeAll(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    for (const QString &base : std::as_const(bases)) {
        const QString folder = base + QStringLiteral("/fenlowe/") + m_name;
        if (!paths.contains(folder))
            paths << folder;
    }
    return paths;
}

QStringList FirmwareFolder::folders(const QString &programDir) const
{
    const QString beside = path(programDir);
    if (QFileInfo(beside).isDir())
        return {beside};
    return QStringList{userPath()} + systemPaths();
}

namespace {

// The README for a user's folder made just now: a system folder's, else the built-in one.
QByteArray readmeForNewFolder(const QString &name, const QStringList &systemFolders)
{
    for (const QString &folder : systemFolders) {
        QFile file(folder + QStringLiteral("/README.txt"));
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    for (const firmware_folder_readmes::Readme *r = firmware_folder_readmes::all; r->folder; ++r)
        if (name == QLatin1String(r->folder))
            return QByteArray(reinterpret_cast<const char *>(r->bytes), int(r->size));
    return QByteArray();
}

void makeUserFolder(const QString &folder, const QString &name, const QStringList &systemFolders)
{
    if (QFileInfo::exists(folder) || !QDir().mkpath(folder))
        return;
    const QByteArray readme = readmeForNewFolder(name, systemFolders);
    if (readme.isEmpty())
        return;
    QFile file(folder + QStringLiteral("/README.txt"));
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        file.write(readme);
}

} // namespace

FirmwareFolder::Contents FirmwareFolder::read(const QString &programDir) const
{
    Contents contents;
    const QStringList candidates = folders(programDir);
    const bool besideProgram = candidates.size() == 1 && candidates.front() == path(programDir);
    if (!besideProgram)
        makeUserFolder(candidates.front(), m_name, candidates.mid(1));

    const QDir::SortFlags sort = m_order == Order::ByNameIgnoringCase ? QDir::Name | QDir::IgnoreCase
                                                                      : QDir::SortFlags(QDir::NoSort);
    int foldersWithFiles = 0;
    bool haveReadme = false;
    for (int i = 0; i < candidates.size(); ++i) {
        const QString &folder = candidates[i];
        // The first folder is where files go: named even before it exists.
        if (i > 0 && !QFileInfo(folder).isDir())
            continue;
        contents.folders << folder;
        const int before = contents.entries.size();
        // QDir's own name filters match no name that holds a byte kept from
        // invalid UTF-8 (a lone surrogate); such a byte is matched as U+FFFD here,
        // and the entry keeps the name as it is, so its path opens the file.
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, sort);
        for (const QFileInfo &file : files) {
            QString name = file.fileName();
            for (QChar &c : name)
                if (c.isSurrogate())
                    c = QChar::ReplacementCharacter;
            if (!QDir::match(m_nameFilters, name))
                continue;
            const QString text = file.completeBaseName();
            bool hidden = false;
            for (int k = 0; k < before && !hidden; ++k)
                hidden = matchesStoredName(contents.entries[k].text, text);
            if (!hidden)
                contents.entries.append(Entry{text, file.absoluteFilePath()});
        }
        if (contents.entries.size() > before)
            ++foldersWithFiles;

        if (!haveReadme) {
            QFile readme(folder + QStringLiteral("/README.txt"));
            if (readme.open(QIODevice::ReadOnly | QIODevice::Text)) {
                QTextStream stream(&readme);
                contents.readme = stream.readAll();
                haveReadme = true;
            }
        }
    }
    if (m_order == Order::ByNameIgnoringCase && foldersWithFiles > 1)
        std::stable_sort(contents.entries.begin(), contents.entries.end(), [](const Entry &a, const Entry &b) {
            return QFileInfo(a.path).fileName().compare(QFileInfo(b.path).fileName(), Qt::CaseInsensitive) < 0;
        });
    contents.toolTip = toolTip(contents.folders);
    return contents;
}

QString FirmwareFolder::toolTip(const QStringList &folders)
{
    if (folders.isEmpty())
        return QString();
    QString text = QCoreApplication::translate("FirmwareFolder", "Put the firmware files into %1")
                       .arg(QDir::toNativeSeparators(folders.front()));
    if (folders.size() > 1) {
        QStringList others;
        for (int i = 1; i < folders.size(); ++i)
            others << QDir::toNativeSeparators(folders[i]);
        text += QLatin1Char('\n')
            + QCoreApplication::translate("FirmwareFolder", "Also listed, read-only: %1").arg(others.join(QStringLiteral(", ")));
    }
    return text;
}

bool FirmwareFolder::matchesStoredName(const QString &entryText, const QString &storedName) const
{
    return entryText.compare(storedName, m_storedNameCase) == 0;
}

int FirmwareFolder::findStoredName(const QComboBox &list, const QString &storedName) const
{
    for (int i = 0; i < list.count(); ++i)
        if (matchesStoredName(list.itemText(i), storedName))
            return i;
    return -1;
}
