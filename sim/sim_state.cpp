/*
 * Writes a map of named byte strings to one file and reads it back. Both functions keep no state
 * between calls; save() puts each value's length ahead of it, and load() steps by that length, so
 * values may hold newlines or any other byte.
 */
#include "sim/sim_state.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcSimState, "fenlowe.sim.state", QtInfoMsg)

namespace sim_state {

bool save(const QString &folder, const QString &name, const Entries &entries)
{
    QDir().mkpath(folder);
    QSaveFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcSimState).noquote() << "cannot write" << file.fileName() << ":" << file.errorString();
        return false;
    }
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        file.write(it.key() + ' ' + QByteArray::number(it.value().size()) + '\n');
        file.write(it.value());
        file.write("\n");
    }
    // The writes above go unchecked because QSaveFile remembers a failed one and commit() then
    // returns false, leaving the previous file in place.
    if (!file.commit()) {
        qCWarning(lcSimState).noquote() << "cannot write" << file.fileName() << ":" << file.errorString();
        return false;
    }
    return true;
}

bool load(const QString &folder, const QString &name, Entries &entries)
{
    entries.clear();
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = file.readAll();
    int at = 0;
    // An empty file skips the loop and loads as true with no entries.
    while (at < all.size()) {
        const int space = all.indexOf(' ', at);
        const int end = all.indexOf('\n', at);
        bool ok = false;
        const qint64 length = space > at && end > space ? all.mid(space + 1, end - space - 1).toLongLong(&ok) : -1;
        // The size test must come before the index. For "led 1\n1\n", space is 3, end 5 and length
        // 1: the closing newline is at 7 and the next entry would start at 8.
        if (!ok || length < 0 || end + 1 + length + 1 > all.size() || all[int(end + 1 + length)] != '\n') {
            qCWarning(lcSimState).noquote() << file.fileName() << "does not parse; ignored";
            entries.clear();
            return false;
        }
        // A repeated name keeps its last value.
        entries.insert(all.mid(at, space - at), all.mid(end + 1, int(length)));
        at = int(end + 1 + length + 1);
    }
    return true;
}

} // namespace sim_state
