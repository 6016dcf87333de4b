// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>
#include <optional>

#include "convert/mp3target.h"

class FileWindow;

// Whether the file is a RIFF or RF64 WAVE file.
bool IsWaveFile(FileWindow& file);

// The seconds of audio a WAVE file really holds: the data chunk's claimed
// size, but no more than is there, and all that is there when the size is 0
// or unknown. Nothing when there is no format or no data chunk.
std::optional<double> WaveSeconds(FileWindow& file);

// What a WAVE file holds, and what its header promised when that is more:
// a recorder that stopped leaves the data chunk's size as it meant it to be.
struct WaveLength {
    double seconds = 0;
    std::optional<double> promisedSeconds = {};
};
// The format code of a WAVE file's samples (a sub-format's plain code);
// nothing when it has no format chunk.
std::optional<quint16> WaveFormatTag(FileWindow& file);

// The sample rate and channels its format chunk states (a rate past what an
// int holds as the most it holds); nothing without a format chunk.
std::optional<AudioSignal> WaveSignal(FileWindow& file);

// WaveSeconds with the header's promise beside it.
std::optional<WaveLength> MeasureWave(FileWindow& file);
