#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// A tab's firmware folders: the files it offers, the README.txt shown under
// them, and how a stored file name picks one of the files again. Every tab
// finds its folders here and nowhere else.
//
// Where, in this order:
// - beside the program, when the folder exists there (a build folder or a
//   portable copy): that folder alone, as always;
// - otherwise the user's own $XDG_DATA_HOME/Orvanta/Fenlowe/<name>, made on
//   first use with a README.txt (copied from the first system folder that has
//   one, else the one built in), followed by the read-only system folders
//   <each of $XDG_DATA_DIRS>/fenlowe/<name>, where a plant's firmware package
//   can put files.
// Files of every listed folder are offered, the user's first. A file whose
// entry text an earlier folder already offers (compared as stored names are)
// is hidden, so a copy in the user's folder takes the place of the system one
// and a stored name keeps selecting one file. The README shown is the first
// one found in the same order.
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
        QString readme;      // empty when no folder has a readable README.txt
        QStringList folders; // the folders listed, in order; the first is where files go
        QString toolTip;     // for the file list: where to put files
    };

    // `name` is the folder's name ("Coupler Firmware"); `nameFilters` are
    // matched as QDir matches them (ignoring letter case); `storedNameCase`
    // says whether a stored name must match an entry's text in letter case too.
    FirmwareFolder(const QString &name, const QStringList &nameFilters, Order order,
                   Qt::CaseSensitivity storedNameCase);

    // The folder under `programDir`, or under the program's own directory when
    // that is empty.
    QString path(const QString &programDir) const;
    // The user's own folder and the system folders, from QStandardPaths.
    QString userPath() const;
    QStringList systemPaths() const;
    // The folders to list for `programDir`, in order (see above).
    QStringList folders(const QString &programDir) const;

    // The regular files matching the filters, in the folders' order, and the
    // README text (read as text in the system's encoding). When the user's
    // folder is the one in use and does not exist yet, it is made here with
    // its README.txt. A missing folder gives nothing.
    Contents read(const QString &programDir) const;

    // Whether `entryText` is the entry a stored name selects.
    bool matchesStoredName(const QString &entryText, const QString &storedName) const;

    // "Put the firmware files into <first>", and the read-only others.
    static QString toolTip(const QStringList &folders);

private:
    QString m_name;
    QStringList m_nameFilters;
    Order m_order;
    Qt::CaseSensitivity m_storedNameCase;
};
