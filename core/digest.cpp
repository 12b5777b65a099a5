#include "core/digest.h"

#include <QByteArray>
#include <QCryptographicHash>

QString sha256Hex(const quint8 *data, qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Images stay far below 2 GiB (packages are refused past 64 MiB), so one piece does.
    hash.addData(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    return QString::fromLatin1(hash.result().toHex());
}
