// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QtGlobal>
#include <array>
#include <functional>

class FileWindow;

// One chunk of a RIFF (little-endian) or IFF/AIFF (big-endian) file.
struct RiffChunk {
    std::array<char, 4> name{};
    // As stated, which may reach past the end.
    quint64 size = 0;
    // Where its data starts.
    qint64 body = 0;

    QByteArrayView Name() const { return QByteArrayView(name.data(), qsizetype(name.size())); }
};

// Whether TagLib takes `name` for a chunk's: four bytes from 32 to 127.
bool IsChunkName(QByteArrayView name);

enum class ByteOrder { Little, Big };
// Where a chunk of odd size is followed by a pad byte: always, or (as TagLib
// reads) only when the chunk ends at an odd offset and the byte there is
// zero or a chunk's name follows it.
enum class PadByte { Always, WhenZeroOrNamed };

struct ChunkWalk {
    qint64 start = 0;
    qint64 end = 0;
    ByteOrder order = ByteOrder::Little;
    PadByte pad = PadByte::Always;
    int maxSteps = 0;
};

// Visits the chunks in [start, end) in order until `visit` returns true, a
// chunk reaches to or past the end (it is visited, then the walk ends), or
// maxSteps chunks were visited; each step moves forward. True when the walk
// ended for want of steps.
bool WalkChunks(FileWindow& file, const ChunkWalk& walk,
                const std::function<bool(const RiffChunk&)>& visit);
