// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "base/expected.h"
#include "base/pathhelpers.h"
#include "base/sourcefile.h"
#include "convert/fileresult.h"
#include "convert/mp3target.h"
#include "convert/outputclaims.h"
#include "media/audiolength.h"

class ConversionEngine;
class ReplayGainAlbums;

// A source's length as it was read before the batch took it, and the file as
// it stood then: the length holds as long as the file is unchanged.
struct ListedLength {
    // Nothing when it cannot be known.
    std::optional<AudioLength> length;
    SourceStamp stamp;
};

// One source as a batch receives it.
struct ConversionItem {
    QString source;
    // Where its result would like to go.
    QString wantedOutput;
    // What its MP3 is to be.
    Mp3Target target;
    // The result's folder is made when it is missing (a kept tree).
    bool makeFolder = false;
    // Why it cannot be converted, when that is known before it starts (a
    // name that cannot be read).
    QString problem = {};
    // Its length, when it was read before the batch took the file.
    std::optional<ListedLength> length = {};
};

// How long a conversion may go on without its result growing, and how long
// a probe may take, before the tool counts as stalled and is stopped: a
// held or hung tool must not hold the batch for ever.
inline constexpr std::chrono::milliseconds kNoProgressLimit{60000};
inline constexpr std::chrono::milliseconds kProbeTimeLimit{60000};
// How much processor time a converter may burn without its result growing:
// one that spins on a header it loops over is stuck long before the limit
// above, and a slow disk spends no processor time.
inline constexpr std::chrono::milliseconds kBusyWithoutOutputLimit{5000};

// What the files of one batch share.
struct BatchShared {
    // Nothing for a dry run, which only looks.
    explicit BatchShared(ConversionEngine* conversionEngine) : engine(conversionEngine) {}
    ConversionEngine* engine;
    // The names given out, and the sources no result may replace.
    OutputClaims claims;
    // The files begun (device and inode): one listed twice is done once.
    QSet<FileId> sourcesBegun;
    // The folders cleared of what killed runs left there.
    QSet<QString> foldersSwept;
    // A source whose complete result, newer than itself, stands at its
    // name is skipped (a run resumed).
    bool skipExisting = false;
    ClippingPolicy clipping = ClippingPolicy::Reduce;
    std::chrono::milliseconds noProgressLimit = kNoProgressLimit;
    std::chrono::milliseconds probeTimeLimit = kProbeTimeLimit;
    std::chrono::milliseconds busyWithoutOutputLimit = kBusyWithoutOutputLimit;
    // Measures each result and writes its ReplayGain values; nothing: none.
    ReplayGainAlbums* replayGain = nullptr;
};

// A file let into a batch: its source as the tools and the checks see it,
// whatever form it was listed in, the origin its result records and the
// name the result gets.
struct AdmittedFile {
    // Opened once; everything reads it through this opening.
    std::shared_ptr<const SourceFile> source;
    QByteArray origin;
    OutputClaims::Claim claim;
};

// Why a file was not let in. A file listed twice or converted before is
// skipped; the others failed.
enum class RefusalKind { KnownProblem, BadSource, ListedTwice, FolderNotMade, AlreadyConverted };

struct Refusal {
    RefusalKind kind = RefusalKind::BadSource;
    QString reason;
    // AlreadyConverted: the earlier result, which the report still names.
    QString earlierResult = {};
    FileStatus Status() const;
};

using Admission = Expected<AdmittedFile, Refusal>;

// A dry run looks without touching: it makes no folder and clears nothing.
enum class AdmissionMode { Convert, Look };

// Lets a file into a batch, in list order: checks the source, skips a file
// begun before (and, when asked, one converted before), makes the result's
// folder for a kept tree, and claims the result's name.
Admission Admit(const ConversionItem& item, BatchShared& shared, AdmissionMode mode);

// Whether a result at `claim` is where it was wanted, or renamed.
FileStatus StatusOf(const OutputClaims::Claim& claim, const QString& wantedOutput);

// Why an admitted `source` cannot be converted, as far as reading it tells
// without a converter: it is empty, cannot be read, holds no audio or audio
// the converter cannot read, is of a rate or channels no MP3 is made from,
// or is named a WAV without being one. A file whose length cannot be read
// but whose content is audio the readers know is left to the converter.
// Gives what its content told.
Expected<AudioContent> LookAtSource(const SourceFile& source);

// The source's rate and channels, when its header tells them; or why no MP3
// is made of it: audio the converter cannot read, a rate or channels no MP3
// comes from. A run and a dry run judge alike.
Expected<std::optional<AudioSignal>> ConvertibleSignal(const AudioContent& content);
