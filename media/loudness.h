// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/expected.h"
#include "media/audiosignal.h"

// Loudness as EBU R128 measures it: the integrated loudness of a programme
// and its true peak (1.0 is full scale).
struct Loudness {
    double lufs = 0;
    double truePeak = 0;
};

// Below the absolute gate nothing counts as heard: silence measures this
// loud, so that its gain stays a number.
inline constexpr double kQuietestLufs = -70.0;

// Whether a meter finds the true peak too: most of its work.
enum class PeakMeasured { Yes, No };

// Measures the audio fed to it, of one rate and channel count. Kept for an
// album, it takes the audio of each of its files in turn, as if they were one.
class LoudnessMeter {
  public:
    // Nothing when libebur128 takes no such signal.
    static std::unique_ptr<LoudnessMeter> Make(const AudioSignal& signal,
                                               PeakMeasured peak = PeakMeasured::Yes);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    const AudioSignal& Signal() const { return m_signal; }
    // `frames` frames of interleaved samples, 1.0 full scale.
    bool Add(const float* samples, size_t frames);
    // Its true peak is 0 when it was not measured.
    Loudness Measured() const;
    // Lets go of all but what its integrated loudness needs, once no more
    // audio comes: an album keeps a meter for each of its tracks. False when
    // memory ran out, and the meter is of no more use.
    bool KeepOnlyLoudness();

  private:
    struct State;
    LoudnessMeter(const AudioSignal& signal, bool peak, std::unique_ptr<State> state);
    friend std::optional<double> CombinedLufs(const std::vector<const LoudnessMeter*>&);
    AudioSignal m_signal;
    bool m_peak = true;
    std::unique_ptr<State> m_state;
};

// The integrated loudness of the meters' audio taken together, as of one
// programme; nothing without meters.
std::optional<double> CombinedLufs(const std::vector<const LoudnessMeter*>& meters);

// Gives the meter that also hears a decoded signal (an album's), or none.
using AlsoMeasuredBy = std::function<LoudnessMeter*(const AudioSignal& signal)>;

// Set from another thread to end a measurement between two chunks of audio.
using StopFlag = std::atomic<bool>;

// Decodes the MP3 at `path` and measures it; the audio goes to `also`'s
// meter too. Reads at most `maxSeconds` of audio: a result holds no more than
// its check found. Fails soon after `stop` is set.
Expected<Loudness> MeasureMp3(const QString& path, double maxSeconds,
                              const AlsoMeasuredBy& also = {}, const StopFlag* stop = nullptr);

// A track's loudness and true peak, and the meter its album takes it in by.
struct MeasuredTrack {
    Loudness loudness;
    // Without the true peak, which the track's own meter found.
    std::unique_ptr<LoudnessMeter> albumPart;
};

// MeasureMp3 for a track of an album: the meter it leaves holds only what
// the album's loudness needs. Safe on any thread: it shares nothing.
Expected<MeasuredTrack> MeasureTrack(const QString& path, double maxSeconds,
                                     const StopFlag* stop = nullptr);
