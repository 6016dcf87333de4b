// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "base/expected.h"
#include "convert/toolcommand.h"

// Everything this program knows of FFmpeg, the bit-rate probe: FFmpeg is
// given the source alone, describes it on its error stream, and a command
// file run by the shell catches that description in a file.

inline constexpr char kFfmpegProgram[] = "ffmpeg";
inline constexpr char kProbeCommandFile[] = "bat.bat";
inline constexpr char kProbeOutputFile[] = "out.txt";

// FFmpeg opens only local files and reads them only as one of these audio
// formats: a file's content may not make it follow a playlist (HLS, concat)
// to a URL, a device or a FIFO, nor read it as a sequence of images.
inline constexpr char kProbeProtocols[] = "file";
inline constexpr char kProbeFormats[] =
    "wav,w64,mp3,flac,ogg,aiff,au,caf,voc,wv,ape,tta,mpc,mpc8,amr,amrnb,amrwb,gsm,ac3,eac3,dts,"
    "aac,mov,matroska,asf,sox,iff,dsf,xwma";

// The command file's one line: FFmpeg on the source in the shell's place,
// held to local files and audio formats, its error stream into `outputPath`. Every path is quoted
// for the shell, so no file name can run a command.
QString ProbeCommandLine(const QString& ffmpegPath, const QString& source,
                         const QString& outputPath);

// The figure in front of the unit at the end of the last audio stream line
// ("Stream #0:0: Audio: ..."); empty when there is none. A stream line that
// ends in no figure gives the whole file's rate from the "Duration: ...,
// bitrate: N kb/s" line instead. Lines under a "Metadata:" heading are tags
// and never read, whatever they say.
QString ParseProbeOutput(const QByteArray& output);

// The files of one probe: the deployed FFmpeg, the command file that runs it
// and the file that catches its error stream. Probes that run at the same
// time each need a folder of their own.
struct ProbeFiles {
    QString ffmpeg;
    QString commandFile;
    QString output;
};
ProbeFiles ProbeFilesIn(const QString& folder, const QString& ffmpegPath);

// Writes the command file for `source`; when it cannot, nothing may be run.
Outcome WriteProbeCommandFile(const ProbeFiles& files, const QString& source);
// Runs the command file.
Command ProbeCommand(const ProbeFiles& files);
// The bit rate in the captured output; empty when there is none or it
// cannot be read.
QString ReadProbeOutput(const ProbeFiles& files);

// The probe's figure as the whole kbit/s FFmpeg writes; nothing when it is
// no such number.
std::optional<int> KbpsFromFigure(const QString& figure);
// Why a probe failed before it could look, in the words of either engine.
QString ProbeFailedReason(const QString& why);
// Why a probe of `source` gives no rate, in the words of either engine.
QString NoBitRateReason(const QString& source);
