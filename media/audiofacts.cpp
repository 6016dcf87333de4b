// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/audiofacts.h"

#include "base/sourcefile.h"
#include "media/audiotags.h"
#include "media/readablefile.h"

SourceFacts ReadSourceFacts(const SourceFile& source, LengthWanted length) {
    const ReadableFile bytes = ReadableFile::Borrow(source);
    SourceFacts facts;
    static_cast<AudioContent&>(facts) = ReadAudioContent(bytes, length);
    // Reading tags starts a process: not for a file that holds none.
    facts.tags = facts.mayHoldTags ? ReadTags(bytes) : AudioTags{};
    return facts;
}
