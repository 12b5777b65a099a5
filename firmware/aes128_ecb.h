#pragma once

#include <QByteArray>

// AES-128 (FIPS-197) inverse cipher in ECB mode: every 16-byte block on its own,
// no chaining, no padding. `key` must be 16 bytes and `in` a multiple of 16 bytes;
// otherwise, or when the cipher reports a failure, false is returned and `out` is
// left alone.
bool aes128EcbDecrypt(const QByteArray &key, const QByteArray &in, QByteArray &out);
