// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

class SourceFile;

// A file read by position through one descriptor, so that every reader of
// it (ours and the libraries') sees the one file that was opened, and none
// moves another's place in it. The descriptor is its own when it was opened
// from a name, or a source's opening, borrowed for as long as it lives.
class ReadableFile {
  public:
    static std::optional<ReadableFile> Open(const QString& path);
    static ReadableFile Borrow(const SourceFile& source);
    // A descriptor that stays its holder's to close.
    static ReadableFile Borrow(int fd, const QString& name);
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    // Its size as it was opened; reads past it give nothing.
    qint64 Size() const { return m_size; }
    // Up to `count` bytes at `offset`; fewer at the end, -1 on an error.
    qint64 ReadAt(qint64 offset, char* into, qint64 count) const;
    // The name it was opened by or listed under, for the libraries' messages
    // and the choices made by extension.
    const QString& Name() const { return m_name; }
    // For a reader in another process, which reads it by this number.
    int Descriptor() const { return m_fd; }

  private:
    ReadableFile(int fd, bool owned, QString name);
    int m_fd = -1;
    bool m_owned = false;
    qint64 m_size = 0;
    QString m_name;
};
