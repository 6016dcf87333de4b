// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/readablefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/sourcefile.h"

// O_NONBLOCK keeps the open itself from waiting, as it would on a FIFO with no writer, and
// O_NOCTTY keeps a terminal from becoming the controlling one; the file type is checked only after
// the descriptor exists.
std::optional<ReadableFile> ReadableFile::Open(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // Only a regular file has a size to read within; nothing waits on a pipe.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Owned, so the destructor closes it; the constructor takes the size with a second fstat.
    return ReadableFile(fd, true, path);
}

ReadableFile ReadableFile::Borrow(const SourceFile& source) {
    return ReadableFile(source.Descriptor(), false, source.Name());
}

ReadableFile ReadableFile::Borrow(int fd, const QString& name) {
    return ReadableFile(fd, false, name);
}

// m_size stays 0 for a negative descriptor, a failed fstat or anything but a regular file, and
// ReadAt then gives 0 at every offset.
ReadableFile::ReadableFile(int fd, bool owned, QString name)
    : m_fd(fd), m_owned(owned), m_name(std::move(name)) {
    struct stat status {};
    if (m_fd >= 0 && ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode))
        m_size = status.st_size;
}

// The source is left at -1 and not owned, so only one of the two ever closes the descriptor.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_owned(std::exchange(other.m_owned, false)),
      m_size(other.m_size),
      m_name(std::move(other.m_name)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        // Its own descriptor goes before it takes the other's; assigning to itself changes
        // nothing.
        if (m_owned && m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_owned = std::exchange(other.m_owned, false);
        m_size = other.m_size;
        m_name = std::move(other.m_name);
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (m_owned && m_fd >= 0) ::close(m_fd);
}

// pread leaves the descriptor's shared offset alone. With a size of 100, offset 90 and count 20,
// count becomes 10; a failure after some bytes returns those bytes, and EINTR retries.
qint64 ReadableFile::ReadAt(qint64 offset, char* into, qint64 count) const {
    if (m_fd < 0 || offset < 0 || count < 0) return -1;
    if (offset >= m_size) return 0;
    count = std::min(count, m_size - offset);
    qint64 done = 0;
    while (done < count) {
        const ssize_t got = ::pread(m_fd, into + done, size_t(count - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return done > 0 ? done : -1;
        if (got == 0) break;
        done += got;
    }
    return done;
}
