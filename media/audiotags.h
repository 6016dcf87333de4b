// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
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

// A source's tags are taken whole or not at all: over either limit, they are
// left out whole, and noted. Text counts by its characters.
inline constexpr long kMaxTagBytes = 64L << 20;
inline constexpr int kMaxTagItems = 10000;
// TagLib believes the sizes a file states: a 300 MB comment, or a frame
// that inflates to gigabytes, would be read whole. So it reads in a process
// of its own that may add no more than this to the program's address space
// (60 MB of text, which TagLib holds at four bytes a character, takes some
// 300 to 360 MB), and for no longer than this.
inline constexpr long kTagReadingMemory = 7 * kMaxTagBytes;
inline constexpr std::chrono::seconds kTagReadingTime{20};

// The tags of the file; nothing when they cannot be read. Read in one
// process kept for the program, from the thread that first reads tags.
std::optional<AudioTags> ReadTags(const ReadableFile& bytes);
// Ends that process now; the next reading starts another.
void StopTagReading();

// Writes `tags` onto an MP3 file that has none of its own: ID3v2.4 in UTF-8,
// the pictures as APIC frames, and an ID3v1 tag too when its values fit
// Latin-1. Leaves the file untouched when there is nothing to write. What
// would pass ID3v2's size limit is left out: pictures first, largest first,
// then the whole tag. Gives the notes of what was left out.
Expected<QStringList> WriteMp3Tags(const QString& mp3Path, const AudioTags& tags);

// Mebibytes with one decimal, as the notes tell sizes.
QString Megabytes(long long bytes);
