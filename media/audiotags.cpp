// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/audiotags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>

#include <QFile>
#include <QFileInfo>


namespace {

// Straight from TagLib's own characters: its UTF-8 form would first take a
// buffer four times the text's length.
QString FromTagLib(const TagLib::String& text) {
    return QString::fromWCharArray(text.toCWString(), qsizetype(text.size()));
}

TagLib::String ToTagLib(const QString& text) {
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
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

TagLib::ByteVector ToTagLib(const QByteArray& bytes) {
    return TagLib::ByteVector(bytes.constData(), static_cast<unsigned int>(bytes.size()));
}


// An ID3v1 tag is a fixed block at the file's end.
constexpr qint64 kId3v1Size = 128;
// ID3v2 states its size in 28 bits, after a header of its own.
constexpr qint64 kMaxId3v2Size = (qint64(1) << 28) - 1;
constexpr qint64 kId3v2HeaderSize = 10;

TagLib::ID3v2::AttachedPictureFrame* NewPictureFrame(const Picture& picture) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setTextEncoding(TagLib::String::UTF8);
    frame->setMimeType(ToTagLib(picture.mimeType));
    frame->setDescription(ToTagLib(picture.description));
    frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.type));
    frame->setPicture(ToTagLib(picture.data));
    return frame;
}

// ID3v2.4 holds several comments or lyrics as several frames, one for each
// language and description; TagLib would make one TXXX frame of them, which
// players that show comments do not read. Takes such fields out of
// `properties`.
QMap<QString, QStringList> TakeFramePerValueFields(QMap<QString, QStringList>& properties) {
    QMap<QString, QStringList> taken;
    for (auto entry = properties.begin(); entry != properties.end();) {
        const QString& key = entry.key();
        const bool perValue = key == u"COMMENT" || key.startsWith(u"COMMENT:") ||
                              key == u"LYRICS" || key.startsWith(u"LYRICS:");
        if (!perValue || entry.value().size() < 2) {
            ++entry;
            continue;
        }
        taken.insert(key, entry.value());
        entry = properties.erase(entry);
    }
    return taken;
}

// A COMM or USLT frame for each value. The first keeps the field's
// description, the next are numbered ("Notes", "Notes (2)"): one frame per
// language and description is what ID3v2.4 allows.
void AddFramePerValue(TagLib::ID3v2::Tag& tag, const QMap<QString, QStringList>& fields) {
    for (auto entry = fields.cbegin(); entry != fields.cend(); ++entry) {
        const bool comment = entry.key().startsWith(u"COMMENT");
        const QString description = entry.key().section(u':', 1);
        for (qsizetype i = 0; i < entry.value().size(); ++i) {
            const QString numbered =
                i == 0 ? description
                       : (description.isEmpty() ? QString() : description + u' ') +
                             QStringLiteral("(%1)").arg(i + 1);
            const TagLib::String text = ToTagLib(entry.value()[i]);
            if (comment) {
                auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
                frame->setDescription(ToTagLib(numbered));
                frame->setText(text);
                tag.addFrame(frame);
            } else {
                auto* frame =
                    new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
                frame->setDescription(ToTagLib(numbered));
                frame->setText(text);
                tag.addFrame(frame);
            }
        }
    }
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
        QMap<QString, QStringList> properties = tags.properties;
        const QMap<QString, QStringList> perValue = TakeFramePerValueFields(properties);
        id3v2.setProperties(ToTagLib(properties));
        AddFramePerValue(id3v2, perValue);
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

QString Megabytes(long long bytes) {
    constexpr double kBytesPerMegabyte = 1 << 20;
    return QStringLiteral("%1 MB").arg(bytes / kBytesPerMegabyte, 0, 'f', 1);
}
