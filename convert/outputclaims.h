#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <utility>

#include "base/pathhelpers.h"

// The names a batch has given out. A result never replaces a listed source
// nor another result of the same batch: when its own name is taken it gets
// the first free "stem (2).mp3", "stem (3).mp3", ... Names are given in list
// order, so the same list always gets the same names.
class OutputClaims {
  public:
    // The sources of the batch. Compared by where they are (through links
    // and "..") and by device and inode.
    void SetListed(const QStringList& sources);
    // The first free name for a result that wants `wanted`; it is taken from
    // now on.
    QString Claim(const QString& wanted, QChar separator = kNativeSeparator);
    bool IsTaken(const QString& path) const;

  private:
    using FileId = std::pair<quint64, quint64>;
    QSet<QString> m_claimed;
    QSet<QString> m_listed;
    QSet<FileId> m_listedIds;
};
