#pragma once

// A simulated device's non-volatile state on disk, so it outlives the process.
//
// File format: a sequence of entries, each its name (ASCII, no blanks), one
// space, its length in bytes as a decimal number, a newline, that many bytes
// of value, and a newline. Flags are "0" or "1", numbers decimal, flash raw.
// Unknown entries are ignored; a file that does not parse is ignored whole.
// Files are replaced atomically (written beside, then renamed over).

#include <QByteArray>
#include <QMap>
#include <QString>

namespace sim_state {

using Entries = QMap<QByteArray, QByteArray>;

// `folder`/`name`; false, with a warning on the log, when it cannot be written.
bool save(const QString &folder, const QString &name, const Entries &entries);
// False when there is no such file or it does not parse; `entries` is then empty.
bool load(const QString &folder, const QString &name, Entries &entries);

inline QByteArray flag(bool value) { return value ? QByteArray("1") : QByteArray("0"); }
inline bool flag(const Entries &entries, const char *name, bool fallback)
{
    const auto it = entries.find(name);
    return it == entries.end() ? fallback : *it == "1";
}

} // namespace sim_state
