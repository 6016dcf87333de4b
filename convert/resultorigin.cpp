// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/resultorigin.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "base/pathhelpers.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/xattr.h>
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

// Whether the regular file (not a link) at `path` holds `value` in
// `attribute`.
bool Records(const QString& path, const char* attribute, const QByteArray& value) {
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    QByteArray recorded(kMaxOriginBytes, Qt::Uninitialized);
    const ssize_t size =
        ::lgetxattr(native.constData(), attribute, recorded.data(), recorded.size());
    return size >= 0 && recorded.left(size) == value;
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
