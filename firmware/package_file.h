#pragma once

#include <QByteArray>

// How much of a package file a reader takes.
enum class PackageExtent {
    Whole,  // a file of 1 to `limit` bytes, all of it; nothing of an empty or a longer one
    Prefix, // its first `limit` bytes: all of a shorter file, an empty one included
};

// An open package file, as every family reads one: only a regular file counts,
// and it is opened without blocking so a pipe or a device put in its place
// cannot stall the caller before it is turned away.
class PackageFile
{
public:
    explicit PackageFile(const QByteArray &path);
    ~PackageFile();
    PackageFile(const PackageFile &) = delete;
    PackageFile &operator=(const PackageFile &) = delete;

    // The path opened, whatever it names.
    bool isOpen() const { return m_fd >= 0; }
    // Why it did not open (errno); 0 when it did.
    int openError() const { return m_openError; }
    // It names a regular file; only then is there anything to read.
    bool isRegular() const { return m_size >= 0; }
    qint64 size() const { return m_size; }

    // Exactly `count` bytes at `offset`; false when the file ends first or
    // cannot be read.
    bool read(qint64 offset, unsigned char *out, int count) const;
    // What `extent` takes of the file, at most `limit` bytes, into `bytes`.
    // False, with `bytes` empty, when it takes nothing or the file cannot be
    // read that far (cut short meanwhile, a read error, no memory for it).
    bool readBytes(qint64 limit, PackageExtent extent, QByteArray &bytes) const;

private:
    int m_fd = -1;
    int m_openError = 0;
    qint64 m_size = -1;
};
