// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QObject>
#include <QTimer>
#include <optional>

#include "convert/batchconversion.h"

// The command line's planned files, handed out in order, whose lengths are
// read while the first files convert: a slice at a time from the event loop,
// ahead of the files handed out, so that the first conversion starts as soon
// as without them. A file's length read here is handed on to its conversion,
// which then reads only its tags; a file handed out before its length was
// read has it read by its conversion, as every file once had.
class PlannedItems : public QObject, public ListProvider {
    Q_OBJECT
  public:
    explicit PlannedItems(QList<ConversionItem> items, QObject* parent = nullptr);

    // Begins reading the lengths; it stops by itself when they are all read.
    void ReadLengths();
    bool LengthsRead() const { return m_read >= Items().size(); }
    // Each file's length by its place in the list; nothing while it is not
    // read, for a file its conversion reads itself, or one with no length.
    const QList<std::optional<double>>& ListedSeconds() const { return m_seconds; }

  private:
    void ReadSlice();

    QList<std::optional<double>> m_seconds;
    qsizetype m_read = 0;
    QTimer m_slices;
};
