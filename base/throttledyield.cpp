// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/throttledyield.h"

#include <QElapsedTimer>

std::function<void()> ThrottledYield(std::function<void()> yield, int intervalMs) {
    return [yield = std::move(yield), intervalMs, sinceYield = QElapsedTimer()]() mutable {
        // The first call always goes through, since the timer is not yet started; later calls
        // within the interval are dropped, not delayed.
        if (sinceYield.isValid() && sinceYield.elapsed() < intervalMs) return;
        if (yield) yield();
        sinceYield.start();
    };
}
