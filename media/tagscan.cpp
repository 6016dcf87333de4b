// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/tagscan.h"

#include <taglib/apefooter.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/mpegheader.h>
#include <taglib/tfile.h>
#include <zlib.h>

#include <QtEndian>
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "media/chunkwalk.h"
#include "media/filewindow.h"
#include "media/libraryinput.h"
#include "media/readablefile.h"
#include "media/wavelength.h"

namespace {

namespace SynchData = TagLib::ID3v2::SynchData;

constexpr double kBytesPerMegabyte = 1 << 20;
constexpr qint64 kFormHeaderSize = 12;
constexpr qint64 kNameSize = 4;
constexpr qint64 kSizeFieldSize = 4;

// ID3v2.
constexpr qint64 kId3HeaderSize = 10;
constexpr qint64 kId3FooterSize = 10;
constexpr qint64 kOldFrameHeaderSize = 6;
constexpr qint64 kOldFrameIdSize = 3;
constexpr qint64 kFrameHeaderSize = 10;
constexpr qsizetype kFrameFlagsOffset = 9;
constexpr unsigned char kV3Compressed = 0x80;
constexpr unsigned char kV3Encrypted = 0x40;
constexpr unsigned char kV4Compressed = 0x08;
constexpr unsigned char kV4Encrypted = 0x04;
constexpr unsigned char kV4Unsynchronised = 0x02;
constexpr unsigned char kV4LengthIndicator = 0x01;
// An ID3v2.4 frame size over this that leads nowhere TagLib reads again as
// a plain number, as iTunes writes them.
constexpr quint32 kLargestOneByteSize = 127;
// Enough that inflating a frame costs few calls into zlib.
constexpr std::size_t kDiscardBytes = 1 << 14;

// FLAC.
constexpr qint64 kFlacBlockHeaderSize = 4;
constexpr char kFlacLastBlock = char(0x80);
constexpr char kFlacBlockType = 0x7F;
constexpr int kFlacStreamInfo = 0;
constexpr int kFlacPadding = 1;
constexpr int kFlacSeekTable = 3;
constexpr int kFlacVorbisComment = 4;
// Ogg FLAC's first packet: its mapping header and "fLaC", then STREAMINFO.
constexpr qsizetype kOggFlacStreamInfoOffset = 13;

// Ogg.
constexpr qint64 kOggPageHeaderSize = 27;
constexpr qsizetype kOggFlagsOffset = 5;
constexpr qsizetype kOggSegmentCountOffset = 26;
constexpr char kOggLastPage = 0x04;
constexpr unsigned char kOggFullSegment = 255;

quint32 Little32(QByteArrayView bytes, qsizetype offset) {
    return qFromLittleEndian<quint32>(bytes.data() + offset);
}

TagLib::ByteVector ToVector(QByteArrayView bytes) {
    return TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// Bytes past the file's end read as none; reads go through the window, at
// most FileWindow::kMaxRead at a time.
QByteArray ReadSome(FileWindow& file, qint64 offset, qint64 count) {
    QByteArray bytes;
    while (bytes.size() < count) {
        const QByteArrayView part =
            file.Read(offset + bytes.size(),
                      qsizetype(std::min<qint64>(count - bytes.size(), FileWindow::kMaxRead)));
        if (part.isEmpty()) break;
        bytes += part;
    }
    return bytes;
}

// What TagLib would hold of a source's tags, and the first reason to leave
// them out.
class TagMeasure {
  public:
    void AddBytes(qint64 bytes) { m_bytes += bytes; }
    void AddItems(qint64 items) { m_items += items; }
    void LeaveOut(const QString& why) {
        if (m_why.isEmpty()) m_why = why;
    }
    void OutOfSteps(const char* what) {
        LeaveOut(QStringLiteral("the file holds more than %1 %2; its tags were left out")
                     .arg(kMaxScanSteps)
                     .arg(QLatin1String(what)));
    }
    bool Stopped() const { return !m_why.isEmpty(); }
    QString Verdict() const {
        if (!m_why.isEmpty()) return m_why;
        if (m_bytes > kMaxTagBytes)
            return QStringLiteral("the tags (%1) are over the %2 limit and were left out")
                .arg(Megabytes(m_bytes), Megabytes(kMaxTagBytes));
        if (m_items > kMaxTagItems)
            return QStringLiteral("the tags hold %1 items, over the %2 limit, and were left out")
                .arg(m_items)
                .arg(kMaxTagItems);
        return {};
    }

  private:
    qint64 m_bytes = 0;
    qint64 m_items = 0;
    QString m_why;
};

// --- ID3v2 ------------------------------------------------------------------

// An ID3v2 tag's body as TagLib parses it: as stored, or with each zero
// after 0xFF taken out (up to ID3v2.3, unsynchronisation covers the whole
// tag; in ID3v2.4, a frame). Decoded bytes are read forward; a read further
// back decodes again from the start.
class TagBody {
  public:
    TagBody(FileWindow& file, qint64 start, qint64 stored, bool unsynchronised)
        : m_file(file), m_start(start), m_stored(stored), m_size(stored), m_decode(unsynchronised) {
        if (!m_decode) return;
        Decode(std::numeric_limits<qint64>::max(), nullptr);
        m_size = m_decodedAt;
        Rewind();
    }

    qint64 Size() const { return m_size; }

    QByteArray Read(qint64 offset, qint64 count) {
        count = std::min(count, m_size - offset);
        if (offset < 0 || count <= 0) return {};
        if (!m_decode) return ReadSome(m_file, m_start + offset, count);
        if (offset < m_decodedAt) Rewind();
        Decode(offset, nullptr);
        QByteArray bytes;
        Decode(offset + count, &bytes);
        return bytes;
    }

  private:
    void Rewind() {
        m_storedAt = 0;
        m_decodedAt = 0;
        m_afterFF = false;
    }

    void Decode(qint64 until, QByteArray* into) {
        while (m_decodedAt < until && m_storedAt < m_stored) {
            const QByteArrayView block = m_file.Read(
                m_start + m_storedAt,
                qsizetype(std::min<qint64>(m_stored - m_storedAt, FileWindow::kMaxRead)));
            if (block.isEmpty()) {
                m_stored = m_storedAt;
                break;
            }
            qsizetype used = 0;
            for (; used < block.size() && m_decodedAt < until; ++used) {
                const char c = block[used];
                if (m_afterFF && c == '\0') {
                    m_afterFF = false;
                    continue;
                }
                m_afterFF = c == '\xFF';
                if (into) into->append(c);
                ++m_decodedAt;
            }
            m_storedAt += used;
        }
    }

    FileWindow& m_file;
    qint64 m_start = 0;
    qint64 m_stored = 0;
    qint64 m_size = 0;
    bool m_decode = false;
    qint64 m_storedAt = 0;
    qint64 m_decodedAt = 0;
    bool m_afterFF = false;
};

// How many bytes the zlib stream in [from, to) of `body` inflates to, as
// TagLib inflates it, into a buffer thrown away; counted no further than
// just past `limit`.
qint64 InflatedSize(TagBody& body, qint64 from, qint64 to, qint64 limit) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return 0;
    std::array<unsigned char, kDiscardBytes> discard{};
    bool ended = false;
    for (qint64 at = from; !ended && at < to && qint64(stream.total_out) <= limit;) {
        QByteArray input = body.Read(at, std::min<qint64>(FileWindow::kMaxRead, to - at));
        if (input.isEmpty()) break;
        at += input.size();
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = uInt(input.size());
        while (!ended && qint64(stream.total_out) <= limit) {
            stream.next_out = discard.data();
            stream.avail_out = uInt(discard.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            // Its end, or damage, where TagLib stops too.
            ended = result != Z_OK && result != Z_BUF_ERROR;
            if (stream.avail_out != 0) break;
        }
    }
    const auto inflated = qint64(stream.total_out);
    inflateEnd(&stream);
    return inflated;
}

// The ID3v2 header at `offset`, read by TagLib; "ID3" is not checked, as
// TagLib takes a WAV or AIFF chunk's tag without it.
std::optional<TagLib::ID3v2::Header> ReadId3v2Header(FileWindow& file, qint64 offset) {
    const QByteArrayView bytes = file.Read(offset, kId3HeaderSize);
    if (bytes.size() < kId3HeaderSize) return std::nullopt;
    return std::optional<TagLib::ID3v2::Header>(std::in_place, ToVector(bytes));
}

bool HasId3Mark(FileWindow& file, qint64 offset) {
    return file.Read(offset, 3) == QByteArrayView("ID3");
}

// Where the ID3v2 tags at `offset` end: TagLib reads the first, and takes
// the ones stacked after it for its padding.
qint64 Id3v2End(FileWindow& file, qint64 offset, TagMeasure& measure) {
    qint64 end = offset;
    for (int step = 0; HasId3Mark(file, end); ++step) {
        if (step == kMaxScanSteps) {
            measure.OutOfSteps("ID3v2 tags");
            break;
        }
        const std::optional<TagLib::ID3v2::Header> header = ReadId3v2Header(file, end);
        if (!header) break;
        end += header->completeTagSize();
    }
    return end;
}

bool IsFrameId(QByteArrayView id, unsigned char major) {
    if (id.size() != (major < 3 ? kOldFrameIdSize : kNameSize)) return false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // iTunes puts ID3v2.2's three-letter names into ID3v2.3 tags.
        if (major == 3 && i == 3 && c == '\0') continue;
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A frame's size as TagLib reads it from its header.
qint64 FrameSize(TagBody& body, qint64 position, const QByteArray& header, unsigned char major) {
    const auto* bytes = reinterpret_cast<const uchar*>(header.constData());
    if (major < 3) return qint64(bytes[3]) << 16 | qint64(bytes[4]) << 8 | bytes[5];
    const quint32 plain = qFromBigEndian<quint32>(bytes + kNameSize);
    if (major == 3) return plain;
    const quint32 size = SynchData::toUInt(ToVector(QByteArrayView(header).sliced(kNameSize, 4)));
    const auto frameAt = [&](qint64 distance) {
        return IsFrameId(body.Read(position + kFrameHeaderSize + distance, kNameSize), 4);
    };
    if (size > kLargestOneByteSize && !frameAt(size) && frameAt(plain)) return plain;
    return size;
}

// Counts a tag's frames as TagLib parses them, and inflates each compressed
// one as TagLib would, only to count, up to kMaxTagItemBytes.
void MeasureFrames(FileWindow& file, qint64 bodyStart, TagBody& body,
                   const TagLib::ID3v2::Header& tag, TagMeasure& measure) {
    const auto major = static_cast<unsigned char>(tag.majorVersion());
    const qint64 headerSize = major < 3 ? kOldFrameHeaderSize : kFrameHeaderSize;
    qint64 position = 0;
    qint64 length = body.Size();
    if (tag.extendedHeader()) {
        // TagLib reads the extended header's size as a syncsafe number in
        // every version, and takes it off the end as well.
        const qint64 extended = SynchData::toUInt(ToVector(body.Read(0, kSizeFieldSize)));
        if (extended <= length) {
            position = extended;
            length -= extended;
        }
    }
    if (tag.footerPresent() && kId3FooterSize <= length) length -= kId3FooterSize;
    for (int step = 0; position < length - headerSize && !measure.Stopped(); ++step) {
        if (step == kMaxScanSteps) {
            measure.OutOfSteps("frames");
            return;
        }
        const QByteArray header = body.Read(position, headerSize);
        // Padding, or the end of what TagLib reads.
        if (header.size() < headerSize || header[0] == '\0') return;
        const QByteArrayView id =
            QByteArrayView(header).first(major < 3 ? kOldFrameIdSize : kNameSize);
        const auto flags = major < 3 ? 0 : static_cast<unsigned char>(header[kFrameFlagsOffset]);
        const bool lengthIndicator = major > 3 && (flags & kV4LengthIndicator);
        const qint64 size = FrameSize(body, position, header, major);
        if (size <= (lengthIndicator ? kSizeFieldSize : 0) || size > body.Size() - position ||
            !IsFrameId(id, major))
            return;
        measure.AddItems(1);
        const bool compressed =
            major == 3 ? (flags & kV3Compressed) : major > 3 && (flags & kV4Compressed);
        const bool encrypted =
            major == 3 ? (flags & kV3Encrypted) : major > 3 && (flags & kV4Encrypted);
        if (compressed && !encrypted) {
            // TagLib takes the four bytes after the header for the stated
            // size and inflates what follows, however much that makes.
            qint64 inflated = 0;
            if (major > 3 && (tag.unsynchronisation() || (flags & kV4Unsynchronised))) {
                TagBody frame(file, bodyStart + position + headerSize, size, true);
                inflated = InflatedSize(frame, kSizeFieldSize, frame.Size(), kMaxTagItemBytes);
            } else {
                inflated = InflatedSize(body, position + headerSize + kSizeFieldSize, body.Size(),
                                        kMaxTagItemBytes);
            }
            if (inflated > kMaxTagItemBytes)
                measure.LeaveOut(QStringLiteral("the tags' frame %1 inflates past %2; the tags "
                                                "were left out")
                                     .arg(QString::fromLatin1(id), Megabytes(kMaxTagItemBytes)));
            measure.AddBytes(inflated);
        }
        position += headerSize + size;
    }
}

// Measures the ID3v2 tag at `offset` as TagLib reads it.
void MeasureId3v2(FileWindow& file, qint64 offset, TagMeasure& measure) {
    const std::optional<TagLib::ID3v2::Header> header = ReadId3v2Header(file, offset);
    if (!header || header->tagSize() == 0) return;
    const qint64 bodyStart = offset + kId3HeaderSize;
    const qint64 stored = std::clamp<qint64>(file.Size() - bodyStart, 0, header->tagSize());
    measure.AddBytes(stored);
    if (stored > kMaxTagBytes) return;
    TagBody body(file, bodyStart, stored,
                 header->unsynchronisation() && header->majorVersion() <= 3);
    MeasureFrames(file, bodyStart, body, *header, measure);
}

// --- MP3 --------------------------------------------------------------------

// A TagLib file over the source, only to check MPEG frame headers by
// TagLib's own rules.
class FrameCheck : public TagLib::File {
  public:
    explicit FrameCheck(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

// Where TagLib's MPEG reader takes an ID3v2 tag from: the start, or else
// the first "ID3" before the first valid MPEG frame.
std::optional<qint64> MpegTagOffset(const ReadableFile& bytes, FileWindow& file,
                                    TagMeasure& measure) {
    if (HasId3Mark(file, 0)) return 0;
    ReadableFileStream stream(bytes);
    FrameCheck check(&stream);
    const auto validFrame = [&check](qint64 offset) {
        return TagLib::MPEG::Header(&check, long(offset), true).isValid();
    };
    if (validFrame(0)) return std::nullopt;
    constexpr qint64 kSearchBlock = 1 << 20;
    QByteArray block(kSearchBlock, '\0');
    std::array<unsigned char, 2> previous{};
    qint64 position = 0;
    for (int step = 0; position < bytes.Size(); ++step) {
        if (step == kMaxScanSteps) {
            measure.OutOfSteps("megabytes before its first MPEG frame");
            return std::nullopt;
        }
        const qint64 got = bytes.ReadAt(position, block.data(), kSearchBlock);
        if (got <= 0) break;
        for (qint64 i = 0; i < got; ++i) {
            const auto c = static_cast<unsigned char>(block[i]);
            // A frame's sync: 0xFF, then three more set bits.
            if (previous[1] == 0xFF && c != 0xFF && (c & 0xE0) == 0xE0 &&
                validFrame(position + i - 1))
                return std::nullopt;
            if (previous[0] == 'I' && previous[1] == 'D' && c == '3') return position + i - 2;
            previous = {previous[1], c};
        }
        position += got;
    }
    return std::nullopt;
}

// An APE tag at the end, before an ID3v1 tag, which TagLib reads whole when
// it fits the file.
void MeasureApe(FileWindow& file, TagMeasure& measure) {
    constexpr qint64 kApeFooterSize = 32;
    constexpr qint64 kId3v1Size = 128;
    // TagLib reads no APE tag whose items could not each take this much.
    constexpr qint64 kApeSmallestItem = 11;
    constexpr qint64 kMarkBytes = 8;
    constexpr qint64 kMarkBefore = 3;
    qint64 footer = file.Size() - kApeFooterSize;
    // TagLib's test: "TAG" at ID3v1's place, unless it ends an APE footer's
    // mark.
    const qint64 markAt = file.Size() - kId3v1Size - kMarkBefore;
    if (markAt >= 0) {
        const QByteArrayView mark = file.Read(markAt, kMarkBytes);
        if (mark.size() == kMarkBytes && mark.sliced(kMarkBefore).startsWith("TAG") &&
            mark != QByteArrayView("APETAGEX"))
            footer -= kId3v1Size;
    } else if (file.Size() >= kId3v1Size && file.Read(file.Size() - kId3v1Size, 3) == "TAG") {
        footer -= kId3v1Size;
    }
    if (footer < 0) return;
    const QByteArrayView bytes = file.Read(footer, kApeFooterSize);
    if (bytes.size() < kApeFooterSize || !bytes.startsWith("APETAGEX")) return;
    const TagLib::APE::Footer ape(ToVector(bytes));
    const qint64 size = ape.tagSize();
    if (size <= kApeFooterSize || size > file.Size()) return;
    measure.AddBytes(size - kApeFooterSize);
    if (ape.itemCount() <= (size - kApeFooterSize) / kApeSmallestItem)
        measure.AddItems(ape.itemCount());
}

// --- Xiph comments and FLAC -------------------------------------------------

// A packet or block: pieces of the file (an Ogg packet spans pages).
class Spans {
  public:
    void Add(qint64 offset, qint64 length) {
        m_pieces.emplace_back(offset, length);
        m_size += length;
    }
    qint64 Size() const { return m_size; }
    QByteArray Read(FileWindow& file, qint64 at, qint64 count) const {
        QByteArray bytes;
        for (const auto& [offset, length] : m_pieces) {
            if (bytes.size() >= count) break;
            if (at >= length) {
                at -= length;
                continue;
            }
            const qint64 wanted = std::min(length - at, count - bytes.size());
            const QByteArray part = ReadSome(file, offset + at, wanted);
            bytes += part;
            if (part.size() < wanted) break;
            at = 0;
        }
        return bytes;
    }

  private:
    std::vector<std::pair<qint64, qint64>> m_pieces;
    qint64 m_size = 0;
};

// How many fields the Xiph comment at `at` of `spans` holds, as TagLib
// reads them: none when that many could not fit.
qint64 XiphFields(FileWindow& file, const Spans& spans, qint64 at) {
    // Each field takes at least its length.
    constexpr qint64 kXiphSmallestField = 4;
    const QByteArray vendor = spans.Read(file, at, kSizeFieldSize);
    if (vendor.size() < kSizeFieldSize) return 0;
    const qint64 countAt = at + kSizeFieldSize + Little32(vendor, 0);
    const QByteArray count = spans.Read(file, countAt, kSizeFieldSize);
    if (count.size() < kSizeFieldSize) return 0;
    const qint64 fields = Little32(count, 0);
    const qint64 room = spans.Size() - at - 2 * kSizeFieldSize;
    return fields <= room / kXiphSmallestField ? fields : 0;
}

// FLAC's metadata blocks from `offset` (just after "fLaC"), all of which
// TagLib reads but the padding.
void MeasureFlacBlocks(FileWindow& file, qint64 offset, TagMeasure& measure) {
    bool withComment = false;
    for (int step = 0;; ++step) {
        if (step == kMaxScanSteps) {
            measure.OutOfSteps("metadata blocks");
            return;
        }
        const QByteArrayView header = file.Read(offset, kFlacBlockHeaderSize);
        if (header.size() < kFlacBlockHeaderSize) return;
        const int type = header[0] & kFlacBlockType;
        const bool last = header[0] & kFlacLastBlock;
        const qint64 length = qFromBigEndian<quint32>(header.data()) & 0xFFFFFF;
        const qint64 body = offset + kFlacBlockHeaderSize;
        if ((step == 0 && type != kFlacStreamInfo) ||
            (length == 0 && type != kFlacPadding && type != kFlacSeekTable) ||
            body + length > file.Size())
            return;
        if (type != kFlacPadding) {
            measure.AddBytes(length);
            measure.AddItems(1);
        }
        if (type == kFlacVorbisComment && !withComment) {
            withComment = true;
            Spans comment;
            comment.Add(body, length);
            measure.AddItems(XiphFields(file, comment, 0));
        }
        offset = body + length;
        if (last) return;
    }
}

// --- Ogg --------------------------------------------------------------------

// Visits the packets of an Ogg file's pages from its start, as TagLib reads
// them (whatever their stream), until `visit` returns false.
void WalkOggPackets(FileWindow& file, TagMeasure& measure,
                    const std::function<bool(int, const Spans&)>& visit) {
    qint64 offset = 0;
    int index = 0;
    Spans packet;
    for (int step = 0;; ++step) {
        if (step == kMaxScanSteps) {
            measure.OutOfSteps("pages");
            return;
        }
        const QByteArray header = file.Read(offset, kOggPageHeaderSize).toByteArray();
        if (header.size() < kOggPageHeaderSize || !header.startsWith("OggS")) return;
        const qint64 segments = static_cast<unsigned char>(header[kOggSegmentCountOffset]);
        const QByteArray lacing = file.Read(offset + kOggPageHeaderSize, segments).toByteArray();
        if (lacing.size() < segments) return;
        qint64 end = offset + kOggPageHeaderSize + segments;
        for (const char value : lacing) end += static_cast<unsigned char>(value);
        if (end > file.Size()) return;
        qint64 data = offset + kOggPageHeaderSize + segments;
        qint64 start = data;
        for (const char value : lacing) {
            const auto length = static_cast<unsigned char>(value);
            data += length;
            if (length == kOggFullSegment) continue;
            packet.Add(start, data - start);
            start = data;
            if (!visit(index++, packet)) return;
            packet = Spans();
        }
        if (data > start) packet.Add(start, data - start);
        if (header[kOggFlagsOffset] & kOggLastPage) return;
        offset = end;
    }
}

OggCodec OggCodecOf(const QByteArray& first) {
    constexpr qsizetype kVorbisRateOffset = 12;
    constexpr qsizetype kSpeexRateOffset = 36;
    if (first.startsWith("\x01vorbis"))
        return first.size() >= kVorbisRateOffset + 4 && Little32(first, kVorbisRateOffset) > 0
                   ? OggCodec::Vorbis
                   : OggCodec::Unknown;
    if (first.startsWith("OpusHead")) return OggCodec::Opus;
    if (first.startsWith("Speex   "))
        return first.size() >= kSpeexRateOffset + 4 && Little32(first, kSpeexRateOffset) > 0
                   ? OggCodec::Speex
                   : OggCodec::Unknown;
    if (first.startsWith("\x7f"
                         "FLAC"))
        return OggCodec::Flac;
    return OggCodec::Unknown;
}

// The packets TagLib reads: the codec's header and its comment, or for FLAC
// every metadata block up to the last.
void ScanOgg(FileWindow& file, TagMeasure& measure, TagScan& scan) {
    // Enough of the first packet to tell the codec and its rate.
    constexpr qint64 kFirstPacketBytes = 64;
    // What starts the comment packet: "\x03vorbis", "OpusTags".
    constexpr qint64 kVorbisMarkSize = 7;
    constexpr qint64 kOpusMarkSize = 8;
    scan.container = TagContainer::Ogg;
    WalkOggPackets(file, measure, [&](int index, const Spans& packet) {
        measure.AddBytes(packet.Size());
        if (index == 0) {
            const QByteArray first = packet.Read(file, 0, kFirstPacketBytes);
            scan.oggCodec = OggCodecOf(first);
            return scan.oggCodec != OggCodec::Unknown &&
                   !(scan.oggCodec == OggCodec::Flac &&
                     (first.size() <= kOggFlacStreamInfoOffset ||
                      (first[kOggFlacStreamInfoOffset] & kFlacLastBlock)));
        }
        if (scan.oggCodec == OggCodec::Flac) {
            const QByteArray header = packet.Read(file, 0, 1);
            if (header.isEmpty()) return false;
            measure.AddItems((header[0] & kFlacBlockType) == kFlacVorbisComment
                                 ? XiphFields(file, packet, kFlacBlockHeaderSize)
                                 : 1);
            return !(header[0] & kFlacLastBlock);
        }
        const qint64 mark = scan.oggCodec == OggCodec::Vorbis ? kVorbisMarkSize
                            : scan.oggCodec == OggCodec::Opus ? kOpusMarkSize
                                                              : 0;
        measure.AddItems(XiphFields(file, packet, mark));
        return false;
    });
}

// --- RIFF and AIFF ----------------------------------------------------------

bool IsId3Chunk(QByteArrayView name) { return name == "ID3 " || name == "id3 "; }

// An INFO list's fields, which TagLib reads up to the first that does not
// fit the list.
void MeasureInfo(FileWindow& file, const RiffChunk& list, TagMeasure& measure) {
    const qint64 end = list.body + qint64(list.size);
    const ChunkWalk walk{list.body + kNameSize, end, ByteOrder::Little, PadByte::Always,
                         kMaxScanSteps};
    const bool outOfSteps = WalkChunks(file, walk, [&](const RiffChunk& field) {
        if (field.body + qint64(field.size) > end) return true;
        if (IsChunkName(field.Name())) measure.AddItems(1);
        return false;
    });
    if (outOfSteps) measure.OutOfSteps("INFO fields");
}

// TagLib's RIFF reader: every chunk up to one with an invalid name or one
// that does not fit the file; of them, the first ID3v2 chunk, every LIST
// (read whole to see whether it is INFO), and AIFF's first COMM chunk.
void ScanChunks(FileWindow& file, ByteOrder order, TagMeasure& measure) {
    bool withId3 = false;
    bool withInfo = false;
    bool withCommon = false;
    const ChunkWalk walk{kFormHeaderSize, file.Size(), order, PadByte::WhenZeroOrNamed,
                         kMaxScanSteps};
    const bool outOfSteps = WalkChunks(file, walk, [&](const RiffChunk& chunk) {
        if (!IsChunkName(chunk.Name()) || chunk.body + qint64(chunk.size) > file.Size())
            return true;
        const QByteArrayView name = chunk.Name();
        if (IsId3Chunk(name) && !withId3) {
            withId3 = true;
            MeasureId3v2(file, chunk.body, measure);
        } else if (order == ByteOrder::Little && name == "LIST") {
            measure.AddBytes(qint64(chunk.size));
            if (!withInfo && file.Read(chunk.body, kNameSize) == "INFO") {
                withInfo = true;
                MeasureInfo(file, chunk, measure);
            }
        } else if (order == ByteOrder::Big && name == "COMM" && !withCommon) {
            withCommon = true;
            measure.AddBytes(qint64(chunk.size));
        }
        return measure.Stopped();
    });
    if (outOfSteps) measure.OutOfSteps("chunks");
}

// --- FLAC or MPEG -----------------------------------------------------------

void ScanFlacOrMpeg(const ReadableFile& bytes, FileWindow& file, TagMeasure& measure,
                    TagScan& scan) {
    // TagLib's FLAC reader takes an ID3v2 tag at the start only.
    const qint64 audio = HasId3Mark(file, 0) ? Id3v2End(file, 0, measure) : 0;
    if (file.Read(audio, kNameSize) == "fLaC") {
        scan.container = TagContainer::Flac;
        if (audio > 0) MeasureId3v2(file, 0, measure);
        MeasureFlacBlocks(file, audio + kNameSize, measure);
        return;
    }
    scan.container = TagContainer::Mpeg;
    if (const std::optional<qint64> tag = MpegTagOffset(bytes, file, measure))
        MeasureId3v2(file, *tag, measure);
    MeasureApe(file, measure);
}

}  // namespace

QString Megabytes(long long bytes) {
    return QStringLiteral("%1 MB").arg(bytes / kBytesPerMegabyte, 0, 'f', 1);
}

TagScan ScanTags(const ReadableFile& bytes) {
    FileWindow file(bytes);
    TagMeasure measure;
    TagScan scan;
    const QByteArray head = file.Read(0, kFormHeaderSize).toByteArray();
    if (IsWaveFile(file)) {
        scan.container = TagContainer::Wave;
        ScanChunks(file, ByteOrder::Little, measure);
    } else if (head.size() == kFormHeaderSize && head.startsWith("FORM") &&
               (head.sliced(8) == "AIFF" || head.sliced(8) == "AIFC")) {
        scan.container = TagContainer::Aiff;
        ScanChunks(file, ByteOrder::Big, measure);
    } else if (head.startsWith("OggS")) {
        ScanOgg(file, measure, scan);
    } else {
        ScanFlacOrMpeg(bytes, file, measure, scan);
    }
    scan.leftOut = measure.Verdict();
    return scan;
}

bool OggCommentWithinLimits(const ReadableFile& bytes) {
    FileWindow file(bytes);
    TagMeasure measure;
    TagScan scan;
    ScanOgg(file, measure, scan);
    return measure.Verdict().isEmpty();
}
