// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

#include "base/expected.h"
#include "convert/audiolength.h"
#include "convert/audiotags.h"

// What reading a source tells: its length and its tags.
struct SourceFacts {
    // Nothing when the length cannot be known.
    std::optional<double> seconds;
    // What the header promises, when the file holds less (a WAV whose
    // recorder stopped).
    std::optional<double> promisedSeconds;
    AudioTags tags;
    // False when the source's tags could not be read; `tags` is then empty
    // and the source is converted without them.
    bool tagsRead = false;
};

// The length (as AudioSeconds) and the tags. Fails only when the file cannot
// be opened.
Expected<SourceFacts> ReadSourceFacts(const QString& path);

// The same with the length already known (read before the batch took the
// file, which is unchanged since): only the tags are read.
Expected<SourceFacts> ReadSourceFacts(const QString& path, const KnownLength& known);
