// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/admission.h"

#include <QDir>
#include <QFileInfo>

#include "convert/filepipeline.h"
#include "convert/partialresult.h"
#include "convert/resultorigin.h"
#include "media/audiolength.h"
#include "media/readablefile.h"

namespace {

// Whether an earlier result of `source` at `result` was made for `target`,
// is complete and is newer than the source.
bool IsCompleteNewerResult(const QString& result, const SourceFile& source,
                           const QByteArray& target) {
    // A source whose stamp cannot be read never counts as done, so it is converted again.
    const Expected<SourceStamp> stamp = source.Stamp();
    if (!stamp) return false;
    const QFileInfo resultInfo(result);
    // The result's time comes in milliseconds and the source's in nanoseconds, so the result's is
    // scaled up. An equal time counts as not newer: a result at 1000 ms becomes 1 000 000 000 ns,
    // and against a source stamp of 1 000 000 000 ns this returns false.
    constexpr qint64 kNanosecondsPerMillisecond = 1000000;
    if (resultInfo.lastModified().toMSecsSinceEpoch() * kNanosecondsPerMillisecond <=
        stamp->modifiedNs)
        return false;
    // The target check comes before the costlier reads of both files' audio.
    if (!WasMadeFor(result, target)) return false;
    const std::optional<Mp3Audio> made = ReadMp3Audio(result);
    const std::optional<AudioLength> sourceLength = MeasureLength(ReadableFile::Borrow(source));
    // Both lengths must be known, so a result or source whose length cannot be read is never taken
    // as complete. The result's sample rate goes to LengthsMatch with the two lengths.
    return made && sourceLength &&
           LengthsMatch(made->seconds, sourceLength->seconds, made->sampleRate);
}

}  // namespace

// ListedTwice and AlreadyConverted give Skipped; every other kind leaves the switch and gives
// Failed.
FileStatus Refusal::Status() const {
    switch (kind) {
        case RefusalKind::ListedTwice:
        case RefusalKind::AlreadyConverted:
            return FileStatus::Skipped;
        case RefusalKind::KnownProblem:
        case RefusalKind::BadSource:
        case RefusalKind::FolderNotMade:
            break;
    }
    return FileStatus::Failed;
}

// The paths are compared as exact strings, so a claim given any other name than the wanted one
// counts as Renamed.
FileStatus StatusOf(const OutputClaims::Claim& claim, const QString& wantedOutput) {
    return claim.path == wantedOutput ? FileStatus::Converted : FileStatus::Renamed;
}

Expected<std::optional<AudioSignal>> ConvertibleSignal(const AudioContent& content) {
    // A reason the content could not be read wins over any signal it gave.
    if (!content.unreadable.isEmpty()) return Fail(content.unreadable);
    if (content.signal) {
        if (Outcome convertible = RefuseSignal(*content.signal); !convertible)
            return Fail(convertible.Reason());
    }
    // Content with no signal passes as nothing, leaving the judgement to the converter.
    return content.signal;
}

Expected<AudioContent> LookAtSource(const SourceFile& source) {
    const Expected<SourceStamp> stamp = source.Stamp();
    if (!stamp) return Fail(QStringLiteral("it cannot be read: %1").arg(stamp.Reason()));
    // An empty file is refused from its stamp alone, before any reader opens it.
    if (stamp->size == 0) return Fail(QStringLiteral("the file is empty"));
    const AudioContent content = ReadAudioContent(ReadableFile::Borrow(source));
    if (const auto signal = ConvertibleSignal(content); !signal) return Fail(signal.Reason());
    if (content.length) {
        // A known length must be above zero; zero or less means no audio.
        if (content.length->seconds > 0) return content;
        return Fail(QStringLiteral("the source holds no audio"));
    }
    // SoX knows a file by its content before its name: only a .wav that is
    // no audio at all meets its WAV reader and fails.
    if (content.knownAudio) return content;
    // The suffix test ignores case, so "A.WAV" is refused too. Unknown content under any other
    // name passes.
    if (QFileInfo(source.Name()).suffix().compare(QStringLiteral("wav"), Qt::CaseInsensitive) == 0)
        return Fail(QStringLiteral("not a WAV file (no RIFF header)"));
    return content;
}

Admission Admit(const ConversionItem& item, BatchShared& shared, AdmissionMode mode) {
    AdmittedFile admission;
    // Refusals come in a fixed order: a known problem, then opening, then a duplicate, then the
    // folder, then the earlier result.
    if (!item.problem.isEmpty()) return Refusal{RefusalKind::KnownProblem, item.problem};
    // Only regular files are opened, without waiting: a pipe, a device or a
    // folder never keeps the batch waiting.
    Expected<SourceFile> opened = SourceFile::Open(item.source);
    if (!opened) return Refusal{RefusalKind::BadSource, opened.Reason()};
    admission.source = std::make_shared<const SourceFile>(std::move(*opened));
    // A source whose stamp cannot be read skips the duplicate check and is let in.
    if (const Expected<SourceStamp> stamp = admission.source->Stamp()) {
        if (shared.sourcesBegun.contains(stamp->id))
            return Refusal{RefusalKind::ListedTwice, QStringLiteral("listed twice")};
        // The id is recorded before the folder and earlier-result checks, so a file refused by
        // them still counts as begun.
        shared.sourcesBegun.insert(stamp->id);
    }
    const QString folder = FolderOf(item.wantedOutput);
    if (mode == AdmissionMode::Convert) {
        // Made before the name is claimed, so that the claim sees the folder
        // as it will stand.
        if (item.makeFolder && !folder.isEmpty() && !QDir().mkpath(folder))
            return Refusal{RefusalKind::FolderNotMade,
                           QStringLiteral("cannot create the folder ") + folder};
        // Only the first file admitted to a folder sweeps it; in Look mode nothing is made or
        // swept.
        if (!shared.foldersSwept.contains(folder)) {
            shared.foldersSwept.insert(folder);
            RemoveStalePartialResults(folder);
        }
    }
    admission.origin = OriginOf(admission.source->Name());
    // The name is claimed in Look mode too, so later files of a dry run find it taken.
    admission.claim = shared.claims.ClaimName(item.wantedOutput, admission.origin);
    // A file is skipped only when skipping is asked, the claim would replace an earlier result,
    // and that result is complete and newer. The refusal carries the earlier path.
    if (shared.skipExisting && admission.claim.replacesEarlierResult &&
        IsCompleteNewerResult(admission.claim.path, *admission.source, TargetRecord(item.target)))
        return Refusal{RefusalKind::AlreadyConverted, QStringLiteral("already converted"),
                       admission.claim.path};
    return admission;
}
