// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.h"
#include "convert/mp3target.h"

// SoX's own library, doing in a worker process what the sox program does for
//     sox --no-glob SOURCE [-c CHANNELS] [-r RATE] -C COMPRESSION
//         --comment "" --no-glob OUTPUT.mp3
// byte for byte, with its messages in the program's words ("sox FAIL
// formats: ..."). Its state is the process's own (one message handler, the
// format table), so a process converts one file at a time.

// Sets the library up and loads its format plugins, once, so that workers
// forked afterwards share them; fails with the library's own words when it
// or its MP3 writer cannot be loaded.
Outcome LoadSoxLibrary();

// What the converter read of its source: every channel's samples, and the
// source's channels and rate; and the sample frames it gave the encoder.
struct SamplesRead {
    uint64_t samples = 0;
    unsigned channels = 0;
    double rate = 0;
    uint64_t framesWritten = 0;
    bool operator==(const SamplesRead&) const = default;
};

// How a conversion by the library ended, as the sox program would have: its
// exit status (0 ran through, which a full disk's FAIL can still follow;
// 1 bad usage; 2 a file or the chain could not be opened), every line it
// would have written, and what it read (nothing when it never began to).
struct SoxLibraryRun {
    int status = 2;
    std::string messages;
    std::optional<SamplesRead> read;
    // What the chain's effects and the output file clipped, by their own
    // counts; what the input clipped as it was read is no part of it.
    uint64_t clippedSamples = 0;
};

// Converts `source` into `output` as `wanted` says; a rate or channel count
// it leaves out is the source's own. Guarded, it does what the program's -G
// -V3 --temp (the output's folder) does. A relative name is read
// as a file's in the current folder, never as standard input ("-"), a pipe
// ("|cmd") or a URL ("http:"). Where its content does not tell its format,
// `extension` (without the dot; empty: none) does, as the name would.
SoxLibraryRun ConvertWithSoxLibrary(const char* source, const char* output,
                                    const ConverterTarget& wanted, const char* extension = "");

// Where a conversion keeps the seconds of its source read so far, for the
// program to look at while it runs (memory shared with it); nothing: nowhere.
void ReportSecondsReadTo(std::atomic<double>* slot);
