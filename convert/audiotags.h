// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <taglib/attachedpictureframe.h>
#include <taglib/tpropertymap.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "base/expected.h"

namespace TagLib {
class IOStream;
}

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
    // What was read but left out, and why, in the user's words.
    QStringList leftOut;

    bool IsEmpty() const { return properties.isEmpty() && pictures.isEmpty(); }
};

// The tags of the source open in `stream`; nothing when they cannot be read.
// Items over the limits in convert/tagscan.h are left out, and noted.
std::optional<AudioTags> ReadTags(TagLib::IOStream& stream);

// Writes `tags` onto an MP3 file that has none of its own: ID3v2.4 in UTF-8,
// the pictures as APIC frames, and an ID3v1 tag too when its values fit
// Latin-1. Leaves the file untouched when there is nothing to write. What
// would pass ID3v2's size limit is left out and noted in `tags.leftOut`:
// pictures first, largest first, then the whole tag.
Outcome WriteTags(const QString& mp3Path, AudioTags& tags);
