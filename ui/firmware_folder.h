#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

class QComboBox;

// A tab's firmware folder beside the program: the files it offers, the
// README.txt shown under them, and how a stored file name picks one of the
// files again. Every tab finds its folder here and nowhere else.
class FirmwareFolder
{
public:
    enum class Order {
        AsListed,           // as the file system gives them
        ByNameIgnoringCase,
    };

    struct Entry
    {
        QString text; // the file name without its last extension
        QString path; // absolute
    };

    struct Contents
    {
        QVector<Entry> entries;
        QString readme; // empty when the folder has no readable README.txt
    };

    // `name` is the folder's name ("Coupler Firmware"); `nameFilters` are
    // matched as QDir matches them (ignoring letter case); `storedNameCase`
    // says whether a stored name must match an entry's text in letter case too.
    FirmwareFolder(const QString &name, const QStringList &nameFilters, Order order,
                   Qt::CaseSensitivity storedNameCase);

    // The folder under `programDir`, or under the program's own directory when
    // that is empty.
    QString path(const QString &programDir) const;

    // The regular files matching the filters, in the folder's order, and the README text
    // (read as text in the system's encoding). A missing folder gives nothing.
    Contents read(const QString &programDir) const;

    // Whether `entryText` is the entry a stored name selects.
    bool matchesStoredName(const QString &entryText, const QString &storedName) const;
    // The first item of `list` that `storedName` selects, or -1.
    int findStoredName(const QComboBox &list, const QString &storedName) const;

private:
    QString m_name;
    QStringList m_nameFilters;
    Order m_order;
    Qt::CaseSensitivity m_storedNameCase;
};
