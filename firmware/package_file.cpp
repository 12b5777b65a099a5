/*
 * Opens a package and reads it by offset, provided it is a regular file. The constructor sets
 * m_size last, after its checks, so a size of 0 or more is the one mark that read and readBytes go
 * by. Reads use pread and so depend on no file position left by an earlier call.
 */
#include "firmware/package_file.h"

#include <cerrno>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PackageFile::PackageFile(const QByteArray &path)
{
    // open would stop at an embedded NUL and might open a different file, so such a path is
    // treated as one that does not exist.
    if (path.isEmpty() || path.contains('\0')) {
        m_openError = ENOENT;
        return;
    }
    do
        m_fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        m_openError = errno;
        return;
    }
    struct stat info;
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    // A regular file after all: its reads may wait, as for a file under a
    // mandatory lock, rather than fail with EAGAIN.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags == -1 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
        return;
    m_size = info.st_size;
}

PackageFile::~PackageFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool PackageFile::read(qint64 offset, unsigned char *out, int count) const
{
    if (!isRegular())
        return false;
    while (count > 0) {
        const ssize_t got = ::pread(m_fd, out, size_t(count), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file ended before `count` bytes were read, which is a failure
        // like a read error.
        if (got <= 0)
            return false;
        out += got;
        offset += got;
        count -= int(got);
    }
    return true;
}

bool PackageFile::readBytes(qint64 limit, PackageExtent extent, QByteArray &bytes) const
{
    bytes.clear();
    if (!isRegular() || limit < 0 || (extent == PackageExtent::Whole && (m_size == 0 || m_size > limit)))
        return false;
    // A QByteArray holds at most an int's count of bytes in Qt 5.
    if (qMin(m_size, limit) > std::numeric_limits<int>::max())
        return false;
    const int count = int(qMin(m_size, limit));
    try {
        bytes.resize(count);
    } catch (const std::bad_alloc &) {
        bytes = QByteArray();
        return false;
    }
    if (read(0, reinterpret_cast<unsigned char *>(bytes.data()), count))
        return true;
    bytes = QByteArray();
    return false;
}
