// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/loudness.h"

#include <ebur128.h>

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "media/libraryinput.h"
#include "media/readablefile.h"

namespace {

// Integrated loudness, and the true peak when asked: what ReplayGain 2.0
// tags hold, as loudgain measures them. The histogram keeps the memory of a
// long recording fixed.
constexpr int kLoudnessMode = EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM;
// How far junk between frames is skipped, as the length check skips it.
constexpr long kResyncLimit = 64 * 1024;
// Decoded a tenth of a second at a time, a block of the meter's.
constexpr int kChunksPerSecond = 10;
// Beyond the checked length: the decoder's own delay, and some slack.
constexpr double kSlackSeconds = 2.0;
// A call to libmpg123 gives at least one MPEG frame's samples, and the
// frames of MPEG-2 and 2.5 hold this many.
constexpr int kFewestFrameSamples = 576;
// A meter kept for its finished blocks is moved to the smallest signal, which
// frees its buffer of audio; finished blocks stay.
constexpr unsigned kKeptChannels = 1;
constexpr unsigned long kKeptSampleRate = 1000;

// libebur128 fills tables it shares between meters afresh as each meter is
// made, and tracks are measured on several threads at once.
std::mutex& MeterMaking() {
    static std::mutex making;
    return making;
}

struct StateDeleter {
    void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

}  // namespace

struct LoudnessMeter::State {
    std::unique_ptr<ebur128_state, StateDeleter> meter;
};

LoudnessMeter::LoudnessMeter(const AudioSignal& signal, bool peak, std::unique_ptr<State> state)
    : m_signal(signal), m_peak(peak), m_state(std::move(state)) {}

LoudnessMeter::~LoudnessMeter() = default;

std::unique_ptr<LoudnessMeter> LoudnessMeter::Make(const AudioSignal& signal, PeakMeasured peak) {
    if (signal.sampleRate <= 0 || signal.channels <= 0) return nullptr;
    const bool truePeak = peak == PeakMeasured::Yes;
    auto state = std::make_unique<State>();
    const std::lock_guard<std::mutex> alone(MeterMaking());
    state->meter.reset(ebur128_init(unsigned(signal.channels), unsigned(signal.sampleRate),
                                    kLoudnessMode | (truePeak ? EBUR128_MODE_TRUE_PEAK : 0)));
    if (!state->meter) return nullptr;
    return std::unique_ptr<LoudnessMeter>(new LoudnessMeter(signal, truePeak, std::move(state)));
}

bool LoudnessMeter::Add(const float* samples, size_t frames) {
    return ebur128_add_frames_float(m_state->meter.get(), samples, frames) == EBUR128_SUCCESS;
}

bool LoudnessMeter::KeepOnlyLoudness() {
    if (ebur128_change_parameters(m_state->meter.get(), kKeptChannels, kKeptSampleRate) !=
        EBUR128_ERROR_NOMEM)
        return true;
    m_state->meter.reset();
    return false;
}

namespace {

double TruePeak(ebur128_state* state, int channels) {
    double peak = 0;
    for (int channel = 0; channel < channels; ++channel) {
        double value = 0;
        if (ebur128_true_peak(state, unsigned(channel), &value) == EBUR128_SUCCESS)
            peak = std::max(peak, value);
    }
    return peak;
}

double Audible(double lufs) {
    return std::isfinite(lufs) ? std::max(lufs, kQuietestLufs) : kQuietestLufs;
}

}  // namespace

Loudness LoudnessMeter::Measured() const {
    double lufs = -HUGE_VAL;
    ebur128_loudness_global(m_state->meter.get(), &lufs);
    return {Audible(lufs), m_peak ? TruePeak(m_state->meter.get(), m_signal.channels) : 0.0};
}

std::optional<double> CombinedLufs(const std::vector<const LoudnessMeter*>& meters) {
    if (meters.empty()) return std::nullopt;
    std::vector<ebur128_state*> states;
    for (const LoudnessMeter* meter : meters) states.push_back(meter->m_state->meter.get());
    double lufs = -HUGE_VAL;
    ebur128_loudness_global_multiple(states.data(), states.size(), &lufs);
    return Audible(lufs);
}

namespace {

// Float samples, whatever the stream's rate and channels; libmpg123 would
// otherwise choose 16-bit integers, which hold no peak above full scale.
bool AskForFloat(mpg123_handle* handle) {
    if (mpg123_format_none(handle) != MPG123_OK) return false;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    bool any = false;
    for (size_t i = 0; i < count; ++i)
        any |= mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) ==
               MPG123_OK;
    return any;
}

}  // namespace

Expected<Loudness> MeasureMp3(const QString& path, double maxSeconds, const AlsoMeasuredBy& also,
                              const StopFlag* stop) {
    const auto failure = [&path](const QString& why) {
        return Fail(QStringLiteral("cannot measure the loudness of %1: %2").arg(path, why));
    };
    std::optional<ReadableFile> bytes = ReadableFile::Open(path);
    if (!bytes) return failure(QStringLiteral("it cannot be opened"));
    const Mpg123Input input(*bytes);
    mpg123_handle* handle = input.Handle();
    if (!handle || !AskForFloat(handle)) return failure(QStringLiteral("it cannot be decoded"));
    mpg123_param(handle, MPG123_RESYNC_LIMIT, kResyncLimit, 0);
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
        channels <= 0 || encoding != MPG123_ENC_FLOAT_32)
        return failure(QStringLiteral("it holds no MPEG audio"));
    const AudioSignal signal{int(rate), channels};
    const std::unique_ptr<LoudnessMeter> track = LoudnessMeter::Make(signal);
    if (!track) return failure(QStringLiteral("its signal cannot be measured"));
    LoudnessMeter* album = also ? also(signal) : nullptr;

    const size_t chunkFrames = size_t(rate / kChunksPerSecond);
    std::vector<float> samples(chunkFrames * size_t(channels));
    const double maxFrames = (std::max(maxSeconds, 0.0) + kSlackSeconds) * double(rate);
    // Every call gives at least one MPEG frame's samples or ends the stream.
    const double maxCalls = maxFrames / kFewestFrameSamples + kChunksPerSecond;
    double framesRead = 0;
    for (double calls = 0;; ++calls) {
        if (calls > maxCalls) return failure(QStringLiteral("its decoding does not end"));
        if (stop && stop->load(std::memory_order_relaxed))
            return failure(QStringLiteral("it was stopped"));
        size_t done = 0;
        const int status =
            mpg123_read(handle, samples.data(), samples.size() * sizeof(float), &done);
        const size_t frames = done / (sizeof(float) * size_t(channels));
        framesRead += double(frames);
        if (framesRead > maxFrames)
            return failure(QStringLiteral("it holds more audio than was checked"));
        if (frames > 0 &&
            (!track->Add(samples.data(), frames) || (album && !album->Add(samples.data(), frames))))
            return failure(QStringLiteral("its audio cannot be measured"));
        if (status == MPG123_DONE) break;
        if (status == MPG123_NEW_FORMAT) {
            long newRate = 0;
            int newChannels = 0;
            mpg123_getformat(handle, &newRate, &newChannels, &encoding);
            if (newRate != rate || newChannels != channels)
                return failure(QStringLiteral("its signal changes midway"));
            continue;
        }
        if (status != MPG123_OK) return failure(QString::fromUtf8(mpg123_plain_strerror(status)));
    }
    if (framesRead <= 0) return failure(QStringLiteral("it holds no audio"));
    return track->Measured();
}

Expected<MeasuredTrack> MeasureTrack(const QString& path, double maxSeconds, const StopFlag* stop) {
    std::unique_ptr<LoudnessMeter> albumPart;
    const Expected<Loudness> loudness = MeasureMp3(
        path, maxSeconds,
        [&albumPart](const AudioSignal& signal) {
            albumPart = LoudnessMeter::Make(signal, PeakMeasured::No);
            return albumPart.get();
        },
        stop);
    if (!loudness) return Fail(loudness.Reason());
    if (!albumPart || !albumPart->KeepOnlyLoudness())
        return Fail(QStringLiteral("cannot measure the loudness of %1: its signal cannot be "
                                   "measured")
                        .arg(path));
    return MeasuredTrack{*loudness, std::move(albumPart)};
}
