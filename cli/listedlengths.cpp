// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/listedlengths.h"

#include <QElapsedTimer>

#include "cli/batchplan.h"

namespace {

// The event loop gets its turn this often: the conversions' ends and the
// progress line wait no longer than this.
constexpr qint64 kSliceMs = 5;

}  // namespace

PlannedItems::PlannedItems(QList<ConversionItem> items, QObject* parent)
    : QObject(parent), ListProvider(std::move(items)), m_seconds(Items().size()) {
    m_slices.setInterval(0);
    connect(&m_slices, &QTimer::timeout, this, &PlannedItems::ReadSlice);
}

void PlannedItems::ReadLengths() {
    if (!LengthsRead()) m_slices.start();
}

void PlannedItems::ReadSlice() {
    QElapsedTimer slice;
    slice.start();
    // A file handed out already is its conversion's to read.
    m_read = std::max(m_read, HandedOut());
    while (m_read < Items().size() && slice.elapsed() < kSliceMs) {
        ConversionItem& item = Items()[m_read];
        // A file that cannot be converted as listed is not looked at.
        if (item.problem.isEmpty()) {
            item.length = ReadListedLength(item.source);
            if (item.length && item.length->length)
                m_seconds[m_read] = item.length->length->seconds;
        }
        ++m_read;
    }
    if (LengthsRead()) m_slices.stop();
}
