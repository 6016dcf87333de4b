#pragma once

#include <QList>
#include <functional>

#include "convert/filepipeline.h"

struct CliOptions;
class UserDialogs;

// Where the result of `source` wants to go. `scannedRoot` is the folder the
// source was found in by a scan (empty for a file named directly); with
// --keep-tree its subfolders below that root are kept under the output
// folder.
QString WantedOutputFor(const QString& source, const QString& scannedRoot,
                        const CliOptions& options);

// The batch the command line asks for: files as named, folders scanned with
// the same rules as "Add All WAV File(s) In Folder", in the order given.
// A long scan lets the event loop in now and then, and asks `stopped`, so
// that Ctrl-C ends it.
QList<ConversionItem> PlanBatch(const CliOptions& options, UserDialogs& dialogs,
                                const std::function<bool()>& stopped);
