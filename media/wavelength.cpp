// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/wavelength.h"

#include <QtEndian>
#include <algorithm>
#include <limits>

#include "media/chunkwalk.h"
#include "media/filewindow.h"

namespace {

constexpr qint64 kRiffHeaderSize = 12;
// Real files hold a handful of chunks; this many only a hostile one does.
constexpr int kMaxChunks = 1 << 20;
// A size a writer leaves when it does not know it yet (or, in RF64, when the
// size is in the ds64 chunk).
constexpr quint32 kUnknownSize = 0xFFFFFFFF;

constexpr qsizetype kFmtReadSize = 40;
constexpr qsizetype kPlainFmtSize = 16;
constexpr qsizetype kFmtExtensionSize = 20;
constexpr qsizetype kExtensibleFmtSize = 40;
constexpr qsizetype kFmtSamplesPerBlockOffset = 18;
constexpr qsizetype kExtensibleSubFormatOffset = 24;
constexpr qsizetype kFactSize = 4;
constexpr qsizetype kDs64ReadSize = 24;
constexpr qsizetype kDs64DataSizeOffset = 8;
constexpr qsizetype kDs64SampleCountOffset = 16;

constexpr quint16 kFormatPcm = 0x0001;
constexpr quint16 kFormatMsAdpcm = 0x0002;
constexpr quint16 kFormatFloat = 0x0003;
constexpr quint16 kFormatALaw = 0x0006;
constexpr quint16 kFormatMuLaw = 0x0007;
constexpr quint16 kFormatImaAdpcm = 0x0011;
constexpr quint16 kFormatGsm = 0x0031;
constexpr quint16 kFormatExtensible = 0xFFFE;

constexpr int kBitsPerByte = 8;
// Each channel's block header: IMA keeps one sample and the step index in 4
// bytes; MS ADPCM keeps a predictor, a delta and two samples in 7.
constexpr quint64 kImaHeaderBytesPerChannel = 4;
// After the header, each channel's next 4 bytes hold 8 samples.
constexpr quint64 kImaSamplesPerWord = 8;
constexpr quint64 kMsHeaderBytesPerChannel = 7;
constexpr quint64 kMsSamplesInHeader = 2;
constexpr quint64 kAdpcmSamplesPerByte = 2;

struct WaveFormat {
    quint16 tag = 0;
    quint16 channels = 0;
    quint32 sampleRate = 0;
    quint32 byteRate = 0;
    quint16 blockAlign = 0;
    quint16 bitsPerSample = 0;
    quint16 samplesPerBlock = 0;  // 0: not given
};

struct WaveChunks {
    std::optional<WaveFormat> format;
    std::optional<quint64> dataBytes;
    // The data chunk's stated size, when the file ends before it.
    std::optional<quint64> promisedDataBytes;
    std::optional<quint32> factSamples;
    std::optional<quint64> ds64DataSize;
    std::optional<quint64> ds64Samples;
    // A LIST, ID3, bext or iXML chunk was seen, or a chunk whose name is no name: past
    // it, the walk may not be where a tag reader is.
    bool mayHoldTags = false;
};

template <typename T>
T LittleAt(QByteArrayView bytes, qsizetype offset) {
    return qFromLittleEndian<T>(bytes.data() + offset);
}

WaveFormat ParseFormat(QByteArrayView fmt) {
    WaveFormat format;
    if (fmt.size() < kPlainFmtSize) return format;
    format.tag = LittleAt<quint16>(fmt, 0);
    format.channels = LittleAt<quint16>(fmt, 2);
    format.sampleRate = LittleAt<quint32>(fmt, 4);
    format.byteRate = LittleAt<quint32>(fmt, 8);
    format.blockAlign = LittleAt<quint16>(fmt, 12);
    format.bitsPerSample = LittleAt<quint16>(fmt, 14);
    // The sub-format GUID starts with the plain format code.
    if (format.tag == kFormatExtensible && fmt.size() >= kExtensibleFmtSize)
        format.tag = LittleAt<quint16>(fmt, kExtensibleSubFormatOffset);
    else if (fmt.size() >= kFmtExtensionSize)
        format.samplesPerBlock = LittleAt<quint16>(fmt, kFmtSamplesPerBlockOffset);
    return format;
}

// Reads what a chunk tells about the length; true when the walk ends here
// because the data runs to the end of the file.
bool TakeChunk(FileWindow& file, QByteArrayView id, quint64 size, qint64 body, WaveChunks& chunks) {
    const quint64 present = static_cast<quint64>(file.Size() - body);
    if (id == "LIST" || id == "id3 " || id == "ID3 " || id == "bext" || id == "iXML" ||
        !IsChunkName(id))
        chunks.mayHoldTags = true;
    if (id == "fmt ") {
        chunks.format = ParseFormat(
            file.Read(body, static_cast<qsizetype>(std::min<quint64>(size, kFmtReadSize))));
    } else if (id == "fact" && size >= kFactSize) {
        const QByteArrayView fact = file.Read(body, kFactSize);
        if (fact.size() == kFactSize) chunks.factSamples = LittleAt<quint32>(fact, 0);
    } else if (id == "ds64" && size >= kDs64ReadSize) {
        const QByteArrayView ds64 = file.Read(body, kDs64ReadSize);
        if (ds64.size() == kDs64ReadSize) {
            chunks.ds64DataSize = LittleAt<quint64>(ds64, kDs64DataSizeOffset);
            chunks.ds64Samples = LittleAt<quint64>(ds64, kDs64SampleCountOffset);
        }
    } else if (id == "data") {
        if (size == kUnknownSize && chunks.ds64DataSize) size = *chunks.ds64DataSize;
        const bool toEnd = size == 0 || size == kUnknownSize || size > present;
        chunks.dataBytes = toEnd ? present : size;
        if (size != 0 && size != kUnknownSize && size > present) chunks.promisedDataBytes = size;
        return toEnd;
    }
    return false;
}

// Every step moves forward, within the file, at most kMaxChunks times; a
// size that points past the end ends the walk.
WaveChunks WalkWaveChunks(FileWindow& file) {
    WaveChunks chunks;
    const ChunkWalk walk{kRiffHeaderSize, file.Size(), ByteOrder::Little, PadByte::Always,
                         kMaxChunks};
    qint64 reached = kRiffHeaderSize;
    bool dataToEnd = false;
    const bool outOfSteps = WalkChunks(file, walk, [&](const RiffChunk& chunk) {
        reached = chunk.body + qint64(chunk.size) + qint64(chunk.size % 2);
        dataToEnd = TakeChunk(file, chunk.Name(), chunk.size, chunk.body, chunks);
        return dataToEnd;
    });
    // Only a walk that ended at the file's end, at a chunk's end, saw every
    // chunk that a tag reader, which reads pad bytes its own way, may see.
    const bool atTheEnd = dataToEnd || reached == file.Size() || reached == file.Size() + 1;
    if (outOfSteps || !atTheEnd) chunks.mayHoldTags = true;
    return chunks;
}

bool IsPlainSamples(quint16 tag) {
    return tag == kFormatPcm || tag == kFormatFloat || tag == kFormatALaw || tag == kFormatMuLaw;
}

// Bytes per frame the way SoX reads them: whole bytes per sample, one sample
// per channel, whatever the header's block align says.
quint64 FrameBytes(const WaveFormat& format) {
    const quint64 sampleBytes = (format.bitsPerSample + kBitsPerByte - 1) / kBitsPerByte;
    const quint64 frameBytes = sampleBytes * format.channels;
    return frameBytes ? frameBytes : format.blockAlign;
}

// Samples per channel in `bytes` of IMA ADPCM, a last partial block counted
// as the decoders count it.
std::optional<quint64> ImaSamples(const WaveFormat& format, quint64 bytes) {
    const quint64 header = kImaHeaderBytesPerChannel * format.channels;
    if (format.blockAlign <= header) return std::nullopt;
    const auto inBlock = [&](quint64 blockBytes) -> quint64 {
        if (blockBytes < header) return 0;
        return (blockBytes - header) / header * kImaSamplesPerWord + 1;
    };
    const quint64 full =
        format.samplesPerBlock ? format.samplesPerBlock : inBlock(format.blockAlign);
    return bytes / format.blockAlign * full + std::min(inBlock(bytes % format.blockAlign), full);
}

std::optional<quint64> MsAdpcmSamples(const WaveFormat& format, quint64 bytes) {
    const quint64 header = kMsHeaderBytesPerChannel * format.channels;
    if (format.blockAlign <= header) return std::nullopt;
    const auto inBlock = [&](quint64 blockBytes) -> quint64 {
        if (blockBytes < header) return 0;
        return (blockBytes - header) * kAdpcmSamplesPerByte / format.channels + kMsSamplesInHeader;
    };
    const quint64 full =
        format.samplesPerBlock ? format.samplesPerBlock : inBlock(format.blockAlign);
    return bytes / format.blockAlign * full + std::min(inBlock(bytes % format.blockAlign), full);
}

// Samples per channel that whole blocks hold, for the formats whose blocks
// have a known number of samples.
std::optional<quint64> BlockSamples(const WaveFormat& format, quint64 bytes) {
    if (format.channels == 0 || format.blockAlign == 0) return std::nullopt;
    switch (format.tag) {
        case kFormatImaAdpcm:
            return ImaSamples(format, bytes);
        case kFormatMsAdpcm:
            return MsAdpcmSamples(format, bytes);
        case kFormatGsm:
            if (format.samplesPerBlock == 0) return std::nullopt;
            return bytes / format.blockAlign * format.samplesPerBlock;
        default:
            return std::nullopt;
    }
}

// The sample count a writer recorded, in fact or (for RF64) in ds64.
std::optional<quint64> RecordedSamples(const WaveChunks& chunks) {
    if (!chunks.factSamples || *chunks.factSamples == 0) return std::nullopt;
    if (*chunks.factSamples != kUnknownSize) return *chunks.factSamples;
    if (chunks.ds64Samples && *chunks.ds64Samples != 0) return *chunks.ds64Samples;
    return std::nullopt;
}

std::optional<double> CompressedSeconds(const WaveChunks& chunks, quint64 dataBytes) {
    const WaveFormat& format = *chunks.format;
    const std::optional<quint64> recorded = RecordedSamples(chunks);
    const std::optional<quint64> inBlocks = BlockSamples(format, dataBytes);
    // A recorded count promises; the blocks tell what a cut file still holds.
    if (recorded && inBlocks)
        return static_cast<double>(std::min(*recorded, *inBlocks)) / format.sampleRate;
    if (recorded) return static_cast<double>(*recorded) / format.sampleRate;
    if (inBlocks) return static_cast<double>(*inBlocks) / format.sampleRate;
    if (format.byteRate == 0) return std::nullopt;
    return static_cast<double>(dataBytes) / format.byteRate;
}

// The seconds that `dataBytes` of the file's data chunk play.
std::optional<double> SecondsIn(const WaveChunks& chunks, quint64 dataBytes) {
    const WaveFormat& format = *chunks.format;
    if (!IsPlainSamples(format.tag)) return CompressedSeconds(chunks, dataBytes);
    const quint64 frameBytes = FrameBytes(format);
    if (frameBytes == 0) return std::nullopt;
    // Only whole frames play; a cut-off last one does not count.
    return static_cast<double>(dataBytes / frameBytes) / format.sampleRate;
}

}  // namespace

bool IsWaveFile(FileWindow& file) {
    const QByteArrayView head = file.Read(0, kRiffHeaderSize);
    return head.size() == kRiffHeaderSize && (head.startsWith("RIFF") || head.startsWith("RF64")) &&
           head.sliced(8) == "WAVE";
}

WaveHeader ReadWaveHeader(FileWindow& file) {
    const WaveChunks chunks = WalkWaveChunks(file);
    WaveHeader header;
    header.mayHoldTags = chunks.mayHoldTags;
    if (!chunks.format) return header;
    header.formatTag = chunks.format->tag;
    const quint32 rate = chunks.format->sampleRate;
    header.signal =
        AudioSignal{int(std::min<quint32>(rate, quint32(std::numeric_limits<int>::max()))),
                    int(chunks.format->channels)};
    if (!chunks.dataBytes || rate == 0) return header;
    const std::optional<double> seconds = SecondsIn(chunks, *chunks.dataBytes);
    if (!seconds) return header;
    header.length = AudioLength{*seconds};
    if (IsPlainSamples(chunks.format->tag) && FrameBytes(*chunks.format) > 0)
        header.length->frames = qint64(*chunks.dataBytes / FrameBytes(*chunks.format));
    if (chunks.promisedDataBytes) {
        const std::optional<double> promised = SecondsIn(chunks, *chunks.promisedDataBytes);
        if (promised && *promised > *seconds) header.length->promisedSeconds = promised;
    }
    return header;
}
