// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "base/expected.h"
#include "convert/mp3target.h"

struct ToolOutcome;
class SourceFile;

// Everything this program knows of SoX, the converter.

inline constexpr char kSoxProgram[] = "sox";

// Why a file failed whose converter, program or worker, died on it.
inline constexpr char kConverterStopped[] = "the converter stopped unexpectedly";
// Why a file failed whose converter reached the memory it may take.
inline constexpr char kConverterOutOfMemory[] = "the converter ran out of memory";

// The converter's arguments: the source, then what the output is (its
// channels and sample rate when the target names them, its compression, no
// tags), then the output, whose ".mp3" ending makes it an MP3. A guarded
// conversion keeps its scratch file beside the output, and reports the gain
// its guard left out.
QStringList SoxArguments(const QString& source, const ConverterTarget& target,
                         const QString& output);

// The sample frames SoX's rate effect makes of `frames` at `fromRate`, at
// `toRate`: it rounds the exact count to the nearest frame. The same count
// when the rate stays.
quint64 SoxResampledFrames(quint64 frames, double fromRate, double toRate);

// Why a source is not handed to the tools at all: it is empty (SoX would
// only call its header broken), or it is refused as a playlist.
Outcome RefuseBeforeReading(const SourceFile& source);

// Why a source is not handed to the converter at all: a playlist (by its
// extension, m3u, m3u8 or pls in any case) is a list of names SoX would open,
// fetching URLs through a shell, and never audio of its own.
Outcome RefusePlaylist(const QString& source);

// Whether SoX, as a program or a library, can only read `path` as a local
// file: an absolute name is no option ("-n"), pipe ("|cmd"), stream ("-"),
// URL ("http:") or effect, and without '?' and a playlist's ending the
// program takes it for no playlist.
bool SoxReadsAsLocalFile(const QString& path);

// The extension a link to `source` keeps, so that SoX picks the same format
// for content it cannot tell by itself: the source's own when it is 1 to 8
// ASCII letters or digits, otherwise none.
QString LinkExtension(const QString& source);

// The names the converter program is given in the run's folder for
// conversion `number`: a link to the source and one to the partial result.
struct SoxLinks {
    QString source;
    QString output;
    bool operator==(const SoxLinks&) const = default;
};
SoxLinks SoxLinkPaths(const QString& runFolder, int number, const QString& source);

// The first failure SoX reported on its error stream ("sox FAIL ..."); empty
// when it reported none. It can report one and still exit with 0, for
// instance when the disk is full.
QString SoxReportedFailure(const QByteArray& errorOutput);

// A failure SoX reported, in the user's words, and SoX's own line when the
// reason puts it in other words.
struct SoxFailure {
    QString reason;
    QString toolMessage;
    bool operator==(const SoxFailure&) const = default;
};

// The user's words for a "sox FAIL ..." line as SoxReportedFailure gives it;
// a line not known here is its own reason, so that nothing is lost.
SoxFailure ExplainSoxFailure(const QString& reported);

// How the converter's process ended: success, or the reason in the user's
// words and SoX's own line behind it.
struct SoxVerdict {
    Outcome outcome;
    QString toolMessage;
};
SoxVerdict JudgeSox(const ToolOutcome& outcome);

// The samples SoX reported clipped by an effect (rate, dither, any other) or
// by the output file ("sox WARN rate: rate clipped 286804 samples; decrease
// volume?"). A source clipped as it was read is left out: no gain in the
// chain can avoid that.
quint64 SoxClippedSamples(const QByteArray& errorOutput);

// The gain in dB a guarded conversion left out for want of headroom ("sox
// INFO gain: 3.01dB not reclaimed"): 0 when it gave it all back.
double SoxGuardCut(const QByteArray& errorOutput);

// Whether the converter's process succeeded, by how it ended and what it
// reported; the reason in the user's words when it did not.
Outcome SoxOutcome(const ToolOutcome& outcome);
