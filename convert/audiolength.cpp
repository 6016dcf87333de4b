// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/audiolength.h"

#include <sndfile.h>
#include <taglib/tfilestream.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <memory>

#include "convert/filewindow.h"
#include "convert/headerlength.h"
#include "convert/mpeglength.h"
#include "convert/tagscan.h"
#include "convert/wavelength.h"

namespace {

constexpr long kRiffHeaderSize = 12;

// Names under which an MPEG audio stream is expected even when it does not
// start with a frame (some writers put junk or silence bytes first).
bool HasMpegName(const QString& path) {
    static const QStringList kMpegSuffixes{"mp3", "mp2", "mp1", "mpga"};
    return kMpegSuffixes.contains(QFileInfo(path).suffix(), Qt::CaseInsensitive);
}

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// libsndfile reads the other sound formats' own headers (AU, W64, CAF, AIFF,
// FLAC, Ogg and the rarer ones) in the process, and knows them by content.
std::optional<SF_INFO> SndfileInfo(const QString& path) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SndfileCloser> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    if (!file) return std::nullopt;
    return info;
}

std::optional<double> SndfileSeconds(const QString& path) {
    // SF_COUNT_MAX is its answer when it cannot know the frames. A raw file
    // is one it took for headerless samples by its name alone (.au, .snd):
    // any bytes would do, so they say nothing about a length.
    const std::optional<SF_INFO> opened = SndfileInfo(path);
    if (!opened) return std::nullopt;
    const SF_INFO& info = *opened;
    if (info.samplerate <= 0 || info.frames < 0 || info.frames == SF_COUNT_MAX ||
        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
        return std::nullopt;
    return static_cast<double>(info.frames) / info.samplerate;
}

bool OggCommentWithinLimits(const QString& path) {
    TagLib::FileStream stream(QFile::encodeName(path).constData(), true);
    return stream.isOpen() && ScanTags(stream).oggCommentWithinLimits;
}

// The length of anything but a WAV.
std::optional<double> OtherAudioSeconds(const QString& path, FileWindow& file) {
    // Our count of the frames is final: libsndfile would only hand the same
    // bytes to its MPEG decoder, which guesses and writes to standard error.
    if (HasMpegName(path) || StartsLikeMpeg(file)) return MpegSeconds(file);
    // libsndfile and TagLib read an Ogg file's comment whole on the way to its
    // length: past the tag limits, the length is not known.
    if (file.Read(0, 4) == QByteArrayView("OggS") && !OggCommentWithinLimits(path))
        return std::nullopt;
    if (const std::optional<double> seconds = SndfileSeconds(path)) return seconds;
    // Nothing else is read: TagLib would walk the other containers (MP4's
    // atoms) with no bound on what it holds, and SoX reads none of them.
    return HeaderSeconds(file);
}

}  // namespace

bool IsWave(TagLib::IOStream& stream) {
    stream.seek(0);
    const TagLib::ByteVector head = stream.readBlock(kRiffHeaderSize);
    return head.size() == kRiffHeaderSize && (head.startsWith("RIFF") || head.startsWith("RF64")) &&
           head.containsAt("WAVE", 8);
}

std::optional<double> AudioSeconds(const QString& path) {
    const std::optional<AudioLength> length = MeasureAudio(path);
    return length ? std::optional<double>(length->seconds) : std::nullopt;
}

std::optional<AudioLength> MeasureAudio(const QString& path) {
    FileWindow file(path);
    if (!file.IsOpen()) return std::nullopt;
    if (IsWaveFile(file)) {
        const std::optional<WaveLength> wave = MeasureWave(file);
        if (!wave) return std::nullopt;
        return AudioLength{wave->seconds, wave->promisedSeconds};
    }
    const std::optional<double> seconds = OtherAudioSeconds(path, file);
    return seconds ? std::optional<AudioLength>(AudioLength{*seconds}) : std::nullopt;
}

Outcome RefuseUnreadableAudio(const QString& path) {
    FileWindow file(path);
    if (!file.IsOpen()) return {};
    constexpr quint16 kWaveFormatMpegLayer3 = 0x0055;
    if (IsWaveFile(file)) {
        if (WaveFormatTag(file) == kWaveFormatMpegLayer3)
            return Fail(QStringLiteral("a WAV file holding MP3, which SoX cannot read"));
        return {};
    }
    if (!StartsLikeMpeg(file)) return {};
    const std::optional<MpegKind> kind = MpegKindOf(file);
    if (kind && kind->version == 1 && kind->layer == 2 && kind->channels == 1)
        return Fail(QStringLiteral("MPEG-1 layer II audio of one channel, which SoX cannot read"));
    return {};
}

bool HasKnownAudioHeader(const QString& path) {
    FileWindow file(path);
    if (!file.IsOpen()) return false;
    if (IsWaveFile(file) || StartsLikeMpeg(file) || file.Read(0, 4) == QByteArrayView("OggS"))
        return true;
    const std::optional<SF_INFO> info = SndfileInfo(path);
    return info && (info->format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW;
}

KnownLength MeasureLength(const QString& path) {
    const std::optional<AudioLength> length = MeasureAudio(path);
    if (!length) return {};
    return {length->seconds, length->promisedSeconds};
}

std::optional<AudioSignal> SourceSignal(const QString& path) {
    FileWindow file(path);
    if (!file.IsOpen()) return std::nullopt;
    // What a WAV's header states, even where libsndfile opens no such file
    // (thousands of channels, a rate past 2 GHz).
    if (IsWaveFile(file)) {
        if (const std::optional<AudioSignal> wave = WaveSignal(file)) return wave;
    }
    // libsndfile's MPEG decoder guesses and writes to standard error; the
    // first frame says it all.
    if (!IsWaveFile(file) && StartsLikeMpeg(file)) return MpegSignal(file);
    // A raw file's rate and channels are guesses made from its name.
    const std::optional<SF_INFO> info = SndfileInfo(path);
    if (!info || info->samplerate <= 0 || info->channels <= 0 ||
        (info->format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
        return std::nullopt;
    return AudioSignal{info->samplerate, info->channels};
}
