#pragma once

#include <QString>
#include <QtGlobal>

// The SHA-256 of `size` bytes as 64 lower-case hexadecimal digits: how a
// written image is named in `info`, the run records and their history.
QString sha256Hex(const quint8 *data, qint64 size);
