// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/creep.h"

#include <cfenv>
#include <cmath>

// Saves the caller's rounding mode and restores it afterwards, so 2.5 gives 2 and 3.5 gives 4
// whatever mode was set.
double RoundHalfEven(double value) {
    // nearbyint follows the current rounding mode, which is to-nearest-even
    // unless someone changed it; make sure.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(saved);
    return rounded;
}

// With 4 files starting at 25, step is RoundHalfEven(2.5) = 2 and limit is RoundHalfEven(25 + 25 -
// 2) = 48.
Creep CreepFor(int fileCount, int startValue) {
    Creep creep;
    creep.step = RoundHalfEven(100.0 / fileCount / 10.0);
    creep.limit = RoundHalfEven(100.0 / fileCount + startValue - creep.step);
    return creep;
}

// Only ticks 50, 200, 350 and so on set a value, n = (tick - 50) / 150 steps past the start. With
// 4 files from 25: tick 50 gives 25, tick 200 gives 27, and tick 1850 (n = 12, 49) is capped at
// 48.
std::optional<double> CreepValueAt(int tick, int fileCount, int startValue) {
    const int sinceFifty = tick - 50;
    if (sinceFifty < 0 || sinceFifty % 150 != 0) return std::nullopt;
    const Creep creep = CreepFor(fileCount, startValue);
    const double x = startValue + static_cast<double>(sinceFifty) / 150.0 * creep.step;
    return x < creep.limit ? x : creep.limit;
}
