// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include "base/expected.h"

// Why a source has no bit rate, in FFmpeg's words ("no audio stream").
struct NoBitRate {
    QString reason;
};

// FFmpeg's own library reading a source's bit rate in this process, as the
// probe reads it from the ffmpeg program's description: the figure of the
// last audio stream it lists, or, for a stream that states none (FLAC), the
// whole file's. The rate in kbit/s. Loads the library first when
// LoadProbeLibrary() has not (a worker forked before it was loaded).
Expected<int, NoBitRate> ProbeBitrateWithLibrary(const char* source);

// Loads the library, once, and sets it up to say nothing of its own: before
// workers fork, so that they share it. Fails with the loader's words when it
// cannot be loaded.
Outcome LoadProbeLibrary();
