// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

namespace TagLib {
class IOStream;
}

// The length of the file's audio in seconds; nothing when it cannot be known.
// A WAV is measured by the audio it really holds, so a recording whose header
// was never finished still has a length.
std::optional<double> AudioSeconds(const QString& path);

// Whether the stream holds a RIFF or RF64 WAVE file.
bool IsWave(TagLib::IOStream& stream);
