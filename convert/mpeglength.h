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

// The sample rate and channels of the stream's first frame.
std::optional<AudioSignal> MpegSignal(FileWindow& file);
