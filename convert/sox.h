// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "base/expected.h"

struct ToolOutcome;

// Everything this program knows of SoX, the converter.

inline constexpr char kSoxProgram[] = "sox";

// The converter's arguments: the source, then what the output is (two
// channels at 48 kHz, `rate` kbit/s, no tags), then the output, whose ".mp3"
// ending makes it an MP3.
QStringList SoxArguments(const QString& source, const QString& rate, const QString& output);

// The first failure SoX reported on its error stream ("sox FAIL ..."); empty
// when it reported none. It can report one and still exit with 0, for
// instance when the disk is full.
QString SoxReportedFailure(const QByteArray& errorOutput);

// Whether the converter's process succeeded, by how it ended and what it
// reported; the reason in the user's words when it did not.
Outcome SoxOutcome(const ToolOutcome& outcome);
