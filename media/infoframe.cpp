// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/infoframe.h"

#include <QByteArray>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// ---- MPEG audio layer III frames ----------------------------------------

// Indexed by the header's MPEG-1 bit, then its bit-rate index.
constexpr int kBitrates[2][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
// Indexed by the header's two version bits (1 is reserved), then its rate index.
constexpr int kRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
constexpr int kModeMono = 3;

struct FrameHeader {
    std::array<quint8, 4> bytes{};
    bool mpeg1 = true;
    int bitrateIndex = 0;
    int kbps = 0;
    int rate = 0;
    bool padded = false;
    bool protectedByCrc = false;
    int mode = 0;

    bool Mono() const { return mode == kModeMono; }
    int SamplesPerFrame() const { return mpeg1 ? 1152 : 576; }
    // After the four header bytes.
    int SideInfoBytes() const { return mpeg1 ? (Mono() ? 17 : 32) : (Mono() ? 9 : 17); }
    int SizeAt(int bitrate) const { return (mpeg1 ? 144000 : 72000) * bitrate / rate; }
    int Size() const { return SizeAt(kbps) + (padded ? 1 : 0); }
    // What every frame of one fixed-rate stream shares: all but the padding,
    // the private bit and the mode extension.
    bool SameStreamAs(const FrameHeader& other) const {
        return bytes[1] == other.bytes[1] && (bytes[2] & 0xFC) == (other.bytes[2] & 0xFC) &&
               (bytes[3] & 0xCF) == (other.bytes[3] & 0xCF);
    }
};

std::optional<FrameHeader> ParseLayer3Header(const quint8* b) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
    const int versionBits = (b[1] >> 3) & 3;
    const int layerBits = (b[1] >> 1) & 3;
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 3;
    constexpr int kLayer3 = 1;
    if (versionBits == 1 || layerBits != kLayer3 || rateIndex == 3) return std::nullopt;
    FrameHeader header;
    std::copy(b, b + 4, header.bytes.begin());
    header.mpeg1 = versionBits == 3;
    header.bitrateIndex = bitrateIndex;
    header.kbps = kBitrates[header.mpeg1][bitrateIndex];
    header.rate = kRates[versionBits][rateIndex];
    header.padded = (b[2] >> 1) & 1;
    header.protectedByCrc = (b[1] & 1) == 0;
    header.mode = b[3] >> 6;
    // Free format has no size of its own to walk by.
    if (header.kbps == 0) return std::nullopt;
    return header;
}

// ---- Reading and writing through the descriptor -------------------------

bool ReadAt(int fd, qint64 offset, void* into, qint64 size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size_t(size), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        offset += got;
        size -= got;
    }
    return true;
}

bool WriteAt(int fd, qint64 offset, const void* from, qint64 size) {
    const auto* bytes = static_cast<const char*>(from);
    while (size > 0) {
        const ssize_t put = ::pwrite(fd, bytes, size_t(size), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        bytes += put;
        offset += put;
        size -= put;
    }
    return true;
}

constexpr qint64 kCopyChunk = 1 << 20;

// Moves the bytes from `at` to the end of the file `gap` bytes further on,
// last chunk first so that nothing is overwritten before it is moved.
bool OpenGap(int fd, qint64 fileSize, qint64 at, qint64 gap) {
    std::vector<char> buffer(size_t(std::min(kCopyChunk, std::max<qint64>(fileSize - at, 1))));
    for (qint64 end = fileSize; end > at;) {
        const qint64 begin = std::max(at, end - qint64(buffer.size()));
        if (!ReadAt(fd, begin, buffer.data(), end - begin) ||
            !WriteAt(fd, begin + gap, buffer.data(), end - begin))
            return false;
        end = begin;
    }
    return true;
}

// ---- The stream as LAME wrote it ----------------------------------------

struct FixedRateStream {
    qint64 audioStart = 0;
    qint64 audioEnd = 0;
    quint32 frames = 0;
    FrameHeader first;
    FrameHeader last;
    quint16 audioCrc = 0;
};

qint64 Id3v2Size(int fd) {
    std::array<quint8, 10> head{};
    if (!ReadAt(fd, 0, head.data(), head.size()) || head[0] != 'I' || head[1] != 'D' ||
        head[2] != '3')
        return 0;
    const qint64 body = (qint64(head[6] & 0x7F) << 21) | (qint64(head[7] & 0x7F) << 14) |
                        (qint64(head[8] & 0x7F) << 7) | qint64(head[9] & 0x7F);
    const bool footer = head[5] & 0x10;
    return head.size() + body + (footer ? 10 : 0);
}

bool EndsWithId3v1(int fd, qint64 size) {
    constexpr qint64 kId3v1Size = 128;
    std::array<char, 3> tag{};
    return size >= kId3v1Size && ReadAt(fd, size - kId3v1Size, tag.data(), tag.size()) &&
           QByteArrayView(tag.data(), tag.size()) == "TAG";
}

bool HoldsXingOrInfo(int fd, const FixedRateStream& stream) {
    std::array<char, 4> tag{};
    const qint64 at = stream.audioStart + 4 + stream.first.SideInfoBytes();
    if (!ReadAt(fd, at, tag.data(), tag.size())) return false;
    const QByteArrayView name(tag.data(), tag.size());
    return name == "Xing" || name == "Info";
}

quint16 CrcOfRange(int fd, qint64 begin, qint64 end, bool* ok) {
    std::vector<char> buffer(size_t(std::min(kCopyChunk, std::max<qint64>(end - begin, 1))));
    quint16 crc = 0;
    for (qint64 at = begin; at < end;) {
        const qint64 size = std::min(qint64(buffer.size()), end - at);
        if (!ReadAt(fd, at, buffer.data(), size)) {
            *ok = false;
            return 0;
        }
        crc = LameCrc16(QByteArrayView(buffer.data(), size), crc);
        at += size;
    }
    *ok = true;
    return crc;
}

// The stream's frames, when they are one unbroken fixed-rate layer III
// stream without CRCs between its tags (as LAME writes them).
std::optional<FixedRateStream> WalkFixedRateStream(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    FixedRateStream stream;
    stream.audioStart = Id3v2Size(fd);
    stream.audioEnd = info.st_size - (EndsWithId3v1(fd, info.st_size) ? 128 : 0);
    for (qint64 at = stream.audioStart; at < stream.audioEnd;) {
        std::array<quint8, 4> bytes{};
        if (!ReadAt(fd, at, bytes.data(), bytes.size())) return std::nullopt;
        const std::optional<FrameHeader> header = ParseLayer3Header(bytes.data());
        if (!header || header->protectedByCrc) return std::nullopt;
        if (stream.frames == 0) stream.first = *header;
        if (!header->SameStreamAs(stream.first)) return std::nullopt;
        stream.last = *header;
        at += header->Size();
        if (at > stream.audioEnd) return std::nullopt;
        ++stream.frames;
    }
    if (stream.frames == 0 || HoldsXingOrInfo(fd, stream)) return std::nullopt;
    bool ok = false;
    stream.audioCrc = CrcOfRange(fd, stream.audioStart, stream.audioEnd, &ok);
    if (!ok) return std::nullopt;
    return stream;
}

// ---- LAME 3.100's choices for a fixed rate, as SoX leaves them ----------

// LAME's bit rates for its presets; a rate between two takes the nearer,
// the higher on a tie.
constexpr int kPresetBitrates[] = {8,  16,  24,  32,  40,  48,  56,  64, 80,
                                   96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kPresetLowpass[] = {2000,  3700,  3900,  5500,  7000,  7500,  10000, 11000, 13500,
                                  15100, 15600, 17000, 17500, 18600, 19400, 19700, 20500};

int PresetIndex(int kbps) {
    constexpr int kLast = int(std::size(kPresetBitrates)) - 1;
    for (int i = 0; i < kLast; ++i) {
        if (kPresetBitrates[i + 1] <= kbps) continue;
        return kPresetBitrates[i + 1] - kbps > kbps - kPresetBitrates[i] ? i : i + 1;
    }
    return kLast;
}

int PresetIndexOf(int kbps) {
    return int(std::find(std::begin(kPresetBitrates), std::end(kPresetBitrates), kbps) -
               std::begin(kPresetBitrates));
}

quint8 LowpassByte(const FrameHeader& stream) {
    double lowpass = kPresetLowpass[PresetIndex(stream.kbps)];
    if (stream.Mono()) lowpass *= 1.5;
    lowpass = std::min({lowpass, 20500.0, double(stream.rate / 2)});
    const double hundreds = lowpass / 100.0 + .5;
    return hundreds > 255 ? 255 : quint8(hundreds);
}

// The tag's flags: ATH type 4 and the NSPsytune model, with safe joint
// stereo from 160 kbit/s on.
quint8 EncoderFlags(const FrameHeader& stream) {
    constexpr quint8 kAthType = 4;
    constexpr quint8 kNsPsytune = 1 << 4;
    constexpr quint8 kSafeJoint = 1 << 5;
    const bool safeJoint = !stream.Mono() && PresetIndex(stream.kbps) >= PresetIndexOf(160);
    return kAthType | kNsPsytune | (safeJoint ? kSafeJoint : 0);
}

// Noise shaping, stereo mode, the "non-optimal settings" bit (rates up to
// 32 kHz) and the source's rate, as one byte.
quint8 MiscByte(const FrameHeader& stream) {
    const int noiseShaping = PresetIndex(stream.kbps) >= PresetIndexOf(192) ? 1 : 2;
    constexpr int kStereoModeByHeader[4] = {1, 3, 2, 0};  // stereo, joint, dual, mono
    const int stereoMode = kStereoModeByHeader[stream.mode];
    const int nonOptimal = stream.rate <= 32000 ? 1 : 0;
    const int sourceRate = stream.rate <= 32000   ? 0
                           : stream.rate == 48000 ? 2
                           : stream.rate > 48000  ? 3
                                                  : 1;
    return quint8(noiseShaping | stereoMode << 2 | nonOptimal << 5 | sourceRate << 6);
}

// LAME's seek table: up to 400 running sums of the frames' bit rates, kept
// ever sparser as the stream grows, read at each percent.
std::array<quint8, 100> SeekTable(quint32 frames, int kbps) {
    constexpr int kBag = 400;
    std::vector<int> bag(kBag);
    int want = 1, seen = 0, pos = 0, sum = 0;
    for (quint32 frame = 0; frame < frames; ++frame) {
        sum += kbps;
        if (++seen < want) continue;
        if (pos < kBag) {
            bag[pos++] = sum;
            seen = 0;
        }
        if (pos == kBag) {
            for (int i = 1; i < kBag; i += 2) bag[i / 2] = bag[i];
            want *= 2;
            pos /= 2;
        }
    }
    std::array<quint8, 100> table{};
    if (pos <= 0) return table;
    for (int i = 1; i < int(table.size()); ++i) {
        const float share = float(i) / float(table.size());
        const int index = std::min(int(std::floor(share * pos)), pos - 1);
        const int point = int(256.0 * double(float(bag[index])) / double(float(sum)));
        table[i] = quint8(std::min(point, 255));
    }
    return table;
}

void PutBigEndian(QByteArray& into, qsizetype at, quint32 value, int bytes) {
    for (int i = 0; i < bytes; ++i) into[at + i] = char(value >> (8 * (bytes - 1 - i)));
}

// SoX leaves LAME's defaults: quality 3 and VBR quality 4, which the tag
// gives as 100 - 10 * 4 - 3.
constexpr int kQualityIndicator = 57;
constexpr char kEncoderVersion[] = "LAME3.100";
constexpr int kXingPartBytes = 120;
constexpr int kLamePartBytes = 36;

// The bit-rate index of the Info frame: the stream's own when a frame of it
// holds the tag, otherwise the lowest that does.
std::optional<int> InfoBitrateIndex(const FrameHeader& stream) {
    const int needed = 4 + stream.SideInfoBytes() + kXingPartBytes + kLamePartBytes;
    if (stream.SizeAt(stream.kbps) >= needed) return stream.bitrateIndex;
    for (int index = 1; index < 15; ++index)
        if (stream.SizeAt(kBitrates[stream.mpeg1][index]) >= needed) return index;
    return std::nullopt;
}

QByteArray InfoFrame(const FixedRateStream& stream, int bitrateIndex, quint32 padding) {
    const FrameHeader& first = stream.first;
    const int size = first.SizeAt(kBitrates[first.mpeg1][bitrateIndex]);
    QByteArray frame(size, '\0');
    // The stream's header at its bit rate without padding; the mode
    // extension is the last frame's, as LAME leaves it.
    frame[0] = char(0xFF);
    frame[1] = char(first.bytes[1]);
    frame[2] = char(bitrateIndex << 4 | (first.bytes[2] & 0x0D));
    frame[3] = char(stream.last.bytes[3]);
    qsizetype at = 4 + first.SideInfoBytes();
    const quint32 streamBytes = quint32(stream.audioEnd - stream.audioStart + size);
    frame.replace(at, 4, "Info");
    constexpr quint32 kFramesBytesTocQuality = 0x0F;
    PutBigEndian(frame, at + 4, kFramesBytesTocQuality, 4);
    PutBigEndian(frame, at + 8, stream.frames, 4);
    PutBigEndian(frame, at + 12, streamBytes, 4);
    const std::array<quint8, 100> toc = SeekTable(stream.frames, first.kbps);
    std::copy(toc.begin(), toc.end(), frame.begin() + at + 16);
    PutBigEndian(frame, at + 116, kQualityIndicator, 4);
    at += kXingPartBytes;
    frame.replace(at, 9, kEncoderVersion);
    constexpr quint8 kRevision0FixedRate = 0x01;
    frame[at + 9] = char(kRevision0FixedRate);
    frame[at + 10] = char(LowpassByte(first));
    // Peak and both ReplayGain fields stay 0: SoX has LAME find neither.
    frame[at + 19] = char(EncoderFlags(first));
    frame[at + 20] = char(std::min(first.kbps, 255));
    PutBigEndian(frame, at + 21, quint32(kLameEncoderDelay) << 12 | padding, 3);
    frame[at + 24] = char(MiscByte(first));
    PutBigEndian(frame, at + 26, quint32(first.kbps), 2);  // the preset LAME names for it
    PutBigEndian(frame, at + 28, streamBytes, 4);
    PutBigEndian(frame, at + 32, stream.audioCrc, 2);
    const qsizetype tagEnd = at + kLamePartBytes - 2;
    PutBigEndian(frame, tagEnd, LameCrc16(QByteArrayView(frame).first(tagEnd)), 2);
    return frame;
}

constexpr std::array<quint16, 256> MakeCrcTable() {
    std::array<quint16, 256> table{};
    for (int i = 0; i < 256; ++i) {
        quint16 crc = quint16(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : crc >> 1;
        table[i] = crc;
    }
    return table;
}

}  // namespace

quint16 LameCrc16(QByteArrayView bytes, quint16 crc) {
    static constexpr std::array<quint16, 256> kTable = MakeCrcTable();
    for (const char byte : bytes) crc = quint16((crc >> 8) ^ kTable[(crc ^ quint8(byte)) & 0xFF]);
    return crc;
}

Expected<bool> AddInfoFrame(int fd, quint64 encodedFrames) {
    const std::optional<FixedRateStream> stream = WalkFixedRateStream(fd);
    if (!stream) return false;
    const int frameSamples = stream->first.SamplesPerFrame();
    const quint64 samples = quint64(stream->frames) * quint64(frameSamples);
    // LAME pads the end by at least a granule and at most a frame more; any
    // other sum means the count is not the one the encoder had.
    const quint64 padded = quint64(kLameEncoderDelay) + encodedFrames;
    if (samples < padded) return false;
    const quint64 padding = samples - padded;
    if (padding < 576 || padding >= quint64(576 + frameSamples)) return false;
    const std::optional<int> bitrateIndex = InfoBitrateIndex(stream->first);
    if (!bitrateIndex) return false;
    const QByteArray frame = InfoFrame(*stream, *bitrateIndex, quint32(padding));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !OpenGap(fd, info.st_size, stream->audioStart, frame.size()) ||
        !WriteAt(fd, stream->audioStart, frame.constData(), frame.size()))
        return Fail(
            QStringLiteral("the result could not be written: %1").arg(qt_error_string(errno)));
    return true;
}
