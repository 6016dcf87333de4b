// SPDX-License-Identifier: GPL-3.0-or-later
#include "engines/programs/tooldeployment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstdlib>

#include "base/guardedroutine.h"
#include "base/lockedfile.h"
#include "base/pathhelpers.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#endif

namespace {

// The file in a run folder that its run holds locked while it lives.
constexpr char kRunLockFile[] = "lock";
// Read, write and run (or enter) for the owner alone.
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

#ifdef Q_OS_UNIX
// lstat, so that a link placed at the name is seen as a link.
std::optional<struct stat> StatNoFollow(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}
#endif

bool IsOwnRegularFileWithBytes(const QString& path, const QByteArray& bytes) {
#ifdef Q_OS_UNIX
    const auto info = StatNoFollow(path);
    if (!info || !S_ISREG(info->st_mode) || info->st_uid != ::getuid()) return false;
    if ((info->st_mode & S_IXUSR) == 0) return false;
    if (static_cast<qint64>(info->st_size) != bytes.size()) return false;
#endif
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.readAll() == bytes;
}

}  // namespace

QString ToolPath(const QString& toolFolder, const char* tool) {
    return toolFolder + kNativeSeparator + QLatin1String(tool);
}

bool MountedNoexec(const QString& folder) {
#ifdef Q_OS_UNIX
    struct statvfs info {};
    return ::statvfs(QFile::encodeName(folder).constData(), &info) == 0 &&
           (info.f_flag & ST_NOEXEC) != 0;
#else
    Q_UNUSED(folder);
    return false;
#endif
}

namespace {

#ifdef Q_OS_UNIX
bool IsOwnPrivateFolder(const QString& path) {
    const auto info = StatNoFollow(path);
    return info && S_ISDIR(info->st_mode) && info->st_uid == ::getuid() &&
           (info->st_mode & 077) == 0;
}

// A folder of this user's alone at `path`, made when missing. A folder of
// ours that others may enter is closed to them first; a link, a file or
// someone else's folder there is refused, and so is a folder of ours that
// cannot be closed.
Expected<QString> OwnFolder(const QString& path) {
    if (!StatNoFollow(path)) QDir().mkdir(path, kOwnerOnly);
    const auto info = StatNoFollow(path);
    if (!info) return Fail(QStringLiteral("cannot create the work folder %1").arg(path));
    if (!S_ISDIR(info->st_mode))
        return Fail(QStringLiteral("the work folder %1 is not a folder").arg(path));
    if (info->st_uid != ::getuid())
        return Fail(QStringLiteral("the work folder %1 belongs to another user").arg(path));
    if ((info->st_mode & 077) != 0) QFile::setPermissions(path, kOwnerOnly);
    if (!IsOwnPrivateFolder(path))
        return Fail(QStringLiteral("the work folder %1 is open to other users").arg(path));
    return path;
}

// A place the tools may be written to after the first choice failed.
struct PrivatePlace {
    QString path;
    bool madeWhenMissing = false;
};

// The private places that come next when the work folder is not ours or may
// not run programs: the user's runtime folder, then one of ours in the
// user's cache.
QList<PrivatePlace> PrivatePlacesAfterWorkFolder() {
    QList<PrivatePlace> places;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) places.append({runtime, false});
    places.append({UserHomeFolder() + QStringLiteral("/.cache/sonvale"), true});
    return places;
}

// Why the tools cannot run from `place`; nothing when they can.
std::optional<QString> UnusableBecause(const PrivatePlace& place, const NoexecTest& noexec) {
    if (place.madeWhenMissing) {
        QDir().mkpath(FolderOf(place.path));
        if (const Expected<QString> own = OwnFolder(place.path); !own) return own.Reason();
    } else if (!IsOwnPrivateFolder(place.path)) {
        return QStringLiteral("%1 is no private folder of ours").arg(place.path);
    }
    if (noexec && noexec(place.path))
        return QStringLiteral("tools cannot be run from %1 (mounted noexec)").arg(place.path);
    return std::nullopt;
}
#endif

}  // namespace

QString PrivateWorkFolder() {
#ifdef Q_OS_UNIX
    return QDir::tempPath() + QStringLiteral("/sonvale-") + QString::number(::getuid());
#else
    return QDir::tempPath();
#endif
}

void RemoveStaleRunFoldersEverywhere() {
    const QString temp = qEnvironmentVariable("TEMP");
    if (!temp.isEmpty() && FolderExists(temp)) RemoveStaleRunFolders(QDir(temp).absolutePath());
#ifdef Q_OS_UNIX
    // Only our own private places that are there are looked into: none is
    // made for it, and a link or someone else's folder at a name is not ours.
    QStringList places{PrivateWorkFolder()};
    for (const PrivatePlace& place : PrivatePlacesAfterWorkFolder()) places << place.path;
    for (const QString& place : places)
        if (IsOwnPrivateFolder(place)) RemoveStaleRunFolders(place);
#else
    if (FolderExists(PrivateWorkFolder())) RemoveStaleRunFolders(PrivateWorkFolder());
#endif
}

Expected<QString> ResolveToolFolder(const NoexecTest& noexec) {
    const QString temp = qEnvironmentVariable("TEMP");
    std::optional<QString> problem;
    QString folder;
    if (!temp.isEmpty() && FolderExists(temp)) {
        // Absolute, so that no tool can take its path for an option. The
        // user chose it, so it need not be private.
        folder = QDir(temp).absolutePath();
        if (noexec && noexec(folder))
            problem = QStringLiteral("tools cannot be run from %1 (mounted noexec)").arg(folder);
    } else {
#ifdef Q_OS_UNIX
        // Anyone may create this name in the shared temporary folder first.
        folder = PrivateWorkFolder();
        problem = UnusableBecause({folder, true}, noexec);
#else
        folder = QDir::tempPath();
        if (noexec && noexec(folder))
            problem = QStringLiteral("tools cannot be run from %1 (mounted noexec)").arg(folder);
#endif
    }
    if (!problem) return folder;
#ifdef Q_OS_UNIX
    for (const PrivatePlace& place : PrivatePlacesAfterWorkFolder())
        if (!UnusableBecause(place, noexec)) return place.path;
#endif
    return Fail(*problem + QStringLiteral("; set TEMP to another folder"));
}

Expected<std::unique_ptr<RunFolder>> RunFolder::Create(const QString& toolFolder) {
    RemoveStaleRunFolders(toolFolder);
    RemoveStaleRunFoldersEverywhere();
#ifdef Q_OS_UNIX
    QByteArray name = QFile::encodeName(toolFolder + QStringLiteral("/sonvale-run-XXXXXX"));
    if (::mkdtemp(name.data()) == nullptr)
        return Fail(QStringLiteral("Cannot create a work folder in %1: %2")
                        .arg(toolFolder, qt_error_string(errno)));
    // Held while the run lives, so that a later run tells it from one that
    // was killed.
    const int lock =
        CreateLockedFile(QFile::decodeName(name) + u'/' + QLatin1String(kRunLockFile), 0600);
    return std::unique_ptr<RunFolder>(new RunFolder(QFile::decodeName(name), lock));
#else
    const QString path = toolFolder + QStringLiteral("/sonvale-run-") +
                         QString::number(QRandomGenerator::system()->generate64(), 36);
    if (!QDir().mkdir(path, kOwnerOnly))
        return Fail(QStringLiteral("Cannot create a work folder in ") + toolFolder);
    return std::unique_ptr<RunFolder>(new RunFolder(path, -1));
#endif
}

RunFolder::~RunFolder() {
    QDir(m_path).removeRecursively();
#ifdef Q_OS_UNIX
    if (m_lock >= 0) ::close(m_lock);
#endif
}

void RemoveStaleRunFolders(const QString& toolFolder) {
#ifdef Q_OS_UNIX
    static const QRegularExpression runFolderName(QStringLiteral("^sonvale-run-[A-Za-z0-9]{6}$"));
    const QStringList names = QDir(toolFolder)
                                  .entryList(QDir::Dirs | QDir::Hidden | QDir::System |
                                             QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        if (!runFolderName.match(name).hasMatch()) continue;
        const QString path = toolFolder + u'/' + name;
        const auto info = StatNoFollow(path);
        if (!info || !S_ISDIR(info->st_mode) || info->st_uid != ::getuid()) continue;
        // Only a folder with a run's lock file is one of ours; it is stale
        // when nobody holds that lock any more.
        const int lock = ::open(QFile::encodeName(path + u'/' + QLatin1String(kRunLockFile)),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (lock < 0) continue;
        struct stat lockInfo {};
        if (::fstat(lock, &lockInfo) == 0 && S_ISREG(lockInfo.st_mode) &&
            lockInfo.st_uid == ::getuid() && OldEnoughToBeLeft(lockInfo.st_ctime) &&
            HeldByNoOne(lock))
            QDir(path).removeRecursively();
        ::close(lock);
    }
#else
    Q_UNUSED(toolFolder);
#endif
}

void DeployTool(const char* tool, const QString& toolFolder) {
    QFile resource(QStringLiteral(":/tools/") + QLatin1String(tool));
    if (!resource.open(QIODevice::ReadOnly))
        throw UnexpectedFailure("Resource not found: " + resource.fileName().toStdString());
    const QByteArray bytes = resource.readAll();

    const QString path = ToolPath(toolFolder, tool);
    if (IsOwnRegularFileWithBytes(path, bytes)) return;

    if (!ReplaceWithOwnFile(path, bytes) || !QFile::setPermissions(path, kOwnerOnly)) {
        throw PathAccessFailure(path);
    }
}

Expected<std::unique_ptr<RunFolder>> RunFolderWithTools(const NoexecTest& noexec) {
    const Expected<QString> folder = ResolveToolFolder(noexec);
    if (!folder) return Fail(folder.Reason());
    auto runFolder = RunFolder::Create(*folder);
    if (!runFolder) return runFolder;
    try {
        for (const char* tool : kToolTable) DeployTool(tool, (*runFolder)->Path());
    } catch (const UnexpectedFailure& failure) {
        return Fail(QString::fromLocal8Bit(failure.what()));
    }
    return runFolder;
}

void RemoveTool(const char* tool, const QString& toolFolder, const std::function<void()>& yield) {
    DeleteFileForced(ToolPath(toolFolder, tool), yield);
}
