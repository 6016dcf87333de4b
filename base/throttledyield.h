// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

// Lets `yield` through at most once per `intervalMs`. A folder scan passes
// its yield points thousands of times a second; letting the event loop in
// every 10 ms keeps a window responsive (and Ctrl-C heard) without
// repainting at each of them.
std::function<void()> ThrottledYield(std::function<void()> yield, int intervalMs = 10);
