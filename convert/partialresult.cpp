// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/partialresult.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>

#include "base/lockedfile.h"
#include "base/pathhelpers.h"
#include "convert/resultorigin.h"

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

constexpr int kMaxNameBytes = 255;
// Read and write for owner, group and others; a result is never executable.
constexpr unsigned int kReadWriteBits = 0666;
constexpr int kReserveAttempts = 100;

const QString kPartialTail = QStringLiteral(".sonvale-partial-");

QString RandomPart() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString part;
    for (int i = 0; i < 6; ++i)
        part += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(62)]);
    return part;
}

#ifdef Q_OS_UNIX
QByteArray Native(const QString& path) { return QFile::encodeName(path); }

bool Unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Renames without replacing: false with errno EEXIST when the name is taken.
// File systems without an atomic way are served by a hard link, then by a
// placeholder made with O_EXCL and renamed over.
bool RenameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (!Unsupported(errno)) return false;
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno == EEXIST) return false;
    const int placeholder =
        ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (placeholder < 0) return false;
    ::close(placeholder);
    return ::rename(from.constData(), to.constData()) == 0;
}
#endif

}  // namespace

QString PartialResultName(const QString& resultName, const QString& uniquePart) {
    QString stem = StripExtension(resultName);
    const QString tail = kPartialTail + uniquePart + QStringLiteral(".mp3");
    // File names are limited in bytes; a long stem is cut, never the tail.
    while (!stem.isEmpty() && QFile::encodeName(u'.' + stem + tail).size() > kMaxNameBytes)
        stem.chop(1);
    return u'.' + stem + tail;
}

Expected<PartialResult> PartialResult::Reserve(const QString& resultPath,
                                               unsigned int permissions) {
    const QString folder = FolderOf(resultPath);
    const QString name = FileNameOf(resultPath);
    int lastError = EEXIST;
    for (int attempt = 0; attempt < kReserveAttempts && lastError == EEXIST; ++attempt) {
        const QString path = folder + PartialResultName(name, RandomPart());
        const int fd = CreateLockedFile(path, int(permissions & kReadWriteBits));
        if (fd >= 0) return PartialResult(path, fd);
        lastError = errno;
    }
    if (!folder.isEmpty() && !QFileInfo(folder).isDir())
        return Fail(QStringLiteral("the output folder %1 no longer exists").arg(folder));
    return Fail(
        QStringLiteral("cannot write into %1: %2")
            .arg(folder.isEmpty() ? QStringLiteral(".") : folder, qt_error_string(lastError)));
}

PartialResult::PartialResult(PartialResult&& other) noexcept
    : m_path(std::exchange(other.m_path, QString())), m_fd(std::exchange(other.m_fd, -1)) {}

PartialResult& PartialResult::operator=(PartialResult&& other) noexcept {
    if (this != &other) {
        Release();
        m_path = std::exchange(other.m_path, QString());
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

PartialResult::~PartialResult() { Release(); }

void PartialResult::Release() {
    // The name goes before the lock, so no other run sees it unlocked.
    if (!m_path.isEmpty()) QFile::remove(m_path);
#ifdef Q_OS_UNIX
    if (m_fd >= 0) ::close(m_fd);
#endif
    m_path.clear();
    m_fd = -1;
}

qint64 PartialResult::Size() const {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (m_fd >= 0 && ::fstat(m_fd, &info) == 0) return info.st_size;
    return 0;
#else
    const QFileInfo info(m_path);
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
#endif
}

bool PartialResult::Vanished() const {
#ifdef Q_OS_UNIX
    struct stat own {};
    struct stat named {};
    if (m_fd < 0 || ::fstat(m_fd, &own) != 0) return true;
    // Deleted, or something else put in its place.
    return own.st_nlink == 0 || ::lstat(Native(m_path).constData(), &named) != 0 ||
           named.st_ino != own.st_ino || named.st_dev != own.st_dev;
#else
    return !QFileInfo::exists(m_path);
#endif
}

Outcome PartialResult::RecordOrigin(const QByteArray& origin, const QByteArray& target) {
    return ::RecordOrigin(m_fd, origin, target);
}

Expected<PartialResult::Committed> PartialResult::CommitTo(const QString& target,
                                                           const QByteArray& replaceableOrigin) {
#ifdef Q_OS_UNIX
    const QByteArray from = Native(m_path);
    const QByteArray to = Native(target);
    if (!replaceableOrigin.isEmpty()) {
        // Exchanged, the file that stood there can be looked at where it
        // cannot be replaced behind our back, and put back if it is not
        // what it was.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) ==
            0) {
            if (IsResultOf(m_path, replaceableOrigin)) {
                QFile::remove(m_path);
                m_path.clear();
                return Committed::Done;
            }
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(),
                            RENAME_EXCHANGE) == 0)
                return Committed::NameTaken;
            // The file that stood there now has our partial result's name,
            // where deleting the partial result would take it: it goes back
            // over our result, or keeps the name it has and is named.
            const QString reason = qt_error_string(errno);
            const QString stranded = std::exchange(m_path, QString());
            if (::rename(from.constData(), to.constData()) == 0)
                return Fail(QStringLiteral("cannot save as %1: %2").arg(target, reason));
            return Fail(QStringLiteral("cannot save as %1: %2; the file that stood there is "
                                       "now %3")
                            .arg(target, reason, stranded));
        }
        if (Unsupported(errno) && IsResultOf(target, replaceableOrigin)) {
            if (::rename(from.constData(), to.constData()) != 0)
                return Fail(
                    QStringLiteral("cannot save as %1: %2").arg(target, qt_error_string(errno)));
            m_path.clear();
            return Committed::Done;
        }
        // Gone in the meantime: the name may simply be taken.
    }
    if (RenameNoReplace(from, to)) {
        m_path.clear();
        return Committed::Done;
    }
    if (errno == EEXIST) return Committed::NameTaken;
    return Fail(QStringLiteral("cannot save as %1: %2").arg(target, qt_error_string(errno)));
#else
    if (QFileInfo::exists(target)) return Committed::NameTaken;
    if (!QFile::rename(m_path, target))
        return Fail(QStringLiteral("cannot save as %1").arg(target));
    m_path.clear();
    return Committed::Done;
#endif
}

namespace {

#ifdef Q_OS_UNIX
std::optional<ResultIdentity> IdentityOfOwn(const struct stat& info) {
    constexpr qint64 kNanosecondsPerSecond = 1000000000;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    return ResultIdentity{FileId{info.st_dev, info.st_ino}, info.st_size,
                          info.st_mtim.tv_sec * kNanosecondsPerSecond + info.st_mtim.tv_nsec};
}
#endif

}  // namespace

std::optional<ResultIdentity> IdentityOfOwnFile(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::lstat(Native(path).constData(), &info) != 0) return std::nullopt;
    return IdentityOfOwn(info);
#else
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

std::optional<ResultIdentity> IdentityOfOwnFile(int fd) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return IdentityOfOwn(info);
#else
    Q_UNUSED(fd);
    return std::nullopt;
#endif
}

Outcome PartialResult::CopyFrom(int fd, qint64 size) {
#ifdef Q_OS_UNIX
    constexpr qint64 kBlockSize = 1 << 20;
    QByteArray block(kBlockSize, Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        const ssize_t got =
            ::pread(fd, block.data(), size_t(std::min(kBlockSize, size - done)), off_t(done));
        if (got <= 0) return Fail(QStringLiteral("it could not be read"));
        for (ssize_t put = 0; put < got;) {
            const ssize_t wrote =
                ::pwrite(m_fd, block.constData() + put, size_t(got - put), off_t(done + put));
            if (wrote <= 0)
                return Fail(
                    QStringLiteral("cannot write %1: %2").arg(m_path, qt_error_string(errno)));
            put += wrote;
        }
        done += got;
    }
    return Size() == size ? Outcome() : Fail(QStringLiteral("cannot write %1").arg(m_path));
#else
    Q_UNUSED(fd);
    Q_UNUSED(size);
    return Fail(QStringLiteral("not on this system"));
#endif
}

Outcome PartialResult::ReplaceExactly(const QString& target, const ResultIdentity& expected,
                                      const QByteArray& origin) {
    const auto unchanged = [&expected, &origin](const QString& path) {
        return IdentityOfOwnFile(path) == expected &&
               (origin.isEmpty() || IsResultOf(path, origin));
    };
    const auto changed = [&target] {
        return Fail(QStringLiteral("%1 was changed after it was saved").arg(target));
    };
#ifdef Q_OS_UNIX
    const QByteArray from = Native(m_path);
    const QByteArray to = Native(target);
    // Exchanged, the file that stood there is looked at where it cannot be
    // replaced behind our back, and put back if it is not what was saved.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
        if (unchanged(m_path)) {
            QFile::remove(m_path);
            m_path.clear();
            return {};
        }
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
            return changed();
        // As CommitTo: the file that stood there has our name now.
        const QString reason = qt_error_string(errno);
        const QString stranded = std::exchange(m_path, QString());
        if (::rename(from.constData(), to.constData()) == 0)
            return Fail(QStringLiteral("cannot save as %1: %2").arg(target, reason));
        return Fail(QStringLiteral("cannot save as %1: %2; the file that stood there is now %3")
                        .arg(target, reason, stranded));
    }
    if (!Unsupported(errno))
        return Fail(QStringLiteral("cannot save as %1: %2").arg(target, qt_error_string(errno)));
    // Where nothing is exchanged, a look just before the rename is the best there is.
    if (!unchanged(target)) return changed();
    if (::rename(from.constData(), to.constData()) != 0)
        return Fail(QStringLiteral("cannot save as %1: %2").arg(target, qt_error_string(errno)));
    m_path.clear();
    return {};
#else
    Q_UNUSED(expected);
    return changed();
#endif
}

void RemoveStalePartialResults(const QString& folder) {
#ifdef Q_OS_UNIX
    static const QRegularExpression partialName(
        QStringLiteral("^\\..*\\.sonvale-partial-[A-Za-z0-9]{6}\\.mp3$"));
    DIR* dir = ::opendir(Native(folder.isEmpty() ? QStringLiteral(".") : folder).constData());
    if (!dir) return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!partialName.match(QFile::decodeName(entry->d_name)).hasMatch()) continue;
        struct stat info {};
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) continue;
        if (!OldEnoughToBeLeft(info.st_ctime)) continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        // Only the very file looked at, and only when no live run holds it.
        if (::fstat(fd, &opened) == 0 && opened.st_ino == info.st_ino && HeldByNoOne(fd))
            ::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
#else
    Q_UNUSED(folder);
#endif
}
