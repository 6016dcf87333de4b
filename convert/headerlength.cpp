// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/headerlength.h"

#include <QByteArrayList>
#include <QtEndian>
#include <algorithm>

#include "convert/filewindow.h"

namespace {

constexpr int kBitsPerByte = 8;

// --- NIST SPHERE: a text header of "name -type value" lines ------------------

constexpr char kNistMagic[] = "NIST_1A\n";
constexpr qsizetype kNistMagicSize = 8;
// The header's size is a number on the second line; SPHERE headers are a
// few kilobytes at most.
constexpr qsizetype kNistSizeLineSize = 8;
constexpr qint64 kMaxNistHeaderSize = FileWindow::kMaxRead;

// Returns the first line whose three words read name, "-i", value with a value that parses as a
// non-negative integer; simplified() folds runs of spaces and tabs, so "sample_rate   -i 16000"
// still splits into three words. Lines of another type or with a bad value are skipped, so a later
// line of the same name may still match.
std::optional<qint64> NistField(const QByteArray& header, const QByteArray& name) {
    for (const QByteArray& line : header.split('\n')) {
        const QByteArrayList words = line.simplified().split(' ');
        if (words.size() == 3 && words[0] == name && words[1] == "-i") {
            bool ok = false;
            const qint64 value = words[2].toLongLong(&ok);
            if (ok && value >= 0) return value;
        }
    }
    return std::nullopt;
}

std::optional<double> NistSeconds(FileWindow& file) {
    bool ok = false;
    // Bytes 8 to 15 hold the header size as text, e.g. "   1024\n", which trims to 1024.
    const qint64 headerSize =
        file.Read(kNistMagicSize, kNistSizeLineSize).toByteArray().trimmed().toLongLong(&ok);
    // The size must lie past the magic, within one read and within the file; anything else is not
    // taken as a SPHERE header.
    if (!ok || headerSize <= kNistMagicSize || headerSize > kMaxNistHeaderSize ||
        headerSize > file.Size())
        return std::nullopt;
    const QByteArray header = file.Read(0, headerSize).toByteArray();
    const std::optional<qint64> samples = NistField(header, "sample_count");
    const std::optional<qint64> rate = NistField(header, "sample_rate");
    // A missing sample width becomes 0 and refuses the file below, while a missing channel count
    // is taken as one channel.
    const qint64 sampleBytes = NistField(header, "sample_n_bytes").value_or(0);
    const qint64 channels = NistField(header, "channel_count").value_or(1);
    // These zero checks guard the divisions on the next two lines.
    if (!samples || !rate || *rate == 0 || sampleBytes == 0 || channels == 0) return std::nullopt;
    // Whole frames that follow the header, rounded down. For example, a 1024-byte header in a
    // 33024-byte file of 2-byte samples in 2 channels gives 32000 / 4 = 8000. With sample_count
    // 16000 at 16000 Hz, this yields min(16000, 8000) / 16000 = 0.5 s.
    const qint64 present = (file.Size() - headerSize) / (sampleBytes * channels);
    return static_cast<double>(std::min(*samples, present)) / *rate;
}

// --- MAUD: an IFF form with the header in MHDR and the samples in MDAT -------

constexpr qsizetype kIffHeaderSize = 12;
// A chunk header is a 4-byte id and a 4-byte big-endian body size.
constexpr qsizetype kIffChunkHeaderSize = 8;
// Bounds the walk, so a file of many tiny chunks cannot keep it going.
constexpr int kMaxIffChunks = 1024;
// MHDR body layout: a 32-bit sample count at 0, then 16-bit bits at 4, a 32-bit rate at 8, and
// 16-bit divisor and channels at 12 and 16.
constexpr qsizetype kMhdrSize = 20;
constexpr qsizetype kMhdrSampleBitsOffset = 4;
constexpr qsizetype kMhdrRateOffset = 8;
constexpr qsizetype kMhdrRateDivisorOffset = 12;
constexpr qsizetype kMhdrChannelsOffset = 16;

struct MaudHeader {
    quint32 samples = 0;  // of all channels together
    quint16 sampleBits = 0;
    quint32 rate = 0;
    quint16 rateDivisor = 0;
    quint16 channels = 0;
};

// The caller must have checked that offset plus sizeof(T) bytes lie within `bytes`; both callers
// check the read size first.
template <typename T>
T BigAt(QByteArrayView bytes, qsizetype offset) {
    return qFromBigEndian<T>(bytes.data() + offset);
}

std::optional<double> MaudSeconds(FileWindow& file) {
    std::optional<MaudHeader> header;
    std::optional<qint64> dataBytes;
    // Starts past "FORM", the form size and "MAUD". Each MHDR or MDAT met overwrites the one
    // before, so the last of each counts.
    qint64 offset = kIffHeaderSize;
    for (int step = 0; step < kMaxIffChunks && file.Size() - offset >= kIffChunkHeaderSize;
         ++step) {
        const QByteArrayView chunk = file.Read(offset, kIffChunkHeaderSize);
        if (chunk.size() < kIffChunkHeaderSize) break;
        const qint64 size = BigAt<quint32>(chunk, 4);
        const qint64 body = offset + kIffChunkHeaderSize;
        const qint64 present = file.Size() - body;
        if (chunk.startsWith("MHDR")) {
            const QByteArrayView mhdr = file.Read(body, kMhdrSize);
            if (mhdr.size() < kMhdrSize) break;
            header = MaudHeader{
                BigAt<quint32>(mhdr, 0), BigAt<quint16>(mhdr, kMhdrSampleBitsOffset),
                BigAt<quint32>(mhdr, kMhdrRateOffset), BigAt<quint16>(mhdr, kMhdrRateDivisorOffset),
                BigAt<quint16>(mhdr, kMhdrChannelsOffset)};
        } else if (chunk.startsWith("MDAT")) {
            // Data a truncated file does not hold is not counted.
            dataBytes = std::min(size, present);
        }
        // Chunks of odd size are followed by one pad byte.
        const qint64 padded = size + (size & 1);
        // When the padded body reaches the end of the file, there is no room left for another
        // chunk header.
        if (padded >= present) break;
        offset = body + padded;
    }
    if (!header || !dataBytes || header->rate == 0 || header->rateDivisor == 0 ||
        header->channels == 0 || header->sampleBits == 0)
        return std::nullopt;
    // Sample bits round up to whole bytes: 12 bits take (12 + 7) / 8 = 2.
    const qint64 sampleBytes = (header->sampleBits + kBitsPerByte - 1) / kBitsPerByte;
    const qint64 samples = std::min<qint64>(header->samples, *dataBytes / sampleBytes);
    // For example, 44100 / 1 gives 44100 Hz. Then 88200 samples in 2 channels give 44100 / 44100 =
    // 1.0 s.
    const double rate = static_cast<double>(header->rate) / header->rateDivisor;
    return static_cast<double>(samples / header->channels) / rate;
}

}  // namespace

std::optional<double> HeaderSeconds(FileWindow& file) {
    const QByteArrayView head = file.Read(0, kIffHeaderSize);
    if (head.startsWith(QByteArrayView(kNistMagic, kNistMagicSize))) return NistSeconds(file);
    // MAUD needs all 12 bytes: "FORM" at 0 and the form type "MAUD" at 8. The form size at bytes 4
    // to 7 is not checked.
    if (head.size() == kIffHeaderSize && head.startsWith("FORM") && head.sliced(8) == "MAUD")
        return MaudSeconds(file);
    return std::nullopt;
}
