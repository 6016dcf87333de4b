// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <array>
#include <optional>

#include "base/pathhelpers.h"

// Where the window's save options put the result of one source file.
struct SaveChoice {
    bool toChosenFolder = true;   // "Save results to this folder:"
    bool besideOriginal = false;  // "Save results in folder of original file"
    QString chosenFolder;         // the text of the output-folder box
};

// The fixed bit rates on offer, in kilobits per second, highest first.
inline constexpr std::array<int, 18> kOfferedBitrates{320, 256, 224, 192, 160, 144, 128, 112, 96,
                                                      80,  64,  56,  48,  40,  32,  24,  16,  8};

// The result's path for `source`: its name with ".mp3", in the chosen folder
// or beside the source.
QString OutputPathFor(const QString& source, const SaveChoice& choice,
                      QChar separator = kNativeSeparator);

// What the MP3 file says when a chosen rate cannot be held at 48 kHz, as
// LAME measures it; empty for the rates that are kept.
QString RateNote(int kbps);

// The highest bit rate an MP3 has.
inline constexpr int kHighestMp3Kbps = 320;
// What to say when a source's own bit rate, which "the same bit rate"
// asks for, is over what an MP3 holds (a WAV's 1411 kbps); empty otherwise.
QString SourceRateNote(const QString& source, int kbps);

// "stem (n).mp3" beside `path`: the n-th name tried for a result whose own
// name is taken.
QString NumberedName(const QString& path, int n, QChar separator = kNativeSeparator);
