// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "base/expected.h"
#include "media/audiotags.h"

// What --name FORMAT asks results to be called, from the source's tags:
// "{albumartist}/{album}/{track:02} {title}". Fields are artist,
// albumartist, album, title, track, disc (each with an optional width,
// "{track:02}"), date, year, genre, stem (the source's name without its
// extension) and folder (the folder --keep-tree would keep); "{field|other}"
// takes `other` (a field or plain text) where the file lacks `field`.
class NamePattern {
  public:
    // The pattern, or why it is none (an unknown field, an unclosed brace,
    // a part that is empty, "." or "..", or a name that starts with "/").
    static Expected<NamePattern> Parse(const QString& format);

    // The result's name below the output folder, without ".mp3". A field
    // the file lacks makes the last part the source's stem, and a folder's
    // "Unknown Artist", "Unknown Album" and so on. Each part is made safe
    // for the file system (`fat`: one that takes no \ : * ? " < > |): no
    // "/", no control characters, at most 255 bytes. Fails when a part
    // would leave the output folder.
    Expected<QString> NameFor(const AudioTags& tags, const QString& stem, const QString& folder,
                              bool fat) const;

    // Whether the pattern reads the source's tags at all.
    bool NeedsTags() const;

  private:
    struct Piece {
        QString text;      // plain text, or the field's name
        bool field = false;
        int width = 0;
        QString fallback;  // empty: none
    };
    using Part = QList<Piece>;
    QList<Part> m_parts;
};

// Whether the folder `path` (or the nearest one that exists above it) is on
// a FAT file system.
bool OnFatFileSystem(const QString& path);
