// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/replaygaintags.h"

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// What loudgain clears before it writes, in whatever case it stands.
const QStringList kEveryReplayGainKey = {
    QStringLiteral("REPLAYGAIN_TRACK_GAIN"),        QStringLiteral("REPLAYGAIN_TRACK_PEAK"),
    QStringLiteral("REPLAYGAIN_TRACK_RANGE"),       QStringLiteral("REPLAYGAIN_ALBUM_GAIN"),
    QStringLiteral("REPLAYGAIN_ALBUM_PEAK"),        QStringLiteral("REPLAYGAIN_ALBUM_RANGE"),
    QStringLiteral("REPLAYGAIN_REFERENCE_LOUDNESS")};

// toStdString gives UTF-8, which is why TagLib is told UTF8.
TagLib::String ToTagLib(const QString& text) {
    return TagLib::String(text.toStdString(), TagLib::String::UTF8);
}

// to8Bit(true) gives UTF-8, read back the same way.
QString FromTagLib(const TagLib::String& text) { return QString::fromStdString(text.to8Bit(true)); }

// The list is copied because removeFrame changes the tag's list while the loop walks it; passing
// true deletes the frame too. Descriptions match in any case, so "replaygain_track_gain" goes as
// well.
void RemoveFrames(TagLib::ID3v2::Tag& tag, const QStringList& descriptions) {
    for (TagLib::ID3v2::Frame* frame : TagLib::ID3v2::FrameList(tag.frameList("TXXX"))) {
        auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (text && descriptions.contains(FromTagLib(text->description()), Qt::CaseInsensitive))
            tag.removeFrame(frame, true);
    }
}

}  // namespace

// Gain is the reference minus the loudness: at -10.51 LUFS, -18 - (-10.51) gives "-7.49 dB";
// silence measured as -70 gives "52.00 dB".
QString GainText(const Loudness& loudness) {
    return QString::asprintf("%.2f dB", kReplayGainReferenceLufs - loudness.lufs);
}

// Six decimals, with full scale as "1.000000".
QString PeakText(const Loudness& loudness) { return QString::asprintf("%.6f", loudness.truePeak); }

ReplayGainValues TrackValues(const Loudness& loudness) {
    return {{QString::fromLatin1(kTrackGainKey), GainText(loudness)},
            {QString::fromLatin1(kTrackPeakKey), PeakText(loudness)}};
}

ReplayGainValues AlbumValues(const Loudness& loudness) {
    return {{QString::fromLatin1(kAlbumGainKey), GainText(loudness)},
            {QString::fromLatin1(kAlbumPeakKey), PeakText(loudness)}};
}

Outcome WriteReplayGain(const QString& mp3Path, const ReplayGainValues& values,
                        ReplacedGain replaced) {
    const auto failure = [&mp3Path](const QString& why) {
        return Fail(
            QStringLiteral("cannot write the ReplayGain values into %1: %2").arg(mp3Path, why));
    };
    // isFile fills the QFileInfo's cached data, so before.size() later still gives the size from
    // before the save.
    const QFileInfo before(mp3Path);
    if (!before.isFile()) return failure(QStringLiteral("not found"));
    qint64 expectedSize = 0;
    {
        TagLib::FileStream stream(QFile::encodeName(mp3Path).constData());
        if (!stream.isOpen()) return failure(QStringLiteral("it cannot be opened"));
        if (stream.readOnly()) return failure(QStringLiteral("it is read-only"));
        // The false skips reading audio properties, which writing tags does not need.
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        // A negative first frame offset means TagLib found no MPEG frame in the file.
        if (!file.isValid() || file.firstFrameOffset() < 0)
            return failure(QStringLiteral("it is not an MP3 file"));
        // Measured before any change, header and footer included; 0 when there is no tag.
        const qint64 oldTagSize =
            file.hasID3v2Tag() ? qint64(file.ID3v2Tag()->header()->completeTagSize()) : 0;
        // Passing true makes an empty tag when there is none.
        TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
        QStringList written;
        // The keys being written, so that Written replaces just those descriptions and no
        // description ends up in two frames.
        for (const auto& [key, value] : values) written << key;
        RemoveFrames(tag, replaced == ReplacedGain::All ? kEveryReplayGainKey : written);
        for (const auto& [key, value] : values) {
            // addFrame makes the tag own the frame, so it is not deleted here.
            auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
            frame->setDescription(ToTagLib(key));
            frame->setText(ToTagLib(value));
            tag.addFrame(frame);
        }
        // Rendered as ID3v2.4, the version save writes.
        const qint64 newTagSize = tag.render(TagLib::ID3v2::v4).size();
        // The ID3v1 tag, where there is one, stays as it was.
        if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4,
                       TagLib::File::DoNotDuplicate))
            return failure(QStringLiteral("the file could not be written"));
        // Example: a 5,000,000-byte file whose 4,096-byte tag becomes 1,200 bytes should then be
        // 4,997,104 bytes.
        expectedSize = before.size() - oldTagSize + newTagSize;
    }
    // TagLib does not see a write that fails (a full disk).
    if (QFileInfo(mp3Path).size() != expectedSize)
        return failure(QStringLiteral("the file could not be written"));
    // An empty Outcome is success.
    return {};
}
