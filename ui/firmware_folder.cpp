/*
 * Finds the folders holding firmware files, lists their files as combo box entries with a README
 * text, and keeps that list current while the folders change. read() takes its candidates from
 * folders(), makes the user's folder if need be, then goes through them in order, so an earlier
 * folder wins over a later one. FirmwareListWatch::reload() puts the result into the combo box and
 * renews the directory watch, whose signals lead back to reload() through a timer. Paths go
 * through path_bytes for the system calls, so that names which are no valid UTF-8 can still be
 * opened.
 */
#include "ui/firmware_folder.h"

#include "core/path_bytes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextEdit>

#include "firmware_folder_readmes.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

FirmwareFolder::FirmwareFolder(const QString &name, const QStringList &nameFilters, Order order,
                               Qt::CaseSensitivity storedNameCase)
    : m_name(name), m_nameFilters(nameFilters), m_order(order), m_storedNameCase(storedNameCase)
{
}

QString FirmwareFolder::path(const QString &programDir) const
{
    const QString base = programDir.isEmpty() ? path_bytes::applicationDirPath() : programDir;
    return QDir::fromNativeSeparators(base) + QLatin1Char('/') + m_name;
}

namespace {

bool isFolder(const QString &path)
{
    // stat() follows links, so a link to a directory counts as a folder; a missing path or a
    // dangling link does not.
    struct stat info;
    return ::stat(path_bytes::encode(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names QDir::Files lists: not hidden, a regular file once links are
// followed. Read here rather than by QDir, which leaves out (Qt 6) or cannot
// reopen (Qt 5) a name that is no valid UTF-8.
QStringList regularFileNames(const QString &folder)
{
    QStringList names;
    const QByteArray dirBytes = path_bytes::encode(folder);
    DIR *dir = ::opendir(dirBytes.constData());
    // A folder that is missing or can't be read gives the same empty list as one without files.
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        // Drops "." and ".." along with the hidden files.
        if (entry->d_name[0] == '.')
            continue;
        struct stat info;
        const QByteArray full = dirBytes + '/' + entry->d_name;
        if (::stat(full.constData(), &info) == 0 && S_ISREG(info.st_mode))
            names.append(path_bytes::decode(QByteArray(entry->d_name)));
    }
    ::closedir(dir);
    return names;
}

// UTF-8 whatever the locale, line ends as '\n', as QTextStream read it under a
// UTF-8 locale. False when the folder has no readable README.txt.
bool readReadme(const QString &folder, QString &text)
{
    const QByteArray readmePath = path_bytes::encode(folder + QStringLiteral("/README.txt"));
    // O_NONBLOCK keeps a FIFO named README.txt from blocking the open until a writer comes; the
    // fstat() below then checks the very file that was opened and turns down whatever is not a
    // regular one.
    const int fd = ::open(readmePath.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    QFile readme;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !readme.open(fd, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    const QByteArray bytes = readme.readAll();
    text = QString::fromUtf8(bytes.constData(), bytes.size());
    // A byte order mark still in front would otherwise become part of the shown text.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return true;
}

} // namespace

QString FirmwareFolder::userPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Orvanta/Fenlowe/")
        + m_name;
}

QStringList FirmwareFolder::systemPaths() const
{
    QStringList paths;
    QStringList bases = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    // The standard locations include the writable one, which userPath() already covers; left in,
    // it would be listed as a system folder too.
    bases.removeAll(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    for (const QString &base : std::as_const(bases)) {
        const QString folder = base + QStringLiteral("/fenlowe/") + m_name;
        // The search path may name a base twice; the first mention keeps its rank.
        if (!paths.contains(folder))
            paths << folder;
    }
    return paths;
}

// A folder beside the program replaces all the others. Otherwise the user's folder comes first and
// the system's follow. The result is never empty, and read() relies on that when it takes the
// front.
QStringList FirmwareFolder::folders(const QString &programDir) const
{
    const QString beside = path(programDir);
    if (isFolder(beside))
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
    // The table ends with an entry whose folder is null.
    for (const firmware_folder_readmes::Readme *r = firmware_folder_readmes::all; r->folder; ++r)
        if (name == QLatin1String(r->folder))
            return QByteArray(reinterpret_cast<const char *>(r->bytes), int(r->size));
    return QByteArray();
}

void makeUserFolder(const QString &folder, const QString &name, const QStringList &systemFolders)
{
    // The README is written only when this call made the folder, so one that the user deleted
    // later does not come back.
    if (QFileInfo::exists(folder) || !QDir().mkpath(folder))
        return;
    const QByteArray readme = readmeForNewFolder(name, systemFolders);
    if (readme.isEmpty())
        return;
    QFile file(folder + QStringLiteral("/README.txt"));
    // NewOnly makes the open fail if a README.txt has turned up meanwhile, so it is not
    // overwritten.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        file.write(readme);
}

} // namespace

FirmwareFolder::Contents FirmwareFolder::read(const QString &programDir) const
{
    Contents contents;
    const QStringList candidates = folders(programDir);
    // The size alone can't tell: without system folders the user's folder is a single candidate
    // too, hence the comparison with the path.
    const bool besideProgram = candidates.size() == 1 && candidates.front() == path(programDir);
    if (!besideProgram)
        makeUserFolder(candidates.front(), m_name, candidates.mid(1));

    int foldersWithFiles = 0;
    bool haveReadme = false;
    for (int i = 0; i < candidates.size(); ++i) {
        const QString &folder = candidates[i];
        // The first folder is where files go: named even before it exists.
        if (i > 0 && !isFolder(folder))
            continue;
        contents.folders << folder;
        const int before = contents.entries.size();
        const QString absolute = path_bytes::absoluteFilePath(folder);
        QStringList names = regularFileNames(folder);
        if (m_order == Order::ByNameIgnoringCase) {
            std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
                // Names equal but for case fall back to the exact comparison, so their order does
                // not depend on the order readdir() gave.
                const int c = a.toLower().compare(b.toLower());
                return c != 0 ? c < 0 : a < b;
            });
        }
        // QDir's own name filters match no name that holds a byte kept from
        // invalid UTF-8 (a lone surrogate); such a byte is matched as U+FFFD here,
        // and the entry keeps the name as it is, so its path opens the file.
        for (const QString &name : std::as_const(names)) {
            QString matched = name;
            for (QChar &c : matched)
                if (c.isSurrogate())
                    c = QChar::ReplacementCharacter;
            if (!QDir::match(m_nameFilters, matched))
                continue;
            // Only the last suffix goes: "fw.1.2.hex" is shown as "fw.1.2".
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString text = dot < 0 ? name : name.left(dot);
            bool hidden = false;
            // Compares only with entries of earlier folders, those below `before`. So "a.hex" and
            // "a.bin" in one folder both stay, as two entries "a", while an "a.hex" in a later
            // folder is hidden by either.
            for (int k = 0; k < before && !hidden; ++k)
                hidden = matchesStoredName(contents.entries[k].text, text);
            if (!hidden)
                contents.entries.append(Entry{text, absolute + QLatin1Char('/') + name});
        }
        if (contents.entries.size() > before)
            ++foldersWithFiles;
        // The first readable README wins, even an empty one, and it may come from a folder that
        // has no firmware files.
        if (!haveReadme)
            haveReadme = readReadme(folder, contents.readme);
    }
    // Each folder's names are already sorted, so merging is needed only when two or more gave
    // entries. The stable sort leaves the earlier folder's file first where names differ only in
    // case.
    if (m_order == Order::ByNameIgnoringCase && foldersWithFiles > 1)
        std::stable_sort(contents.entries.begin(), contents.entries.end(), [](const Entry &a, const Entry &b) {
            const QString x = a.path.mid(a.path.lastIndexOf(QLatin1Char('/')) + 1).toLower();
            const QString y = b.path.mid(b.path.lastIndexOf(QLatin1Char('/')) + 1).toLower();
            return x < y;
        });
    contents.toolTip = toolTip(contents.folders);
    return contents;
}

QString FirmwareFolder::toolTip(const QStringList &folders)
{
    if (folders.isEmpty())
        return QString();
    // The first folder is the one to put files into; the others go on a second line, joined by
    // commas.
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

// read() uses the same rule to hide later files and findStoredName() to look an entry up, so both
// agree on which names are equal.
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

FirmwareListWatch::FirmwareListWatch(const FirmwareFolder &folder, const QString &programDir, QComboBox *list,
                                     Shown shown, QObject *parent)
    : QObject(parent), m_folder(folder), m_programDir(programDir), m_list(list), m_shown(std::move(shown))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(300);
    connect(&m_settle, &QTimer::timeout, this, &FirmwareListWatch::reload);
    // Each change restarts the single-shot timer, so a burst leads to one reading 300 ms after its
    // last change: signals at 0, 100 and 250 ms give one reload at 550 ms. No directory is watched
    // until reload() has run once, and the constructor does not call it.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));
}

FirmwareListWatch::FirmwareListWatch(const FirmwareFolder &folder, const QString &programDir, QComboBox *list,
                                     QTextEdit *readme, QObject *parent)
    : FirmwareListWatch(folder, programDir, list,
                        [shownIn = QPointer<QTextEdit>(readme)](const FirmwareFolder::Contents &contents) {
                            // The text field may be destroyed before this object; the QPointer is
                            // null then and the text is dropped.
                            if (shownIn)
                                shownIn->setText(contents.readme);
                        },
                        parent)
{
}

void FirmwareListWatch::reload()
{
    if (!m_list)
        return;
    const FirmwareFolder::Contents contents = m_folder.read(m_programDir);
    // Must be read before clear() empties the list. The choice is remembered by path, not by shown
    // text, so a file of the same name in another folder does not take its place.
    const QString chosen = m_list->currentData().toString();
    m_list->clear();
    for (const FirmwareFolder::Entry &entry : contents.entries)
        m_list->addItem(entry.text, entry.path);
    const int again = chosen.isEmpty() ? -1 : m_list->findData(chosen);
    // If the chosen file is gone or nothing was chosen, the first entry is selected, or none (-1)
    // in an empty list.
    m_list->setCurrentIndex(again >= 0 ? again : (m_list->count() > 0 ? 0 : -1));
    m_list->setToolTip(contents.toolTip);
    if (m_shown)
        m_shown(contents);

    // Watch the folders listed (a folder made later is picked up at the next reading).
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
    QStringList present;
    for (const QString &folder : contents.folders) {
        // The first folder is named in the contents even if it could not be made, so only
        // directories that exist are handed to the watcher.
        if (QFileInfo(folder).isDir())
            present << folder;
    }
    if (!present.isEmpty())
        m_watcher.addPaths(present);
}
