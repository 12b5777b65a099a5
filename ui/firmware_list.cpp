/*
 * Fills a combo box from a tab's firmware folders and refills it when they change on disk. A
 * directory change starts a timer whose timeout runs reload(), which reads the folders, rebuilds
 * the list and renews the watches. The constructors only make the connections, so the owner must
 * call reload() once: until then no folder is watched.
 */
#include "ui/firmware_list.h"

#include <QComboBox>
#include <QFileInfo>
#include <QTextEdit>

int findStoredName(const FirmwareFolder &folder, const QComboBox &list, const QString &storedName)
{
    for (int i = 0; i < list.count(); ++i)
        if (folder.matchesStoredName(list.itemText(i), storedName))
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
    // start() restarts a running timer: changes at 0, 100 and 200 ms give one reading, at about
    // 500 ms.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_settle, qOverload<>(&QTimer::start));
}

FirmwareListWatch::FirmwareListWatch(const FirmwareFolder &folder, const QString &programDir, QComboBox *list,
                                     QTextEdit *readme, QObject *parent)
    : FirmwareListWatch(folder, programDir, list,
                        [shownIn = QPointer<QTextEdit>(readme)](const FirmwareFolder::Contents &contents) {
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
    // Taken before clear() drops it; the path identifies the file even when its row moves.
    const QString chosen = m_list->currentData().toString();
    m_list->clear();
    for (const FirmwareFolder::Entry &entry : contents.entries)
        m_list->addItem(entry.text, entry.path);
    const int again = chosen.isEmpty() ? -1 : m_list->findData(chosen);
    // A vanished choice falls back to the first entry, an empty list to -1.
    m_list->setCurrentIndex(again >= 0 ? again : (m_list->count() > 0 ? 0 : -1));
    m_list->setToolTip(contents.toolTip);
    if (m_shown)
        m_shown(contents);

    // Watch the folders listed (a folder made later is picked up at the next reading).
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
    QStringList present;
    for (const QString &folder : contents.folders) {
        if (QFileInfo(folder).isDir())
            present << folder;
    }
    // addPaths() warns when given an empty list.
    if (!present.isEmpty())
        m_watcher.addPaths(present);
}
