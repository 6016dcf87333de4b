// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

#include "media/audiosignal.h"

class ReadableFile;
class FileWindow;

// Whether the file starts the way an MP3 does: with an ID3v2 tag or an MPEG
// audio frame header.
bool StartsLikeMpeg(FileWindow& file);

// An MPEG audio stream (layer I, II or III) as libmpg123 finds it.
struct MpegStream {
    // Every whole frame's samples: a leading Xing/Info/VBRI frame holds none.
    // Nothing when it was not asked for: counting reads the whole stream.
    std::optional<double> seconds;
    AudioSignal signal;
    // MPEG-1, 2 or 2.5 (as 25), and its layer (1 to 3).
    int version = 1;
    int layer = 3;
};
// Nothing when no run of MPEG audio frames is found.
std::optional<MpegStream> ReadMpegStream(const ReadableFile& bytes, bool countFrames = true);
