// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// FFmpeg's own library reading a source's bit rate in this process, as the
// probe reads it from the ffmpeg program's description: the figure of the
// last audio stream it lists, or, for a stream that states none (FLAC), the
// whole file's. The rate in kbit/s; -1 with the reason, in FFmpeg's words,
// when there is none.
int ProbeBitrateWithLibrary(const char* source, std::string* reason);

// Sets the library up to say nothing of its own; once, before workers fork.
void LoadProbeLibrary();
