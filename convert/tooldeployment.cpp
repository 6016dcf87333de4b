// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/tooldeployment.h"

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
    // A link, a non-regular file or another user's file at the name never counts as the tool, so
    // it gets replaced.
    if (!info || !S_ISREG(info->st_mode) || info->st_uid != ::getuid()) return false;
    // A copy without its owner's execute bit is rewritten, and DeployTool then sets the
    // permissions again.
    if ((info->st_mode & S_IXUSR) == 0) return false;
    // A size mismatch settles it without reading the file.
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
    // A folder whose statvfs call fails counts as runnable.
    return ::statvfs(QFile::encodeName(folder).constData(), &info) == 0 &&
           (info.f_flag & ST_NOEXEC) != 0;
#else
    Q_UNUSED(folder);
    return false;
#endif
}

namespace {

#ifdef Q_OS_UNIX
// A folder of this user's alone at `path`, made when missing; a link, a file
// or someone else's folder there is refused.
Expected<QString> OwnFolder(const QString& path) {
    // mkdir is tried only when nothing is at the name; a link or file left there is refused below.
    if (!StatNoFollow(path)) QDir().mkdir(path, kOwnerOnly);
    const auto info = StatNoFollow(path);
    if (!info) return Fail(QStringLiteral("Cannot create the work folder ") + path);
    if (!S_ISDIR(info->st_mode) || info->st_uid != ::getuid())
        return Fail(QStringLiteral("The work folder ") + path +
                    QStringLiteral(" belongs to another user."));
    // 077 masks the group and other bits: an own folder at 0755 is narrowed to 0700 rather than
    // refused.
    if ((info->st_mode & 077) != 0) QFile::setPermissions(path, kOwnerOnly);
    return path;
}

// The private places that come next when the work folder may not run
// programs: the user's runtime folder, then one of ours in the user's cache.
QStringList RunnablePlacesAfterNoexec() {
    QStringList places;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset, empty or relative runtime folder is skipped.
    if (QDir::isAbsolutePath(runtime)) places << runtime;
    places << QDir::homePath() + QStringLiteral("/.cache/sonvale");
    return places;
}

bool IsOwnPrivateFolder(const QString& path) {
    const auto info = StatNoFollow(path);
    // Unlike OwnFolder, loose permissions here refuse the folder instead of being narrowed.
    return info && S_ISDIR(info->st_mode) && info->st_uid == ::getuid() &&
           (info->st_mode & 077) == 0;
}
#endif

}  // namespace

QString PrivateWorkFolder() {
#ifdef Q_OS_UNIX
    // One folder per user id: uid 1000 gets the temporary folder's path with the fixed prefix and
    // "1000" appended.
    return QDir::tempPath() + QStringLiteral("/sonvale-") + QString::number(::getuid());
#else
    return QDir::tempPath();
#endif
}

void RemoveStaleRunFoldersEverywhere() {
    QStringList places{PrivateWorkFolder()};
    const QString temp = qEnvironmentVariable("TEMP");
    // TEMP, made absolute, is looked at first.
    if (!temp.isEmpty()) places.prepend(QDir(temp).absolutePath());
#ifdef Q_OS_UNIX
    places += RunnablePlacesAfterNoexec();
#endif
    // Only places that are there are looked into; none is made for it.
    for (const QString& place : places)
        if (FolderExists(place)) RemoveStaleRunFolders(place);
}

Expected<QString> ResolveToolFolder(const NoexecTest& noexec) {
    const QString temp = qEnvironmentVariable("TEMP");
    QString folder;
    // TEMP is taken when it names an existing folder, without the ownership and permission checks
    // the fallback gets.
    if (!temp.isEmpty() && FolderExists(temp)) {
        // Absolute, so that no tool can take its path for an option.
        folder = QDir(temp).absolutePath();
    } else {
#ifdef Q_OS_UNIX
        const Expected<QString> own = OwnFolder(PrivateWorkFolder());
        if (!own) return own;
        folder = *own;
#else
        folder = QDir::tempPath();
#endif
    }
    // With no test given, or a folder that may run programs, the first choice stands.
    if (!noexec || !noexec(folder)) return folder;
#ifdef Q_OS_UNIX
    for (const QString& place : RunnablePlacesAfterNoexec()) {
        // Only the cache place is made on demand, its parent first since mkdir makes one level;
        // the runtime folder must already exist.
        if (place.endsWith(QStringLiteral("/sonvale"))) {
            QDir().mkpath(FolderOf(place));
            if (!OwnFolder(place)) continue;
        }
        // A place must be this user's, closed to others and runnable; otherwise the next is tried.
        if (IsOwnPrivateFolder(place) && !noexec(place)) return place;
    }
#endif
    // The error names the first choice, not the places tried after it.
    return Fail(QStringLiteral("tools cannot be run from %1 (mounted noexec); set TEMP to another "
                               "folder")
                    .arg(folder));
}

Expected<std::unique_ptr<RunFolder>> RunFolder::Create(const QString& toolFolder) {
    // Stale run folders here and in every other known place are cleared before a new one is made.
    RemoveStaleRunFolders(toolFolder);
    RemoveStaleRunFoldersEverywhere();
#ifdef Q_OS_UNIX
    // mkdtemp swaps XXXXXX for six characters and makes the folder owner-only in one step, the
    // very name shape RemoveStaleRunFolders looks for.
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
    // No lock file is made here; RemoveStaleRunFolders does nothing off Unix either.
    const QString path = toolFolder + QStringLiteral("/sonvale-run-") +
                         QString::number(QRandomGenerator::system()->generate64(), 36);
    if (!QDir().mkdir(path, kOwnerOnly))
        return Fail(QStringLiteral("Cannot create a work folder in ") + toolFolder);
    return std::unique_ptr<RunFolder>(new RunFolder(path, -1));
#endif
}

RunFolder::~RunFolder() {
    // The folder and the tools in it go first; the lock descriptor is closed after.
    QDir(m_path).removeRecursively();
#ifdef Q_OS_UNIX
    if (m_lock >= 0) ::close(m_lock);
#endif
}

void RemoveStaleRunFolders(const QString& toolFolder) {
#ifdef Q_OS_UNIX
    // Exactly six letters or digits after the prefix, as mkdtemp makes them.
    static const QRegularExpression runFolderName(QStringLiteral("^sonvale-run-[A-Za-z0-9]{6}$"));
    const QStringList names = QDir(toolFolder)
                                  .entryList(QDir::Dirs | QDir::Hidden | QDir::System |
                                             QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        if (!runFolderName.match(name).hasMatch()) continue;
        const QString path = toolFolder + u'/' + name;
        const auto info = StatNoFollow(path);
        // Checked with lstat: links, non-folders and other users' folders are skipped.
        if (!info || !S_ISDIR(info->st_mode) || info->st_uid != ::getuid()) continue;
        // Only a folder with a run's lock file is one of ours; it is stale
        // when nobody holds that lock any more.
        const int lock = ::open(QFile::encodeName(path + u'/' + QLatin1String(kRunLockFile)),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // A folder without an openable lock file is not ours and is left alone.
        if (lock < 0) continue;
        struct stat lockInfo {};
        // Removed only when the lock file is a regular file of this user's, old enough by its
        // status-change time, and held by no one.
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
    // Read from the embedded resources under ":/tools/"; a missing one throws.
    QFile resource(QStringLiteral(":/tools/") + QLatin1String(tool));
    if (!resource.open(QIODevice::ReadOnly))
        throw UnexpectedFailure("Resource not found: " + resource.fileName().toStdString());
    const QByteArray bytes = resource.readAll();

    const QString path = ToolPath(toolFolder, tool);
    // An identical own copy is left as it is, so nothing is rewritten.
    if (IsOwnRegularFileWithBytes(path, bytes)) return;

    // Either the replacement or the owner-only permissions failing throws with the path.
    if (!ReplaceWithOwnFile(path, bytes) || !QFile::setPermissions(path, kOwnerOnly)) {
        throw PathAccessFailure(path);
    }
}

Expected<std::unique_ptr<RunFolder>> RunFolderWithTools(const NoexecTest& noexec) {
    const Expected<QString> folder = ResolveToolFolder(noexec);
    // The folder's failure reason is passed on as the result.
    if (!folder) return Fail(folder.Reason());
    auto runFolder = RunFolder::Create(*folder);
    if (!runFolder) return runFolder;
    try {
        // Tools are written in table order; when one throws UnexpectedFailure, returning the
        // failure releases the run folder, removing it with any tools already written.
        for (const char* tool : kToolTable) DeployTool(tool, (*runFolder)->Path());
    } catch (const UnexpectedFailure& failure) {
        return Fail(QString::fromLocal8Bit(failure.what()));
    }
    return runFolder;
}

void RemoveTool(const char* tool, const QString& toolFolder, const std::function<void()>& yield) {
    DeleteFileForced(ToolPath(toolFolder, tool), yield);
}
