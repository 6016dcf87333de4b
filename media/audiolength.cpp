// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/audiolength.h"

#include <QFileInfo>
#include <QStringList>
#include <cstring>

#include "media/audiotags.h"
#include "media/boundedchild.h"
#include "media/filewindow.h"
#include "media/libraryinput.h"
#include "media/mpeglength.h"
#include "media/readablefile.h"
#include "media/wavelength.h"

namespace {

// Names under which an MPEG audio stream is expected even when it does not
// start with a frame (some writers put junk or silence bytes first).
bool HasMpegName(const QString& path) {
    static const QStringList kMpegSuffixes{"mp3", "mp2", "mp1", "mpga"};
    return kMpegSuffixes.contains(QFileInfo(path).suffix(), Qt::CaseInsensitive);
}

// libsndfile reads the other sound formats' own headers (AU, W64, CAF, AIFF,
// FLAC, Ogg and the rarer ones) and knows them by content. A raw file is one
// it took for headerless samples by its name alone (.au, .snd): any bytes
// would do, so they say nothing.
std::optional<SF_INFO> SndfileInfo(const ReadableFile& bytes) {
    SF_INFO info{};
    const SndfileInput input(bytes, info);
    if (!input.File() || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) return std::nullopt;
    return info;
}

// libvorbis, under libsndfile, reads an Ogg file's comment whole on the way
// to its length and signal, whatever size the file states: there it reads
// in a process of its own, held to what reading tags may take.
std::optional<SF_INFO> BoundedSndfileInfo(const ReadableFile& bytes) {
    const auto readInChild = [&bytes] {
        const std::optional<SF_INFO> info = SndfileInfo(bytes);
        return info ? std::string(reinterpret_cast<const char*>(&*info), sizeof *info)
                    : std::string();
    };
    const ChildLimits limits{kTagReadingMemory, kTagReadingTime, sizeof(SF_INFO)};
    const ChildOutcome read = RunInBoundedChild(readInChild, limits, {bytes.Descriptor()});
    if (read.end != ChildOutcome::End::Answered || read.answer.size() != sizeof(SF_INFO))
        return std::nullopt;
    SF_INFO info{};
    std::memcpy(&info, read.answer.constData(), sizeof info);
    return info;
}

std::optional<double> SndfileSeconds(const SF_INFO& info) {
    // SF_COUNT_MAX is its answer when it cannot know the frames.
    if (info.samplerate <= 0 || info.frames < 0 || info.frames == SF_COUNT_MAX) return std::nullopt;
    return static_cast<double>(info.frames) / info.samplerate;
}

std::optional<AudioSignal> SndfileSignal(const SF_INFO& info) {
    if (info.samplerate <= 0 || info.channels <= 0) return std::nullopt;
    return AudioSignal{info.samplerate, info.channels};
}

void ReadWave(FileWindow& file, LengthWanted wanted, AudioContent& content) {
    constexpr quint16 kWaveFormatMpegLayer3 = 0x0055;
    const WaveHeader header = ReadWaveHeader(file);
    // What the header states, even where libsndfile opens no such file
    // (thousands of channels, a rate past 2 GHz).
    content.signal = header.signal;
    content.mayHoldTags = header.mayHoldTags;
    if (wanted == LengthWanted::Yes) content.length = header.length;
    if (header.formatTag == kWaveFormatMpegLayer3)
        content.unreadable = QStringLiteral("a WAV file holding MP3, which SoX cannot read");
}

void ReadMpeg(const ReadableFile& bytes, LengthWanted wanted, AudioContent& content) {
    // libsndfile would only hand the same bytes to libmpg123, and guess.
    // Counting the frames reads the whole stream: only when the length is wanted.
    const std::optional<MpegStream> stream = ReadMpegStream(bytes, wanted == LengthWanted::Yes);
    if (!stream) return;
    content.signal = stream->signal;
    if (stream->seconds) content.length = AudioLength{*stream->seconds};
    if (stream->version == 1 && stream->layer == 2 && stream->signal.channels == 1)
        content.unreadable =
            QStringLiteral("MPEG-1 layer II audio of one channel, which SoX cannot read");
}

}  // namespace

AudioContent ReadAudioContent(const ReadableFile& bytes, LengthWanted wanted) {
    AudioContent content;
    FileWindow file(bytes);
    if (IsWaveFile(file)) {
        content.knownAudio = true;
        ReadWave(file, wanted, content);
        return content;
    }
    const bool startsLikeMpeg = StartsLikeMpeg(file);
    if (startsLikeMpeg || HasMpegName(bytes.Name())) {
        content.knownAudio = startsLikeMpeg;
        ReadMpeg(bytes, wanted, content);
        return content;
    }
    const bool ogg = file.Read(0, 4) == QByteArrayView("OggS");
    if (ogg) content.knownAudio = true;
    // Nothing else is read: TagLib would walk the other containers (MP4's
    // atoms) with no bound on what it holds, and SoX reads none of them.
    if (const std::optional<SF_INFO> info = ogg ? BoundedSndfileInfo(bytes) : SndfileInfo(bytes)) {
        content.knownAudio = true;
        content.signal = SndfileSignal(*info);
        if (const std::optional<double> seconds = SndfileSeconds(*info);
            seconds && wanted == LengthWanted::Yes) {
            content.length = AudioLength{*seconds};
            // Ogg's codecs count by their own granules, which readers trim
            // differently.
            if (!ogg) content.length->frames = info->frames;
        }
    }
    return content;
}

std::optional<AudioLength> MeasureLength(const ReadableFile& bytes) {
    return ReadAudioContent(bytes).length;
}

std::optional<AudioLength> MeasureLength(const QString& path) {
    const std::optional<ReadableFile> bytes = ReadableFile::Open(path);
    return bytes ? MeasureLength(*bytes) : std::nullopt;
}

std::optional<Mp3Audio> ReadMp3Audio(const QString& path) {
    const std::optional<ReadableFile> bytes = ReadableFile::Open(path);
    if (!bytes) return std::nullopt;
    FileWindow file(*bytes);
    if (IsWaveFile(file)) return std::nullopt;
    const std::optional<MpegStream> stream = ReadMpegStream(*bytes);
    if (!stream) return std::nullopt;
    return Mp3Audio{stream->seconds.value_or(0), stream->signal.sampleRate};
}
