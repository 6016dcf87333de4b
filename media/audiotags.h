// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "base/expected.h"

// What a picture shows, in ID3v2's numbering, which FLAC and Xiph comments
// share; the values between are kept as they come.
enum class PictureType : int { Other = 0, FrontCover = 3, BackCover = 4 };

// A picture a source carries, such as its cover.
struct Picture {
    QString mimeType;
    QString description;
    PictureType type = PictureType::FrontCover;
    QByteArray data;

    bool operator==(const Picture&) const = default;
};

// A source's tags: the text values under their common upper-case names
// ("TITLE", "ALBUMARTIST", "TRACKNUMBER"), and the pictures.
struct AudioTags {
    QMap<QString, QStringList> properties;
    QList<Picture> pictures;
    // What was read but left out, and why, in the user's words.
    QStringList leftOut;

    bool IsEmpty() const { return properties.isEmpty() && pictures.isEmpty(); }
};

class ReadableFile;

// The tags of the file; nothing when they cannot be read. Tags over the
// limits in media/tagscan.h are left out whole, and noted.
std::optional<AudioTags> ReadTags(const ReadableFile& bytes);

// Writes `tags` onto an MP3 file that has none of its own: ID3v2.4 in UTF-8,
// the pictures as APIC frames, and an ID3v1 tag too when its values fit
// Latin-1. Leaves the file untouched when there is nothing to write. What
// would pass ID3v2's size limit is left out: pictures first, largest first,
// then the whole tag. Gives the notes of what was left out.
Expected<QStringList> WriteMp3Tags(const QString& mp3Path, const AudioTags& tags);
