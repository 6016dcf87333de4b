// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>

#include <QFile>

#include <QMap>
#include <QString>
#include <QStringList>

// The first value under `key`, as TagLib read it from a file, or as the
// program carries it; empty when there is none.
inline QString FirstValue(const TagLib::PropertyMap& properties, const char* key) {
    const auto found = properties.find(key);
    return found == properties.end() || found->second.isEmpty()
               ? QString()
               : QString::fromStdString(found->second.front().to8Bit(true));
}

inline QString FirstValue(const QMap<QString, QStringList>& properties, const char* key) {
    return properties.value(QString::fromUtf8(key)).value(0);
}

// Each TXXX frame of the MP3 at `path`: its description, exactly as written,
// and its first value.
inline QMap<QString, QString> UserTexts(const QString& path) {
    TagLib::MPEG::File file(QFile::encodeName(path).constData());
    QMap<QString, QString> texts;
    if (!file.hasID3v2Tag()) return texts;
    for (TagLib::ID3v2::Frame* frame : file.ID3v2Tag()->frameList("TXXX")) {
        auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (!text || text->fieldList().size() < 2) continue;
        texts.insert(QString::fromStdString(text->description().to8Bit(true)),
                     QString::fromStdString(text->fieldList()[1].to8Bit(true)));
    }
    return texts;
}
