// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "base/expected.h"
#include "base/pathhelpers.h"

// A saved result as it stood: the very file, its size and its last write.
struct ResultIdentity {
    FileId id = {};
    qint64 size = 0;
    qint64 modifiedNs = 0;
    bool operator==(const ResultIdentity&) const = default;
};
// The identity of the regular file (not a link) at `path`, or of the open
// `fd`, when it is this user's.
std::optional<ResultIdentity> IdentityOfOwnFile(const QString& path);
std::optional<ResultIdentity> IdentityOfOwnFile(int fd);

// The hidden name a result is written under before it is complete.
QString PartialResultName(const QString& resultName, const QString& uniquePart);

// A new hidden file beside a result, for the converter to write into. Until
// it is committed (renamed onto the result's name) the result's name is
// untouched; if it never is, the file is deleted. While it exists its owner
// holds a lock on it, so that a later run can tell the partial results of
// live runs from those a killed run left behind.
class PartialResult {
  public:
    // Made with `permissions` (read and write bits) from its first byte,
    // within the umask; where the file system keeps no such bits, with what
    // it gives.
    static Expected<PartialResult> Reserve(const QString& resultPath, unsigned int permissions);
    PartialResult(PartialResult&& other) noexcept;
    PartialResult& operator=(PartialResult&& other) noexcept;
    PartialResult(const PartialResult&) = delete;
    PartialResult& operator=(const PartialResult&) = delete;
    ~PartialResult();

    const QString& Path() const { return m_path; }
    // Open for reading and writing, for what is added to the converter's output.
    int Descriptor() const { return m_fd; }
    // What has been written into it.
    qint64 Size() const;
    // True when someone deleted it while it was being written.
    bool Vanished() const;
    // Records on it the source it is made from and the target it is made for.
    Outcome RecordOrigin(const QByteArray& origin, const QByteArray& target);

    enum class Committed { Done, NameTaken };
    // Renames the file onto `target`. Nothing standing there is replaced,
    // however it got there, unless it is this program's result of the
    // source recorded as `replaceableOrigin` (empty: nothing is). A name
    // found taken gives NameTaken and the file stays for another name.
    Expected<Committed> CommitTo(const QString& target, const QByteArray& replaceableOrigin = {});

    // Fills it with the `size` bytes of the open file `fd`.
    Outcome CopyFrom(int fd, qint64 size);
    // Renames the file over `target` only while `target` is still the file
    // `expected` describes, recording `origin` (unless empty: a file system
    // without such records); otherwise nothing is replaced and it fails.
    Outcome ReplaceExactly(const QString& target, const ResultIdentity& expected,
                           const QByteArray& origin);

  private:
    PartialResult(QString path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    void Release();
    QString m_path;  // empty once committed or moved from
    int m_fd = -1;   // holds the lock
};

// Deletes the partial results in `folder` that no live run holds: what a run
// that was killed could not delete. Only files of this user's, with our
// hidden names, are looked at.
void RemoveStalePartialResults(const QString& folder);
