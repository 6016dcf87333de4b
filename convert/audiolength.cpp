// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/audiolength.h"

#include <sndfile.h>
#include <taglib/fileref.h>
#include <taglib/mpegfile.h>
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
constexpr double kMillisecondsPerSecond = 1000.0;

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
std::optional<double> SndfileSeconds(const QString& path) {
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SndfileCloser> file(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &info));
    // SF_COUNT_MAX is its answer when it cannot know the frames. A raw file
    // is one it took for headerless samples by its name alone (.au, .snd):
    // any bytes would do, so they say nothing about a length.
    if (!file || info.samplerate <= 0 || info.frames < 0 || info.frames == SF_COUNT_MAX ||
        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
        return std::nullopt;
    return static_cast<double>(info.frames) / info.samplerate;
}

// The last resort, for what libsndfile cannot open (AAC in MP4, for one).
// TagLib takes a file by its name alone, so a text file called .mp3 opens;
// one in which it finds no sample rate holds no audio it can read. Its MPEG
// reader guesses from the first frame, and ours has already counted them.
std::optional<double> TagLibSeconds(const QString& path) {
    TagLib::FileStream stream(QFile::encodeName(path).constData(), true);
    if (!stream.isOpen()) return std::nullopt;
    // TagLib reads a file's tags on the way to its audio: it is handed only
    // those a bounded scan kept, so no tag can exhaust the memory.
    const ScannedTags scanned = ScanTags(stream);
    TagLib::IOStream& readable = scanned.view ? *scanned.view : stream;
    readable.seek(0);
    const TagLib::FileRef ref(&readable, true, TagLib::AudioProperties::Accurate);
    if (ref.isNull() || dynamic_cast<TagLib::MPEG::File*>(ref.file())) return std::nullopt;
    const TagLib::AudioProperties* properties = ref.audioProperties();
    // TagLib gives 0 when it does not know.
    if (!properties || properties->sampleRate() <= 0 || properties->lengthInMilliseconds() <= 0)
        return std::nullopt;
    return properties->lengthInMilliseconds() / kMillisecondsPerSecond;
}

bool OggCommentWithinLimits(const QString& path) {
    TagLib::FileStream stream(QFile::encodeName(path).constData(), true);
    return stream.isOpen() && ScanTags(stream).oggCommentWithinLimits;
}

}  // namespace

bool IsWave(TagLib::IOStream& stream) {
    stream.seek(0);
    const TagLib::ByteVector head = stream.readBlock(kRiffHeaderSize);
    return head.size() == kRiffHeaderSize && (head.startsWith("RIFF") || head.startsWith("RF64")) &&
           head.containsAt("WAVE", 8);
}

std::optional<double> AudioSeconds(const QString& path) {
    FileWindow file(path);
    if (!file.IsOpen()) return std::nullopt;
    if (IsWaveFile(file)) return WaveSeconds(file);
    // Our count of the frames is final: libsndfile would only hand the same
    // bytes to its MPEG decoder, which guesses and writes to standard error.
    if (HasMpegName(path) || StartsLikeMpeg(file)) return MpegSeconds(file);
    // libsndfile and TagLib read an Ogg file's comment whole on the way to its
    // length: past the tag limits, the length is not known.
    if (file.Read(0, 4) == QByteArrayView("OggS") && !OggCommentWithinLimits(path))
        return std::nullopt;
    if (const std::optional<double> seconds = SndfileSeconds(path)) return seconds;
    if (const std::optional<double> seconds = HeaderSeconds(file)) return seconds;
    return TagLibSeconds(path);
}
