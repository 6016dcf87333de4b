// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

#include "convert/mp3target.h"

class FileWindow;

// Whether the file starts the way an MP3 does: with an ID3v2 tag or an MPEG
// audio frame header.
bool StartsLikeMpeg(FileWindow& file);

// The seconds of MPEG audio (layer I, II or III) the file holds, counted
// frame by frame; nothing when no run of frames is found. A leading
// Xing/Info/VBRI frame holds no audio and is not counted.
std::optional<double> MpegSeconds(FileWindow& file);

// What the stream's first frame is: MPEG-1, 2 or 2.5 (as 25), its layer (1
// to 3) and its channels.
struct MpegKind {
    int version = 1;
    int layer = 3;
    int channels = 2;
};
std::optional<MpegKind> MpegKindOf(FileWindow& file);

// The sample rate and channels of the stream's first frame.
std::optional<AudioSignal> MpegSignal(FileWindow& file);
