// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/audiofacts.h"

#include <taglib/tfilestream.h>

#include <QFile>
#include <QFileInfo>

namespace {

// The stream is opened read-only and serves only the tags; the length comes from `known` or from
// measuring the path on its own.
Expected<SourceFacts> ReadFacts(const QString& path, const std::optional<KnownLength>& known) {
    TagLib::FileStream stream(QFile::encodeName(path).constData(), true);
    if (!stream.isOpen()) {
        // A second existence check tells a missing file from one that cannot be opened.
        return Fail(QStringLiteral("cannot read %1: %2")
                        .arg(path, QFileInfo::exists(path) ? QStringLiteral("it cannot be opened")
                                                           : QStringLiteral("not found")));
    }
    SourceFacts facts;
    // A given `known` is used as it stands, even when both its values are nothing; only without it
    // is the file measured.
    if (known) {
        facts.seconds = known->seconds;
        facts.promisedSeconds = known->promisedSeconds;
    } else if (const std::optional<AudioLength> length = MeasureAudio(path)) {
        facts.seconds = length->seconds;
        facts.promisedSeconds = length->promisedSeconds;
    }
    // Unreadable tags leave `tagsRead` false, and the read still succeeds.
    if (std::optional<AudioTags> tags = ReadTags(stream)) {
        facts.tags = std::move(*tags);
        facts.tagsRead = true;
    }
    return facts;
}

}  // namespace

Expected<SourceFacts> ReadSourceFacts(const QString& path) { return ReadFacts(path, std::nullopt); }

Expected<SourceFacts> ReadSourceFacts(const QString& path, const KnownLength& known) {
    return ReadFacts(path, known);
}
