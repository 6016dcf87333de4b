// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "base/expected.h"

// The record a result carries of the source it was made from: an extended
// attribute holding the source's absolute path. A file at a result's name is
// replaced only when it carries the record of the same source; everything
// else there (the user's own file, another source's result, a file on a
// file system that keeps no such records) is left alone.
inline constexpr char kOriginAttribute[] = "user.sonvale.source";
// Beside it, the target it was made for (see TargetRecord), so that a run
// asking for another one converts the source again.
inline constexpr char kTargetAttribute[] = "user.sonvale.target";

// What a result of `source` records: its path with links and ".." resolved,
// so that every spelling of one source gives one record.
QByteArray OriginOf(const QString& source);

// Records `origin` and `target` on the open file `fd`. Fails where the file
// system keeps no extended attributes.
Outcome RecordOrigin(int fd, const QByteArray& origin, const QByteArray& target);

// True when `path` is a regular file (not a link) of this user's that
// records `origin`.
bool IsResultOf(const QString& path, const QByteArray& origin);

// True when the file at `path`, this user's, records that it was made for
// `target`.
bool WasMadeFor(const QString& path, const QByteArray& target);

// What the open file `fd` records in `attribute` (kOriginAttribute or
// kTargetAttribute); nothing when it records nothing there.
std::optional<QByteArray> ReadRecord(int fd, const char* attribute);
