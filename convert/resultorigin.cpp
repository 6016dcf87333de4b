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

Outcome RecordOrigin(int fd, const QByteArray& origin) {
#ifdef Q_OS_UNIX
    if (::fsetxattr(fd, kOriginAttribute, origin.constData(), origin.size(), 0) != 0)
        return Fail(qt_error_string(errno));
    return {};
#else
    Q_UNUSED(fd);
    Q_UNUSED(origin);
    return Fail(QStringLiteral("no extended attributes"));
#endif
}

bool IsResultOf(const QString& path, const QByteArray& origin) {
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    QByteArray recorded(kMaxOriginBytes, Qt::Uninitialized);
    const ssize_t size =
        ::lgetxattr(native.constData(), kOriginAttribute, recorded.data(), recorded.size());
    return size >= 0 && recorded.left(size) == origin;
#else
    Q_UNUSED(path);
    Q_UNUSED(origin);
    return false;
#endif
}
