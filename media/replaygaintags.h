// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QPair>
#include <QString>

#include "base/expected.h"
#include "media/loudness.h"

// ReplayGain 2.0's reference: a gain brings a programme to this loudness.
inline constexpr double kReplayGainReferenceLufs = -18.0;

// The TXXX descriptions, in upper case as ReplayGain 2.0 and loudgain write
// them for MP3.
inline constexpr char kTrackGainKey[] = "REPLAYGAIN_TRACK_GAIN";
inline constexpr char kTrackPeakKey[] = "REPLAYGAIN_TRACK_PEAK";
inline constexpr char kAlbumGainKey[] = "REPLAYGAIN_ALBUM_GAIN";
inline constexpr char kAlbumPeakKey[] = "REPLAYGAIN_ALBUM_PEAK";

// Descriptions and values, in the order they are written.
using ReplayGainValues = QList<QPair<QString, QString>>;

// As loudgain writes them: "-7.49 dB" and "1.000000".
QString GainText(const Loudness& loudness);
QString PeakText(const Loudness& loudness);
ReplayGainValues TrackValues(const Loudness& loudness);
ReplayGainValues AlbumValues(const Loudness& loudness);

// Which ReplayGain frames go before `values` are written.
enum class ReplacedGain {
    // Every ReplayGain frame, in any case: what a source's tags brought
    // says nothing of the result's audio.
    All,
    // Only the frames of the descriptions written.
    Written,
};

// Writes `values` as TXXX frames into the ID3v2.4 tag of the MP3 at
// `mp3Path`, leaving its other frames and its ID3v1 tag as they are, and
// checks that the file holds exactly what was written.
Outcome WriteReplayGain(const QString& mp3Path, const ReplayGainValues& values,
                        ReplacedGain replaced);
