#include "ui/firmware_folder.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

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

FirmwareFolder::Contents FirmwareFolder::read(const QString &programDir) const
{
    const QString folder = path(programDir);
    Contents contents;

    const QDir::SortFlags sort = m_order == Order::ByNameIgnoringCase ? QDir::Name | QDir::IgnoreCase
                                                                      : QDir::SortFlags(QDir::NoSort);
    // QDir's own name filters match no name that holds a byte kept from
    // invalid UTF-8 (a lone surrogate); such a byte is matched as U+FFFD here,
    // and the entry keeps the name as it is, so its path opens the file.
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, sort);
    for (const QFileInfo &file : files) {
        QString name = file.fileName();
        for (QChar &c : name)
            if (c.isSurrogate())
                c = QChar::ReplacementCharacter;
        if (QDir::match(m_nameFilters, name))
            contents.entries.append(Entry{file.completeBaseName(), file.absoluteFilePath()});
    }

    QFile readme(folder + QStringLiteral("/README.txt"));
    if (readme.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream stream(&readme);
        contents.readme = stream.readAll();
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
