// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/mpeglength.h"

#include <QtEndian>

#include "media/filewindow.h"
#include "media/libraryinput.h"

namespace {

constexpr qsizetype kFrameHeaderSize = 4;
// How far junk before the first frame, or between frames, is skipped.
constexpr long kResyncLimit = 64 * 1024;

// A frame header's fixed parts: the sync, and no reserved version, layer,
// bit rate or sample rate.
bool IsFrameHeader(quint32 header) {
    constexpr quint32 kSync = 0xFFE00000;
    const quint32 version = (header >> 19) & 3;
    const quint32 layer = (header >> 17) & 3;
    const quint32 bitRate = (header >> 12) & 15;
    const quint32 sampleRate = (header >> 10) & 3;
    return (header & kSync) == kSync && version != 1 && layer != 0 && bitRate != 15 &&
           sampleRate != 3;
}

int VersionNumber(mpg123_version version) {
    switch (version) {
        case MPG123_2_0:
            return 2;
        case MPG123_2_5:
            return 25;
        case MPG123_1_0:
            break;
    }
    return 1;
}

}  // namespace

bool StartsLikeMpeg(FileWindow& file) {
    const QByteArrayView head = file.Read(0, kFrameHeaderSize);
    return head.startsWith("ID3") ||
           (head.size() == kFrameHeaderSize && IsFrameHeader(qFromBigEndian<quint32>(head.data())));
}

// LAME's encoder delay and padding stay in, as its tag may give them: SoX
// and libmad play them, so a source MP3 and its result are measured alike.
std::optional<MpegStream> ReadMpegStream(const ReadableFile& bytes, bool countFrames) {
    const Mpg123Input input(bytes, MPG123_GAPLESS);
    mpg123_handle* handle = input.Handle();
    if (!handle) return std::nullopt;
    mpg123_param(handle, MPG123_RESYNC_LIMIT, kResyncLimit, 0);
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
        channels <= 0)
        return std::nullopt;
    mpg123_frameinfo frame{};
    if (mpg123_info(handle, &frame) != MPG123_OK) return std::nullopt;
    MpegStream stream{std::nullopt, AudioSignal{int(rate), channels},
                      VersionNumber(static_cast<mpg123_version>(frame.version)), frame.layer};
    if (!countFrames) return stream;
    if (mpg123_scan(handle) != MPG123_OK) return std::nullopt;
    const off_t samples = mpg123_length(handle);
    if (samples <= 0) return std::nullopt;
    stream.seconds = double(samples) / double(rate);
    return stream;
}
