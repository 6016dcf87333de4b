// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/audiofacts.h"

#include <taglib/tfilestream.h>

#include <QFile>
#include <QFileInfo>

namespace {

Expected<SourceFacts> ReadFacts(const QString& path, bool lengthKnown,
                                std::optional<double> knownSeconds) {
    TagLib::FileStream stream(QFile::encodeName(path).constData(), true);
    if (!stream.isOpen()) {
        return Fail(QStringLiteral("cannot read %1: %2")
                        .arg(path, QFileInfo::exists(path) ? QStringLiteral("it cannot be opened")
                                                           : QStringLiteral("not found")));
    }
    SourceFacts facts;
    facts.seconds = lengthKnown ? knownSeconds : AudioSeconds(path);
    if (std::optional<AudioTags> tags = ReadTags(stream)) {
        facts.tags = std::move(*tags);
        facts.tagsRead = true;
    }
    return facts;
}

}  // namespace

Expected<SourceFacts> ReadSourceFacts(const QString& path) { return ReadFacts(path, false, {}); }

Expected<SourceFacts> ReadSourceFacts(const QString& path, std::optional<double> knownSeconds) {
    return ReadFacts(path, true, knownSeconds);
}
