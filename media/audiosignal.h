// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A source's sample rate and channels, as its header gives them.
struct AudioSignal {
    int sampleRate = 0;
    int channels = 0;
    bool operator==(const AudioSignal&) const = default;
};
