#include "ui/firmware_folder.h"

#include "core/path_bytes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The names QDir::Files lists: not hidden, a regular file once links are
// followed. Read here rather than by QDir, which leaves out (Qt 6) or cannot
// reopen (Qt 5) a name that is no valid UTF-8.
QStringList regularFileNames(const QString &folder)
{
    QStringList names;
    const QByteArray dirBytes = path_bytes::encode(folder);
    DIR *dir = ::opendir(dirBytes.constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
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

} // namespace

FirmwareFolder::Contents FirmwareFolder::read(const QString &programDir) const
{
    const QString folder = path(programDir);
    const QString absolute = path_bytes::absoluteFilePath(folder);
    Contents contents;

    QStringList names = regularFileNames(folder);
    if (m_order == Order::ByNameIgnoringCase) {
        std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            const int c = a.toLower().compare(b.toLower());
            return c != 0 ? c < 0 : a < b;
        });
    }
    // QDir's own name filters match no name that holds a byte kept from
    // invalid UTF-8 (a lone surrogate); such a byte is matched as U+FFFD here,
    // and the entry keeps the name as it is, so its path opens the file.
    for (const QString &name : names) {
        QString matched = name;
        for (QChar &c : matched)
            if (c.isSurrogate())
                c = QChar::ReplacementCharacter;
        if (!QDir::match(m_nameFilters, matched))
            continue;
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        contents.entries.append(Entry{dot < 0 ? name : name.left(dot), absolute + QLatin1Char('/') + name});
    }

    // UTF-8 whatever the locale, line ends as '\n', as QTextStream read it
    // under a UTF-8 locale.
    const QByteArray readmePath = path_bytes::encode(folder + QStringLiteral("/README.txt"));
    const int fd = ::open(readmePath.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    QFile readme;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
        && readme.open(fd, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        const QByteArray bytes = readme.readAll();
        contents.readme = QString::fromUtf8(bytes.constData(), bytes.size());
        if (contents.readme.startsWith(QChar(0xFEFF)))
            contents.readme.remove(0, 1);
    } else if (fd >= 0) {
        ::close(fd);
    }
    return contents;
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
