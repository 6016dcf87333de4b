// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "media/readablefile.h"

// A file read through one fixed-size block, for parsers that walk headers a
// stranger wrote: every read stays within the file's size and within a small
// cap, so no size field can make them allocate, seek before the start or run
// past the end. Reads that move forward in small steps cost no system call.
class FileWindow {
  public:
    // The most one Read gives.
    static constexpr qsizetype kMaxRead = 4096;

    explicit FileWindow(const ReadableFile& bytes);

    qint64 Size() const { return m_bytes.Size(); }
    // Up to `count` (at most kMaxRead) bytes at `offset`; fewer near the end
    // of the file, none outside it. Valid until the next Read.
    QByteArrayView Read(qint64 offset, qsizetype count);

  private:
    bool Holds(qint64 offset, qsizetype count) const;
    void Fill(qint64 offset);

    const ReadableFile& m_bytes;
    QByteArray m_block;
    qint64 m_blockStart = 0;
};
