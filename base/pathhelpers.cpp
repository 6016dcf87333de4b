// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/pathhelpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

bool PathExists(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    // An entry counts as present only when Qt can also give its modification time; one whose time
    // cannot be read is treated as missing.
    return info.exists() && info.lastModified().isValid();
}

bool FolderExists(const QString& path) {
    if (path.isEmpty()) return false;
    return QFileInfo(path).isDir();
}

namespace {

#ifdef Q_OS_UNIX
// The home folder the password database records for this user; empty when
// it records none.
QString HomeFromPasswordDatabase() {
    // The size sysconf suggests, or a generous one when it has no suggestion.
    constexpr long kFallbackBufferSize = 16384;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // A record larger than this buffer makes getpwuid_r fail with ERANGE, and the result is then
    // empty; no larger buffer is tried.
    std::vector<char> buffer(static_cast<size_t>(suggested > 0 ? suggested : kFallbackBufferSize));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A nonzero return is an error; a null `found` means the database has no entry for this uid.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    return QFile::decodeName(found->pw_dir);
}
#endif

}  // namespace

QString UserHomeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    // An empty or relative HOME falls through; cleanPath drops a trailing slash, so "/home/u/"
    // gives "/home/u".
    if (QDir::isAbsolutePath(home)) return QDir::cleanPath(home);
#ifdef Q_OS_UNIX
    const QString recorded = HomeFromPasswordDatabase();
    if (QDir::isAbsolutePath(recorded)) return QDir::cleanPath(recorded);
#endif
    // Last resort when neither HOME nor the database gives an absolute path.
    return QDir::homePath();
}

std::optional<FileId> FileIdOf(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    // stat follows links, so two links to one file give the same pair.
    return FileId{info.st_dev, info.st_ino};
#else
    Q_UNUSED(path);
    return std::nullopt;
#endif
}

QString FileNameOf(const QString& path, QChar separator) {
    const qsizetype last = path.lastIndexOf(separator);
    // No separator means the whole path is the file name: "a/b.mp3" gives "b.mp3", "b.mp3" stays
    // "b.mp3".
    return last < 0 ? path : path.mid(last + 1);
}

QString FolderOf(const QString& path, QChar separator) {
    const qsizetype last = path.lastIndexOf(separator);
    // The folder keeps its trailing separator, so FolderOf plus FileNameOf gives the path back:
    // "a/b.mp3" gives "a/"; no separator gives an empty folder.
    return last < 0 ? QString() : path.left(last + 1);
}

QString StripExtension(const QString& path, QChar separator) {
    const qsizetype dot = path.lastIndexOf(u'.');
    const qsizetype slash = path.lastIndexOf(separator);
    // No dot, a dot at index 0 of the whole path, or a dot inside a folder name leaves the path as
    // it is: "a.d/f" stays, "a/b.c.mp3" becomes "a/b.c".
    if (dot <= 0 || dot < slash) return path;
    return path.left(dot);
}

namespace {

// One left-to-right pass that turns each non-overlapping pair of separators
// into one: three become two, four become two.
QString HalvePairs(QStringView text, QChar separator) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        result.append(text[i]);
        // Skips the second of a pair, so "a//b" gives "a/b".
        if (text[i] == separator && i + 1 < text.size() && text[i + 1] == separator) ++i;
    }
    return result;
}

}  // namespace

QString TidyBackslashes(const QString& path, QChar separator) {
    // Without a leading separator, only the pairs inside are halved.
    if (path.isEmpty() || path[0] != separator) return HalvePairs(path, separator);
    // Counts the leading run of separators; that run is dropped and replaced by `leading` copies.
    qsizetype rest = 0;
    while (rest < path.size() && path[rest] == separator) ++rest;
    // A Windows network share keeps its two leading backslashes. POSIX has no
    // such prefix, so there a leading run becomes the single root separator.
    const int leading = separator == u'\\' ? 2 : 1;
    // With "/", "///a//b" becomes "/a/b"; with the backslash, three leading ones become two and
    // the rest is halved.
    return QString(leading, separator) + HalvePairs(QStringView(path).mid(rest), separator);
}

QString AbsoluteName(const QString& path) {
    // An empty path stays empty rather than becoming the current folder.
    if (path.isEmpty() || QDir::isAbsolutePath(path)) return path;
    QString folder = QDir::currentPath();
    // Avoids a doubled separator when the current folder is the root "/".
    if (!folder.endsWith(u'/')) folder += u'/';
    return folder + path;
}

void DeleteFileForced(const QString& path, const std::function<void()>& yield) {
    // The yield comes before the first attempt, whether or not that attempt succeeds.
    if (yield) yield();
    if (QFile::remove(path)) return;
    // Adds the write bits and tries once more; the second result is not checked.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::WriteOwner | QFile::WriteUser);
    QFile::remove(path);
}

bool ReplaceWithOwnFile(const QString& path, const QByteArray& bytes) {
#ifdef Q_OS_UNIX
    struct stat info {};
    // lstat looks at the entry itself, so a link is unlinked, not followed; a missing path skips
    // this step.
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
        (!S_ISREG(info.st_mode) || info.st_uid != ::getuid())) {
        if (::unlink(QFile::encodeName(path).constData()) != 0) return false;
    }
#endif
    QSaveFile file(path);
    // Without this fallback QSaveFile never writes in place; when it cannot make its file beside
    // the target, open fails instead.
    file.setDirectWriteFallback(false);
    // A short write or a failed rename gives false, and the uncommitted file is not put in place.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}
