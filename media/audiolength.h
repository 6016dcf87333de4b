// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

#include "media/audiosignal.h"

class ReadableFile;

// The length of a file's audio: what it holds and, for a WAV cut short,
// what its header promises.
struct AudioLength {
    double seconds = 0;
    std::optional<double> promisedSeconds = {};
    // The sample frames it holds, where every reader counts the same: plain
    // samples in a WAV, and what libsndfile counts outside Ogg.
    std::optional<qint64> frames = {};
    bool operator==(const AudioLength&) const = default;
};

// What a file's content tells of its audio, read from its headers.
struct AudioContent {
    // Nothing when it cannot be known (or was not asked for). A WAV is
    // measured by the audio it really holds, so a recording whose header
    // was never finished still has a length.
    std::optional<AudioLength> length;
    // Its sample rate and channels, when the readers that know its format
    // can tell them.
    std::optional<AudioSignal> signal;
    // Why the converter cannot read it, when its content tells: a WAV
    // holding MP3, and MPEG-1 layer II audio of one channel, which SoX's
    // MPEG reader refuses. Empty otherwise.
    QString unreadable;
    // Whether it starts as audio that a reader here knows by its content
    // (WAV, MPEG, Ogg, FLAC, AIFF, AU and the rest), whatever its length.
    bool knownAudio = false;
    // False when its headers show it holds no tags (a WAV without LIST or
    // ID3 chunks): they need not be read.
    bool mayHoldTags = true;
};
enum class LengthWanted { No, Yes };
AudioContent ReadAudioContent(const ReadableFile& bytes, LengthWanted wanted = LengthWanted::Yes);

// The length alone; nothing when it cannot be known.
std::optional<AudioLength> MeasureLength(const ReadableFile& bytes);
std::optional<AudioLength> MeasureLength(const QString& path);

// An MP3 as a result is checked: its audio's length and its sample rate.
// Nothing when it holds no MPEG audio frames (a WAV has a length too, but
// is no MP3).
struct Mp3Audio {
    double seconds = 0;
    int sampleRate = 0;
};
std::optional<Mp3Audio> ReadMp3Audio(const QString& path);
