#pragma once

#include <QSettings>

// The settings store's file format: Qt's INI layout, written as Qt 5.15 writes
// it, every character outside printable ASCII as a \x escape. Qt 6's own writer
// puts UTF-8 there instead, which Qt 5 reads as Latin-1, and drops a character
// kept from a file name that is no valid UTF-8 (see core/path_bytes.h). With
// this format the file holds the same bytes whichever Qt wrote it, and every
// stored text reads back as it was written under both. Bytes outside ASCII
// that the file holds anyway (edited by hand) read as UTF-8.
namespace settings_format {

// Registered once; the format applyApplicationIdentity() makes the default.
QSettings::Format format();

bool read(QIODevice &device, QSettings::SettingsMap &map);
bool write(QIODevice &device, const QSettings::SettingsMap &map);

} // namespace settings_format
