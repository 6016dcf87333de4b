// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

#include "base/expected.h"
#include "convert/mp3target.h"

// What the command line asks for.
struct CliOptions {
    QStringList paths;
    // A file listing more paths, one per line ("-": standard input).
    std::optional<QString> filesFrom;
    // The list's entries end in NUL instead of a line feed.
    bool nullSeparated = false;
    // The extensions of the files taken from folders; "*" takes every file.
    QStringList extensions = {QStringLiteral("wav")};
    // The window's MP3s unless asked otherwise: 128 kbit/s, 48 kHz, stereo.
    Mp3Target target;
    std::optional<QString> outputFolder;  // nothing: each result beside its source
    bool keepTree = false;
    // --name FORMAT: results named from the sources' tags (cli/namepattern.h).
    std::optional<QString> nameFormat;
    // With keepTree: the folder that files named one by one keep their
    // folders below.
    std::optional<QString> base;
    int jobs = 1;
    // How files are converted: by SoX's library in worker processes, or by
    // the sox program, one process for each.
    enum class Engine { Pool, Process };
    Engine engine = Engine::Pool;
    bool dryRun = false;
    bool skipExisting = false;
    // A file whose conversion clipped is converted again quieter, or kept.
    ClippingPolicy clipping = ClippingPolicy::Reduce;
    // --replaygain: each result measured and given ReplayGain 2.0 values,
    // its folder's as its album's.
    bool replayGain = false;
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    // Paths given whose names are not valid UTF-8, as they were decoded.
    QSet<QString> unreadablePaths;
};

// --help and --version: a text for standard output, and nothing converted.
struct CliInformation {
    QString text;
};

// Bad usage: the message for standard error; the program ends with 2.
struct CliUsageError {
    QString message;
};

// A run to make or a text to print, or bad usage.
using CliRequest = Expected<std::variant<CliOptions, CliInformation>, CliUsageError>;

// Reads the arguments (without the program's name). Nothing is touched: only
// whether the named folders exist is looked at. Long options may be cut to
// any prefix that names one of them alone, as getopt_long allows.
CliRequest ParseCliArguments(const QStringList& arguments, int processors);

// The arguments with every unambiguous prefix of a long option written out;
// a prefix of several is bad usage.
Expected<QStringList, CliUsageError> ExpandLongOptionPrefixes(const QStringList& arguments,
                                                              const QStringList& longNames);

// However many -j asks for, at most this many conversions per processor run
// at once: more only wait for a processor while each holds a worker and its
// memory.
inline constexpr int kJobsPerProcessor = 4;

// How many conversions run at once, and the note for standard error when
// fewer run than -j asked for because of the processors.
struct JobsAtOnce {
    int jobs = 1;
    QString note;
};
// `asked` capped at the number of files (silently: no more could run) and at
// kJobsPerProcessor times the processors.
JobsAtOnce LimitJobs(int asked, qsizetype files, int processors);

// What --version prints.
QString VersionText();
