// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/audiotags.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <QFile>
#include <QFileInfo>

#include "media/libraryinput.h"
#include "media/readablefile.h"
#include "media/tagscan.h"

namespace {

// An ID3v1 tag is a fixed block at the file's end.
constexpr qint64 kId3v1Size = 128;
// ID3v2 states its size in 28 bits, after a header of its own.
constexpr qint64 kMaxId3v2Size = (qint64(1) << 28) - 1;
constexpr qint64 kId3v2HeaderSize = 10;

// Straight from TagLib's own characters: its UTF-8 form would first take a
// buffer four times the text's length.
QString FromTagLib(const TagLib::String& text) {
    return QString::fromWCharArray(text.toCWString(), qsizetype(text.size()));
}

TagLib::String ToTagLib(const QString& text) {
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

QStringList FromTagLib(const TagLib::StringList& values) {
    QStringList texts;
    for (const TagLib::String& value : values) texts << FromTagLib(value);
    return texts;
}

QMap<QString, QStringList> FromTagLib(const TagLib::PropertyMap& properties) {
    QMap<QString, QStringList> map;
    for (const auto& [key, values] : properties) map.insert(FromTagLib(key), FromTagLib(values));
    return map;
}

TagLib::PropertyMap ToTagLib(const QMap<QString, QStringList>& map) {
    TagLib::PropertyMap properties;
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
        TagLib::StringList values;
        for (const QString& value : entry.value()) values.append(ToTagLib(value));
        properties.insert(ToTagLib(entry.key()), values);
    }
    return properties;
}

QByteArray FromTagLib(const TagLib::ByteVector& bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

TagLib::ByteVector ToTagLib(const QByteArray& bytes) {
    return TagLib::ByteVector(bytes.constData(), static_cast<unsigned int>(bytes.size()));
}

// --- Tags -------------------------------------------------------------------

QList<Picture> PicturesOf(const TagLib::ID3v2::Tag& tag) {
    QList<Picture> pictures;
    for (const TagLib::ID3v2::Frame* frame : tag.frameList("APIC")) {
        const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        if (!apic) continue;
        pictures << Picture{FromTagLib(apic->mimeType()), FromTagLib(apic->description()),
                            PictureType(apic->type()), FromTagLib(apic->picture())};
    }
    return pictures;
}

QList<Picture> PicturesOf(const TagLib::List<TagLib::FLAC::Picture*>& list) {
    QList<Picture> pictures;
    for (const TagLib::FLAC::Picture* picture : list) {
        pictures << Picture{FromTagLib(picture->mimeType()), FromTagLib(picture->description()),
                            PictureType(picture->type()), FromTagLib(picture->data())};
    }
    return pictures;
}

// TagLib 1.13 reads an INFO list as a plain tag: the date as its year alone
// and the track from IPRT only. The full date and ITRK come from the list.
TagLib::PropertyMap InfoProperties(const TagLib::RIFF::Info::Tag& info) {
    TagLib::PropertyMap properties = info.properties();
    const TagLib::RIFF::Info::FieldListMap fields = info.fieldListMap();
    const auto date = fields.find("ICRD");
    if (date != fields.end() && !date->second.isEmpty()) properties.replace("DATE", date->second);
    const auto track = fields.find("ITRK");
    if (!properties.contains("TRACKNUMBER") && track != fields.end() && !track->second.isEmpty())
        properties.replace("TRACKNUMBER", track->second);
    return properties;
}

// TagLib's own WAV properties() take the ID3v2 chunk alone when it holds
// anything, else the INFO list. Here both count, and the ID3v2 chunk wins
// where both hold a key, as it is the richer and more often edited one.
AudioTags WaveTags(const TagLib::RIFF::WAV::File& file) {
    AudioTags tags;
    if (file.hasInfoTag()) tags.properties = FromTagLib(InfoProperties(*file.InfoTag()));
    if (file.hasID3v2Tag()) {
        const TagLib::PropertyMap id3v2 = file.ID3v2Tag()->properties();
        for (const auto& [key, values] : id3v2)
            tags.properties.insert(FromTagLib(key), FromTagLib(values));
        tags.pictures = PicturesOf(*file.ID3v2Tag());
    }
    return tags;
}

AudioTags TagsOf(TagLib::File& file) {
    AudioTags tags;
    tags.properties = FromTagLib(file.properties());
    // TagLib 1.13 has no common interface for pictures; each format keeps its own.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(&file)) {
        if (mpeg->hasID3v2Tag()) tags.pictures = PicturesOf(*mpeg->ID3v2Tag());
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(&file)) {
        tags.pictures = PicturesOf(flac->pictureList());
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(&file)) {
        if (aiff->hasID3v2Tag()) tags.pictures = PicturesOf(*aiff->tag());
    }
    return tags;
}

// TagLib takes any file for MPEG, so a text file opens; one in which it finds
// no sample rate holds no audio it can read.
bool HoldsAudio(const TagLib::File& file) {
    return file.isValid() && file.audioProperties() && file.audioProperties()->sampleRate() > 0;
}

AudioTags XiphTags(TagLib::Ogg::XiphComment* comment) {
    AudioTags tags;
    if (!comment) return tags;
    tags.properties = FromTagLib(comment->properties());
    tags.pictures = PicturesOf(comment->pictureList());
    return tags;
}

template <typename OggFile>
AudioTags OggTags(TagLib::IOStream& stream) {
    OggFile file(&stream, false);
    return XiphTags(file.tag());
}

// TagLib reads the source itself, once the scan found its tags within the
// limits.
std::optional<AudioTags> TagsOf(const TagScan& scan, TagLib::IOStream& stream) {
    using Factory = TagLib::ID3v2::FrameFactory;
    constexpr auto kFast = TagLib::AudioProperties::Fast;
    switch (scan.container) {
        case TagContainer::Wave: {
            const TagLib::RIFF::WAV::File file(&stream, false);
            if (!file.isValid()) return std::nullopt;
            return WaveTags(file);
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
        case TagContainer::Ogg:
            switch (scan.oggCodec) {
                case OggCodec::Vorbis:
                    return OggTags<TagLib::Ogg::Vorbis::File>(stream);
                case OggCodec::Opus:
                    return OggTags<TagLib::Ogg::Opus::File>(stream);
                case OggCodec::Speex:
                    return OggTags<TagLib::Ogg::Speex::File>(stream);
                case OggCodec::Flac:
                    return OggTags<TagLib::Ogg::FLAC::File>(stream);
                case OggCodec::Unknown:
                    return std::nullopt;
            }
    }
    return std::nullopt;
}

// --- Writing ----------------------------------------------------------------

TagLib::ID3v2::AttachedPictureFrame* NewPictureFrame(const Picture& picture) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setTextEncoding(TagLib::String::UTF8);
    frame->setMimeType(ToTagLib(picture.mimeType));
    frame->setDescription(ToTagLib(picture.description));
    frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.type));
    frame->setPicture(ToTagLib(picture.data));
    return frame;
}

// TagLib 1.13 makes TIPL and TMCL frames (producer, performers) in Latin-1.
// Each frame is set here rather than through the frame factory's default
// encoding, which is global to the process.
void UseUtf8(TagLib::ID3v2::Tag& tag) {
    constexpr auto kUtf8 = TagLib::String::UTF8;
    for (TagLib::ID3v2::Frame* frame : tag.frameList()) {
        using namespace TagLib::ID3v2;
        if (auto* text = dynamic_cast<TextIdentificationFrame*>(frame))
            text->setTextEncoding(kUtf8);
        else if (auto* comment = dynamic_cast<CommentsFrame*>(frame))
            comment->setTextEncoding(kUtf8);
        else if (auto* lyrics = dynamic_cast<UnsynchronizedLyricsFrame*>(frame))
            lyrics->setTextEncoding(kUtf8);
        else if (auto* link = dynamic_cast<UserUrlLinkFrame*>(frame))
            link->setTextEncoding(kUtf8);
        else if (auto* picture = dynamic_cast<AttachedPictureFrame*>(frame))
            picture->setTextEncoding(kUtf8);
    }
}

// ID3v1 stores its texts in Latin-1; a value that does not fit would come out
// as question marks, so then there is no ID3v1 tag at all. Its genre is a
// number from a fixed list, so the genre text does not count.
bool FitsId3v1(const TagLib::Tag& tag) {
    return tag.title().isLatin1() && tag.artist().isLatin1() && tag.album().isLatin1() &&
           tag.comment().isLatin1();
}

// The tag's size once written, pictures left out (largest first) until it
// fits ID3v2's limit; nothing when even without them it does not, and then
// the tags are left out whole. TagLib would write a larger tag with its size
// wrapped, which players read as a broken file.
struct FittedTag {
    std::optional<qint64> size;
    QStringList leftOut;
};
FittedTag FitToId3v2Limit(TagLib::ID3v2::Tag& tag) {
    QStringList leftOut;
    for (;;) {
        const qint64 size = tag.render(TagLib::ID3v2::v4).size();
        if (size - kId3v2HeaderSize <= kMaxId3v2Size) return {size, leftOut};
        TagLib::ID3v2::AttachedPictureFrame* largest = nullptr;
        for (TagLib::ID3v2::Frame* frame : tag.frameList("APIC")) {
            auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            if (picture && (!largest || picture->picture().size() > largest->picture().size()))
                largest = picture;
        }
        if (!largest) {
            leftOut << QStringLiteral("the tags (%1) are over ID3v2's %2 limit and were left out")
                           .arg(Megabytes(size), Megabytes(kMaxId3v2Size + 1));
            return {std::nullopt, leftOut};
        }
        leftOut << QStringLiteral(
                       "the tags' picture %1 (%2) would take them over ID3v2's %3 "
                       "limit and was left out")
                       .arg(FromTagLib(largest->description()),
                            Megabytes(largest->picture().size()), Megabytes(kMaxId3v2Size + 1));
        tag.removeFrame(largest, true);
    }
}

}  // namespace

std::optional<AudioTags> ReadTags(const ReadableFile& bytes) {
    const TagScan scan = ScanTags(bytes);
    if (!scan.leftOut.isEmpty()) {
        // An Ogg stream of a codec TagLib does not read holds no audio here.
        if (scan.container == TagContainer::Ogg && scan.oggCodec == OggCodec::Unknown)
            return std::nullopt;
        AudioTags tags;
        tags.leftOut << scan.leftOut;
        return tags;
    }
    ReadableFileStream stream(bytes);
    return TagsOf(scan, stream);
}

Expected<QStringList> WriteMp3Tags(const QString& mp3Path, const AudioTags& tags) {
    if (tags.IsEmpty()) return QStringList();
    const auto failure = [&mp3Path](const QString& why) {
        return Fail(QStringLiteral("cannot write tags into %1: %2").arg(mp3Path, why));
    };
    if (!QFileInfo::exists(mp3Path)) return failure(QStringLiteral("not found"));
    const qint64 untaggedSize = QFileInfo(mp3Path).size();
    qint64 expectedSize = 0;
    QStringList leftOut;
    {
        TagLib::FileStream stream(QFile::encodeName(mp3Path).constData());
        if (!stream.isOpen()) return failure(QStringLiteral("it cannot be opened"));
        if (stream.readOnly()) return failure(QStringLiteral("it is read-only"));
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        // TagLib takes any file for MPEG; one without a single MPEG frame is not.
        if (!file.isValid() || file.firstFrameOffset() < 0)
            return failure(QStringLiteral("it is not an MP3 file"));

        TagLib::ID3v2::Tag& id3v2 = *file.ID3v2Tag(true);
        // Keys without a frame of their own become TXXX frames; whatever ID3v2
        // still refuses (the returned map) is dropped: a lost tag is no reason to
        // lose the converted audio.
        id3v2.setProperties(ToTagLib(tags.properties));
        for (const Picture& picture : tags.pictures) id3v2.addFrame(NewPictureFrame(picture));
        UseUtf8(id3v2);
        if (id3v2.isEmpty()) return QStringList();
        const FittedTag fitted = FitToId3v2Limit(id3v2);
        if (!fitted.size) return fitted.leftOut;
        leftOut = fitted.leftOut;

        int kinds = TagLib::MPEG::File::ID3v2;
        if (FitsId3v1(id3v2)) kinds |= TagLib::MPEG::File::ID3v1;
        if (!file.save(kinds, TagLib::File::StripOthers, TagLib::ID3v2::v4,
                       TagLib::File::Duplicate))
            return failure(QStringLiteral("the file could not be written"));
        // TagLib leaves out an ID3v1 tag that would be empty: one with no
        // title, artist, album, comment, known genre, year or track.
        expectedSize = untaggedSize + *fitted.size + (file.hasID3v1Tag() ? kId3v1Size : 0);
    }
    // TagLib does not see a write that fails (a full disk): the file, once
    // closed, must have grown by exactly the tags.
    if (QFileInfo(mp3Path).size() != expectedSize)
        return failure(QStringLiteral("the file could not be written"));
    return leftOut;
}
