// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/audiolength.h"

#include <taglib/fileref.h>
#include <taglib/tfilestream.h>

#include <QFile>
#include <algorithm>

#include "convert/tagscan.h"

namespace {

constexpr long kRiffHeaderSize = 12;
constexpr long kChunkHeaderSize = 8;
// A data size a writer leaves when it does not know the size yet (or, in
// RF64, when the size is in the ds64 chunk).
constexpr unsigned int kUnknownChunkSize = 0xFFFFFFFF;
constexpr unsigned int kFmtReadSize = 40;
constexpr unsigned int kPlainFmtSize = 16;
constexpr unsigned int kExtensibleFmtSize = 40;
constexpr unsigned int kExtensibleSubFormatOffset = 24;
constexpr unsigned int kDs64DataSizeOffset = 8;
constexpr unsigned int kDs64ReadSize = 16;

constexpr unsigned short kFormatPcm = 0x0001;
constexpr unsigned short kFormatFloat = 0x0003;
constexpr unsigned short kFormatALaw = 0x0006;
constexpr unsigned short kFormatMuLaw = 0x0007;
constexpr unsigned short kFormatExtensible = 0xFFFE;

constexpr double kMillisecondsPerSecond = 1000.0;

// --- WAV length -------------------------------------------------------------

struct WaveFormat {
    unsigned short tag = 0;
    unsigned int sampleRate = 0;
    unsigned int byteRate = 0;
    unsigned short blockAlign = 0;
};

WaveFormat ParseFormat(const TagLib::ByteVector& fmt) {
    WaveFormat format;
    if (fmt.size() < kPlainFmtSize) return format;
    format.tag = fmt.toUShort(0U, false);
    format.sampleRate = fmt.toUInt(4U, false);
    format.byteRate = fmt.toUInt(8U, false);
    format.blockAlign = fmt.toUShort(12U, false);
    // The sub-format GUID starts with the plain format code.
    if (format.tag == kFormatExtensible && fmt.size() >= kExtensibleFmtSize)
        format.tag = fmt.toUShort(kExtensibleSubFormatOffset, false);
    return format;
}

std::optional<double> SecondsOf(const WaveFormat& format, long long dataBytes) {
    if (format.sampleRate == 0) return std::nullopt;
    switch (format.tag) {
        case kFormatPcm:
        case kFormatFloat:
        case kFormatALaw:
        case kFormatMuLaw:
            if (format.blockAlign == 0) return std::nullopt;
            // Only whole frames play; a cut-off last one does not count.
            return static_cast<double>(dataBytes / format.blockAlign) / format.sampleRate;
        default:
            // Compressed audio: blocks are not frames, but the byte rate holds.
            if (format.byteRate == 0) return std::nullopt;
            return static_cast<double>(dataBytes) / format.byteRate;
    }
}

// Walks the chunks instead of asking TagLib, which gives no length when the
// data chunk claims more than the file holds (a recording that was cut off).
// The audio is what the file really holds: the claimed size, but no more than
// is there, and all that is there when the size is 0 or unknown.
std::optional<double> WaveSeconds(TagLib::IOStream& stream) {
    const long long fileSize = stream.length();
    std::optional<WaveFormat> format;
    std::optional<long long> dataBytes;
    std::optional<long long> ds64DataSize;
    long long offset = kRiffHeaderSize;
    while (offset + kChunkHeaderSize <= fileSize && !(format && dataBytes)) {
        stream.seek(offset);
        const TagLib::ByteVector header = stream.readBlock(kChunkHeaderSize);
        const TagLib::ByteVector id = header.mid(0, 4);
        const unsigned int size = header.toUInt(4U, false);
        const long long body = offset + kChunkHeaderSize;
        long long chunkSize = size;
        if (id == "fmt ") {
            format = ParseFormat(stream.readBlock(std::min(size, kFmtReadSize)));
        } else if (id == "ds64") {
            const TagLib::ByteVector ds64 = stream.readBlock(std::min(size, kDs64ReadSize));
            if (ds64.size() == kDs64ReadSize)
                ds64DataSize = ds64.toLongLong(kDs64DataSizeOffset, false);
        } else if (id == "data") {
            if (size == kUnknownChunkSize && ds64DataSize) chunkSize = *ds64DataSize;
            const long long present = fileSize - body;
            const bool toEnd =
                chunkSize == 0 || chunkSize == kUnknownChunkSize || chunkSize > present;
            dataBytes = toEnd ? present : chunkSize;
            // Audio to the end of the file: no chunk follows it.
            if (toEnd) break;
        }
        // Chunks of odd size are followed by one pad byte.
        offset = body + chunkSize + (chunkSize & 1);
    }
    if (!format || !dataBytes) return std::nullopt;
    return SecondsOf(*format, *dataBytes);
}

std::optional<double> SecondsOf(const TagLib::AudioProperties* properties) {
    // TagLib gives 0 when it does not know.
    if (!properties || properties->lengthInMilliseconds() <= 0) return std::nullopt;
    return properties->lengthInMilliseconds() / kMillisecondsPerSecond;
}

}  // namespace

bool IsWave(TagLib::IOStream& stream) {
    stream.seek(0);
    const TagLib::ByteVector head = stream.readBlock(kRiffHeaderSize);
    return head.size() == kRiffHeaderSize && (head.startsWith("RIFF") || head.startsWith("RF64")) &&
           head.containsAt("WAVE", 8);
}

std::optional<double> AudioSeconds(const QString& path) {
    TagLib::FileStream stream(QFile::encodeName(path).constData(), true);
    if (!stream.isOpen()) return std::nullopt;
    if (IsWave(stream)) return WaveSeconds(stream);
    // TagLib reads a file's tags on the way to its audio: it is handed only
    // those a bounded scan kept, so no tag can exhaust the memory.
    const ScannedTags scanned = ScanTags(stream);
    // TagLib reads an Ogg file's whole comment; when that is over the limits
    // the length is not known.
    if (scanned.container == TagContainer::Ogg && !scanned.oggCommentWithinLimits)
        return std::nullopt;
    TagLib::IOStream& readable = scanned.view ? *scanned.view : stream;
    readable.seek(0);
    const TagLib::FileRef ref(&readable, true, TagLib::AudioProperties::Accurate);
    // TagLib takes a file by its name alone, so a text file called .mp3 opens;
    // one in which it finds no sample rate holds no audio it can read.
    if (ref.isNull() || !ref.audioProperties() || ref.audioProperties()->sampleRate() <= 0)
        return std::nullopt;
    return SecondsOf(ref.audioProperties());
}
