// SPDX-License-Identifier: GPL-3.0-or-later
#include "joblist/folderscan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/codepage.h"
#include "base/guardedroutine.h"
#include "base/pathhelpers.h"

namespace {

// A folder path this long or longer cannot be opened here.
constexpr int kMaxPathBytes = PATH_MAX;

// An open directory, closed when it goes.
class DirHandle {
  public:
    explicit DirHandle(const QString& path)
        : m_dir(::opendir(QFile::encodeName(path).constData())) {
        if (!m_dir) m_error = errno;
    }
    ~DirHandle() {
        if (m_dir) ::closedir(m_dir);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;

    bool IsOpen() const { return m_dir != nullptr; }
    int Error() const { return m_error; }
    struct Entry {
        QString name;
        // Links followed: a link is what it leads to, DT_LNK when it leads
        // nowhere.
        unsigned char type;
        bool readable;  // its name is valid UTF-8
    };
    // The next entry, or nothing at the end (Error() tells a failure).
    std::optional<Entry> Next() {
        errno = 0;
        const dirent* entry = ::readdir(m_dir);
        if (!entry) {
            m_error = errno;
            return std::nullopt;
        }
        DecodedName name = DecodeName(entry->d_name);
        return Entry{std::move(name.text), TypeOf(*entry), name.valid};
    }

  private:
    // Links, and entries of file systems that do not say, are asked by
    // their own bytes, which reach them whatever their spelling.
    unsigned char TypeOf(const dirent& entry) const {
        if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return entry.d_type;
        struct stat info {};
        if (::fstatat(::dirfd(m_dir), entry.d_name, &info, 0) != 0) return entry.d_type;
        return IFTODT(info.st_mode);
    }

    DIR* m_dir = nullptr;
    int m_error = 0;
};

bool IsRootFolder(const QString& path, QChar separator) {
    return !path.isEmpty() &&
           std::all_of(path.begin(), path.end(), [&](QChar c) { return c == separator; });
}

std::optional<int> AttributesFor(const QString& path, const ScanContext& context) {
    return context.attributes ? context.attributes(path) : ReadAttributes(path);
}

void SortByName(QStringList& names) {
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
}

// A folder's attribute value; throws when it cannot be read.
int FolderAttributes(const QString& folder, const ScanContext& context) {
    const std::optional<int> attributes = AttributesFor(folder, context);
    if (!attributes) throw UnexpectedFailure("Path not found");
    return *attributes;
}

// Root folders are always descended into, others unless hidden and system.
bool MayDescend(const QString& folder, int attributes, const ScanContext& context) {
    return IsRootFolder(folder, context.separator) ||
           (attributes != kHiddenSystemFolder && attributes != kHiddenSystemLinkedFolder);
}

// Takes the real folder behind `folder` for this scan; false when it was
// taken already (through a link, or a link back up the tree).
bool TakeFolder(const QString& folder, ScanContext& context) {
    const std::optional<FileId> id = FileIdOf(folder);
    if (!id) return true;
    if (context.seenFolders.contains(*id)) return false;
    context.seenFolders.insert(*id);
    return true;
}

void Yield(ScanContext& context) {
    if (context.yield) context.yield();
}

bool Stopped(const ScanContext& context) { return context.stopped && context.stopped(); }

// The platform's listing of the subfolders of `folder`, as far as it got.
SubfolderListing ReadSubfolders(const QString& folder, const UnreadableName& unreadable) {
    DirHandle dir(folder);
    if (!dir.IsOpen()) return {{}, ScanErrorFrom(dir.Error())};
    SubfolderListing listing;
    while (const auto entry = dir.Next()) {
        if (entry->name == QStringLiteral(".") || entry->name == QStringLiteral("..")) continue;
        if (entry->type != DT_DIR) continue;
        if (entry->readable)
            listing.names << entry->name;
        else if (unreadable)
            unreadable(folder + entry->name);
    }
    if (dir.Error() != 0) listing.ended = ScanErrorFrom(dir.Error());
    return listing;
}

// The direct subfolders of `folder` that may be added, in name order, with
// the listing's failure. Those seen before a failure are kept.
SubfolderListing AcceptedSubfolders(const QString& folder, ScanContext& context) {
    SubfolderListing listing = context.listSubfolders ? context.listSubfolders(folder)
                                                      : ReadSubfolders(folder, context.unreadable);
    SortByName(listing.names);
    QStringList accepted;
    for (const QString& name : listing.names) {
        Yield(context);
        // Names here are UTF-8: every character can be spelt, "?" included.
        if (name == QStringLiteral(".") || name == QStringLiteral("..")) continue;
        const QString path = folder + name + context.separator;
        if (TakeFolder(path, context)) accepted << path;
    }
    listing.names = accepted;
    return listing;
}

// "*" any run, "?" one character, letters without regard to case; a star
// backtracks to the last one seen, which keeps matching linear in practice.
bool GlobMatch(QStringView name, QStringView pattern) {
    qsizetype n = 0;
    qsizetype p = 0;
    qsizetype starAt = -1;
    qsizetype resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starAt = p++;
            resumeAt = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || pattern[p].toCaseFolded() == name[n].toCaseFolded())) {
            ++p;
            ++n;
        } else if (starAt >= 0) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// An existing file whose attribute value is not exactly hidden and archive.
// The derived attributes and the file test share one look at the file.
bool IsAcceptedFile(const QString& path, ScanContext& context) {
    if (context.attributes)
        return IsExistingFile(path) && AttributesFor(path, context) != kHiddenArchiveFile;
    const std::optional<PathFacts> facts = ExaminePath(path);
    if (!facts || !S_ISREG(facts->target.st_mode)) return false;
    return AttributesOf(path, *facts) != kHiddenArchiveFile;
}

}  // namespace

std::optional<PathFacts> ExaminePath(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    PathFacts facts;
    if (::lstat(native.constData(), &facts.own) != 0) return std::nullopt;
    facts.target = facts.own;
    facts.link = S_ISLNK(facts.own.st_mode);
    // A dangling link keeps its own facts.
    if (facts.link && ::stat(native.constData(), &facts.target) != 0) facts.target = facts.own;
    return facts;
}

int AttributesOf(const QString& path, const PathFacts& facts) {
    const mode_t mode = facts.target.st_mode;
    int attributes = 0;
    if (S_ISDIR(mode)) attributes |= Attribute::Directory;
    if (S_ISREG(mode)) attributes |= Attribute::Archive;
    if (facts.link) attributes |= Attribute::Link;
    if (!S_ISDIR(mode) && !S_ISREG(mode) && !facts.link) attributes |= Attribute::System;
    if ((mode & S_IWUSR) == 0) attributes |= Attribute::ReadOnly;
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/')) trimmed.chop(1);
    const QString name = FileNameOf(trimmed, u'/');
    if (name.startsWith(u'.') && name != QStringLiteral(".") && name != QStringLiteral(".."))
        attributes |= Attribute::Hidden;
    return attributes;
}

std::optional<int> ReadAttributes(const QString& path) {
    const std::optional<PathFacts> facts = ExaminePath(path);
    if (!facts) return std::nullopt;
    return AttributesOf(path, *facts);
}

bool IsExistingFile(const QString& path) {
    if (path.isEmpty()) return false;
    // Only the type is looked at: nothing is opened, so a pipe or a device
    // can never block the scan. A regular file that stat reaches can be
    // opened without asking for read or write access.
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

ScanError ScanErrorFrom(int platformError) {
    switch (platformError) {
        case EACCES:
        case EPERM:
            return {ScanFailure::PermissionDenied, QStringLiteral("Permission denied")};
        case ENOENT:
        case ENOTDIR:
            return {ScanFailure::PathNotFound, QStringLiteral("Path not found")};
        default:
            return {ScanFailure::Other, QString::fromLocal8Bit(std::strerror(platformError))};
    }
}

bool MatchesWildcard(const QString& name, const QString& pattern) {
    if (pattern == QStringLiteral("*.*")) return true;
    return GlobMatch(name, pattern);
}

QStringList GetFilesInFolder(const QString& folder, const QString& pattern,
                             const UnreadableName& unreadable) {
    return GetFilesInFolder(folder, QStringList{pattern}, unreadable);
}

QStringList GetFilesInFolder(const QString& folder, const QStringList& patterns,
                             const UnreadableName& unreadable) {
    const auto matches = [&](const QString& name) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const QString& pattern) { return MatchesWildcard(name, pattern); });
    };
    QString base = folder;
    if (!base.endsWith(u'/')) base += u'/';
    DirHandle dir(base);
    if (!dir.IsOpen()) {
        const ScanError error = ScanErrorFrom(dir.Error());
        if (error.kind == ScanFailure::PathNotFound) return {};
        throw UnexpectedFailure(error.reason.toStdString());
    }
    QStringList names;
    names.reserve(100);
    while (const auto entry = dir.Next()) {
        if (entry->type == DT_DIR || !matches(entry->name)) continue;
        if (!entry->readable) {
            // Its name cannot even be spelt to look at it; it is named as it is.
            if (unreadable) unreadable(base + entry->name);
            continue;
        }
        if (entry->type == DT_REG) names << entry->name;
    }
    SortByName(names);
    return names;
}

void GetSubDirectories2016(QStringList& folders, bool recurse, ScanContext& context) {
    GuardedRoutine routine(*context.dialogs, QStringLiteral("AddFolder"),
                           QStringLiteral("GetSubDirectories2016"), QStringLiteral("TorvaneTitle"));
    QStringList newFolders;
    const QStringList current = folders;
    for (const QString& v : current) {
        if (Stopped(context)) return;
        bool exists = false;
        if (!routine.Step(108, [&] { exists = FolderExists(v); }) || !exists) continue;
        bool shortEnough = false;
        if (!routine.Step(110,
                          [&] { shortEnough = QFile::encodeName(v).size() < kMaxPathBytes; }) ||
            !shortEnough)
            continue;
        // A folder whose attributes cannot be read is not descended into.
        int attributes = 0;
        if (!IsRootFolder(v, context.separator) &&
            !routine.Step(112, [&] { attributes = FolderAttributes(v, context); }))
            continue;
        bool descend = true;
        routine.Step(114, [&] { descend = MayDescend(v, attributes, context); });
        routine.Step(116, [&] { Yield(context); });
        if (!descend) continue;
        const SubfolderListing listing = AcceptedSubfolders(v, context);
        newFolders << listing.names;
        // An unreadable or vanished folder gives no files either; after any
        // other failure it stays, with the subfolders seen before it.
        if (!listing.ended && listing.ended.Error().kind != ScanFailure::Other)
            folders.removeOne(v);
    }
    if (recurse && !newFolders.isEmpty()) {
        routine.Step(150, [&] { GetSubDirectories2016(newFolders, true, context); });
    }
    for (const QString& w : newFolders) {
        if (Stopped(context)) return;
        bool exists = false;
        if (!routine.Step(154, [&] { exists = FolderExists(w); }) || !exists) continue;
        routine.Step(156, [&] { Yield(context); });
        // A failed test, once reported, lets the step it guards run.
        bool take = true;
        routine.Step(158, [&] { take = MayDescend(w, FolderAttributes(w, context), context); });
        if (take) routine.Step(160, [&] { folders << w; });
    }
}

void AddFolderTreeFiles(const QString& folder, const QString& pattern,
                        const std::function<void(const QString&)>& append, ScanContext& context,
                        GuardedRoutine* routine) {
    AddFolderTreeFiles(folder, QStringList{pattern}, append, context, routine);
}

void AddFolderTreeFiles(const QString& folder, const QStringList& patterns,
                        const std::function<void(const QString&)>& append, ScanContext& context,
                        GuardedRoutine* routine) {
    auto step = [&](int label, const std::function<void()>& body) {
        if (routine) return routine->Step(label, body);
        try {
            body();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    QStringList folders;
    step(116, [&] {
        // One separator after the folder, however it came: "/" stays the root.
        QString start = folder;
        while (start.endsWith(context.separator)) start.chop(1);
        folders = {start + context.separator};
        context.seenFolders.clear();
        TakeFolder(folders.first(), context);
    });
    step(118, [&] { GetSubDirectories2016(folders, true, context); });
    for (QString element : folders) {
        if (Stopped(context)) return;
        step(122, [&] { element.chop(1); });
        QStringList names;
        if (!step(124, [&] { names = GetFilesInFolder(element, patterns, context.unreadable); }))
            continue;
        for (const QString& name : names) {
            bool temporary = false;
            step(128, [&] { temporary = name.startsWith(u'~'); });
            if (temporary) continue;
            QString path;
            step(130, [&] { path = element + context.separator + name; });
            step(134, [&] {
                if (IsAcceptedFile(path, context)) append(TidyBackslashes(path, context.separator));
            });
        }
    }
}
