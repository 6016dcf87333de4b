// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <taglib/tbytevector.h>

#include <QStringList>
#include <memory>

namespace TagLib {
class IOStream;
}

// TagLib believes the sizes a file states: a 300 MB comment or a frame that
// inflates to gigabytes would be read whole, and a tag over ID3v2's 256 MB
// limit would be written with a wrapped size. So TagLib is handed only what a
// bounded scan of our own kept: no item over kMaxTagItemBytes, no more than
// kMaxTagBytes and kMaxTagItems in all. Reading tags then holds a few times
// kMaxTagBytes at most, whatever the source's tags claim to be: measured,
// about 2.5 x for pictures, and up to about 6 x (384 MiB) for text, which
// TagLib holds at four bytes a character.
inline constexpr long kMaxTagItemBytes = 16L << 20;
inline constexpr long kMaxTagBytes = 64L << 20;
inline constexpr int kMaxTagItems = 10000;
// Every scan loop walks forward within the file, and no more than this many
// steps (chunks, frames, blocks, pages).
inline constexpr int kMaxScanSteps = 1 << 16;

enum class TagContainer { Wave, Aiff, Flac, Ogg, Mpeg };

// What TagLib may read of a source.
struct ScannedTags {
    TagContainer container = TagContainer::Mpeg;
    // All but Ogg: the source as TagLib is to see it, the kept tags in place
    // of the source's. A WAV or AIFF is a small container of its own.
    std::unique_ptr<TagLib::IOStream> view;
    // Ogg: the kept comment, as TagLib's XiphComment reads it, and whether
    // the first packet names a codec with a sample rate.
    TagLib::ByteVector oggComment;
    bool oggAudio = false;
    // Ogg: whether the source's own comment is within the limits, so that
    // TagLib may read it whole (as it does to find the length).
    bool oggCommentWithinLimits = true;
    // What was left out, and why, in the user's words.
    QStringList leftOut;
};

// Scans the tag containers of the source open in `source`; reads only
// within it, forward, with at most kMaxScanSteps steps per loop.
ScannedTags ScanTags(TagLib::IOStream& source);

// Mebibytes with one decimal, as the notes tell sizes.
QString Megabytes(long long bytes);
