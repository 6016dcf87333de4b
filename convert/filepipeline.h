// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "base/expected.h"
#include "base/pathhelpers.h"
#include "base/sourcefile.h"
#include "convert/mp3target.h"
#include "convert/outputclaims.h"
#include "convert/partialresult.h"

struct AudioTags;
class ConversionEngine;
class ConvertTask;
class ProbeTask;

// A source's length as it was read before the batch took it, and the file as
// it stood then: the length holds as long as the file is unchanged.
struct ListedLength {
    // Nothing when it cannot be known.
    std::optional<double> seconds;
    // What its header promises, when it holds less.
    std::optional<double> promisedSeconds;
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

enum class FileStatus { Converted, Renamed, Failed, Skipped, NotStarted };

// How one file of a batch ended.
struct FileResult {
    QString source;
    // The result, when there is one.
    QString output;
    FileStatus status = FileStatus::Failed;
    // Why it failed or was skipped.
    QString reason = {};
    qint64 milliseconds = 0;
    // How the converter was asked to convert it, when it was.
    QString command = {};
    // The converter's own line for the failure, when the reason puts it in
    // other words.
    QString toolMessage = {};
    // What the user should know of a file that was converted, such as tags
    // that were left out.
    QStringList notes = {};
    // The source's length, when known.
    std::optional<double> audioSeconds = {};
    // How long its converter ran, when it ran.
    std::optional<double> conversionSeconds = {};

    bool Succeeded() const {
        return status == FileStatus::Converted || status == FileStatus::Renamed;
    }
};

// The results of `results` that ended as `status`, in their order.
QList<FileResult> WithStatus(const QList<FileResult>& results, FileStatus status);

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
    std::chrono::milliseconds noProgressLimit = kNoProgressLimit;
    std::chrono::milliseconds probeTimeLimit = kProbeTimeLimit;
    std::chrono::milliseconds busyWithoutOutputLimit = kBusyWithoutOutputLimit;
};

// Whether a result at `resultSampleRate` is as long as its source, to within
// what its frames allow.
bool LengthsMatch(double resultSeconds, double sourceSeconds, int resultSampleRate);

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
Outcome LookAtSource(const SourceFile& source);

// What the user hears of a source cut short: how much of what its header
// promises it holds. Empty when it holds all of it, give or take a frame.
QString CutShortNote(std::optional<double> heldSeconds, std::optional<double> promisedSeconds);

// Whether the tagged result at `path` still reads as MP3 audio as long as the
// `checkedSeconds` it was found to hold before its tags were written.
Outcome CheckTaggedResult(const QString& path, double checkedSeconds);

// One source on its way to one MP3: its checks, its name, its probe when the
// rate is the source's own, the conversion into a hidden partial result, the
// checks of what the converter did, and the rename into place. The name is
// claimed when it starts, so files started in list order get their names in
// list order. Letting go of it stops its tool and deletes its partial result.
class FilePipeline : public QObject {
    Q_OBJECT
  public:
    enum class ToolStage { Probe, Convert };

    FilePipeline(ConversionItem item, BatchShared& shared, QObject* parent = nullptr);
    ~FilePipeline() override;

    // Finished follows through the event loop.
    void Start();
    void Pause();
    void Resume();
    const ConversionItem& Item() const { return m_item; }
    // What the file has run for so far.
    qint64 Elapsed() const { return m_clock.isValid() ? m_clock.elapsed() : 0; }
    // The source's length, once known: read before the batch took it, or
    // as its conversion began.
    std::optional<double> SourceSeconds() const;
    // The seconds of its audio converted so far, polled; nothing before its
    // conversion starts or when the converter cannot tell.
    std::optional<double> SecondsDone() const;

  signals:
    // A tool has started or ended its work on this file.
    void ToolStarted(FilePipeline::ToolStage stage);
    void ToolEnded(FilePipeline::ToolStage stage);
    void Finished(const FileResult& result);

  private:
    void StartProbe();
    void StartConversion(const ConverterEncoding& encoding);
    void ConversionEnded(const Outcome& outcome);
    // The result's length, once it is found to be the one it must have.
    Expected<double> CheckResult(const Outcome& converted, std::optional<double> secondsRead) const;
    Outcome Commit();
    // Watching a tool at work: a conversion must keep its result growing, a
    // probe must answer in time.
    void WatchTool(ToolStage stage);
    void StopWatching();
    void CheckToolProgress();
    // Whether the converter has spent its processor time allowance since its
    // result last grew.
    bool ConverterSpins();
    void GiveUpStalledTool(const QString& reason);
    void NoteConversionTime();
    void FinishLater(const Outcome& outcome, FileStatus failedAs = FileStatus::Failed);
    void Finish(const Outcome& outcome, FileStatus failedAs = FileStatus::Failed);

    ConversionItem m_item;
    BatchShared& m_shared;
    // The source as it was opened and checked, whatever form it was listed
    // in; the tools and the checks read it through this opening.
    std::shared_ptr<const SourceFile> m_source;
    QString m_command;
    // The converter's own line behind the reason the file failed with.
    QString m_toolMessage;
    // Its length as it stood when its conversion began; nothing when that
    // cannot be known.
    std::optional<double> m_sourceSeconds;
    // What its header promises, when it holds less.
    std::optional<double> m_promisedSeconds;
    // The source's tags, read where the tag library is at home.
    std::unique_ptr<AudioTags> m_tags;
    // What the user should know of how the source was converted.
    QStringList m_notes;
    QByteArray m_origin;
    OutputClaims::Claim m_claim;
    std::optional<PartialResult> m_partial;
    std::unique_ptr<ProbeTask> m_probe;
    std::unique_ptr<ConvertTask> m_conversion;
    QElapsedTimer m_clock;
    // Since its converter started.
    QElapsedTimer m_conversionClock;
    std::optional<double> m_conversionSeconds;
    // What the converter read, for a source whose length was not known.
    std::optional<double> m_secondsRead;
    // The source as its conversion began.
    std::optional<SourceStamp> m_stamp;
    std::optional<ToolStage> m_watched;
    QTimer m_watch;
    // Since the watched tool last made progress (or began, or was resumed).
    QElapsedTimer m_sinceProgress;
    qint64 m_lastPartialSize = 0;
    // The converter's processor time when its result last grew.
    std::optional<double> m_processorAtProgress;
    bool m_paused = false;
};
