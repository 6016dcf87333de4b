// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/tagscan.h"

#include <taglib/id3v2synchdata.h>
#include <taglib/tiostream.h>
#include <zlib.h>

#include <QString>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace {

using TagLib::ByteVector;
using TagLib::IOStream;
namespace SynchData = TagLib::ID3v2::SynchData;

constexpr double kBytesPerMegabyte = 1 << 20;

// ID3v2's tag and frame headers.
constexpr unsigned int kId3HeaderSize = 10;
constexpr unsigned int kId3FooterSize = 10;
constexpr unsigned int kId3FlagsOffset = 5;
constexpr unsigned int kId3SizeOffset = 6;
constexpr unsigned char kId3NoVersion = 0xFF;
constexpr unsigned char kSyncSafeBit = 0x80;
constexpr unsigned char kId3Unsynchronised = 0x80;
constexpr unsigned char kId3Extended = 0x40;
constexpr unsigned char kId3Footer = 0x10;
constexpr unsigned int kOldFrameHeaderSize = 6;
constexpr unsigned int kFrameHeaderSize = 10;
constexpr unsigned int kFrameSizeFieldSize = 4;
constexpr unsigned int kFrameFormatFlagsOffset = 9;
constexpr unsigned int kFrameStatusFlagsOffset = 8;
constexpr unsigned char kV3Compressed = 0x80;
constexpr unsigned char kV3Encrypted = 0x40;
constexpr unsigned char kV3Grouped = 0x20;
constexpr unsigned char kV4Grouped = 0x40;
constexpr unsigned char kV4Compressed = 0x08;
constexpr unsigned char kV4Encrypted = 0x04;
constexpr unsigned char kV4Unsynchronised = 0x02;
constexpr unsigned char kV4LengthIndicator = 0x01;

// RIFF and AIFF.
constexpr long kFormHeaderSize = 12;
constexpr long kChunkHeaderSize = 8;
constexpr unsigned int kInfoTypeSize = 4;
constexpr char kFirstChunkNameChar = 32;
// Enough for any COMM chunk or STREAMINFO block; a larger one is cut there.
constexpr unsigned long kSmallBlockBytes = 4096;
// AIFF's SSND chunk starts with an offset and a block size.
constexpr unsigned int kSoundHeaderSize = 8;

// FLAC.
constexpr unsigned int kFlacBlockHeaderSize = 4;
constexpr unsigned char kFlacLastBlock = 0x80;
constexpr unsigned char kFlacBlockType = 0x7F;
constexpr int kFlacStreamInfo = 0;
constexpr int kFlacVorbisComment = 4;
constexpr int kFlacPicture = 6;

// Ogg.
constexpr unsigned int kOggPageHeaderSize = 27;
constexpr unsigned int kOggSerialOffset = 14;
constexpr unsigned int kOggSegmentCountOffset = 26;
constexpr unsigned char kOggFullSegment = 255;
constexpr unsigned int kVorbisRateOffset = 12;
constexpr unsigned int kSpeexRateOffset = 36;

// APE, at an MP3's end before its ID3v1 tag.
constexpr long kApeFooterSize = 32;
constexpr long kId3v1Size = 128;
constexpr unsigned int kApeSizeOffset = 12;
constexpr unsigned int kApeItemsOffset = 16;
constexpr unsigned int kApeFlagsOffset = 20;
constexpr unsigned int kApeHasHeader = 0x80000000;

// How many characters of an item's name a note shows.
constexpr int kShownNameLength = 32;

ByteVector ReadAt(IOStream& source, long offset, unsigned long length) {
    source.seek(offset);
    return source.readBlock(length);
}

// An item's name as a note may show it: printable ASCII only.
QString ItemName(const ByteVector& name) {
    QString shown;
    for (const char c : name) {
        if (shown.size() == kShownNameLength) break;
        shown += c >= ' ' && c <= '~' ? QChar::fromLatin1(c) : QChar(u'?');
    }
    return shown;
}

// Counts what is kept and notes what is not.
class TagBudget {
  public:
    // Whether `item` of `bytes` may be kept; when not, it is noted.
    bool Admit(const QString& item, long long bytes) {
        if (m_items >= kMaxTagItems) {
            Note(QStringLiteral("the tags hold more than %1 items; the rest were left out")
                     .arg(kMaxTagItems));
            return false;
        }
        if (bytes > kMaxTagItemBytes) {
            Note(QStringLiteral("the tags' %1 (%2) is over the %3 limit and was left out")
                     .arg(item, Megabytes(bytes), Megabytes(kMaxTagItemBytes)));
            return false;
        }
        if (m_used + bytes > kMaxTagBytes) {
            Note(QStringLiteral("the tags' %1 (%2) would take them over the %3 limit and was "
                                "left out")
                     .arg(item, Megabytes(bytes), Megabytes(kMaxTagBytes)));
            return false;
        }
        m_used += bytes;
        ++m_items;
        return true;
    }

    void Note(const QString& note) {
        if (!m_notes.contains(note)) m_notes << note;
    }

    void NoteTooManySteps(const QString& what) {
        Note(QStringLiteral("the tags hold more than %1 %2; the rest were not read")
                 .arg(kMaxScanSteps)
                 .arg(what));
    }

    QStringList Notes() const { return m_notes; }

  private:
    long long m_used = 0;
    int m_items = 0;
    QStringList m_notes;
};

// A read-only stream made of pieces: bytes of our own and ranges of the
// source. TagLib reads it as it would read the source.
class SplicedStream : public IOStream {
  public:
    explicit SplicedStream(IOStream& source) : m_source(source) {}

    void Append(const ByteVector& bytes) {
        if (bytes.isEmpty()) return;
        m_pieces.push_back({m_length, static_cast<long>(bytes.size()), bytes, -1});
        m_length += bytes.size();
    }

    void AppendRange(long offset, long length) {
        if (length <= 0) return;
        m_pieces.push_back({m_length, length, ByteVector(), offset});
        m_length += length;
    }

    TagLib::FileName name() const override { return m_source.name(); }
    ByteVector readBlock(unsigned long length) override;
    void writeBlock(const ByteVector&) override {}
    void insert(const ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position from) override {
        const long base = from == Beginning ? 0 : from == Current ? m_position : m_length;
        m_position = std::max(0L, base + offset);
    }
    void clear() override {}
    long tell() const override { return m_position; }
    long length() override { return m_length; }
    void truncate(long) override {}

  private:
    struct Piece {
        long start = 0;
        long length = 0;
        ByteVector bytes;
        // Where the piece starts in the source; -1 for bytes of our own.
        long sourceOffset = -1;
    };

    IOStream& m_source;
    std::vector<Piece> m_pieces;
    long m_length = 0;
    long m_position = 0;
};

ByteVector SplicedStream::readBlock(unsigned long length) {
    ByteVector block;
    long wanted =
        static_cast<long>(std::min<unsigned long>(length, std::max(0L, m_length - m_position)));
    for (const Piece& piece : m_pieces) {
        if (wanted <= 0) break;
        if (m_position < piece.start || m_position >= piece.start + piece.length) continue;
        const long within = m_position - piece.start;
        const long take = std::min(wanted, piece.length - within);
        const ByteVector part = piece.sourceOffset < 0
                                    ? piece.bytes.mid(within, take)
                                    : ReadAt(m_source, piece.sourceOffset + within, take);
        block.append(part);
        m_position += part.size();
        wanted -= part.size();
        // The source has become shorter than it was.
        if (static_cast<long>(part.size()) < take) break;
    }
    return block;
}

// --- ID3v2 ------------------------------------------------------------------

// A zlib stream inflated to exactly `size` bytes; nothing when it holds
// more, less or is damaged. Never more than `size` is made.
std::optional<ByteVector> Inflate(const ByteVector& compressed, unsigned int size) {
    ByteVector inflated(size, '\0');
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = compressed.size();
    stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
    stream.avail_out = size;
    const int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.total_out == size;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return inflated;
}

bool IsFrameId(const ByteVector& id, unsigned char major) {
    for (unsigned int i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Some taggers put ID3v2.2's three-letter names into ID3v2.3 tags.
        if (major == 3 && i == 3 && c == '\0') continue;
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

ByteVector TagHeader(unsigned char major, unsigned char revision, unsigned char flags,
                     unsigned int bodySize) {
    ByteVector header("ID3");
    header.append(static_cast<char>(major));
    header.append(static_cast<char>(revision));
    header.append(static_cast<char>(flags));
    header.append(SynchData::fromUInt(bodySize));
    return header;
}

// What TagLib reads as no tag, and which stops it looking for one further on.
ByteVector EmptyTag() { return TagHeader(4, 0, 0, 0); }

struct Id3v2Tag {
    ByteVector kept;
    // Where the source's tag ends.
    long end = 0;
};

// Reads one ID3v2 tag's frames, as TagLib would, from its frame area.
class Id3v2Filter {
  public:
    Id3v2Filter(IOStream& source, unsigned char major, bool unsynchronised, TagBudget& budget)
        : m_source(source), m_major(major), m_unsynchronised(unsynchronised), m_budget(budget) {}

    // The kept frames of the area of `length` at `offset` (or of `decoded`).
    ByteVector Frames(long offset, long length, const std::optional<ByteVector>& decoded,
                      bool extended, bool footer);

  private:
    ByteVector Read(long position, unsigned long length) const {
        return m_decoded ? m_decoded->mid(position, length)
                         : ReadAt(m_source, m_offset + position, length);
    }
    // The frame at `position` as TagLib is to see it; nothing to leave it out.
    std::optional<ByteVector> KeptFrame(long position, const ByteVector& header,
                                        unsigned long size);
    std::optional<ByteVector> InflatedFrame(long position, const ByteVector& header,
                                            unsigned long size);

    IOStream& m_source;
    unsigned char m_major = 0;
    bool m_unsynchronised = false;
    TagBudget& m_budget;
    long m_offset = 0;
    std::optional<ByteVector> m_decoded;
};

ByteVector Id3v2Filter::Frames(long offset, long length, const std::optional<ByteVector>& decoded,
                               bool extended, bool footer) {
    m_offset = offset;
    m_decoded = decoded;
    if (m_decoded) length = m_decoded->size();
    long position = 0;
    if (extended) {
        const long extendedSize = SynchData::toUInt(Read(0, kFrameSizeFieldSize));
        if (extendedSize <= length) position += extendedSize;
    }
    if (footer && kId3FooterSize <= length) length -= kId3FooterSize;

    const unsigned int headerSize = m_major < 3 ? kOldFrameHeaderSize : kFrameHeaderSize;
    ByteVector frames;
    for (int steps = 0; position + headerSize < length; ++steps) {
        if (steps == kMaxScanSteps) {
            m_budget.NoteTooManySteps(QStringLiteral("frames"));
            break;
        }
        const ByteVector header = Read(position, headerSize);
        // Padding, or the end of what TagLib would read.
        if (header.size() < headerSize || header[0] == '\0') break;
        if (!IsFrameId(header.mid(0, m_major < 3 ? 3 : 4), m_major)) break;
        const unsigned long size = m_major < 3    ? header.toUInt(3U, 3U, true)
                                   : m_major == 3 ? header.toUInt(4U, true)
                                                  : SynchData::toUInt(header.mid(4, 4));
        if (size == 0 || position + headerSize + size > static_cast<unsigned long>(length)) break;
        if (const std::optional<ByteVector> frame = KeptFrame(position, header, size))
            frames.append(*frame);
        position += headerSize + size;
    }
    return frames;
}

std::optional<ByteVector> Id3v2Filter::KeptFrame(long position, const ByteVector& header,
                                                 unsigned long size) {
    const unsigned int headerSize = header.size();
    const unsigned char format =
        m_major < 3 ? 0 : static_cast<unsigned char>(header[kFrameFormatFlagsOffset]);
    const bool compressed =
        (m_major == 3 && (format & kV3Compressed)) || (m_major == 4 && (format & kV4Compressed));
    const bool encrypted =
        (m_major == 3 && (format & kV3Encrypted)) || (m_major == 4 && (format & kV4Encrypted));
    // An encrypted frame stays as it is stored; TagLib does not open it.
    if (compressed && !encrypted) return InflatedFrame(position, header, size);

    const QString item = ItemName(header.mid(0, m_major < 3 ? 3 : 4)) + QStringLiteral(" frame");
    if (!m_budget.Admit(item, size)) return std::nullopt;
    ByteVector frame = Read(position, headerSize + size);
    // The kept tag has no tag-wide flag; each frame carries it instead.
    if (m_major == 4 && m_unsynchronised)
        frame[kFrameFormatFlagsOffset] = static_cast<char>(format | kV4Unsynchronised);
    return frame;
}

// A compressed frame counts at its inflated size, which its header states:
// TagLib would inflate whatever is there, however much that is. It is kept
// inflated, so TagLib never inflates anything.
std::optional<ByteVector> Id3v2Filter::InflatedFrame(long position, const ByteVector& header,
                                                     unsigned long size) {
    const ByteVector id = header.mid(0, 4);
    const QString item = ItemName(id) + QStringLiteral(" frame");
    const unsigned char format = header[kFrameFormatFlagsOffset];
    ByteVector data = Read(position + header.size(), size);
    if (m_major == 4 && (m_unsynchronised || (format & kV4Unsynchronised)))
        data = SynchData::decode(data);
    // What comes before the compressed bytes: ID3v2.3 states the size first,
    // then the group; ID3v2.4 the group, then the size.
    unsigned int skip = 0;
    std::optional<unsigned int> stated;
    if (m_major == 3) {
        if (data.size() >= kFrameSizeFieldSize) stated = data.toUInt(0U, true);
        skip = kFrameSizeFieldSize + ((format & kV3Grouped) ? 1 : 0);
    } else {
        skip = (format & kV4Grouped) ? 1 : 0;
        if ((format & kV4LengthIndicator) && data.size() >= skip + kFrameSizeFieldSize)
            stated = SynchData::toUInt(data.mid(skip, kFrameSizeFieldSize));
        skip += kFrameSizeFieldSize;
    }
    if (!stated) {
        m_budget.Note(QStringLiteral("the tags' %1 is compressed without a stated size and was "
                                     "left out")
                          .arg(item));
        return std::nullopt;
    }
    if (!m_budget.Admit(item, std::max<long long>(size, *stated))) return std::nullopt;
    const std::optional<ByteVector> inflated = Inflate(data.mid(skip), *stated);
    if (!inflated) {
        m_budget.Note(
            QStringLiteral("the tags' %1 does not inflate to its stated size and was left out")
                .arg(item));
        return std::nullopt;
    }
    ByteVector frame = id;
    frame.append(m_major == 4 ? SynchData::fromUInt(inflated->size())
                              : ByteVector::fromUInt(inflated->size(), true));
    frame.append(header[kFrameStatusFlagsOffset]);
    frame.append('\0');
    frame.append(*inflated);
    return frame;
}

// The ID3v2 tag at `offset`: its kept frames as a tag of their own, and where
// the source's tag ends. Nothing when no valid tag header is there.
std::optional<Id3v2Tag> FilterId3v2(IOStream& source, long offset, TagBudget& budget) {
    const ByteVector header = ReadAt(source, offset, kId3HeaderSize);
    if (header.size() != kId3HeaderSize || !header.startsWith("ID3")) return std::nullopt;
    const auto major = static_cast<unsigned char>(header[3]);
    const auto revision = static_cast<unsigned char>(header[4]);
    const auto flags = static_cast<unsigned char>(header[kId3FlagsOffset]);
    if (major == kId3NoVersion || revision == kId3NoVersion) return std::nullopt;
    for (unsigned int i = kId3SizeOffset; i < kId3HeaderSize; ++i)
        if (static_cast<unsigned char>(header[i]) & kSyncSafeBit) return std::nullopt;

    const long tagSize = SynchData::toUInt(header.mid(kId3SizeOffset, 4));
    const bool footer = flags & kId3Footer;
    Id3v2Tag tag;
    tag.end = offset + kId3HeaderSize + tagSize + (footer ? kId3FooterSize : 0);
    const unsigned char keptFlags = flags & ~(kId3Unsynchronised | kId3Extended | kId3Footer);
    if (major < 2 || major > 4) {
        budget.Note(QStringLiteral("the tags' ID3v2.%1 tag is of an unknown version and was left "
                                   "out")
                        .arg(major));
        tag.kept = TagHeader(major, revision, keptFlags, 0);
        return tag;
    }

    const long bodyOffset = offset + kId3HeaderSize;
    const long body = std::clamp(source.length() - bodyOffset, 0L, tagSize);
    const bool unsynchronised = flags & kId3Unsynchronised;
    // Up to ID3v2.3 the whole tag is unsynchronised: its frames are found in
    // its decoded form only, so it is read whole, if it is small enough.
    std::optional<ByteVector> decoded;
    if (unsynchronised && major <= 3) {
        if (body > kMaxTagBytes) {
            budget.Note(QStringLiteral("the tags' ID3v2 tag (%1) is over the %2 limit and was "
                                       "left out")
                            .arg(Megabytes(body), Megabytes(kMaxTagBytes)));
            tag.kept = TagHeader(major, revision, keptFlags, 0);
            return tag;
        }
        decoded = SynchData::decode(ReadAt(source, bodyOffset, body));
    }
    Id3v2Filter filter(source, major, unsynchronised, budget);
    const ByteVector frames =
        filter.Frames(bodyOffset, body, decoded, flags & kId3Extended, footer);
    tag.kept = TagHeader(major, revision, keptFlags, frames.size());
    tag.kept.append(frames);
    return tag;
}

// --- Xiph comments ----------------------------------------------------------

ByteVector EmptyComment() {
    return ByteVector::fromUInt(0U, false) + ByteVector::fromUInt(0U, false);
}

// The comment's fields that are kept, as a comment of their own. The vendor
// string is no tag and is left out when it is more than a name.
ByteVector FilterComment(const ByteVector& data, TagBudget& budget) {
    constexpr unsigned int kLengthSize = 4;
    if (data.size() < 2 * kLengthSize) return EmptyComment();
    const unsigned int vendorLength = data.toUInt(0U, false);
    if (vendorLength > data.size() - 2 * kLengthSize) return EmptyComment();
    unsigned int position = kLengthSize + vendorLength;
    const unsigned int count = data.toUInt(position, false);
    position += kLengthSize;

    ByteVector fields;
    unsigned int kept = 0;
    for (unsigned int i = 0; i < count; ++i) {
        if (i == static_cast<unsigned int>(kMaxScanSteps)) {
            budget.NoteTooManySteps(QStringLiteral("fields"));
            break;
        }
        if (position + kLengthSize > data.size()) break;
        const unsigned int length = data.toUInt(position, false);
        if (length > data.size() - position - kLengthSize) break;
        const unsigned int start = position + kLengthSize;
        position = start + length;
        const ByteVector head = data.mid(start, std::min<unsigned int>(length, kShownNameLength));
        const int separator = head.find('=');
        const QString item =
            ItemName(separator > 0 ? head.mid(0, separator) : head) + QStringLiteral(" field");
        if (!budget.Admit(item, length)) continue;
        fields.append(ByteVector::fromUInt(length, false));
        fields.append(data.mid(start, length));
        ++kept;
    }
    const bool withVendor = vendorLength <= kSmallBlockBytes;
    ByteVector comment = ByteVector::fromUInt(withVendor ? vendorLength : 0U, false);
    if (withVendor) comment.append(data.mid(kLengthSize, vendorLength));
    comment.append(ByteVector::fromUInt(kept, false));
    comment.append(fields);
    return comment;
}

// --- RIFF and AIFF ----------------------------------------------------------

bool IsChunkName(const ByteVector& name) {
    if (name.size() != 4) return false;
    for (const char c : name)
        if (c < kFirstChunkNameChar) return false;  // bytes over 127 are negative
    return true;
}

ByteVector NewChunk(const ByteVector& name, const ByteVector& body, bool bigEndian) {
    ByteVector chunk = name;
    chunk.append(ByteVector::fromUInt(body.size(), bigEndian));
    chunk.append(body);
    if (body.size() % 2) chunk.append('\0');
    return chunk;
}

struct Chunk {
    ByteVector name;
    long offset = 0;  // of its data
    unsigned long size = 0;
};

// Visits the chunks TagLib's RIFF reader sees: from the first after the form
// header until one with an invalid name or one that does not fit the file.
template <typename Visit>
void WalkChunks(IOStream& source, bool bigEndian, TagBudget& budget, Visit visit) {
    const long fileSize = source.length();
    long offset = kFormHeaderSize;
    for (int steps = 0; offset + kChunkHeaderSize <= fileSize; ++steps) {
        if (steps == kMaxScanSteps) {
            budget.NoteTooManySteps(QStringLiteral("chunks"));
            return;
        }
        const ByteVector header = ReadAt(source, offset, kChunkHeaderSize);
        const Chunk chunk{header.mid(0, 4), offset + kChunkHeaderSize,
                          header.toUInt(4U, bigEndian)};
        if (!IsChunkName(chunk.name) || static_cast<unsigned long>(chunk.offset) + chunk.size >
                                            static_cast<unsigned long>(fileSize))
            return;
        visit(chunk);
        offset = chunk.offset + static_cast<long>(chunk.size);
        if (offset & 1) {
            // A pad byte, when it is zero or a chunk's name follows it.
            const ByteVector pad = ReadAt(source, offset, 1 + 4);
            if (!pad.isEmpty() && (pad[0] == '\0' || IsChunkName(pad.mid(1, 4)))) ++offset;
        }
    }
}

bool IsId3Chunk(const ByteVector& name) { return name == "ID3 " || name == "id3 "; }

// An INFO list's kept fields, as the body of a LIST chunk.
ByteVector FilterInfo(IOStream& source, const Chunk& list, TagBudget& budget) {
    ByteVector kept("INFO");
    const long end = list.offset + static_cast<long>(list.size);
    long position = list.offset + kInfoTypeSize;
    for (int steps = 0; position + kChunkHeaderSize <= end; ++steps) {
        if (steps == kMaxScanSteps) {
            budget.NoteTooManySteps(QStringLiteral("fields"));
            break;
        }
        const ByteVector header = ReadAt(source, position, kChunkHeaderSize);
        const unsigned long size = header.toUInt(4U, false);
        if (header.size() < kChunkHeaderSize ||
            size > static_cast<unsigned long>(end - position - kChunkHeaderSize))
            break;
        const ByteVector name = header.mid(0, 4);
        if (IsChunkName(name) && budget.Admit(ItemName(name) + QStringLiteral(" field"), size)) {
            kept.append(header);
            kept.append(ReadAt(source, position + kChunkHeaderSize, size));
            if (size % 2) kept.append('\0');
        }
        position += kChunkHeaderSize + static_cast<long>((size + 1) & ~1UL);
    }
    return kept;
}

ByteVector FormHeader(const ByteVector& form, const ByteVector& type, unsigned int bodySize,
                      bool bigEndian) {
    ByteVector header = form;
    header.append(ByteVector::fromUInt(bodySize + 4, bigEndian));
    header.append(type);
    return header;
}

// A WAV of the kept INFO list and ID3v2 chunk only: TagLib takes the first
// of each, and reads no audio here.
void ScanWave(IOStream& source, TagBudget& budget, ScannedTags& scanned) {
    std::optional<ByteVector> info;
    std::optional<ByteVector> id3;
    WalkChunks(source, false, budget, [&](const Chunk& chunk) {
        if (IsId3Chunk(chunk.name) && !id3) {
            const std::optional<Id3v2Tag> tag = FilterId3v2(source, chunk.offset, budget);
            id3 = tag ? tag->kept : ByteVector();
        } else if (chunk.name == "LIST" && !info && chunk.size >= kInfoTypeSize &&
                   ReadAt(source, chunk.offset, kInfoTypeSize) == "INFO") {
            info = FilterInfo(source, chunk, budget);
        }
    });
    ByteVector body;
    if (info) body.append(NewChunk("LIST", *info, false));
    if (id3 && !id3->isEmpty()) body.append(NewChunk("id3 ", *id3, false));
    auto view = std::make_unique<SplicedStream>(source);
    view->Append(FormHeader("RIFF", "WAVE", body.size(), false));
    view->Append(body);
    scanned.container = TagContainer::Wave;
    scanned.view = std::move(view);
}

// An AIFF of its COMM chunk (for the sample rate), the kept ID3v2 chunk and
// an empty sound chunk.
void ScanAiff(IOStream& source, const ByteVector& formType, TagBudget& budget,
              ScannedTags& scanned) {
    std::optional<ByteVector> common;
    std::optional<ByteVector> id3;
    WalkChunks(source, true, budget, [&](const Chunk& chunk) {
        if (IsId3Chunk(chunk.name) && !id3) {
            const std::optional<Id3v2Tag> tag = FilterId3v2(source, chunk.offset, budget);
            id3 = tag ? tag->kept : ByteVector();
        } else if (chunk.name == "COMM" && !common) {
            common = ReadAt(source, chunk.offset, std::min(chunk.size, kSmallBlockBytes));
        }
    });
    ByteVector body;
    if (common) body.append(NewChunk("COMM", *common, true));
    if (id3 && !id3->isEmpty()) body.append(NewChunk("ID3 ", *id3, true));
    body.append(NewChunk("SSND", ByteVector(kSoundHeaderSize, '\0'), true));
    auto view = std::make_unique<SplicedStream>(source);
    view->Append(FormHeader("FORM", formType, body.size(), true));
    view->Append(body);
    scanned.container = TagContainer::Aiff;
    scanned.view = std::move(view);
}

// --- FLAC and MP3 -----------------------------------------------------------

ByteVector FlacBlockHeader(int type, unsigned int length) {
    ByteVector header(1, static_cast<char>(type));
    header.append(ByteVector::fromUInt(length, true).mid(1, 3));
    return header;
}

// The metadata blocks from `offset` (just after "fLaC"): STREAMINFO, the
// first comment, filtered, and the pictures; nothing else holds tags. Returns
// where the audio starts.
long ScanFlacBlocks(IOStream& source, long offset, TagBudget& budget, ByteVector& metadata) {
    const long fileSize = source.length();
    std::vector<ByteVector> blocks;
    bool withComment = false;
    for (int steps = 0;; ++steps) {
        if (steps == kMaxScanSteps) {
            budget.NoteTooManySteps(QStringLiteral("blocks"));
            break;
        }
        const ByteVector header = ReadAt(source, offset, kFlacBlockHeaderSize);
        if (header.size() < kFlacBlockHeaderSize) break;
        const int type = header[0] & kFlacBlockType;
        const bool last = header[0] & kFlacLastBlock;
        const unsigned int length = header.toUInt(1U, 3U, true);
        const long body = offset + kFlacBlockHeaderSize;
        if (body + static_cast<long>(length) > fileSize) break;
        if (blocks.empty()) {
            if (type != kFlacStreamInfo || length > kSmallBlockBytes) break;
            blocks.push_back(FlacBlockHeader(type, length) + ReadAt(source, body, length));
        } else if (type == kFlacVorbisComment && !withComment) {
            withComment = true;
            const ByteVector comment = FilterComment(ReadAt(source, body, length), budget);
            blocks.push_back(FlacBlockHeader(type, comment.size()) + comment);
        } else if (type == kFlacPicture && budget.Admit(QStringLiteral("PICTURE block"), length)) {
            blocks.push_back(FlacBlockHeader(type, length) + ReadAt(source, body, length));
        }
        offset = body + length;
        if (last) break;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i + 1 == blocks.size()) blocks[i][0] = static_cast<char>(blocks[i][0] | kFlacLastBlock);
        metadata.append(blocks[i]);
    }
    return offset;
}

// Where an APE tag at the end of [start, end) starts and how far it reaches,
// when it is one to leave out.
std::optional<std::pair<long, long>> ApeToLeaveOut(IOStream& source, long start, long end,
                                                   TagBudget& budget) {
    long footer = end - kApeFooterSize;
    if (end - kId3v1Size >= start && ReadAt(source, end - kId3v1Size, 3) == "TAG")
        footer -= kId3v1Size;
    if (footer < start) return std::nullopt;
    const ByteVector bytes = ReadAt(source, footer, kApeFooterSize);
    if (bytes.size() != kApeFooterSize || !bytes.startsWith("APETAGEX")) return std::nullopt;
    const long long size =
        bytes.toUInt(kApeSizeOffset, false) +
        ((bytes.toUInt(kApeFlagsOffset, false) & kApeHasHeader) ? kApeFooterSize : 0);
    const unsigned int items = bytes.toUInt(kApeItemsOffset, false);
    if (items <= static_cast<unsigned int>(kMaxTagItems) &&
        budget.Admit(QStringLiteral("APE tag"), size))
        return std::nullopt;
    if (items > static_cast<unsigned int>(kMaxTagItems))
        budget.Note(QStringLiteral("the tags' APE tag holds more than %1 items and was left out")
                        .arg(kMaxTagItems));
    const long tagEnd = footer + kApeFooterSize;
    return std::make_pair(std::max(start, static_cast<long>(tagEnd - size)), tagEnd);
}

// A leading ID3v2 tag kept, then FLAC's metadata kept, or else the rest of
// the file as it is, read as MPEG.
void ScanFlacOrMpeg(IOStream& source, TagBudget& budget, ScannedTags& scanned) {
    const long fileSize = source.length();
    auto view = std::make_unique<SplicedStream>(source);
    long offset = 0;
    if (const std::optional<Id3v2Tag> tag = FilterId3v2(source, 0, budget)) {
        view->Append(tag->kept);
        offset = std::min(tag->end, fileSize);
    }
    if (ReadAt(source, offset, 4) == "fLaC") {
        ByteVector metadata("fLaC");
        const long audio = ScanFlacBlocks(source, offset + 4, budget, metadata);
        view->Append(metadata);
        view->AppendRange(audio, fileSize - audio);
        scanned.container = TagContainer::Flac;
    } else {
        // Without a tag of its own at the start, TagLib would look for one
        // anywhere before the first MPEG frame.
        if (offset == 0) view->Append(EmptyTag());
        if (const auto ape = ApeToLeaveOut(source, offset, fileSize, budget)) {
            view->AppendRange(offset, ape->first - offset);
            view->AppendRange(ape->second, fileSize - ape->second);
        } else {
            view->AppendRange(offset, fileSize - offset);
        }
        scanned.container = TagContainer::Mpeg;
    }
    scanned.view = std::move(view);
}

// --- Ogg --------------------------------------------------------------------

// The first two packets of the first logical stream: the codec's header,
// then its comment, which is left out whole when it is over kMaxTagBytes.
struct OggHeaders {
    ByteVector identification;
    ByteVector comment;
    long long commentBytes = 0;
};

OggHeaders ReadOggHeaders(IOStream& source, TagBudget& budget) {
    OggHeaders headers;
    std::optional<unsigned int> serial;
    int packet = 0;
    long offset = 0;
    // Adds the span of the current packet in this page to it.
    const auto take = [&](long start, long length) {
        if (length <= 0) return;
        if (packet == 0 &&
            headers.identification.size() + static_cast<unsigned long>(length) <= kSmallBlockBytes)
            headers.identification.append(ReadAt(source, start, length));
        if (packet == 1) {
            headers.commentBytes += length;
            if (headers.commentBytes <= kMaxTagBytes)
                headers.comment.append(ReadAt(source, start, length));
        }
    };
    for (int steps = 0; packet < 2; ++steps) {
        if (steps == kMaxScanSteps) {
            budget.NoteTooManySteps(QStringLiteral("pages"));
            break;
        }
        // The header and the most its segment table can be, in one read.
        const ByteVector page =
            ReadAt(source, offset, kOggPageHeaderSize + std::numeric_limits<unsigned char>::max());
        if (page.size() < kOggPageHeaderSize || !page.startsWith("OggS")) break;
        const ByteVector header = page.mid(0, kOggPageHeaderSize);
        const auto segments = static_cast<unsigned char>(header[kOggSegmentCountOffset]);
        const ByteVector lacing = page.mid(kOggPageHeaderSize, segments);
        if (lacing.size() < segments) break;
        const unsigned int pageSerial = header.toUInt(kOggSerialOffset, false);
        if (!serial) serial = pageSerial;
        long data = offset + kOggPageHeaderSize + segments;
        long spanStart = data;
        for (const char value : lacing) {
            const auto length = static_cast<unsigned char>(value);
            data += length;
            if (pageSerial != *serial || packet >= 2) continue;
            if (length < kOggFullSegment) {
                take(spanStart, data - spanStart);
                spanStart = data;
                ++packet;
            }
        }
        if (pageSerial == *serial && packet < 2) take(spanStart, data - spanStart);
        offset = data;
    }
    if (headers.commentBytes > kMaxTagBytes) {
        budget.Note(QStringLiteral("the tags (%1) are over the %2 limit and were left out")
                        .arg(Megabytes(headers.commentBytes), Megabytes(kMaxTagBytes)));
        headers.comment.clear();
    }
    return headers;
}

void ScanOgg(IOStream& source, TagBudget& budget, ScannedTags& scanned) {
    scanned.container = TagContainer::Ogg;
    const OggHeaders headers = ReadOggHeaders(source, budget);
    const ByteVector& first = headers.identification;
    // Each codec's comment packet starts with its own mark.
    ByteVector mark;
    if (first.startsWith("\x01vorbis")) {
        mark = "\x03vorbis";
        scanned.oggAudio =
            first.size() >= kVorbisRateOffset + 4 && first.toUInt(kVorbisRateOffset, false) > 0;
    } else if (first.startsWith("OpusHead")) {
        mark = "OpusTags";
        scanned.oggAudio = true;
    } else if (first.startsWith("Speex   ")) {
        scanned.oggAudio =
            first.size() >= kSpeexRateOffset + 4 && first.toUInt(kSpeexRateOffset, false) > 0;
    } else if (first.startsWith("\x7f"
                                "FLAC")) {
        // A FLAC metadata block: its header, then the comment.
        scanned.oggAudio = true;
        if (!headers.comment.isEmpty() &&
            (headers.comment[0] & kFlacBlockType) == kFlacVorbisComment)
            mark = headers.comment.mid(0, kFlacBlockHeaderSize);
    }
    if (scanned.oggAudio && headers.comment.startsWith(mark) && !headers.comment.isEmpty())
        scanned.oggComment = FilterComment(headers.comment.mid(mark.size()), budget);
    else
        scanned.oggComment = EmptyComment();
    scanned.oggCommentWithinLimits = budget.Notes().isEmpty();
}

}  // namespace

QString Megabytes(long long bytes) {
    return QStringLiteral("%1 MB").arg(bytes / kBytesPerMegabyte, 0, 'f', 1);
}

ScannedTags ScanTags(IOStream& source) {
    TagBudget budget;
    ScannedTags scanned;
    const ByteVector head = ReadAt(source, 0, kFormHeaderSize);
    if (head.size() == kFormHeaderSize && (head.startsWith("RIFF") || head.startsWith("RF64")) &&
        head.containsAt("WAVE", 8)) {
        ScanWave(source, budget, scanned);
    } else if (head.size() == kFormHeaderSize && head.startsWith("FORM") &&
               (head.containsAt("AIFF", 8) || head.containsAt("AIFC", 8))) {
        ScanAiff(source, head.mid(8, 4), budget, scanned);
    } else if (head.startsWith("OggS")) {
        ScanOgg(source, budget, scanned);
    } else {
        ScanFlacOrMpeg(source, budget, scanned);
    }
    scanned.leftOut = budget.Notes();
    return scanned;
}
