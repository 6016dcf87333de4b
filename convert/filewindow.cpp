// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/filewindow.h"

#include <algorithm>

namespace {

// Large enough that walking a long MP3 frame by frame costs few reads.
constexpr qint64 kBlockSize = 1 << 20;

}  // namespace

FileWindow::FileWindow(const QString& path) : m_file(path) {
    if (m_file.open(QIODevice::ReadOnly)) m_size = std::max<qint64>(m_file.size(), 0);
}

// True when offset to offset plus count lies wholly inside the loaded block: a 50-byte block at
// 100 holds 10 bytes at 140 but not 11.
bool FileWindow::Holds(qint64 offset, qsizetype count) const {
    return offset >= m_blockStart && offset - m_blockStart + count <= m_block.size();
}

void FileWindow::Fill(qint64 offset) {
    // Up to one block from offset, no further than the known size; a failed seek leaves it empty,
    // and a short read trims it.
    m_block.resize(static_cast<qsizetype>(std::min(kBlockSize, m_size - offset)));
    m_blockStart = offset;
    if (!m_file.seek(offset)) {
        m_block.clear();
        return;
    }
    const qint64 got = m_file.read(m_block.data(), m_block.size());
    m_block.resize(static_cast<qsizetype>(std::max<qint64>(got, 0)));
}

QByteArrayView FileWindow::Read(qint64 offset, qsizetype count) {
    if (!IsOpen() || offset < 0 || offset >= m_size || count <= 0) return {};
    // Never past the end: size 1000, offset 990 and count 64 give 10.
    count = static_cast<qsizetype>(std::min<qint64>({count, kMaxRead, m_size - offset}));
    if (!Holds(offset, count)) Fill(offset);
    if (!Holds(offset, count)) {
        // The file shrank under us: give what the block holds.
        if (offset < m_blockStart || offset >= m_blockStart + m_block.size()) return {};
        count = static_cast<qsizetype>(m_blockStart + m_block.size() - offset);
    }
    // The view points into the block, so a later Read that refills it may leave this view invalid.
    return QByteArrayView(m_block).sliced(offset - m_blockStart, count);
}
