// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

#include "base/expected.h"
#include "base/pathhelpers.h"
#include "base/sourcefile.h"
#include "convert/admission.h"
#include "convert/fileresult.h"
#include "convert/mp3target.h"
#include "convert/outputclaims.h"
#include "convert/partialresult.h"
#include "convert/stallwatch.h"
#include "media/audiolength.h"
#include "media/audiotags.h"

class ConversionEngine;
class ConvertTask;
class ProbeTask;
class TrackMeasurement;

// Whether a result at `resultSampleRate` is as long as its source, to within
// what its frames allow.
bool LengthsMatch(double resultSeconds, double sourceSeconds, int resultSampleRate);

// What the user hears of a source cut short: how much of what its header
// promises it holds. Empty when it holds all of it, give or take a frame.
QString CutShortNote(const AudioLength& length);

// What the user is told of a file whose first conversion clipped
// `clippedSamples`: kept so, or converted again `guardCut` dB quieter and
// clipping `stillClipped` samples then.
QString ClippingNote(quint64 clippedSamples);
QString QuieterNote(quint64 clippedSamples, double guardCut, quint64 stillClipped);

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
    // A result skipped as converted before is measured for its album before
    // its file ends as `skipped`.
    void MeasureEarlierResult(const Outcome& skipped);
    void StartProbe();
    void StartConversion(const ConverterEncoding& encoding);
    void LaunchConversion();
    // Converts again, guarded, into a fresh partial result; the clipped
    // one is deleted.
    void ConvertAgainGuarded(quint64 clippedSamples);
    void ConversionEnded(const Outcome& outcome);
    // Gives a fixed-rate result the Info frame that lets players drop the
    // encoder's delay and padding; `framesEncoded` is what the converter
    // counted it gave its encoder, if it counts.
    Outcome MakeGapless(std::optional<quint64> framesEncoded);
    // The result's loudness, measured off this thread; the file goes on
    // once it is known.
    void MeasureLoudness(double resultSeconds);
    void LoudnessMeasured(double resultSeconds);
    // Saves the checked result, or deletes it and fails with `checked`.
    void EndWith(Outcome checked);
    // The result's length, once it is found to be the one it must have.
    Expected<double> CheckResult(const Outcome& converted, std::optional<double> secondsRead) const;
    Outcome Commit();
    // Watching a tool at work: a conversion must keep its result growing, a
    // probe must answer in time.
    void WatchTool(ToolStage stage);
    // What the conversion has done so far, as it is watched for progress.
    std::optional<qint64> Progress() const;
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
    std::optional<AudioLength> m_sourceLength;
    // The source's tags, when they could be read.
    std::optional<AudioTags> m_tags;
    // What the user should know of how the source was converted.
    QStringList m_notes;
    QByteArray m_origin;
    OutputClaims::Claim m_claim;
    std::optional<PartialResult> m_partial;
    std::unique_ptr<ProbeTask> m_probe;
    std::unique_ptr<ConvertTask> m_conversion;
    // What the converter is told, once the source is known.
    ConverterTarget m_converterTarget;
    // The samples its first conversion clipped, once it is converted again.
    std::optional<quint64> m_clippedAtOwnLevel;
    std::unique_ptr<TrackMeasurement> m_measurement;
    QElapsedTimer m_clock;
    // Since its converter started.
    QElapsedTimer m_conversionClock;
    std::optional<double> m_conversionSeconds;
    // The sample frames the encoder is to be given, from the source's frames
    // and the rate change; nothing when they are not known.
    std::optional<quint64> m_framesToEncode;
    // What the converter read, for a source whose length was not known.
    std::optional<double> m_secondsRead;
    // The source as its conversion began.
    std::optional<SourceStamp> m_stamp;
    StallWatch m_watch;
};
