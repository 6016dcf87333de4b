// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/sourcefile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <optional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

namespace {

constexpr unsigned int kReadWriteBits = 0666;
constexpr unsigned int kOwnerReadWrite = 0600;
constexpr unsigned int kGroupBits = 070;
constexpr int kGroupShift = 3;

QString NotFoundOr(int error) {
    return error == ENOENT || error == ENOTDIR ? QStringLiteral("not found")
                                               : qt_error_string(error);
}

#ifdef Q_OS_LINUX
// An access list entry's read, write and execute as mode bits.
unsigned int EntryBits(acl_entry_t entry) {
    acl_permset_t permissions = nullptr;
    if (acl_get_permset(entry, &permissions) != 0) return 0;
    constexpr unsigned int kRead = 4;
    constexpr unsigned int kWrite = 2;
    constexpr unsigned int kExecute = 1;
    return (acl_get_perm(permissions, ACL_READ) == 1 ? kRead : 0) |
           (acl_get_perm(permissions, ACL_WRITE) == 1 ? kWrite : 0) |
           (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? kExecute : 0);
}

// What the owning group may do under an extended access list: its own entry
// within the mask. The mode's group bits are the mask, which also covers the
// users and groups named in the list; a result carries no list, so they
// would pass to the whole group.
std::optional<unsigned int> OwningGroupBits(int fd) {
    acl_t acl = acl_get_fd(fd);
    if (!acl) return std::nullopt;
    std::optional<unsigned int> group;
    std::optional<unsigned int> mask;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(entry, &tag) != 0) continue;
        if (tag == ACL_GROUP_OBJ) group = EntryBits(entry);
        if (tag == ACL_MASK) mask = EntryBits(entry);
    }
    acl_free(acl);
    if (!group || !mask) return std::nullopt;
    return *group & *mask;
}
#endif

}  // namespace

Expected<SourceFile> SourceFile::Open(const QString& path) {
    if (path.isEmpty()) return Fail(QStringLiteral("not found"));
    const QString name = AbsoluteName(path);
#ifdef Q_OS_UNIX
    const QString resolved = QFileInfo(name).canonicalFilePath();
    const QByteArray native = QFile::encodeName(resolved.isEmpty() ? name : resolved);
    // Looked at before it is opened: opening a device can do things.
    struct stat looked {};
    if (::lstat(native.constData(), &looked) != 0) return Fail(NotFoundOr(errno));
    if (!S_ISREG(looked.st_mode)) return Fail(QStringLiteral("not a regular file"));
    const int fd =
        ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A link or a pipe put there since it was looked at.
        if (errno == ELOOP || errno == ENXIO) return Fail(QStringLiteral("not a regular file"));
        return Fail(NotFoundOr(errno));
    }
    SourceFile file(name, fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return Fail(qt_error_string(errno));
    if (!S_ISREG(opened.st_mode)) return Fail(QStringLiteral("not a regular file"));
    // Reads of a regular file wait for the disk as they should.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Fail(qt_error_string(errno));
    return file;
#else
    const QFileInfo info(name);
    if (!info.exists()) return Fail(QStringLiteral("not found"));
    if (!info.isFile()) return Fail(QStringLiteral("not a regular file"));
    return SourceFile(name, -1);
#endif
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : m_name(std::move(other.m_name)), m_fd(std::exchange(other.m_fd, -1)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
    if (this != &other) {
#ifdef Q_OS_UNIX
        if (m_fd >= 0) ::close(m_fd);
#endif
        m_name = std::move(other.m_name);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

SourceFile::~SourceFile() {
#ifdef Q_OS_UNIX
    if (m_fd >= 0) ::close(m_fd);
#endif
}

QString SourceFile::ReadPath() const {
#ifdef Q_OS_LINUX
    return QStringLiteral("/proc/self/fd/%1").arg(m_fd);
#else
    return m_name;
#endif
}

QString SourceFile::InheritedPath() const {
#ifdef Q_OS_UNIX
    return QStringLiteral("/dev/fd/%1").arg(m_fd);
#else
    return m_name;
#endif
}

Expected<SourceStamp> SourceFile::Stamp() const {
    SourceStamp stamp;
#ifdef Q_OS_UNIX
    constexpr qint64 kNanosecondsPerSecond = 1000000000;
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) return Fail(qt_error_string(errno));
    stamp.size = info.st_size;
    stamp.modifiedNs = info.st_mtim.tv_sec * kNanosecondsPerSecond + info.st_mtim.tv_nsec;
    stamp.changedNs = info.st_ctim.tv_sec * kNanosecondsPerSecond + info.st_ctim.tv_nsec;
    stamp.mode = info.st_mode;
    stamp.id = FileId{info.st_dev, info.st_ino};
#else
    const QFileInfo info(m_name);
    if (!info.exists()) return Fail(QStringLiteral("not found"));
    stamp.size = info.size();
    constexpr qint64 kNanosecondsPerMillisecond = 1000000;
    stamp.modifiedNs = info.lastModified().toMSecsSinceEpoch() * kNanosecondsPerMillisecond;
    // No permission bits to pass on: the result gets what the umask allows.
    stamp.mode = kReadWriteBits;
#endif
    return stamp;
}

unsigned int SourceFile::ResultPermissions() const {
    const Expected<SourceStamp> stamp = Stamp();
    if (!stamp) return kOwnerReadWrite;
    unsigned int bits = stamp->mode & kReadWriteBits;
#ifdef Q_OS_LINUX
    if (const std::optional<unsigned int> group = OwningGroupBits(m_fd))
        bits = (bits & ~kGroupBits) | (bits & kGroupBits & (*group << kGroupShift));
#endif
    return bits;
}
