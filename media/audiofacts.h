// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

#include "media/audiolength.h"
#include "media/audiotags.h"

class SourceFile;

// What reading a source tells, all of it read through its one opening.
struct SourceFacts : AudioContent {
    // Nothing when its tags could not be read; it is converted without.
    std::optional<AudioTags> tags;
};

// The source's length (unless it is known already), rate and channels,
// what keeps the converter from reading it, and its tags.
SourceFacts ReadSourceFacts(const SourceFile& source, LengthWanted length = LengthWanted::Yes);
