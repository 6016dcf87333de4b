// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <optional>

// How far a running process has read a file it holds open: the share of the
// file (0 to 1) before the offset of its descriptor on it. Linux only, from
// /proc; nothing elsewhere, or when the process holds no such descriptor.
class ReadPosition {
  public:
    // The file is the one at `path` now, whatever name the process opened.
    // `inherited`, when given, is a descriptor the process was handed and
    // reads nothing through: it opens the file anew by its name.
    ReadPosition(qint64 processId, const QString& path, std::optional<int> inherited = {});
    // Looks again; cheap enough to ask several times a second.
    std::optional<double> ShareRead();

  private:
    std::optional<int> FindDescriptor() const;
    // The file's size, when `descriptor` is open on it.
    std::optional<qint64> HeldFileSize(int descriptor) const;

    qint64 m_processId;
    std::optional<unsigned long long> m_device;
    std::optional<unsigned long long> m_inode;
    std::optional<int> m_descriptor;
    std::optional<int> m_inherited;
};

// The offset on a line of /proc/<pid>/fdinfo/<fd> text ("pos:\t4096").
std::optional<qint64> PositionInFdInfo(const QByteArray& text);
