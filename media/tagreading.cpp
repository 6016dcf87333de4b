// SPDX-License-Identifier: GPL-3.0-or-later
// A source's tags, read by TagLib in a process of its own (see
// kTagReadingMemory), and handed back whole or not at all.
#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <QXmlStreamReader>
#include <QtEndian>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/audiotags.h"
#include "media/boundedchild.h"
#include "media/chunkwalk.h"
#include "media/filewindow.h"
#include "media/libraryinput.h"
#include "media/readablefile.h"
#include "media/wavelength.h"

namespace {

// --- Which of TagLib's readers ----------------------------------------------

enum class TagContainer { Wave, Aiff, Flac, Mpeg, OggVorbis, OggOpus, OggSpeex, OggFlac };

// Where the ID3v2 tags in front of a file end, each measured by TagLib's
// own header reader. A few are stacked at most, by writers that prepend
// their tag to another's.
qint64 PastLeadingId3v2(FileWindow& file) {
    constexpr int kMostStacked = 16;
    qint64 offset = 0;
    for (int i = 0; i < kMostStacked; ++i) {
        const QByteArrayView head = file.Read(offset, TagLib::ID3v2::Header::size());
        if (head.size() < qsizetype(TagLib::ID3v2::Header::size()) || !head.startsWith("ID3"))
            break;
        const TagLib::ID3v2::Header header(TagLib::ByteVector(head.data(), head.size()));
        offset += header.completeTagSize();
    }
    return offset;
}

// The codec an Ogg file's first packet names; nothing for one TagLib does
// not read, or one with no sample rate, which holds no audio here.
std::optional<TagContainer> OggCodecOf(FileWindow& file) {
    constexpr qint64 kPageHeaderSize = 27;
    constexpr qint64 kVorbisRateOffset = 12;
    constexpr qint64 kSpeexRateOffset = 36;
    constexpr qsizetype kFirstPacketBytes = 64;
    const QByteArrayView header = file.Read(0, kPageHeaderSize);
    if (header.size() < kPageHeaderSize) return std::nullopt;
    const qint64 segments = static_cast<unsigned char>(header[kPageHeaderSize - 1]);
    const QByteArray first = file.Read(kPageHeaderSize + segments, kFirstPacketBytes).toByteArray();
    const auto rateAt = [&first](qsizetype offset) {
        return first.size() >= offset + 4 && qFromLittleEndian<quint32>(first.constData() + offset);
    };
    if (first.startsWith("\x01vorbis") && rateAt(kVorbisRateOffset)) return TagContainer::OggVorbis;
    if (first.startsWith("OpusHead")) return TagContainer::OggOpus;
    if (first.startsWith("Speex   ") && rateAt(kSpeexRateOffset)) return TagContainer::OggSpeex;
    if (first.startsWith("\x7f"
                         "FLAC"))
        return TagContainer::OggFlac;
    return std::nullopt;
}

std::optional<TagContainer> ContainerOf(const ReadableFile& bytes) {
    constexpr qsizetype kFormHeaderSize = 12;
    FileWindow file(bytes);
    if (IsWaveFile(file)) return TagContainer::Wave;
    const QByteArray head = file.Read(0, kFormHeaderSize).toByteArray();
    if (head.size() == kFormHeaderSize && head.startsWith("FORM") &&
        (head.sliced(8) == "AIFF" || head.sliced(8) == "AIFC"))
        return TagContainer::Aiff;
    if (head.startsWith("OggS")) return OggCodecOf(file);
    if (file.Read(PastLeadingId3v2(file), 4) == "fLaC") return TagContainer::Flac;
    return TagContainer::Mpeg;
}

// --- What TagLib reads ------------------------------------------------------

// What the child holds is held in TagLib's and the standard library's types
// only, which throw when memory runs out; see RunInBoundedChild.
struct TagLibPicture {
    TagLib::String mimeType;
    TagLib::String description;
    int type = 0;
    TagLib::ByteVector data;
};

// What TagLib read, with the items it read but does not give as properties
// (private frames, unknown fields): they count towards the item limit.
struct TagLibReading {
    TagLib::PropertyMap properties;
    std::vector<TagLibPicture> pictures;
    qint64 otherItems = 0;

    // Where both hold a key, `more` wins.
    void Add(const TagLib::PropertyMap& more) {
        for (const auto& [key, values] : more) properties.replace(key, values);
        otherItems += more.unsupportedData().size();
    }
};

void AddPictures(const TagLib::ID3v2::Tag& tag, TagLibReading& reading) {
    for (const TagLib::ID3v2::Frame* frame : tag.frameList("APIC")) {
        if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
            reading.pictures.push_back(
                {apic->mimeType(), apic->description(), int(apic->type()), apic->picture()});
    }
}

void AddPictures(const TagLib::List<TagLib::FLAC::Picture*>& list, TagLibReading& reading) {
    for (const TagLib::FLAC::Picture* picture : list)
        reading.pictures.push_back(
            {picture->mimeType(), picture->description(), int(picture->type()), picture->data()});
}

// INFO fields TagLib's plain tag leaves out, under the names the tags
// written take: TCOP, TSRC and TLAN for the first three, TXXX for the rest.
// A field not named here keeps its own four letters.
constexpr std::pair<const char*, const char*> kInfoFieldNames[] = {{"ICOP", "COPYRIGHT"},
                                                                   {"ISRC", "ISRC"},
                                                                   {"ILNG", "LANGUAGE"},
                                                                   {"IENG", "ENGINEER"},
                                                                   {"ISFT", "SOFTWARE"},
                                                                   {"IKEY", "KEYWORDS"},
                                                                   {"ISBJ", "SUBJECT"},
                                                                   {"ITCH", "TECHNICIAN"},
                                                                   {"IMED", "MEDIUM"},
                                                                   {"ISRF", "SOURCE FORM"},
                                                                   {"IARL", "ARCHIVAL LOCATION"},
                                                                   {"ICMS", "COMMISSIONED"},
                                                                   {"ICRP", "CROPPED"},
                                                                   {"IDIM", "DIMENSIONS"},
                                                                   {"IDPI", "DOTS PER INCH"},
                                                                   {"ILGT", "LIGHTNESS"},
                                                                   {"IPLT", "PALETTE"},
                                                                   {"ISHP", "SHARPNESS"}};
// What TagLib's plain tag takes already.
constexpr const char* kPlainInfoFields[] = {"INAM", "IART", "IPRD", "ICMT",
                                            "IGNR", "ICRD", "IPRT", "ITRK"};

// TagLib 1.13 reads an INFO list as a plain tag: the date as its year alone
// and the track from IPRT only. The full date and ITRK come from the list,
// and every other field under its usual name.
TagLib::PropertyMap InfoProperties(const TagLib::RIFF::Info::Tag& info) {
    TagLib::PropertyMap properties = info.properties();
    const TagLib::RIFF::Info::FieldListMap fields = info.fieldListMap();
    for (const auto& [id, value] : fields) {
        if (value.isEmpty() || std::any_of(std::begin(kPlainInfoFields), std::end(kPlainInfoFields),
                                           [&id](const char* plain) { return id == plain; }))
            continue;
        const auto* named = std::find_if(std::begin(kInfoFieldNames), std::end(kInfoFieldNames),
                                         [&id](const auto& entry) { return id == entry.first; });
        const TagLib::String key = named != std::end(kInfoFieldNames)
                                       ? TagLib::String(named->second)
                                       : TagLib::String(id, TagLib::String::Latin1);
        properties.replace(key, value);
    }
    const auto date = fields.find("ICRD");
    if (date != fields.end() && !date->second.isEmpty()) properties.replace("DATE", date->second);
    const auto track = fields.find("ITRK");
    if (!properties.contains("TRACKNUMBER") && track != fields.end() && !track->second.isEmpty())
        properties.replace("TRACKNUMBER", track->second);
    return properties;
}

// A fixed-size text of the bext chunk: up to its first NUL, trimmed.
TagLib::String BextText(const char* text, size_t size) {
    return TagLib::String(std::string(text, strnlen(text, size)), TagLib::String::Latin1)
        .stripWhiteSpace();
}

// "2024-05-17" and "05:03:00" whatever separators the recorder used; empty
// unless every digit is there.
std::string Digits(const TagLib::String& text, size_t count) {
    std::string digits;
    for (const char c : text.to8Bit())
        if (c >= '0' && c <= '9') digits += c;
    return digits.size() == count ? digits : std::string();
}

// "01:00:00.500": a time of day from samples since midnight.
std::string TimeOfDay(quint64 samples, int rate) {
    constexpr quint64 kMsPerDay = 24ULL * 3600 * 1000;
    const quint64 ms =
        (samples / quint64(rate) * 1000 + samples % quint64(rate) * 1000 / quint64(rate)) %
        kMsPerDay;
    char text[16];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

// A Broadcast WAV's bext chunk, as libsndfile reads it: what the recorder
// says of the recording, where it came from, and when it began.
void AddBroadcastInfo(const ReadableFile& bytes, TagLibReading& reading) {
    SF_INFO info{};
    const SndfileInput input(bytes, info);
    SF_BROADCAST_INFO_VAR(16384) bext{};
    if (!input.File() ||
        sf_command(input.File(), SFC_GET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE)
        return;
    TagLib::PropertyMap& properties = reading.properties;
    const auto set = [&properties](const char* key, const TagLib::String& value) {
        if (!value.isEmpty()) properties.replace(key, value);
    };
    const TagLib::String description = BextText(bext.description, sizeof bext.description);
    if (!description.isEmpty() && !properties["COMMENT"].contains(description))
        properties["COMMENT"].append(description);
    set("ORIGINATOR", BextText(bext.originator, sizeof bext.originator));
    set("ORIGINATOR REFERENCE",
        BextText(bext.originator_reference, sizeof bext.originator_reference));
    const std::string date =
        Digits(BextText(bext.origination_date, sizeof bext.origination_date), 8);
    const std::string time =
        Digits(BextText(bext.origination_time, sizeof bext.origination_time), 6);
    if (!date.empty()) {
        std::string when = date.substr(0, 4) + '-' + date.substr(4, 2) + '-' + date.substr(6, 2);
        if (!time.empty())
            when += 'T' + time.substr(0, 2) + ':' + time.substr(2, 2) + ':' + time.substr(4, 2);
        // More exact than a date the INFO list may give; not than an ID3 tag's.
        const TagLib::String stated =
            properties.contains("DATE") ? properties["DATE"].front() : TagLib::String();
        if (stated.isEmpty() || TagLib::String(when).startsWith(stated)) set("DATE", when);
    }
    const quint64 samples =
        (quint64(bext.time_reference_high) << 32) | quint64(bext.time_reference_low);
    if (samples > 0 && info.samplerate > 0) {
        set("TIME REFERENCE", TagLib::String(std::to_string(samples)));
        set("TIME OF DAY", TagLib::String(TimeOfDay(samples, info.samplerate)));
    }
    const size_t history = std::min<size_t>(bext.coding_history_size, sizeof bext.coding_history);
    set("CODING HISTORY", BextText(bext.coding_history, history));
}

// The iXML chunk's text, when the file has one within `kMostIxmlBytes`;
// found by our own walk, as no library here reads it.
std::string IxmlText(const ReadableFile& bytes) {
    constexpr quint64 kMostIxmlBytes = 1 << 20;
    constexpr qint64 kRiffHeaderSize = 12;
    constexpr int kMostChunks = 1 << 16;
    FileWindow file(bytes);
    std::string text;
    const ChunkWalk walk{kRiffHeaderSize, file.Size(), ByteOrder::Little, PadByte::Always,
                         kMostChunks};
    WalkChunks(file, walk, [&](const RiffChunk& chunk) {
        if (chunk.Name() != "iXML") return false;
        if (chunk.size <= kMostIxmlBytes) {
            text.resize(chunk.size);
            const qint64 got = bytes.ReadAt(chunk.body, text.data(), qint64(chunk.size));
            text.resize(size_t(std::max<qint64>(got, 0)));
        }
        return true;
    });
    return text;
}

// A production recorder's iXML: the project (the album, when there is
// none), the scene (TIT1), the take, and the sound recordist's note.
void AddIxml(const ReadableFile& bytes, TagLibReading& reading) {
    const std::string text = IxmlText(bytes);
    if (text.empty()) return;
    QXmlStreamReader xml(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
    // Only the top level of BWFXML: the same names below it mean other things.
    int depth = 0;
    std::vector<std::pair<std::string, TagLib::String>> found;
    while (!xml.atEnd() && !xml.hasError()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) --depth;
        if (token != QXmlStreamReader::StartElement) continue;
        ++depth;
        const std::string name = xml.name().toString().toUpper().toStdString();
        if (depth != 2 ||
            (name != "PROJECT" && name != "SCENE" && name != "TAKE" && name != "NOTE"))
            continue;
        const std::string value = xml.readElementText().trimmed().toStdString();
        --depth;
        if (!value.empty()) found.emplace_back(name, TagLib::String(value, TagLib::String::UTF8));
    }
    TagLib::PropertyMap& properties = reading.properties;
    for (const auto& [name, value] : found) {
        if (name == "PROJECT")
            properties.replace(properties.contains("ALBUM") ? "PROJECT" : "ALBUM", value);
        else if (name == "SCENE")
            // TagLib 1.13 writes TIT1, the content group, for "WORK".
            properties.replace("WORK", value);
        else if (name == "TAKE")
            properties.replace("TAKE", value);
        else if (!properties["COMMENT"].contains(value))
            properties["COMMENT"].append(value);
    }
}

// TagLib's own WAV properties() take the ID3v2 chunk alone when it holds
// anything, else the INFO list. Here both count, and the ID3v2 chunk wins
// where both hold a key, as it is the richer and more often edited one.
TagLibReading WaveTags(const TagLib::RIFF::WAV::File& file, const ReadableFile& bytes) {
    TagLibReading reading;
    if (file.hasInfoTag()) reading.Add(InfoProperties(*file.InfoTag()));
    AddBroadcastInfo(bytes, reading);
    AddIxml(bytes, reading);
    if (file.hasID3v2Tag()) {
        reading.Add(file.ID3v2Tag()->properties());
        AddPictures(*file.ID3v2Tag(), reading);
    }
    return reading;
}

TagLibReading TagsOf(TagLib::File& file) {
    TagLibReading reading;
    reading.Add(file.properties());
    // TagLib 1.13 has no common interface for pictures; each format keeps its own.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(&file)) {
        if (mpeg->hasID3v2Tag()) AddPictures(*mpeg->ID3v2Tag(), reading);
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(&file)) {
        AddPictures(flac->pictureList(), reading);
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(&file)) {
        if (aiff->hasID3v2Tag()) AddPictures(*aiff->tag(), reading);
    }
    return reading;
}

// TagLib takes any file for MPEG, so a text file opens; one in which it finds
// no sample rate holds no audio it can read.
bool HoldsAudio(const TagLib::File& file) {
    return file.isValid() && file.audioProperties() && file.audioProperties()->sampleRate() > 0;
}

template <typename OggFile>
TagLibReading OggTags(TagLib::IOStream& stream) {
    OggFile file(&stream, false);
    TagLibReading reading;
    if (TagLib::Ogg::XiphComment* comment = file.tag()) {
        reading.Add(comment->properties());
        AddPictures(comment->pictureList(), reading);
    }
    return reading;
}

std::optional<TagLibReading> ReadWithTagLib(TagContainer container, const ReadableFile& bytes) {
    ReadableFileStream stream(bytes);
    using Factory = TagLib::ID3v2::FrameFactory;
    constexpr auto kFast = TagLib::AudioProperties::Fast;
    switch (container) {
        case TagContainer::Wave: {
            const TagLib::RIFF::WAV::File file(&stream, false);
            if (!file.isValid()) return std::nullopt;
            return WaveTags(file, bytes);
        }
        case TagContainer::Aiff: {
            TagLib::RIFF::AIFF::File file(&stream, true, kFast);
            return HoldsAudio(file) ? std::optional(TagsOf(file)) : std::nullopt;
        }
        case TagContainer::Flac: {
            TagLib::FLAC::File file(&stream, Factory::instance(), true, kFast);
            return HoldsAudio(file) ? std::optional(TagsOf(file)) : std::nullopt;
        }
        case TagContainer::Mpeg: {
            TagLib::MPEG::File file(&stream, Factory::instance(), true, kFast);
            return HoldsAudio(file) ? std::optional(TagsOf(file)) : std::nullopt;
        }
        case TagContainer::OggVorbis:
            return OggTags<TagLib::Ogg::Vorbis::File>(stream);
        case TagContainer::OggOpus:
            return OggTags<TagLib::Ogg::Opus::File>(stream);
        case TagContainer::OggSpeex:
            return OggTags<TagLib::Ogg::Speex::File>(stream);
        case TagContainer::OggFlac:
            return OggTags<TagLib::Ogg::FLAC::File>(stream);
    }
    return std::nullopt;
}

// As Megabytes() writes it, in the standard library's types.
std::string MegabytesText(qint64 bytes) {
    constexpr double kBytesPerMegabyte = 1 << 20;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / kBytesPerMegabyte);
    return text;
}

// Why the tags are left out whole; empty when they are within the limits.
std::string OverLimits(const TagLibReading& reading) {
    qint64 bytes = 0;
    qint64 items = reading.otherItems + qint64(reading.pictures.size());
    for (const auto& [key, values] : reading.properties) {
        items += values.size();
        for (const TagLib::String& value : values) bytes += value.size();
    }
    for (const TagLibPicture& picture : reading.pictures) bytes += picture.data.size();
    if (bytes > kMaxTagBytes)
        return "the tags (" + MegabytesText(bytes) + ") are over the " +
               MegabytesText(kMaxTagBytes) + " limit and were left out";
    if (items > kMaxTagItems)
        return "the tags hold " + std::to_string(items) + " items, over the " +
               std::to_string(kMaxTagItems) + " limit, and were left out";
    return {};
}

// --- Between the processes --------------------------------------------------

// The answer: numbers as 8 bytes, texts (as UTF-8) and bytes after their
// length. First a kind: no tags, tags left out (and why), or the tags.
enum class AnswerKind : qint64 { NoTags, LeftOut, Tags };

class AnswerWriter {
  public:
    void Number(qint64 value) {
        m_bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void Bytes(const char* data, size_t size) {
        Number(qint64(size));
        m_bytes.append(data, size);
    }
    void Bytes(const TagLib::ByteVector& bytes) { Bytes(bytes.data(), bytes.size()); }
    void Text(const TagLib::String& text) {
        const std::string utf8 = text.to8Bit(true);
        Bytes(utf8.data(), utf8.size());
    }
    std::string Take() { return std::move(m_bytes); }

  private:
    std::string m_bytes;
};

// Reads an answer, every read within it; once one fails, all after it do.
class AnswerReader {
  public:
    explicit AnswerReader(const QByteArray& bytes) : m_bytes(bytes) {}
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_at == m_bytes.size(); }
    qint64 Number() {
        qint64 value = 0;
        if (!Has(sizeof value)) return 0;
        std::memcpy(&value, m_bytes.constData() + m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    QByteArray Bytes() {
        const qint64 size = Number();
        if (size < 0 || !Has(size)) return {};
        const QByteArray bytes = m_bytes.sliced(m_at, size);
        m_at += size;
        return bytes;
    }
    QString Text() { return QString::fromUtf8(Bytes()); }

  private:
    bool Has(qint64 size) {
        m_ok = m_ok && size >= 0 && size <= m_bytes.size() - m_at;
        return m_ok;
    }
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
    bool m_ok = true;
};

std::string Encoded(const std::optional<TagLibReading>& reading) {
    AnswerWriter out;
    if (!reading) {
        out.Number(qint64(AnswerKind::NoTags));
        return out.Take();
    }
    if (const std::string why = OverLimits(*reading); !why.empty()) {
        out.Number(qint64(AnswerKind::LeftOut));
        out.Bytes(why.data(), why.size());
        return out.Take();
    }
    out.Number(qint64(AnswerKind::Tags));
    out.Number(qint64(reading->properties.size()));
    for (const auto& [key, values] : reading->properties) {
        out.Text(key);
        out.Number(qint64(values.size()));
        for (const TagLib::String& value : values) out.Text(value);
    }
    out.Number(qint64(reading->pictures.size()));
    for (const TagLibPicture& picture : reading->pictures) {
        out.Text(picture.mimeType);
        out.Text(picture.description);
        out.Number(picture.type);
        out.Bytes(picture.data);
    }
    return out.Take();
}

std::optional<AudioTags> Decoded(const QByteArray& answer) {
    AnswerReader in(answer);
    AudioTags tags;
    switch (AnswerKind(in.Number())) {
        case AnswerKind::NoTags:
            return std::nullopt;
        case AnswerKind::LeftOut:
            tags.leftOut << in.Text();
            break;
        case AnswerKind::Tags: {
            const qint64 keys = in.Number();
            for (qint64 i = 0; i < keys && in.Ok(); ++i) {
                const QString key = in.Text();
                QStringList values;
                const qint64 count = in.Number();
                for (qint64 j = 0; j < count && in.Ok(); ++j) values << in.Text();
                tags.properties.insert(key, values);
            }
            const qint64 pictures = in.Number();
            for (qint64 i = 0; i < pictures && in.Ok(); ++i) {
                Picture picture;
                picture.mimeType = in.Text();
                picture.description = in.Text();
                picture.type = PictureType(in.Number());
                picture.data = in.Bytes();
                tags.pictures << picture;
            }
            break;
        }
        default:
            return std::nullopt;
    }
    if (!in.Ok() || !in.AtEnd()) return std::nullopt;
    return tags;
}

// In the reader process: the tags of the file open as `fd`, in the
// container the request names.
std::string ServeTags(int fd, const std::string& request) {
    constexpr auto kLast = static_cast<unsigned char>(TagContainer::OggFlac);
    if (request.size() != 1 || static_cast<unsigned char>(request[0]) > kLast)
        return Encoded(std::nullopt);
    const ReadableFile bytes = ReadableFile::Borrow(fd, QString());
    return Encoded(ReadWithTagLib(TagContainer(request[0]), bytes));
}

// One reader for the program: forking it for each source would cost more
// than most sources' tags take to read.
BoundedReader& TagReader() {
    // UTF-8 takes up to three bytes for a character counted as one.
    constexpr qint64 kLongestAnswer = 3 * kMaxTagBytes + (1 << 20);
    static BoundedReader reader(ServeTags,
                                ChildLimits{kTagReadingMemory, kTagReadingTime, kLongestAnswer});
    return reader;
}

AudioTags LeftOut(const QString& why) {
    AudioTags none;
    none.leftOut << why;
    return none;
}

}  // namespace

std::optional<AudioTags> ReadTags(const ReadableFile& bytes) {
    const std::optional<TagContainer> container = ContainerOf(bytes);
    if (!container) return std::nullopt;
    const ChildOutcome read = TagReader().Ask(bytes.Descriptor(), std::string(1, char(*container)));
    switch (read.end) {
        case ChildOutcome::End::Answered:
            return Decoded(read.answer);
        case ChildOutcome::End::OutOfMemory:
            return LeftOut(QStringLiteral("reading the tags took more than %1; they were left out")
                               .arg(Megabytes(kTagReadingMemory)));
        case ChildOutcome::End::OutOfTime:
            return LeftOut(
                QStringLiteral("reading the tags took longer than %1 s; they were left out")
                    .arg(kTagReadingTime.count()));
        case ChildOutcome::End::Failed:
            break;
    }
    return std::nullopt;
}

void StopTagReading() { TagReader().Stop(); }
