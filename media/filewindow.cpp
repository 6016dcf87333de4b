// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/filewindow.h"

#include <algorithm>

namespace {

// Large enough that walking a long MP3 frame by frame costs few reads.
constexpr qint64 kBlockSize = 1 << 20;

}  // namespace

FileWindow::FileWindow(const ReadableFile& bytes) : m_bytes(bytes) {}

bool FileWindow::Holds(qint64 offset, qsizetype count) const {
    return offset >= m_blockStart && offset - m_blockStart + count <= m_block.size();
}

void FileWindow::Fill(qint64 offset) {
    m_block.resize(static_cast<qsizetype>(std::min(kBlockSize, Size() - offset)));
    m_blockStart = offset;
    const qint64 got = m_bytes.ReadAt(offset, m_block.data(), m_block.size());
    m_block.resize(static_cast<qsizetype>(std::max<qint64>(got, 0)));
}

QByteArrayView FileWindow::Read(qint64 offset, qsizetype count) {
    if (offset < 0 || offset >= Size() || count <= 0) return {};
    count = static_cast<qsizetype>(std::min<qint64>({count, kMaxRead, Size() - offset}));
    if (!Holds(offset, count)) Fill(offset);
    if (!Holds(offset, count)) {
        // The file shrank under us: give what the block holds.
        if (offset < m_blockStart || offset >= m_blockStart + m_block.size()) return {};
        count = static_cast<qsizetype>(m_blockStart + m_block.size() - offset);
    }
    return QByteArrayView(m_block).sliced(offset - m_blockStart, count);
}
