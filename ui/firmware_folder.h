#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <functional>

class QComboBox;
class QTextEdit;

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
    // The first item of `list` that `storedName` selects, or -1.
    int findStoredName(const QComboBox &list, const QString &storedName) const;

    // "Put the firmware files into <first>", and the read-only others.
    static QString toolTip(const QStringList &folders);

private:
    QString m_name;
    QStringList m_nameFilters;
    Order m_order;
    Qt::CaseSensitivity m_storedNameCase;
};

// Keeps a tab's file list in step with its folders: a file put into one of
// them (or taken out) appears (or goes) without a restart, and the chosen file
// stays chosen while it is there. A burst of changes (a copy in progress) is
// read once, a moment after the last.
class FirmwareListWatch : public QObject
{
public:
    // `shown` gets every reading, for what the tab shows besides the list (the README).
    using Shown = std::function<void(const FirmwareFolder::Contents &)>;

    FirmwareListWatch(const FirmwareFolder &folder, const QString &programDir, QComboBox *list, Shown shown,
                      QObject *parent);
    // The README shown in `readme`.
    FirmwareListWatch(const FirmwareFolder &folder, const QString &programDir, QComboBox *list, QTextEdit *readme,
                      QObject *parent);

    // Reads the folders now, fills the list again and watches what is listed.
    void reload();

private:
    FirmwareFolder m_folder;
    QString m_programDir;
    QPointer<QComboBox> m_list;
    Shown m_shown;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
};
