// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <variant>

#include "base/expected.h"
#include "media/audiosignal.h"

// What the MP3s of a batch are to be: how they are encoded, at what sample
// rate and with how many channels. Both engines, the length check, the
// reports and the record a result keeps take it from here.

// A fixed bit rate in kbit/s.
struct ConstantBitRate {
    int kbps = 128;
    bool operator==(const ConstantBitRate&) const = default;
};

// LAME's variable bit rate at quality V0 (largest) to V9 (smallest).
struct VbrQuality {
    int quality = 2;
    bool operator==(const VbrQuality&) const = default;
};
inline constexpr int kBestVbrQuality = 0;
inline constexpr int kSmallestVbrQuality = 9;

// The source's own bit rate, read by the probe before it is converted.
struct SourceBitRate {
    bool operator==(const SourceBitRate&) const = default;
};

using Mp3Encoding = std::variant<ConstantBitRate, VbrQuality, SourceBitRate>;
// What the converter is given once the source's own rate is known.
using ConverterEncoding = std::variant<ConstantBitRate, VbrQuality>;

// The window's MP3s: two channels at 48 kHz.
inline constexpr int kStandardSampleRate = 48000;
inline constexpr int kStandardChannels = 2;

struct Mp3Target {
    Mp3Encoding encoding = ConstantBitRate{};
    // Nothing: each source's own, within what an MP3 can hold.
    std::optional<int> sampleRate = kStandardSampleRate;
    std::optional<int> channels = kStandardChannels;
    bool operator==(const Mp3Target&) const = default;
};

// The sources an MP3 is made from. Below 1 kHz the resampler needs memory
// in proportion to the ratio, and no recorder writes more than 768 kHz; the
// converter makes no audio of a few thousand channels or more.
inline constexpr int kLowestSourceRate = 1000;
inline constexpr int kHighestSourceRate = 768000;
inline constexpr int kMostSourceChannels = 4096;

// Why a source of `signal` is not converted; nothing when it may be.
Outcome RefuseSignal(const AudioSignal& signal);

// Everything the converter is told for one source. A rate or channel count
// left out is the source's own, which the converter keeps.
struct ConverterTarget {
    ConverterEncoding encoding = ConstantBitRate{};
    std::optional<int> sampleRate = kStandardSampleRate;
    std::optional<int> channels = kStandardChannels;
    // SoX's guard (-G): headroom before the effects that can overshoot, and
    // as much of it given back afterwards as the peak allows.
    bool guardedAgainstClipping = false;
    bool operator==(const ConverterTarget&) const = default;
};

// What becomes of a file whose conversion clipped: converted again with the
// least gain cut that avoids it, or kept as the converter made it.
enum class ClippingPolicy { Reduce, Keep };

// The target's choices made for one source whose signal is `signal` (nothing
// when it cannot be read), with a note for each of the source's own values
// that an MP3 cannot hold.
struct ResolvedTarget {
    ConverterTarget target;
    QStringList notes;
};
ResolvedTarget ResolveForSource(const Mp3Target& target, ConverterEncoding encoding,
                                std::optional<AudioSignal> signal);

// MPEG-1, MPEG-2 and MPEG-2.5's sample rates.
inline constexpr std::array<int, 9> kMp3SampleRates{8000,  11025, 12000, 16000, 22050,
                                                    24000, 32000, 44100, 48000};

// The MPEG audio sample rate nearest to `hz`.
int NearestMp3SampleRate(int hz);

// SoX's compression value: the bit rate for a fixed one, minus the quality
// for VBR (0 is V0, which SoX also takes as VBR).
double SoxCompression(const ConverterEncoding& encoding);
// The same, as the sox program's argument is written.
QString SoxCompressionArgument(const ConverterEncoding& encoding);

// The encoding as a report names it: "128", "V2", "same".
QString EncodingName(const Mp3Encoding& encoding);
// "-b"'s value: a bit rate on offer, V0 to V9, or "same".
Expected<Mp3Encoding> ParseEncoding(const QString& text);

// What a result records of the target it was made for, so that a later run
// with another target converts the source again.
QByteArray TargetRecord(const Mp3Target& target);

// How far a result's length may stray from its source's: an MP3 runs on by
// up to a frame, and the encoder pads it by up to two more (1152 samples a
// frame at most); lengths are read to the millisecond.
double LengthToleranceAt(int sampleRate);
