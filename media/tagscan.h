// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class ReadableFile;

// TagLib believes the sizes a file states: a 300 MB comment or a frame that
// inflates to gigabytes would be read whole. So a bounded scan of our own
// measures first what TagLib would read, and TagLib reads a source's tags
// only when they are within kMaxTagBytes and kMaxTagItems in all, compressed
// frames counted at their inflated size; otherwise it reads none of them.
// Reading tags then holds a few times kMaxTagBytes at most: measured, about
// 2.5 x for pictures, and up to about 6 x for text, which TagLib holds at
// four bytes a character. No frame is inflated past kMaxTagItemBytes.
inline constexpr long kMaxTagItemBytes = 16L << 20;
inline constexpr long kMaxTagBytes = 64L << 20;
inline constexpr int kMaxTagItems = 10000;
// Every scan loop walks forward within the file, and no more than this many
// steps (chunks, frames, blocks, pages).
inline constexpr int kMaxScanSteps = 1 << 16;

enum class TagContainer { Wave, Aiff, Flac, Ogg, Mpeg };
enum class OggCodec { Unknown, Vorbis, Opus, Speex, Flac };

struct TagScan {
    TagContainer container = TagContainer::Mpeg;
    // Ogg: the codec its first packet names, when it names one with a
    // sample rate; TagLib reads no other.
    OggCodec oggCodec = OggCodec::Unknown;
    // Why the tags are left out whole, in the user's words; empty when
    // TagLib may read them.
    QString leftOut;
};

// Measures the tag containers of `bytes` as TagLib would read them; reads
// only within it, forward, with at most kMaxScanSteps steps per loop.
TagScan ScanTags(const ReadableFile& bytes);

// Whether an Ogg file's comment, which libsndfile and TagLib read whole on
// the way to its length, is within the limits.
bool OggCommentWithinLimits(const ReadableFile& bytes);

// Mebibytes with one decimal, as the notes tell sizes.
QString Megabytes(long long bytes);
