// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <functional>

#include "cli/filelist.h"
#include "convert/filepipeline.h"

struct CliOptions;
class UserDialogs;

// Where the result of `source` wants to go. `root` is the folder whose tree
// the result keeps with --keep-tree: the folder a scan found it in, or
// --base for files named one by one; empty for none. Nothing when the
// source lies outside `root`.
std::optional<QString> WantedOutputFor(const QString& source, const QString& root,
                                       const CliOptions& options);

// The batch the command line asks for: files as named, folders scanned with
// the same rules as "Add All WAV File(s) In Folder", in the order given.
struct CliPlan {
    QList<ConversionItem> items;
    // When nothing at all was found: what to tell the user.
    QString emptyHint;
    // Audio of other kinds that a scanned folder held, and how to take it;
    // for the first such folder only.
    QString otherAudioNote;
};

// A long scan lets the event loop in now and then, and asks `stopped`, so
// that Ctrl-C ends it.
CliPlan PlanBatch(const QList<GivenPath>& paths, const CliOptions& options, UserDialogs& dialogs,
                  const std::function<bool()>& stopped);

// The length of `source` and the file as it stands; nothing when it is no
// regular file (a pipe is never opened) or cannot be looked at.
std::optional<ListedLength> ReadListedLength(const QString& source);
// The same for a source opened already.
std::optional<ListedLength> ReadListedLength(const SourceFile& source);

// "4 .flac files under Album were not taken; -e wav,flac takes them": the
// sound files under `folder` whose extensions are not among `extensions`;
// empty when there are none.
QString OtherAudioNote(const QString& folder, const QStringList& extensions);

// What to say when `folder` held no file with any of the extensions: the extension
// that most of its files have, when there is one.
QString EmptySelectionHint(const QString& folder, const QStringList& extensions);
