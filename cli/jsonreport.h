// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

#include "convert/filepipeline.h"

struct CliOptions;

// The status of a file as scripts read it: "converted", "renamed", "failed",
// "stopped", "skipped" or "not started".
QString StatusName(FileStatus status);

// One JSON document: the options in effect, every file with its source,
// result, status, reason and seconds, in list order, and the totals. Its
// "jobs" is `jobsAtOnce`, what ran at once after -j was capped, not what -j asked.
QByteArray JsonReport(const CliOptions& options, int jobsAtOnce, const QList<FileResult>& results);
