// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

#include "base/expected.h"
#include "convert/mp3target.h"

namespace TagLib {
class IOStream;
}

// The length of the file's audio in seconds; nothing when it cannot be known.
// A WAV is measured by the audio it really holds, so a recording whose header
// was never finished still has a length.
std::optional<double> AudioSeconds(const QString& path);

// The length of the file's audio and, for a WAV cut short, the length its
// header promises.
struct AudioLength {
    double seconds = 0;
    std::optional<double> promisedSeconds = {};
};
std::optional<AudioLength> MeasureAudio(const QString& path);

// A length read before its file is converted: what the source holds and what
// its header promises, each nothing when it cannot be known.
struct KnownLength {
    std::optional<double> seconds;
    std::optional<double> promisedSeconds;
};
KnownLength MeasureLength(const QString& path);

// Whether the file starts as audio that a reader here or libsndfile knows by
// its content (WAV, MPEG, Ogg, FLAC, AIFF, AU and the rest), whatever its
// length.
bool HasKnownAudioHeader(const QString& path);

// Why the converter cannot read the file, when its content tells: a WAV
// holding MP3, and MPEG-1 layer II audio of one channel, which SoX's MPEG
// reader refuses.
Outcome RefuseUnreadableAudio(const QString& path);

// Whether the stream holds a RIFF or RF64 WAVE file.
bool IsWave(TagLib::IOStream& stream);

// The source's sample rate and channels, from its header; nothing when the
// readers that know its format cannot tell them.
std::optional<AudioSignal> SourceSignal(const QString& path);
