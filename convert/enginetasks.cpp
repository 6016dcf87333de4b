// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/enginetasks.h"

#include "base/sourcefile.h"
#include "convert/ffmpegprobe.h"
#include "convert/sox.h"
#include "convert/toolcommand.h"

namespace {

// A task that ends before its tool starts still tells it from the event
// loop, as every end is told.
template <typename Task, typename Result>
void EndLater(Task* task, const Result& result) {
    // The call is queued, so Ended is emitted only once control is back in the event loop, after
    // Start has returned. The result is captured by copy, and because `task` is the context
    // object, the call is dropped if the task is destroyed first.
    QMetaObject::invokeMethod(
        task, [task, result] { emit task->Ended(result); }, Qt::QueuedConnection);
}

}  // namespace

SoxConvertTask::SoxConvertTask(const SourceFile& source, ConverterTarget target, QString output,
                               QString program, QString by)
    : m_file(source),
      m_source(source.Name()),
      m_target(std::move(target)),
      m_output(std::move(output)),
      m_program(std::move(program)),
      m_by(std::move(by)) {}

// A start ends in one of three ways. A source refused before reading ends later with that reason.
// A launch that fails ends later with its reason. A launch that succeeds ends through ToolEnded
// when the converter finishes.
void SoxConvertTask::Start() {
    if (Outcome audio = RefuseBeforeReading(m_file); !audio) {
        EndLater(this, audio);
        return;
    }
    if (Outcome launched = Launch(); !launched) EndLater(this, launched);
}

QString SoxConvertTask::Description() const {
    return m_by + CommandLineText({m_program, SoxArguments(m_source, m_target, m_output)});
}

// The library's own count of clipped samples wins when one is given; otherwise the count is read
// from the converter's words. The guard cut is read only for a guarded target and otherwise stays
// 0.
void SoxConvertTask::ToolEnded(const ToolOutcome& outcome, std::optional<quint64> clippedSamples) {
    SoxVerdict verdict = JudgeSox(outcome);
    m_toolMessage = verdict.toolMessage;
    m_clippedSamples = clippedSamples ? *clippedSamples : SoxClippedSamples(outcome.errorOutput);
    if (m_target.guardedAgainstClipping) m_guardCut = SoxGuardCut(outcome.errorOutput);
    emit Ended(verdict.outcome);
}

FfmpegProbeTask::FfmpegProbeTask(const SourceFile& source)
    : m_file(source), m_source(source.Name()) {}

void FfmpegProbeTask::Start() {
    if (Outcome audio = RefuseBeforeReading(m_file); !audio) {
        // A probe ends with Expected<int>, so the refusal is wrapped as a failure, keeping its
        // reason as it stands.
        EndLater(this, Expected<int>(Fail(audio.Reason())));
        return;
    }
    // A launch failure, unlike a refusal, is put in the probe's words ("its bit rate could not be
    // read: ...").
    if (Outcome launched = Launch(); !launched)
        EndLater(this, Expected<int>(Fail(ProbeFailedReason(launched.Reason()))));
}

void FfmpegProbeTask::Answered(std::optional<int> kbps, const QByteArray& words) {
    if (kbps) {
        emit Ended(*kbps);
        return;
    }
    // For source "a.wav" and words "  Invalid data\n", this ends with "FFmpeg found no bit rate in
    // a.wav: Invalid data". Empty or blank words give the reason alone.
    const QString reason = NoBitRateReason(m_source);
    const QString said = QString::fromUtf8(words).trimmed();
    emit Ended(Fail(said.isEmpty() ? reason : reason + QStringLiteral(": ") + said));
}

void FfmpegProbeTask::CouldNotLook(const QString& why) { emit Ended(Fail(ProbeFailedReason(why))); }
