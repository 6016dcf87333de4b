// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include "base/expected.h"
#include "base/pathhelpers.h"

// What tells that a source was written to: its size and its times to the
// nanosecond (the change time moves even when the others are set back), on
// the one file (device and inode) it is.
struct SourceStamp {
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    // Its permission bits.
    unsigned int mode = 0;
    FileId id = {};

    bool SameContentAs(const SourceStamp& other) const {
        return id == other.id && size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs;
    }
};

// A source opened once and read only through that opening. Its name is
// looked up once, without following a last link and without waiting on a
// pipe or a device; what it is is checked on the open file, so a name
// swapped for something else afterwards changes nothing that is read.
class SourceFile {
  public:
    // Links the user named are resolved first; a link put at the resolved
    // name afterwards is refused. Fails with "not found", "not a regular
    // file" or the system's words.
    static Expected<SourceFile> Open(const QString& path);
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&& other) noexcept;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile();

    // The absolute name it was listed under, for the user and for choices
    // made by name (an extension, a playlist's ending).
    const QString& Name() const { return m_name; }
    int Descriptor() const { return m_fd; }
    // A name that readers in this process open the very file by, whatever
    // stands at Name() now.
    QString ReadPath() const;
    // The same for a program that inherits the descriptor.
    QString InheritedPath() const;
    // As the file stands now.
    Expected<SourceStamp> Stamp() const;
    // The read and write bits a result of it may have: its own, and where an
    // access list gives more than its owner's group, only what both allow.
    unsigned int ResultPermissions() const;

  private:
    SourceFile(QString name, int fd) : m_name(std::move(name)), m_fd(fd) {}
    QString m_name;
    int m_fd = -1;
};
