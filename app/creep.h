// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>

// Rounds to the nearest whole number, halves to the even neighbour.
double RoundHalfEven(double value);

// How far the bar creeps while one long conversion runs: a tenth of one
// file's share every 150 ticks, stopping one step short of the next share.
struct Creep {
    double step = 0;
    double limit = 0;
};
Creep CreepFor(int fileCount, int startValue);

// The bar value to set at this tick, or nothing when the tick sets none.
// `tick` counts from 1.
std::optional<double> CreepValueAt(int tick, int fileCount, int startValue);
