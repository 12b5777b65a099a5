#pragma once

// What the tab suites share: the application identity with a settings store in
// the test's own folder, named children, and the package list a tab shows.

#include "core/app_identity.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QWidget>

namespace tab_test {

// The identity the tabs read, and the default settings store inside `folder`.
inline void useSettingsFolder(const QString &folder)
{
    applyApplicationIdentity();
    QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, folder);
}

template <typename T>
T *child(QWidget &widget, const char *name)
{
    T *found = widget.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// The list's texts, sorted; empty when an item's data is not the absolute path
// of an existing file.
inline QStringList listedFiles(const QComboBox &list)
{
    QStringList texts;
    for (int i = 0; i < list.count(); ++i) {
        const QString path = list.itemData(i).toString();
        if (!QFileInfo(path).isAbsolute() || !QFile::exists(path))
            return {};
        texts << list.itemText(i);
    }
    texts.sort();
    return texts;
}

} // namespace tab_test
