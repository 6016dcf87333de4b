// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include "base/expected.h"

// Gapless playback of a fixed-rate MP3 made by LAME. LAME starts every stream
// late by its encoder delay and pads its end to whole frames; only an Info
// frame before the audio tells a decoder how much of either to drop. LAME
// writes one when asked, and SoX asks only for variable rates.

// The samples every LAME stream starts late by.
inline constexpr int kLameEncoderDelay = 576;

// Puts the Info frame LAME 3.100 writes for a fixed-rate stream before the
// first audio frame of the MP3 open as `fd` (read and write), leaving the
// audio frames as they are. `encodedFrames` is the samples per channel the
// encoder was given. Where the stream's own bit rate makes a frame too small
// to hold it, the frame takes the lowest bit rate that can.
// True when it was added; false when the stream takes none: it is no bare
// fixed-rate layer III stream, has such a frame already, or its frames do
// not add up to `encodedFrames` as LAME pads them. Fails when the file
// could not be rewritten, which leaves it damaged.
Expected<bool> AddInfoFrame(int fd, quint64 encodedFrames);

// The CRC-16 LAME keeps of the audio and of its tag (polynomial 0x8005,
// reflected), continued from `crc`.
quint16 LameCrc16(QByteArrayView bytes, quint16 crc = 0);
