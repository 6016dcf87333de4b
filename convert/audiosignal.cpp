// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/audiosignal.h"

#include <sndfile.h>

#include <QFile>
#include <memory>

#include "convert/filewindow.h"
#include "convert/mpeglength.h"
#include "convert/wavelength.h"

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

std::optional<AudioSignal> SndfileSignal(const QString& path) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SndfileCloser> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    // A raw file is one taken for headerless samples by its name alone: its
    // rate and channels are guesses.
    if (!file || info.samplerate <= 0 || info.channels <= 0 ||
        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
        return std::nullopt;
    return AudioSignal{info.samplerate, info.channels};
}

}  // namespace

std::optional<AudioSignal> SourceSignal(const QString& path) {
    FileWindow file(path);
    if (!file.IsOpen()) return std::nullopt;
    // libsndfile's MPEG decoder guesses and writes to standard error; the
    // first frame says it all.
    if (!IsWaveFile(file) && StartsLikeMpeg(file)) return MpegSignal(file);
    return SndfileSignal(path);
}
