// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>
#include <optional>

#include "media/audiolength.h"
#include "media/audiosignal.h"

class FileWindow;

// Whether the file is a RIFF or RF64 WAVE file.
bool IsWaveFile(FileWindow& file);

// What a WAVE file's header tells, read in one walk over its chunks.
struct WaveHeader {
    // The format code of its samples (a sub-format's plain code); nothing
    // when it has no format chunk, and then nothing else is known either.
    std::optional<quint16> formatTag;
    // The sample rate and channels its format chunk states (a rate past what
    // an int holds as the most it holds).
    std::optional<AudioSignal> signal;
    // The audio it really holds: the data chunk's claimed size, but no more
    // than is there, and all that is there when the size is 0 or unknown;
    // and what its header promised when that is more (a recorder that
    // stopped leaves the size as it meant it to be). Nothing without a
    // data chunk.
    std::optional<AudioLength> length;
    // False only when the walk saw every chunk, and none could hold tags
    // (LIST, ID3, bext, iXML).
    bool mayHoldTags = true;
};
WaveHeader ReadWaveHeader(FileWindow& file);
