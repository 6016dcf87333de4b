// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <utility>

#include "base/pathhelpers.h"

// The names a batch gives out. A result never replaces a listed source,
// another result of the same batch, nor any file but this program's own
// earlier result of the same source: when its name is taken it gets the
// first free "stem (2).mp3", "stem (3).mp3", ... Names are given in list
// order, so the same list always gets the same names.
//
// Names are compared as a file system that ignores case compares them, so
// that no two results differ only in case, and a result written to a FAT
// stick never lands on another of another spelling.
class OutputClaims {
  public:
    // A name given out: where the result goes, and whether it replaces this
    // program's earlier result of the same source standing there.
    struct Claim {
        QString path;
        bool replacesEarlierResult = false;
        // 1 for the wanted name itself, n for "stem (n).mp3".
        int number = 1;
    };

    // The sources of the batch. Compared by where they are (through links
    // and ".."), without regard to case, and by device and inode.
    void SetListed(const QStringList& sources);
    // The first free name, from the `from`-th on, for a result of the source
    // recorded as `origin` that wants `wanted`; it is taken from now on. A
    // name found taken in the meantime is passed over with a higher `from`.
    Claim ClaimName(const QString& wanted, const QByteArray& origin, int from = 1,
                    QChar separator = kNativeSeparator);
    // Whether `path` may not take a result of the source recorded as `origin`.
    bool IsTaken(const QString& path, const QByteArray& origin) const;

  private:
    void ExamineListedFiles() const;

    QSet<QString> m_claimed;
    QSet<QString> m_listed;
    QStringList m_sources;
    // Looked at only when first needed.
    mutable bool m_sourcesExamined = false;
    mutable QSet<FileId> m_listedIds;
    mutable QSet<QString> m_listedTargets;
};
