#pragma once

// Makes the local 8-bit encoding round-trip every byte string where it is
// UTF-8: bytes that are no valid UTF-8 decode to U+DC80-U+DCFF and encode back
// to themselves, so a path given on the command line or listed from a folder
// reaches the file system as the bytes it came from, through
// QCoreApplication::arguments(), QDir and QFile::encodeName() alike. Call
// before the arguments are read and before any folder is listed.
void installByteKeepingLocaleCodec();
