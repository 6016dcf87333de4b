// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <array>
#include <optional>

#include "convert/outputs.h"

// The window's bit-rate list: the source's own rate, the fixed rates of
// kOfferedBitrates, then LAME's variable-bit-rate presets, and how an entry's
// text is read.

inline constexpr char kSameBitrateChoice[] = "Same bit rate as input file";

// The presets on offer, with the average rate each gives for music.
struct VbrPreset {
    int quality;
    const char* text;
};
inline constexpr std::array<VbrPreset, 4> kOfferedVbrPresets{{
    {0, "VBR V0 (about 245 kbps)"},
    {2, "VBR V2 (about 190 kbps)"},
    {4, "VBR V4 (about 165 kbps)"},
    {6, "VBR V6 (about 115 kbps)"},
}};
inline constexpr int kFirstVbrChoiceIndex = 1 + int(kOfferedBitrates.size());
// The VBR quality of entry `index` of the list; nothing for the others.
std::optional<int> VbrQualityAtChoice(int index);
// The rate for a choice that names none and a source that cannot be probed.
inline constexpr char kDefaultBitrate[] = "128";

// "320 kbps" gives "320"; nothing for a text without "kbps".
std::optional<QString> BitrateFromChoiceText(const QString& entryText);
