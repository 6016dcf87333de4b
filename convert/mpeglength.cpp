// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/mpeglength.h"

#include <QtEndian>
#include <algorithm>
#include <array>

#include "convert/filewindow.h"

namespace {

constexpr qsizetype kFrameHeaderSize = 4;
constexpr quint32 kSyncMask = 0xFFE00000;

constexpr qsizetype kId3v2HeaderSize = 10;
constexpr qsizetype kId3v2FooterSize = 10;
constexpr int kId3v2SizeOffset = 6;
constexpr quint8 kId3v2FooterFlag = 0x10;
// Some writers put a tag in front of another; more than this is not music.
constexpr int kMaxLeadingTags = 8;
// How far to look for the first frame, and for the next one after damage.
constexpr qint64 kSyncBudget = 64 * 1024;
// More frames than hours of audio hold; a cap only a hostile file reaches.
constexpr qint64 kMaxFrames = qint64(1) << 26;

constexpr qsizetype kXingSideInfoMonoV1 = 17;
constexpr qsizetype kXingSideInfoStereoV1 = 32;
constexpr qsizetype kXingSideInfoMonoV2 = 9;
constexpr qsizetype kXingSideInfoStereoV2 = 17;
constexpr qsizetype kVbriOffset = kFrameHeaderSize + 32;
constexpr qsizetype kTagIdSize = 4;

enum class Version { V1, V2, V25 };
enum class Layer { I, II, III };

constexpr int kChannelModeMono = 3;
constexpr int kEmphasisReserved = 2;
constexpr int kBitsPerKilobit = 1000;

// Kilobits per second by [V1 layer I, II, III, V2/2.5 layer I, II and III][index].
constexpr std::array<std::array<int, 15>, 4> kBitRates{{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
}};
constexpr std::array<int, 16> kLowBitRatesV2{0,  8,  16, 24,  32,  40,  48,  56,
                                             64, 80, 96, 112, 128, 144, 160, 0};
constexpr std::array<int, 3> kSampleRatesV1{44100, 48000, 32000};
constexpr int kV2RateDivisor = 2;
constexpr int kV25RateDivisor = 4;

constexpr int kLayerOneSamples = 384;
constexpr int kLongFrameSamples = 1152;
constexpr int kShortFrameSamples = 576;
constexpr qint64 kLayerOneSlotBytes = 4;
constexpr int kBitsPerByte = 8;

struct FrameHeader {
    Version version = Version::V1;
    Layer layer = Layer::III;
    int bitRateKbps = 0;
    int sampleRate = 0;
    bool padded = false;
    bool mono = false;

    // Frames of one stream share these; a header that differs is noise.
    bool SameStream(const FrameHeader& other) const {
        return version == other.version && layer == other.layer && sampleRate == other.sampleRate;
    }
    int Samples() const {
        if (layer == Layer::I) return kLayerOneSamples;
        if (layer == Layer::III && version != Version::V1) return kShortFrameSamples;
        return kLongFrameSamples;
    }
    // Frames come in slots (layer I's of 4 bytes); padding adds one slot.
    qint64 Bytes() const {
        const qint64 slot = layer == Layer::I ? kLayerOneSlotBytes : 1;
        const qint64 bits = qint64(bitRateKbps) * kBitsPerKilobit;
        const qint64 slotCount = Samples() / kBitsPerByte / slot * bits / sampleRate;
        return (slotCount + (padded ? 1 : 0)) * slot;
    }
};

int BitRate(Version version, Layer layer, int index) {
    const int layerRow = layer == Layer::I ? 0 : layer == Layer::II ? 1 : 2;
    if (version == Version::V1) return kBitRates[layerRow][index];
    return layer == Layer::I ? kBitRates[3][index] : kLowBitRatesV2[index];
}

// A field of the 32-bit frame header: its lowest bit and its width.
struct HeaderField {
    int shift;
    int bits;
    int Of(quint32 word) const { return static_cast<int>((word >> shift) & ((1U << bits) - 1)); }
};
constexpr HeaderField kVersionField{19, 2};
constexpr HeaderField kLayerField{17, 2};
constexpr HeaderField kBitRateField{12, 4};
constexpr HeaderField kRateField{10, 2};
constexpr HeaderField kPaddingField{9, 1};
constexpr HeaderField kChannelModeField{6, 2};
constexpr HeaderField kEmphasisField{0, 2};
// Field values: version 3 is MPEG-1, 2 MPEG-2, 0 MPEG-2.5 and 1 reserved;
// layer 3 is layer I, 2 layer II, 1 layer III and 0 reserved.
constexpr int kVersionReserved = 1;
constexpr int kVersion1 = 3;
constexpr int kVersion2 = 2;
constexpr int kLayerReserved = 0;
constexpr int kLayerOne = 3;
constexpr int kLayerTwo = 2;
constexpr int kBitRateFree = 0;
constexpr int kBitRateBad = 15;
constexpr int kRateReserved = 3;

std::optional<FrameHeader> ParseHeader(quint32 word) {
    if ((word & kSyncMask) != kSyncMask) return std::nullopt;
    const int versionBits = kVersionField.Of(word);
    const int layerBits = kLayerField.Of(word);
    const int bitRateIndex = kBitRateField.Of(word);
    const int rateIndex = kRateField.Of(word);
    // Reserved values, and the free format whose frames have no size here.
    if (versionBits == kVersionReserved || layerBits == kLayerReserved ||
        bitRateIndex == kBitRateFree || bitRateIndex == kBitRateBad || rateIndex == kRateReserved ||
        kEmphasisField.Of(word) == kEmphasisReserved)
        return std::nullopt;
    FrameHeader header;
    header.version = versionBits == kVersion1   ? Version::V1
                     : versionBits == kVersion2 ? Version::V2
                                                : Version::V25;
    header.layer = layerBits == kLayerOne   ? Layer::I
                   : layerBits == kLayerTwo ? Layer::II
                                            : Layer::III;
    header.bitRateKbps = BitRate(header.version, header.layer, bitRateIndex);
    const int divisor = header.version == Version::V1   ? 1
                        : header.version == Version::V2 ? kV2RateDivisor
                                                        : kV25RateDivisor;
    header.sampleRate = kSampleRatesV1[rateIndex] / divisor;
    header.padded = kPaddingField.Of(word) != 0;
    header.mono = kChannelModeField.Of(word) == kChannelModeMono;
    return header;
}

std::optional<FrameHeader> HeaderAt(FileWindow& file, qint64 offset) {
    const QByteArrayView bytes = file.Read(offset, kFrameHeaderSize);
    if (bytes.size() < kFrameHeaderSize) return std::nullopt;
    return ParseHeader(qFromBigEndian<quint32>(bytes.data()));
}

// A frame of the stream `like` (any stream when not given) that fits in the
// file and is followed by another of its stream, or by the end of the file.
std::optional<FrameHeader> FrameAt(FileWindow& file, qint64 offset,
                                   const std::optional<FrameHeader>& like) {
    const std::optional<FrameHeader> header = HeaderAt(file, offset);
    if (!header || (like && !like->SameStream(*header))) return std::nullopt;
    const qint64 next = offset + header->Bytes();
    if (next > file.Size()) return std::nullopt;
    if (next == file.Size()) return header;
    const std::optional<FrameHeader> following = HeaderAt(file, next);
    if (!following || !following->SameStream(*header)) return std::nullopt;
    return header;
}

// The first offset from `offset` where a frame of the stream starts, looking
// no further than kSyncBudget bytes.
std::optional<qint64> FindFrame(FileWindow& file, qint64 offset,
                                const std::optional<FrameHeader>& like) {
    const qint64 end = std::min(file.Size(), offset + kSyncBudget);
    for (qint64 at = offset; at < end; ++at) {
        const QByteArrayView byte = file.Read(at, 1);
        if (byte.isEmpty()) break;
        if (static_cast<quint8>(byte[0]) == 0xFF && FrameAt(file, at, like)) return at;
    }
    return std::nullopt;
}

quint32 SyncSafe(QByteArrayView bytes) {
    quint32 value = 0;
    for (const char byte : bytes) value = (value << 7) | (static_cast<quint8>(byte) & 0x7F);
    return value;
}

// Where the audio starts after the ID3v2 tags in front of it.
qint64 AfterLeadingTags(FileWindow& file) {
    qint64 offset = 0;
    for (int tag = 0; tag < kMaxLeadingTags; ++tag) {
        const QByteArrayView header = file.Read(offset, kId3v2HeaderSize);
        if (header.size() < kId3v2HeaderSize || !header.startsWith("ID3")) break;
        const qint64 size =
            kId3v2HeaderSize + SyncSafe(header.sliced(kId3v2SizeOffset, 4)) +
            ((static_cast<quint8>(header[5]) & kId3v2FooterFlag) ? kId3v2FooterSize : 0);
        if (size >= file.Size() - offset) return file.Size();
        offset += size;
    }
    return offset;
}

bool IsTrailingTag(FileWindow& file, qint64 offset) {
    const QByteArrayView head = file.Read(offset, 8);
    return head.startsWith("TAG") || head.startsWith("APETAGEX") || head.startsWith("ID3") ||
           head.startsWith("LYRICS");
}

qsizetype XingOffset(const FrameHeader& header) {
    const qsizetype sideInfo = header.version == Version::V1
                                   ? (header.mono ? kXingSideInfoMonoV1 : kXingSideInfoStereoV1)
                                   : (header.mono ? kXingSideInfoMonoV2 : kXingSideInfoStereoV2);
    return kFrameHeaderSize + sideInfo;
}

// Whether the frame is a Xing, Info or VBRI frame, which holds no audio.
bool IsInfoFrame(FileWindow& file, qint64 offset, const FrameHeader& header) {
    if (header.layer != Layer::III) return false;
    const QByteArrayView frame =
        file.Read(offset, std::min<qint64>(header.Bytes(), FileWindow::kMaxRead));
    const qsizetype xing = XingOffset(header);
    const bool xingOrInfo =
        frame.size() >= xing + kTagIdSize &&
        (frame.sliced(xing).startsWith("Xing") || frame.sliced(xing).startsWith("Info"));
    const bool vbri =
        frame.size() >= kVbriOffset + kTagIdSize && frame.sliced(kVbriOffset).startsWith("VBRI");
    return xingOrInfo || vbri;
}

}  // namespace

bool StartsLikeMpeg(FileWindow& file) {
    const QByteArrayView head = file.Read(0, kFrameHeaderSize);
    return head.startsWith("ID3") ||
           (head.size() == kFrameHeaderSize && ParseHeader(qFromBigEndian<quint32>(head.data())));
}

// LAME's encoder delay and padding stay in, as its tag may give them: SoX
// and libmad play them, so a source MP3 and its result are measured alike.
std::optional<double> MpegSeconds(FileWindow& file) {
    const std::optional<qint64> first = FindFrame(file, AfterLeadingTags(file), std::nullopt);
    if (!first) return std::nullopt;
    const FrameHeader stream = *HeaderAt(file, *first);

    qint64 samples = 0;
    qint64 offset = *first;
    if (IsInfoFrame(file, *first, stream)) offset += stream.Bytes();
    for (qint64 frames = 0; frames < kMaxFrames && offset < file.Size(); ++frames) {
        const std::optional<FrameHeader> header = HeaderAt(file, offset);
        if (header && header->SameStream(stream) && header->Bytes() <= file.Size() - offset) {
            samples += header->Samples();
            offset += header->Bytes();
            continue;
        }
        // A frame cut off by the end of the file does not play whole.
        if (header && header->SameStream(stream)) break;
        if (IsTrailingTag(file, offset)) break;
        const std::optional<qint64> next = FindFrame(file, offset + 1, stream);
        if (!next) break;
        offset = *next;
    }
    return static_cast<double>(samples) / stream.sampleRate;
}

namespace {

// The header of the stream's first frame.
std::optional<FrameHeader> FirstFrame(FileWindow& file) {
    const std::optional<qint64> first = FindFrame(file, AfterLeadingTags(file), std::nullopt);
    if (!first) return std::nullopt;
    return HeaderAt(file, *first);
}

}  // namespace

std::optional<AudioSignal> MpegSignal(FileWindow& file) {
    const std::optional<FrameHeader> frame = FirstFrame(file);
    if (!frame) return std::nullopt;
    const FrameHeader& stream = *frame;
    constexpr int kMono = 1;
    constexpr int kStereo = 2;
    return AudioSignal{stream.sampleRate, stream.mono ? kMono : kStereo};
}

std::optional<MpegKind> MpegKindOf(FileWindow& file) {
    const std::optional<FrameHeader> frame = FirstFrame(file);
    if (!frame) return std::nullopt;
    const FrameHeader& stream = *frame;
    constexpr int kMpeg1 = 1;
    constexpr int kMpeg2 = 2;
    constexpr int kMpeg25 = 25;
    const int version = stream.version == Version::V1   ? kMpeg1
                        : stream.version == Version::V2 ? kMpeg2
                                                        : kMpeg25;
    const int layer = stream.layer == Layer::I ? 1 : stream.layer == Layer::II ? 2 : 3;
    return MpegKind{version, layer, stream.mono ? 1 : 2};
}
