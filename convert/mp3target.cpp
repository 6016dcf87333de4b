// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/mp3target.h"

#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cstdlib>

#include "convert/outputs.h"

namespace {

// The rates below this are MPEG-2 and 2.5's, whose frames hold half the
// samples.
constexpr int kLowestMpeg1Rate = 32000;
// Samples per layer III frame, used by LengthToleranceAt.
constexpr int kMpeg1FrameSamples = 1152;
constexpr int kMpeg2FrameSamples = 576;
// The frames a result may run on by: one the encoder fills up, two it pads.
constexpr int kFramesOfSlack = 3;
// Lengths are read to the millisecond.
constexpr double kReadingSlack = 0.001;
// An MP3 holds one or two channels.
constexpr int kMostMp3Channels = 2;

QString SampleRateNote(int own, int written) {
    return QStringLiteral(
               "an MP3 cannot hold the source's sample rate (%1 Hz); the result has %2 Hz")
        .arg(own)
        .arg(written);
}

QString ChannelsNote(int own, int written) {
    return QStringLiteral("an MP3 cannot hold the source's %1 channels; the result has %2")
        .arg(own)
        .arg(written);
}

}  // namespace

// The list is ascending and only a strictly nearer rate replaces the current one, so ties go to
// the lower rate. For example, 46050 Hz is 1950 from both 44100 and 48000 and yields 44100. 10000
// yields 11025, and zero or a negative rate yields 8000.
int NearestMp3SampleRate(int hz) {
    int nearest = kMp3SampleRates.front();
    for (int rate : kMp3SampleRates)
        if (std::abs(rate - hz) < std::abs(nearest - hz)) nearest = rate;
    return nearest;
}

// Checks run in order and the first failure is reported. A rate of zero or less counts as unknown
// and passes the low-rate check. An empty Outcome means the source may be converted.
Outcome RefuseSignal(const AudioSignal& signal) {
    if (signal.sampleRate > 0 && signal.sampleRate < kLowestSourceRate)
        return Fail(QStringLiteral("its sample rate of %1 Hz is too low to make an MP3 of")
                        .arg(signal.sampleRate));
    if (signal.sampleRate > kHighestSourceRate)
        return Fail(QStringLiteral("its sample rate is beyond the %1 Hz that can be converted")
                        .arg(kHighestSourceRate));
    if (signal.channels > kMostSourceChannels)
        return Fail(QStringLiteral("it has %1 channels, more than the %2 that can be converted")
                        .arg(signal.channels)
                        .arg(kMostSourceChannels));
    return {};
}

ResolvedTarget ResolveForSource(const Mp3Target& target, ConverterEncoding encoding,
                                std::optional<AudioSignal> signal) {
    // Starts from the target's own choices, which stay as they are when set. The guard flag keeps
    // its default of off.
    ResolvedTarget resolved{{encoding, target.sampleRate, target.channels}, {}};
    if (!target.sampleRate && signal && signal->sampleRate > 0) {
        // The source's own rate is left to the converter, unless an MP3
        // cannot hold it.
        const int nearest = NearestMp3SampleRate(signal->sampleRate);
        // A 44100 Hz source stays unset, so the converter keeps it. A 96000 Hz source becomes
        // 48000 with a note.
        if (nearest != signal->sampleRate) {
            resolved.target.sampleRate = nearest;
            resolved.notes << SampleRateNote(signal->sampleRate, nearest);
        }
    }
    // One or two channels stay unset, while six become two with a note. An unreadable signal
    // changes nothing and adds no notes.
    if (!target.channels && signal && signal->channels > kMostMp3Channels) {
        resolved.target.channels = kMostMp3Channels;
        resolved.notes << ChannelsNote(signal->channels, kMostMp3Channels);
    }
    return resolved;
}

double SoxCompression(const ConverterEncoding& encoding) {
    // V2 gives -2.0 and V0 gives 0, while a fixed 192 kbit/s gives 192.0.
    if (const auto* vbr = std::get_if<VbrQuality>(&encoding)) return -double(vbr->quality);
    return std::get<ConstantBitRate>(encoding).kbps;
}

QString SoxCompressionArgument(const ConverterEncoding& encoding) {
    if (const auto* vbr = std::get_if<VbrQuality>(&encoding))
        return vbr->quality == kBestVbrQuality ? QStringLiteral("0")
                                               : QString::number(-vbr->quality);
    return QString::number(std::get<ConstantBitRate>(encoding).kbps);
}

QString EncodingName(const Mp3Encoding& encoding) {
    if (const auto* constant = std::get_if<ConstantBitRate>(&encoding))
        return QString::number(constant->kbps);
    if (const auto* vbr = std::get_if<VbrQuality>(&encoding))
        return QStringLiteral("V%1").arg(vbr->quality);
    return QStringLiteral("same");
}

Expected<Mp3Encoding> ParseEncoding(const QString& text) {
    // "same" matches in any case. Next come "V" or "v" with exactly one digit, so "V10" fails the
    // pattern and then fails as a number. Last comes a number found in kOfferedBitrates.
    if (text.compare(QStringLiteral("same"), Qt::CaseInsensitive) == 0)
        return Mp3Encoding{SourceBitRate{}};
    // Static, so the pattern is compiled once and shared by every call.
    static const QRegularExpression vbr(QStringLiteral("^[vV]([0-9])$"));
    if (const auto match = vbr.match(text); match.hasMatch())
        return Mp3Encoding{VbrQuality{match.captured(1).toInt()}};
    bool number = false;
    const int kbps = text.toInt(&number);
    if (number &&
        std::find(kOfferedBitrates.begin(), kOfferedBitrates.end(), kbps) != kOfferedBitrates.end())
        return Mp3Encoding{ConstantBitRate{kbps}};
    return Fail(QStringLiteral("not a bit rate on offer"));
}

QByteArray TargetRecord(const Mp3Target& target) {
    const auto orOwn = [](std::optional<int> value) {
        return value ? QByteArray::number(*value) : QByteArrayLiteral("own");
    };
    // For example, the default target records "128 48000 2", while V2 with the source's own rate
    // and channels records "V2 own own".
    return EncodingName(target.encoding).toUtf8() + ' ' + orOwn(target.sampleRate) + ' ' +
           orOwn(target.channels);
}

double LengthToleranceAt(int sampleRate) {
    // Rates of 32000 Hz and up use 1152 samples per frame, and lower ones use 576. At 44100 Hz
    // this gives 3 × 1152 / 44100 + 0.001 ≈ 0.0794 s.
    const int frameSamples =
        sampleRate >= kLowestMpeg1Rate ? kMpeg1FrameSamples : kMpeg2FrameSamples;
    // An unknown rate of zero or less falls to 8000 Hz with 576-sample frames: 1728 / 8000 + 0.001
    // = 0.217 s.
    const int rate = sampleRate > 0 ? sampleRate : kMp3SampleRates.front();
    return double(kFramesOfSlack * frameSamples) / rate + kReadingSlack;
}
