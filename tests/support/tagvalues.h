// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <taglib/tpropertymap.h>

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
