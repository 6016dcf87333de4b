// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/stat.h>

#include <QChar>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "base/expected.h"
#include "base/pathhelpers.h"

class GuardedRoutine;
class UserDialogs;

// Attribute bits as the scan compares them, whole values only.
namespace Attribute {
inline constexpr int ReadOnly = 1;
inline constexpr int Hidden = 2;
inline constexpr int System = 4;
inline constexpr int Directory = 16;
inline constexpr int Archive = 32;
inline constexpr int Link = 1024;
}  // namespace Attribute

// The whole values the scan tests for: folders it neither lists nor enters,
// and files it passes over.
inline constexpr int kHiddenSystemFolder =
    Attribute::Directory | Attribute::System | Attribute::Hidden;
inline constexpr int kHiddenSystemLinkedFolder = kHiddenSystemFolder | Attribute::Link;
inline constexpr int kHiddenArchiveFile = Attribute::Archive | Attribute::Hidden;

// Linux has no attribute bits; they are derived here and nowhere else:
//   Directory  a folder (also through a link)
//   Hidden     the name starts with "."
//   ReadOnly   the owner may not write
//   Archive    a regular file (also through a link)
//   Link       the name itself is a symbolic link
//   System     neither a regular file, a folder nor a link (pipe, socket, device)
// Nothing when the path cannot be examined.
std::optional<int> ReadAttributes(const QString& path);

// What one look at a path tells: the entry itself and what a link points to.
struct PathFacts {
    struct stat own {};
    struct stat target {};
    bool link = false;
};
std::optional<PathFacts> ExaminePath(const QString& path);
int AttributesOf(const QString& path, const PathFacts& facts);

using AttributeReader = std::function<std::optional<int>(const QString&)>;

// True exactly when the path names an existing regular file that can be
// opened. It never blocks and never has side effects: pipes, sockets and
// devices are not files and are not opened.
bool IsExistingFile(const QString& path);

// Wildcard matching as file dialogs do it: "*" any run, "?" one character,
// letters without regard to case, "*.*" every name with or without a dot.
bool MatchesWildcard(const QString& name, const QString& pattern);

// Called with the path of each name a scan cannot read: one that is not
// valid UTF-8 cannot be spelt back to the file system, so it is left out
// and named instead.
using UnreadableName = std::function<void(const QString&)>;

// Names of the files directly in `folder` that match `pattern` and pass
// IsExistingFile, in name order. Throws UnexpectedFailure when the folder
// exists but cannot be read.
QStringList GetFilesInFolder(const QString& folder, const QString& pattern,
                             const UnreadableName& unreadable = {});
// The same for names that match any of `patterns`, in one listing.
QStringList GetFilesInFolder(const QString& folder, const QStringList& patterns,
                             const UnreadableName& unreadable = {});

// The kinds of listing failure the scan treats differently: an unreadable
// or vanished folder is dropped, after any other it stays.
enum class ScanFailure { PermissionDenied, PathNotFound, Other };

struct ScanError {
    ScanFailure kind = ScanFailure::Other;
    QString reason;  // "Permission denied", "Path not found" or the platform's words
};

// The scan's reading of one of the platform's error numbers (errno).
ScanError ScanErrorFrom(int platformError);

// The subfolder names of one folder as far as the listing got, and how the
// listing ended.
struct SubfolderListing {
    QStringList names;
    Expected<void, ScanError> ended;
};

// What one scan shares between its levels.
struct ScanContext {
    UserDialogs* dialogs = nullptr;  // the scan's own error report
    std::function<void()> yield;
    std::function<bool()> stopped;  // true once the window is closing
    // Empty: the attributes derived above. Tests give values Linux never has.
    AttributeReader attributes;
    // Empty: the platform's listing. Tests give failures it rarely has.
    std::function<SubfolderListing(const QString&)> listSubfolders;
    QChar separator = u'/';
    // Told every name left out because it cannot be read.
    UnreadableName unreadable;
    // Real folders (device and inode) already taken, so that links back up
    // the tree or two links to one folder do not multiply the scan.
    QSet<FileId> seenFolders;
};

// Extends `folders` (each ending with the separator) with every acceptable
// folder below them, level by level.
void GetSubDirectories2016(QStringList& folders, bool recurse, ScanContext& context);

// Scans the tree under `folder` and hands every accepted file, as a tidied
// path, to `append`. With `routine`, failures are reported under its labels.
void AddFolderTreeFiles(const QString& folder, const QString& pattern,
                        const std::function<void(const QString&)>& append, ScanContext& context,
                        GuardedRoutine* routine = nullptr);
// The same for files that match any of `patterns`: the tree is walked once.
void AddFolderTreeFiles(const QString& folder, const QStringList& patterns,
                        const std::function<void(const QString&)>& append, ScanContext& context,
                        GuardedRoutine* routine = nullptr);
