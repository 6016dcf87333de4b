// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <optional>

#include "base/expected.h"
#include "convert/mp3target.h"
#include "media/audiofacts.h"

// Real audio for tests: SoX synthesises, FFmpeg describes.
struct AudioFacts {
    int sampleRate = 0;
    int channels = 0;
    int bitrateKbps = 0;
    double seconds = 0;
    QString codec;
};

// Makes a file with SoX: `soxOutputOptions` describe the output format, for
// example {"-r","44100","-c","2","-b","16"}. Returns false when SoX fails.
bool MakeTone(const QString& path, const QStringList& soxOutputOptions, double seconds);

// Makes `folder`/`name` (and the folders on the way) with SoX and returns its
// path; by default 44.1 kHz 16-bit stereo, as on a CD.
QString ToneIn(const QString& folder, const QString& name, double seconds,
               const QStringList& soxOutputOptions = {"-r", "44100", "-c", "2", "-b", "16"});

// Makes a silent file with SoX: quick to make, however long, and slow
// enough to convert for tests that must catch the converter at work.
bool MakeSilence(const QString& path, const QStringList& soxOutputOptions, double seconds);

// Reads a file's stream facts from FFmpeg's description of it.
AudioFacts DescribeAudio(const QString& path);

// The sample frames FFmpeg decodes the file at `path` to (for an MP3, as
// its Info frame says to play it), and those SoX reads from it; -1 when it
// cannot be read.
qint64 DecodedFrames(const QString& path);
qint64 SoxFrames(const QString& path);

// The size of the MPEG audio layer III frame whose header starts `mp3`; 0
// when it starts with none.
int Mp3FrameSize(QByteArrayView mp3);
// `mp3` without the Info frame it starts with, if it does: SoX's stream.
QByteArray WithoutInfoFrame(QByteArray mp3);

// Runs a program to its end and returns its exit code (-1 when it cannot start).
int RunTool(const QString& program, const QStringList& arguments,
            QByteArray* errorOutput = nullptr);

// The word in a command that stands for the file it makes.
inline constexpr char kOutputMark[] = "OUT";

// Runs a tool to its end; false, with its messages shown, when it fails. Its
// standard output goes into `output` when asked.
bool RunSucceeds(const QString& program, const QStringList& arguments,
                 QByteArray* output = nullptr);

// Runs `command` (program first) with kOutputMark replaced by `output`.
bool RunMaking(QStringList command, const QString& output);

// A 8 kHz mono WAV (or RF64 file) as a recorder leaves it when it stops
// early: its header promises `promisedSeconds`, its data holds `heldSeconds`.
bool MakeCutWave(const QString& path, double heldSeconds, double promisedSeconds, bool rf64);

// The window's target at a fixed rate, and at each source's own.
inline Mp3Target AtKbps(int kbps) { return Mp3Target{ConstantBitRate{kbps}}; }
inline Mp3Target AtSourceRate() { return Mp3Target{SourceBitRate{}}; }

// The seconds of audio in the file at `path`, as the program measures them;
// nothing when they cannot be known.
std::optional<double> SecondsOf(const QString& path);

// What the program reads of the source at `path`, opened as a batch opens it.
Expected<SourceFacts> FactsOf(const QString& path);
