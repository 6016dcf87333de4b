// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

#include "convert/filepipeline.h"

struct CliOptions;

// The status of a file as scripts read it: "converted", "renamed", "failed",
// "skipped" or "not started".
QString StatusName(FileStatus status);

// One JSON document: the options in effect, every file with its source,
// result, status, reason and seconds, in list order, and the totals.
QByteArray JsonReport(const CliOptions& options, const QList<FileResult>& results);
