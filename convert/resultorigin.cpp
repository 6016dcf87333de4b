// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/resultorigin.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "base/pathhelpers.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace {
// A path is at most this long here, and so is its record.
constexpr int kMaxOriginBytes = 4096;
}  // namespace

QByteArray OriginOf(const QString& source) {
    const QString resolved = QFileInfo(source).canonicalFilePath();
    return QFile::encodeName(resolved.isEmpty() ? AbsoluteName(source) : resolved);
}

Outcome RecordOrigin(int fd, const QByteArray& origin, const QByteArray& target) {
#ifdef Q_OS_UNIX
    // The target first: a record of the origin alone would let a later run
    // take the result for one made for any target.
    if (::fsetxattr(fd, kTargetAttribute, target.constData(), target.size(), 0) != 0 ||
        ::fsetxattr(fd, kOriginAttribute, origin.constData(), origin.size(), 0) != 0)
        return Fail(qt_error_string(errno));
    return {};
#else
    Q_UNUSED(fd);
    Q_UNUSED(origin);
    Q_UNUSED(target);
    return Fail(QStringLiteral("no extended attributes"));
#endif
}

namespace {

// Whether the regular file (not a link) at `path` is this user's and holds
// `value` in `attribute`. Anyone may write such a record on a file of their
// own: on another's file it says nothing of where the file came from.
bool Records(const QString& path, const char* attribute, const QByteArray& value) {
#ifdef Q_OS_LINUX
    // The file looked at is the file read, whatever is renamed meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool trusted =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    QByteArray recorded(kMaxOriginBytes, Qt::Uninitialized);
    ssize_t size = -1;
    if (trusted) {
        const QByteArray opened = "/proc/self/fd/" + QByteArray::number(fd);
        size = ::getxattr(opened.constData(), attribute, recorded.data(), recorded.size());
    }
    ::close(fd);
    return trusted && size >= 0 && recorded.left(size) == value;
#else
    Q_UNUSED(path);
    Q_UNUSED(attribute);
    Q_UNUSED(value);
    return false;
#endif
}

}  // namespace

bool IsResultOf(const QString& path, const QByteArray& origin) {
    return Records(path, kOriginAttribute, origin);
}

bool WasMadeFor(const QString& path, const QByteArray& target) {
    return Records(path, kTargetAttribute, target);
}

std::optional<QByteArray> ReadRecord(int fd, const char* attribute) {
#ifdef Q_OS_UNIX
    QByteArray recorded(kMaxOriginBytes, Qt::Uninitialized);
    const ssize_t size = ::fgetxattr(fd, attribute, recorded.data(), recorded.size());
    if (size < 0) return std::nullopt;
    recorded.truncate(size);
    return recorded;
#else
    Q_UNUSED(fd);
    Q_UNUSED(attribute);
    return std::nullopt;
#endif
}
