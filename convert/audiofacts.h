// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <taglib/attachedpictureframe.h>
#include <taglib/tpropertymap.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "base/expected.h"

// A picture a source carries, such as its cover.
struct Picture {
    QString mimeType;
    QString description;
    // ID3v2's numbering, which FLAC and Xiph comments share.
    TagLib::ID3v2::AttachedPictureFrame::Type type =
        TagLib::ID3v2::AttachedPictureFrame::FrontCover;
    QByteArray data;

    bool operator==(const Picture&) const = default;
};

// A source's tags: the text values under TagLib's names, and the pictures.
struct AudioTags {
    TagLib::PropertyMap properties;
    QList<Picture> pictures;

    bool IsEmpty() const { return properties.isEmpty() && pictures.isEmpty(); }
};

// What one reading of a source tells: its length and its tags.
struct SourceFacts {
    // Nothing when the length cannot be known.
    std::optional<double> seconds;
    AudioTags tags;
    // False when the source's tags could not be read; `tags` is then empty
    // and the source is converted without them.
    bool tagsRead = false;
};

// The length of the file's audio in seconds; nothing when it cannot be known.
// A WAV is measured by the audio it really holds, so a recording whose header
// was never finished still has a length.
std::optional<double> AudioSeconds(const QString& path);

// The length (as AudioSeconds) and the tags, from one opening of the file.
// Fails only when the file cannot be opened.
Expected<SourceFacts> ReadSourceFacts(const QString& path);

// Writes `tags` onto an MP3 file that has none of its own: ID3v2.4 in UTF-8,
// the pictures as APIC frames, and an ID3v1 tag too when its values fit
// Latin-1. Leaves the file untouched when there is nothing to write.
Outcome WriteTags(const QString& mp3Path, const AudioTags& tags);
