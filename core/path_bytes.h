#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// File names on Linux are bytes, not text. Qt decodes them as UTF-8 and loses
// every byte that is no valid UTF-8 (Qt 6 also leaves such names out of QDir
// listings), so paths cross the boundary to the system here instead: a byte
// that is no valid UTF-8 becomes U+DC80 + (byte - 0x80) and encodes back to
// itself. A path held as QString then names the file it came from, whichever
// Qt the program is built with.
namespace path_bytes {

QString decode(const QByteArray &bytes);
QByteArray encode(const QString &path);

// The command line as main() received it, decoded as above.
QStringList arguments(int argc, const char *const *argv);

// The folder of the running program, and the working folder, decoded as above.
QString applicationDirPath();
QString currentPath();

// `path` made absolute against the working folder and cleaned, as
// QFileInfo::absoluteFilePath() makes it, without losing a kept byte.
QString absoluteFilePath(const QString &path);

} // namespace path_bytes
