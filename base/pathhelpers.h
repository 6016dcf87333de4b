// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QChar>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

// The program's separator. The path rules below were written for the
// backslash; they take the separator as a parameter so both can be checked.
#ifdef Q_OS_WIN
inline constexpr QChar kNativeSeparator = u'\\';
#else
inline constexpr QChar kNativeSeparator = u'/';
#endif

// True when the path's modification time can be read: the program's test
// whether a file exists.
bool PathExists(const QString& path);

// True when the path names an existing folder.
bool FolderExists(const QString& path);

// The user's home folder: $HOME, or when that is unset, empty or relative,
// the one the password database gives for this user (a service or a
// sanitised environment may start us without HOME, and "/" is nobody's home).
QString UserHomeFolder();

// A file as the file system knows it, whatever path reaches it: its device
// and inode, through links; nothing when it cannot be looked at.
using FileId = std::pair<quint64, quint64>;
std::optional<FileId> FileIdOf(const QString& path);

QString FileNameOf(const QString& path, QChar separator = kNativeSeparator);
QString FolderOf(const QString& path, QChar separator = kNativeSeparator);
QString StripExtension(const QString& path, QChar separator = kNativeSeparator);
QString TidyBackslashes(const QString& path, QChar separator = kNativeSeparator);

// The path made absolute against the current folder, spelt as given
// otherwise: ".." stays, as only the file system knows where it leads
// through a link.
QString AbsoluteName(const QString& path);

// Yields once, deletes the file, and on failure tries again after making it
// writable. A second failure is ignored.
void DeleteFileForced(const QString& path, const std::function<void()>& yield = {});

// Writes a new file of ours at `path`: whatever stands there (a link, someone
// else's file) is removed first rather than followed, and the bytes are
// written beside it and renamed into place, so no half-written file is ever
// seen. False when that cannot be done.
bool ReplaceWithOwnFile(const QString& path, const QByteArray& bytes);
