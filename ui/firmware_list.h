#pragma once

#include "core/firmware_folder.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QComboBox;
class QTextEdit;

// The first item of `list` that `storedName` selects under `folder`'s rule, or -1.
int findStoredName(const FirmwareFolder &folder, const QComboBox &list, const QString &storedName);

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
