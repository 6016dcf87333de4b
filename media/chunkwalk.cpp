// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/chunkwalk.h"

#include <QtEndian>
#include <algorithm>

#include "media/filewindow.h"

namespace {

// A chunk header is a four-byte name followed by a four-byte size.
constexpr qint64 kChunkHeaderSize = 8;
constexpr qsizetype kNameSize = 4;
constexpr char kFirstNameChar = 32;

// TagLib skips a pad byte that is zero, or one after which a chunk's name
// follows.
bool SkipsPadByte(FileWindow& file, qint64 at) {
    // Reads the pad byte and the four bytes after it. Near the end of the file fewer bytes come
    // back, so the name test fails and only a zero byte counts.
    const QByteArrayView pad = file.Read(at, 1 + kNameSize);
    return !pad.isEmpty() && (pad[0] == '\0' || IsChunkName(pad.sliced(1)));
}

}  // namespace

bool IsChunkName(QByteArrayView name) {
    // Bytes over 127 are negative.
    return name.size() == kNameSize &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= kFirstNameChar; });
}

bool WalkChunks(FileWindow& file, const ChunkWalk& walk,
                const std::function<bool(const RiffChunk&)>& visit) {
    // Clamping to the file's size keeps a stated end past the file from letting the walk read
    // beyond it.
    const qint64 end = std::min(walk.end, file.Size());
    qint64 offset = walk.start;
    for (int step = 0; end - offset >= kChunkHeaderSize; ++step) {
        // This check comes before the read, so at most maxSteps chunks are visited. When a header
        // fits, a maxSteps of 0 returns true before any visit.
        if (step == walk.maxSteps) return true;
        const QByteArrayView header = file.Read(offset, kChunkHeaderSize);
        // A short read, from a file that shrank, ends the walk.
        if (header.size() < kChunkHeaderSize) break;
        RiffChunk chunk;
        std::copy_n(header.begin(), kNameSize, chunk.name.begin());
        chunk.size = walk.order == ByteOrder::Little
                         ? qFromLittleEndian<quint32>(header.data() + kNameSize)
                         : qFromBigEndian<quint32>(header.data() + kNameSize);
        chunk.body = offset + kChunkHeaderSize;
        if (visit(chunk)) break;
        quint64 padded = chunk.size;
        if (walk.pad == PadByte::Always) {
            padded += chunk.size & 1;
        } else {
            // Unsigned 64-bit sums cannot overflow for a size up to 2^32-1. For example, a body at
            // 8 with size 5 ends at 13, which is odd, so byte 13 is tested.
            const quint64 chunkEnd = quint64(chunk.body) + chunk.size;
            if ((chunkEnd & 1) && chunkEnd < quint64(end) && SkipsPadByte(file, qint64(chunkEnd)))
                ++padded;
        }
        // Comparing with the room left avoids adding past the end and keeps each step strictly
        // forward. With end 100, body 92 and padded 8, the walk stops.
        if (padded >= quint64(end - chunk.body)) break;
        offset = chunk.body + qint64(padded);
    }
    return false;
}
