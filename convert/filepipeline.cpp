// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/filepipeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>
#include <cerrno>

#include "base/pathhelpers.h"
#include "convert/conversionengine.h"
#include "convert/outputs.h"
#include "convert/replaygainalbums.h"
#include "convert/resultorigin.h"
#include "convert/sox.h"
#include "convert/trackmeasurement.h"
#include "media/audiofacts.h"
#include "media/audiolength.h"
#include "media/infoframe.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

QString SecondsText(double seconds) { return QString::number(seconds, 'f', 1); }

QString SampleCount(quint64 samples) { return QLocale(QLocale::English).toString(samples); }

// Tenths of a dB, or hundredths where a tenth would show no cut at all.
QString DecibelText(double db) { return QString::number(db, 'f', db > 0 && db < 0.1 ? 2 : 1); }

}  // namespace

QString ClippingNote(quint64 clippedSamples) {
    return QStringLiteral("clipped %1 samples").arg(SampleCount(clippedSamples));
}

QString QuieterNote(quint64 clippedSamples, double guardCut, quint64 stillClipped) {
    const QString quieter = QStringLiteral("converted %1 dB quieter").arg(DecibelText(guardCut));
    const QString still =
        stillClipped
            ? QStringLiteral(" and still clipped %1 samples").arg(SampleCount(stillClipped))
            : QString();
    return quieter + still +
           QStringLiteral(": at its own level the conversion clipped %1 samples")
               .arg(SampleCount(clippedSamples));
}

Outcome CheckTaggedResult(const QString& path, double checkedSeconds) {
    const std::optional<Mp3Audio> tagged = ReadMp3Audio(path);
    if (!tagged || tagged->seconds <= 0)
        return Fail(QStringLiteral("the result no longer reads as MP3 audio once tagged"));
    if (!LengthsMatch(tagged->seconds, checkedSeconds, tagged->sampleRate))
        return Fail(QStringLiteral("the result's length changed as it was tagged (%1 of %2 s)")
                        .arg(SecondsText(tagged->seconds), SecondsText(checkedSeconds)));
    return {};
}

FilePipeline::FilePipeline(ConversionItem item, BatchShared& shared, QObject* parent)
    : QObject(parent), m_item(std::move(item)), m_shared(shared) {
    connect(&m_watch, &StallWatch::Stalled, this, &FilePipeline::GiveUpStalledTool);
}

FilePipeline::~FilePipeline() {
    // The tool goes first, so nothing writes into the partial result as it
    // is deleted.
    m_conversion.reset();
    m_probe.reset();
    m_measurement.reset();
    m_partial.reset();
}

namespace {

// A millisecond of the source read counts as one byte written.
constexpr double kProgressPerSecondRead = 1000;

// Names given out after a commit found one taken, before giving up.
constexpr int kMaxCommitAttempts = 1000;

}  // namespace

bool LengthsMatch(double resultSeconds, double sourceSeconds, int resultSampleRate) {
    return qAbs(resultSeconds - sourceSeconds) <= LengthToleranceAt(resultSampleRate);
}

QString CutShortNote(const AudioLength& length) {
    // Within the tolerance of the length check, nothing was lost worth a word.
    if (!length.promisedSeconds ||
        *length.promisedSeconds - length.seconds <= LengthToleranceAt(kStandardSampleRate))
        return {};
    return QStringLiteral("converted what the file holds: %1 of the %2 s its header promises")
        .arg(SecondsText(length.seconds), SecondsText(*length.promisedSeconds));
}

void FilePipeline::Start() {
    m_clock.start();
    const Admission admission = Admit(m_item, m_shared, AdmissionMode::Convert);
    if (!admission) {
        const Refusal& refusal = admission.Error();
        m_claim.path = refusal.earlierResult;
        m_claim.replacesEarlierResult = !refusal.earlierResult.isEmpty();
        if (m_shared.replayGain && refusal.Status() == FileStatus::Skipped &&
            m_claim.replacesEarlierResult) {
            MeasureEarlierResult(Fail(refusal.reason));
            return;
        }
        FinishLater(Fail(refusal.reason), refusal.Status());
        return;
    }
    m_source = admission->source;
    m_origin = admission->origin;
    m_claim = admission->claim;
    if (const auto* constant = std::get_if<ConstantBitRate>(&m_item.target.encoding))
        StartConversion(*constant);
    else if (const auto* vbr = std::get_if<VbrQuality>(&m_item.target.encoding))
        StartConversion(*vbr);
    else
        StartProbe();
}

void FilePipeline::MeasureEarlierResult(const Outcome& skipped) {
    const QString& path = m_claim.path;
    const std::optional<ResultIdentity> before = IdentityOfOwnFile(path);
    const std::optional<Mp3Audio> audio = ReadMp3Audio(path);
    if (!audio) {
        m_shared.replayGain->EarlierResultMeasured(
            m_item.source, path, before, Fail(QStringLiteral("%1 holds no MP3 audio").arg(path)));
        FinishLater(skipped, FileStatus::Skipped);
        return;
    }
    m_measurement = std::make_unique<TrackMeasurement>(path, audio->seconds, this);
    connect(m_measurement.get(), &TrackMeasurement::Ended, this, [this, before, skipped] {
        Expected<MeasuredTrack> measured = m_measurement->Take();
        m_measurement.release()->deleteLater();
        m_shared.replayGain->EarlierResultMeasured(m_item.source, m_claim.path, before,
                                                   std::move(measured));
        Finish(skipped, FileStatus::Skipped);
    });
    m_measurement->Start();
}

void FilePipeline::Pause() {
    // A tool held on purpose makes no progress and is not stalled.
    m_watch.Pause();
    if (m_probe) m_probe->Pause();
    if (m_conversion) m_conversion->Pause();
}

void FilePipeline::Resume() {
    if (m_probe) m_probe->Resume();
    if (m_conversion) m_conversion->Resume();
    m_watch.Resume();
}

void FilePipeline::WatchTool(ToolStage stage) {
    if (stage == ToolStage::Probe) {
        m_watch.WatchProbe(m_shared.probeTimeLimit);
        return;
    }
    m_watch.WatchConversion(
        m_shared.noProgressLimit, m_shared.busyWithoutOutputLimit, [this] { return Progress(); },
        [this] { return m_conversion ? m_conversion->ProcessorSeconds() : std::nullopt; });
}

std::optional<qint64> FilePipeline::Progress() const {
    if (!m_partial) return std::nullopt;
    qint64 progress = m_partial->Size();
    // The guard holds back every sample until it has read the whole source
    // and found its peak: until then how far it has read is its progress.
    if (m_converterTarget.guardedAgainstClipping)
        if (const std::optional<double> read = SecondsDone())
            progress += qint64(*read * kProgressPerSecondRead);
    return progress;
}

void FilePipeline::GiveUpStalledTool(const QString& reason) {
    // Only one tool is at work at a time: the probe is let go before the
    // conversion starts.
    const ToolStage stage = m_probe ? ToolStage::Probe : ToolStage::Convert;
    // Letting go of the task kills its tool, held or not; the tool goes
    // before its partial result.
    if (stage == ToolStage::Probe) {
        m_probe.reset();
    } else {
        NoteConversionTime();
        m_conversion.reset();
    }
    m_partial.reset();
    emit ToolEnded(stage);
    Finish(Fail(reason));
}

void FilePipeline::StartProbe() {
    m_probe = m_shared.engine->Probe(*m_source);
    connect(m_probe.get(), &EngineTask::Started, this, [this] {
        WatchTool(ToolStage::Probe);
        emit ToolStarted(ToolStage::Probe);
    });
    connect(m_probe.get(), &ProbeTask::Ended, this, [this](const Expected<int>& kbps) {
        m_watch.Stop();
        m_probe.release()->deleteLater();
        emit ToolEnded(ToolStage::Probe);
        if (!kbps) {
            Finish(Fail(kbps.Reason()));
            return;
        }
        if (const QString note = SourceRateNote(m_item.source, *kbps); !note.isEmpty())
            m_notes << note;
        StartConversion(ConstantBitRate{*kbps});
    });
    m_probe->Start();
}

void FilePipeline::StartConversion(const ConverterEncoding& encoding) {
    // Taken before anything is read, so that a change made while the source
    // is read shows.
    Expected<SourceStamp> stamp = m_source->Stamp();
    if (!stamp) {
        FinishLater(Fail(stamp.Reason()));
        return;
    }
    m_stamp = *stamp;
    // One reading gives the length the result must have, the signal, and
    // the tags it gets; a source whose tags cannot be read is converted
    // without them. A length read when the batch was planned is taken as it
    // was, unless the source was written to since.
    const bool lengthListed = m_item.length && m_item.length->stamp.SameContentAs(*stamp);
    SourceFacts facts =
        ReadSourceFacts(*m_source, lengthListed ? LengthWanted::No : LengthWanted::Yes);
    if (lengthListed) facts.length = m_item.length->length;
    m_sourceLength = facts.length;
    if (facts.tags) {
        m_tags = std::move(facts.tags);
        // Said of the source's own encoding, not of the result's.
        m_tags->properties.remove(QStringLiteral("ENCODING"));
        m_tags->properties.remove(QStringLiteral("ENCODER"));
    }
    if (m_sourceLength && m_sourceLength->seconds <= 0) {
        FinishLater(Fail(QStringLiteral("the source holds no audio")));
        return;
    }
    const Expected<std::optional<AudioSignal>> convertible = ConvertibleSignal(facts);
    if (!convertible) {
        FinishLater(Fail(convertible.Reason()));
        return;
    }
    const std::optional<AudioSignal> signal = *convertible;
    // Born as private as its source: whoever opens it while it is written
    // keeps what they opened.
    Expected<PartialResult> partial =
        PartialResult::Reserve(m_claim.path, m_source->ResultPermissions());
    if (!partial) {
        FinishLater(Fail(partial.Reason()));
        return;
    }
    m_partial.emplace(std::move(*partial));
    // Only a target that keeps the source's own rate or channels needs its
    // signal.
    const bool keepsOwn = !m_item.target.sampleRate || !m_item.target.channels;
    const ResolvedTarget resolved =
        ResolveForSource(m_item.target, encoding, keepsOwn ? signal : std::nullopt);
    m_notes << resolved.notes;
    // What the encoder will be given, for a converter that does not count it.
    if (m_sourceLength && m_sourceLength->frames && signal)
        m_framesToEncode =
            SoxResampledFrames(quint64(*m_sourceLength->frames), signal->sampleRate,
                               resolved.target.sampleRate.value_or(signal->sampleRate));
    m_converterTarget = resolved.target;
    LaunchConversion();
}

void FilePipeline::LaunchConversion() {
    m_conversion = m_shared.engine->Convert(*m_source, m_converterTarget, m_partial->Path());
    m_command = m_conversion->Description();
    connect(m_conversion.get(), &EngineTask::Started, this, [this] {
        // A file converted twice took the time of both.
        if (!m_conversionClock.isValid()) m_conversionClock.start();
        WatchTool(ToolStage::Convert);
        emit ToolStarted(ToolStage::Convert);
    });
    connect(m_conversion.get(), &ConvertTask::Ended, this, &FilePipeline::ConversionEnded);
    m_conversion->Start();
}

void FilePipeline::ConversionEnded(const Outcome& outcome) {
    m_watch.Stop();
    NoteConversionTime();
    // Asked before the task is let go: only it can tell.
    const std::optional<double> secondsRead = m_conversion->SecondsRead();
    const QString toolMessage = m_conversion->ToolMessage();
    const std::optional<quint64> framesEncoded = m_conversion->FramesEncoded();
    const quint64 clipped = m_conversion->ClippedSamples();
    const double guardCut = m_conversion->GuardCut();
    if (!m_sourceLength) m_secondsRead = secondsRead;
    m_conversion.release()->deleteLater();
    emit ToolEnded(ToolStage::Convert);
    if (outcome && clipped > 0) {
        if (m_clippedAtOwnLevel)
            m_notes << QuieterNote(*m_clippedAtOwnLevel, guardCut, clipped);
        else if (m_shared.clipping == ClippingPolicy::Keep)
            m_notes << ClippingNote(clipped);
        else
            return ConvertAgainGuarded(clipped);
    } else if (outcome && m_clippedAtOwnLevel) {
        m_notes << QuieterNote(*m_clippedAtOwnLevel, guardCut, 0);
    }
    // Before the result is measured, so that it is measured as it plays.
    const Outcome gapless = outcome ? MakeGapless(framesEncoded) : Outcome();
    const Expected<double> resultSeconds = CheckResult(gapless ? outcome : gapless, secondsRead);
    Outcome checked = resultSeconds ? Outcome() : Outcome(Fail(resultSeconds.Reason()));
    // Written before the rename, so the result has its tags once it has its name.
    const bool tagging = checked && m_tags && !m_tags->IsEmpty();
    if (tagging) {
        const Expected<QStringList> tagged = WriteMp3Tags(m_partial->Path(), *m_tags);
        if (tagged)
            m_tags->leftOut << *tagged;
        else
            checked = Fail(tagged.Reason());
    }
    if (checked && m_shared.replayGain) {
        MeasureLoudness(*resultSeconds);
        return;
    }
    // A write that went wrong can leave a file of the right size that is no
    // longer the audio that was checked. Without tags nothing was written.
    if (tagging && checked) checked = CheckTaggedResult(m_partial->Path(), *resultSeconds);
    if (checked) checked = Commit();
    // Only when the converter's failure is the one the file ends with.
    if (!checked && !outcome && checked.Reason() == outcome.Reason()) m_toolMessage = toolMessage;
    EndWith(checked);
}

void FilePipeline::MeasureLoudness(double resultSeconds) {
    m_measurement = std::make_unique<TrackMeasurement>(m_partial->Path(), resultSeconds, this);
    connect(m_measurement.get(), &TrackMeasurement::Ended, this,
            [this, resultSeconds] { LoudnessMeasured(resultSeconds); });
    m_measurement->Start();
}

void FilePipeline::LoudnessMeasured(double resultSeconds) {
    Expected<MeasuredTrack> measured = m_measurement->Take();
    // Its work is done; it goes once the signal that called here is over.
    m_measurement.release()->deleteLater();
    Outcome checked = measured ? m_shared.replayGain->TagTrack(m_item.source, m_partial->Path(),
                                                               std::move(*measured))
                               : Outcome(Fail(measured.Reason()));
    // The values are written into it: it must still be the audio that was checked.
    if (checked) checked = CheckTaggedResult(m_partial->Path(), resultSeconds);
    if (checked) checked = Commit();
    EndWith(checked);
}

void FilePipeline::EndWith(Outcome checked) {
    if (!checked && m_partial && !m_partial->Path().isEmpty()) {
        // The converter names the file it wrote; the user knows the result's name.
        QString reason = checked.Reason();
        checked = Fail(reason.replace(m_partial->Path(), m_claim.path));
        m_toolMessage.replace(m_partial->Path(), m_claim.path);
    }
    m_partial.reset();
    Finish(checked);
}

Outcome FilePipeline::MakeGapless(std::optional<quint64> framesEncoded) {
    if (!framesEncoded) framesEncoded = m_framesToEncode;
    if (!framesEncoded || !m_partial) return {};
    // A stream that takes no Info frame (a variable rate has one already)
    // stays as the converter wrote it.
    const Expected<bool> added = AddInfoFrame(m_partial->Descriptor(), *framesEncoded);
    return added ? Outcome() : Outcome(Fail(added.Reason()));
}

void FilePipeline::ConvertAgainGuarded(quint64 clippedSamples) {
    m_partial.reset();
    Expected<PartialResult> partial =
        PartialResult::Reserve(m_claim.path, m_source->ResultPermissions());
    if (!partial) {
        Finish(Fail(partial.Reason()));
        return;
    }
    m_partial.emplace(std::move(*partial));
    m_clippedAtOwnLevel = clippedSamples;
    m_converterTarget.guardedAgainstClipping = true;
    LaunchConversion();
}

Expected<double> FilePipeline::CheckResult(const Outcome& converted,
                                           std::optional<double> secondsRead) const {
    const QString folder = FolderOf(m_claim.path);
    if (!folder.isEmpty() && !QFileInfo(folder).isDir())
        return Fail(QStringLiteral("the output folder %1 no longer exists").arg(folder));
    if (m_partial->Vanished())
        return Fail(QStringLiteral("the unfinished result %1 was deleted while it was written")
                        .arg(m_partial->Path()));
    if (!converted) return Fail(converted.Reason());
    // Read as it was being rewritten, the result may splice two versions of
    // it, of any length; and a result kept would be taken as done later.
    const Expected<SourceStamp> now = m_source->Stamp();
    if (!now || !now->SameContentAs(*m_stamp))
        return Fail(QStringLiteral("the source changed while it was converted"));
    if (m_partial->Size() <= 0) return Fail(QStringLiteral("the converter wrote nothing"));
    // A converter stopped from outside, or a source cut short as it was
    // read, still exits cleanly: only the length tells.
    const std::optional<Mp3Audio> made = ReadMp3Audio(m_partial->Path());
    if (!made || made->seconds <= 0) return Fail(QStringLiteral("the result holds no audio"));
    const double seconds = made->seconds;
    // Where the source's length cannot be known, what the converter read
    // of it is the next best measure.
    const std::optional<double> wanted = m_sourceLength ? m_sourceLength->seconds : secondsRead;
    if (wanted && !LengthsMatch(seconds, *wanted, made->sampleRate))
        return Fail(
            QStringLiteral("the result is %1 than the source (%2 of %3 s)")
                .arg(seconds < *wanted ? QStringLiteral("shorter") : QStringLiteral("longer"),
                     SecondsText(seconds), SecondsText(*wanted)));
    return seconds;
}

Outcome FilePipeline::Commit() {
    // Where the file system keeps no such record, nothing is ever replaced.
    const bool recorded = m_partial->RecordOrigin(m_origin, TargetRecord(m_item.target)).HasValue();
    for (int attempt = 0; attempt < kMaxCommitAttempts; ++attempt) {
        const QByteArray replaceable =
            recorded && m_claim.replacesEarlierResult ? m_origin : QByteArray();
        const Expected<PartialResult::Committed> committed =
            m_partial->CommitTo(m_claim.path, replaceable);
        if (!committed) return Fail(committed.Reason());
        if (*committed == PartialResult::Committed::Done) return {};
        // Another run took the name after it was given: the next free one.
        m_claim = m_shared.claims.ClaimName(m_item.wantedOutput, m_origin, m_claim.number + 1);
    }
    return Fail(QStringLiteral("cannot save as %1: every name was taken").arg(m_claim.path));
}

void FilePipeline::FinishLater(const Outcome& outcome, FileStatus failedAs) {
    QMetaObject::invokeMethod(
        this, [this, outcome, failedAs] { Finish(outcome, failedAs); }, Qt::QueuedConnection);
}

void FilePipeline::Finish(const Outcome& outcome, FileStatus failedAs) {
    FileResult result;
    result.source = m_item.source;
    result.milliseconds = Elapsed();
    if (outcome) {
        result.output = m_claim.path;
        result.status = StatusOf(m_claim, m_item.wantedOutput);
        if (m_sourceLength) {
            if (const QString cut = CutShortNote(*m_sourceLength); !cut.isEmpty())
                result.notes << cut;
        }
        result.notes << m_notes;
        if (m_tags) result.notes << m_tags->leftOut;
    } else {
        result.status = failedAs;
        result.reason = outcome.Reason();
        result.toolMessage = m_toolMessage;
        // A file skipped because it was done before still names its result.
        if (failedAs == FileStatus::Skipped && m_claim.replacesEarlierResult)
            result.output = m_claim.path;
    }
    result.command = m_command;
    result.audioSeconds = SourceSeconds();
    if (!result.audioSeconds) result.audioSeconds = m_secondsRead;
    result.conversionSeconds = m_conversionSeconds;
    emit Finished(result);
}

void FilePipeline::NoteConversionTime() {
    if (m_conversionClock.isValid()) m_conversionSeconds = m_conversionClock.elapsed() / 1000.0;
}

std::optional<double> FilePipeline::SourceSeconds() const {
    if (m_sourceLength) return m_sourceLength->seconds;
    if (m_item.length && m_item.length->length) return m_item.length->length->seconds;
    return std::nullopt;
}

std::optional<double> FilePipeline::SecondsDone() const {
    // Its conversion is over while its result is measured.
    if (m_measurement) return SourceSeconds() ? SourceSeconds() : m_secondsRead;
    if (!m_conversion || !m_conversionClock.isValid()) return std::nullopt;
    const std::optional<double> sourceSeconds =
        m_sourceLength ? std::optional<double>(m_sourceLength->seconds) : std::nullopt;
    const std::optional<double> done = m_conversion->SecondsDone(sourceSeconds);
    if (!done) return std::nullopt;
    // A converter reads ahead of what it has written, and a source may be
    // longer than its header said: never past the end.
    return sourceSeconds ? std::clamp(*done, 0.0, *sourceSeconds) : std::max(*done, 0.0);
}
