// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/lockedfile.h"

#include <QFile>
#include <cerrno>

#include "base/pathhelpers.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {
// Between making a named file and locking it there is a moment; a file
// older than this without a lock was left by a run that is gone.
constexpr int kUnlockedGraceSeconds = 2;
}  // namespace

int CreateLockedFile(const QString& path, int mode) {
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    const QString folder = FolderOf(path);
    const int unnamed =
        ::open(QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder).constData(),
               O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (unnamed >= 0) {
        ::flock(unnamed, LOCK_EX);
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(unnamed);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) ==
            0)
            return unnamed;
        const int error = errno;
        ::close(unnamed);
        if (error == EEXIST) {
            errno = error;
            return -1;
        }
        // No naming it here (no /proc): a named file does instead.
    }
    const int fd =
        ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    return fd;
#else
    Q_UNUSED(path);
    Q_UNUSED(mode);
    return -1;
#endif
}

bool OldEnoughToBeLeft(time_t changed) {
    return std::time(nullptr) - changed >= kUnlockedGraceSeconds;
}

bool HeldByNoOne(int fd) {
#ifdef Q_OS_UNIX
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#else
    Q_UNUSED(fd);
    return false;
#endif
}
