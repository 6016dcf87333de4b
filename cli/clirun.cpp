// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/clirun.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "base/terminationsignals.h"
#include "cli/batchplan.h"
#include "cli/consoledialogs.h"
#include "cli/filelist.h"
#include "cli/jsonreport.h"
#include "cli/listedlengths.h"
#include "cli/progressreport.h"
#include "convert/batchconversion.h"
#include "convert/outputs.h"
#include "convert/replaygainalbums.h"
#include "engines/pool/poolengine.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"

namespace {

constexpr int kSomeFailed = 1;
constexpr int kBadUsage = 2;
// How often the progress is looked at: a steady line, and cheap for the
// converters, which are asked how far they are each time.
constexpr std::chrono::milliseconds kProgressPollInterval{250};

void Say(const QString& text) { WriteText(stderr, QStringLiteral("sonvale-cli: %1\n").arg(text)); }

ProgressReport::Style ReportStyle(const CliOptions& options, int width) {
    if (options.quiet) return ProgressReport::Style::Quiet;
    return width > 0 ? ProgressReport::Style::Terminal : ProgressReport::Style::Lines;
}

int StatusOf(const QList<FileResult>& results) {
    for (const FileResult& result : results)
        if (result.status == FileStatus::Failed || result.status == FileStatus::Stopped)
            return kSomeFailed;
    return 0;
}

// What a run would do, file by file, with nothing written or started: each
// admitted source is read as the run reads it before its converter starts.
FileResult LookAt(const ConversionItem& item, BatchShared& shared) {
    const Admission admission = Admit(item, shared, AdmissionMode::Look);
    if (!admission) {
        // A file skipped because it was done before still names its result.
        const Refusal& refusal = admission.Error();
        return FileResult{item.source, refusal.earlierResult, refusal.Status(), refusal.reason};
    }
    const Expected<AudioContent> looked = LookAtSource(*admission->source);
    if (!looked) return FileResult{item.source, QString(), FileStatus::Failed, looked.Reason()};
    FileResult result{item.source, admission->claim.path,
                      StatusOf(admission->claim, item.wantedOutput)};
    if (looked->length) result.audioSeconds = looked->length->seconds;
    return result;
}

// Under the summary, where it is read: what the folders held that was not taken.
void WritePlanNote(const CliOptions& options, const CliPlan& plan) {
    if (!options.quiet && !plan.otherAudioNote.isEmpty())
        WriteText(stderr, QStringLiteral("note: %1\n").arg(plan.otherAudioNote));
}

int LookOnly(const CliOptions& options, int jobsAtOnce, const CliPlan& plan) {
    const QList<ConversionItem>& items = plan.items;
    BatchShared shared(nullptr);
    shared.skipExisting = options.skipExisting;
    QStringList sources;
    for (const ConversionItem& item : items) sources << item.source;
    shared.claims.SetListed(sources);
    QList<FileResult> results;
    for (const ConversionItem& item : items) results << LookAt(item, shared);
    if (options.json) {
        WriteText(stdout, QString::fromUtf8(JsonReport(options, jobsAtOnce, results)));
    } else {
        for (const FileResult& result : results) WriteText(stdout, OutcomeLine(result) + u'\n');
    }
    if (!options.quiet) WriteText(stderr, DryRunTotals(results));
    WritePlanNote(options, plan);
    return StatusOf(results);
}

// When nothing can be converted at all, every file is named with the reason.
int FailEveryFile(const CliOptions& options, int jobsAtOnce, const QList<ConversionItem>& items,
                  const QString& reason) {
    QList<FileResult> results;
    for (const ConversionItem& item : items)
        results.append({item.source, QString(), FileStatus::Failed, reason});
    WriteText(stderr, options.quiet ? FailuresText(results) : SummaryText(results));
    if (options.json)
        WriteText(stdout, QString::fromUtf8(JsonReport(options, jobsAtOnce, results)));
    return kSomeFailed;
}

}  // namespace

int RunCli(const CliOptions& options) {
    ConsoleDialogs dialogs;
    TerminationSignals termination;
    int signalNumber = 0;
    BatchConversion* running = nullptr;
    QObject::connect(&termination, &TerminationSignals::Received, [&](int number) {
        if (signalNumber == 0) signalNumber = number;
        if (running) running->Stop();
    });
    // The tools run in process groups of their own, out of the terminal's
    // reach: they are held and continued with the program.
    QObject::connect(&termination, &TerminationSignals::StopRequested, [&] {
        if (running) running->Pause();
        TerminationSignals::StopHere();
        if (running) running->Resume();
    });

    QList<GivenPath> paths;
    for (const QString& path : options.paths)
        paths.append({path, !options.unreadablePaths.contains(path)});
    if (options.filesFrom) {
        const Expected<QList<GivenPath>> listed =
            ReadFileList(*options.filesFrom, options.nullSeparated);
        if (!listed) {
            Say(listed.Reason() +
                QStringLiteral("\nTry 'sonvale-cli --help' for more information."));
            return kBadUsage;
        }
        paths += *listed;
    }
    const CliPlan plan =
        PlanBatch(paths, options, dialogs, [&signalNumber] { return signalNumber != 0; });
    if (signalNumber != 0) return ExitStatusForSignal(signalNumber);
    if (plan.items.isEmpty()) {
        Say(plan.emptyHint);
        return kSomeFailed;
    }
    // Said once for the batch when every result has 48 kHz.
    if (const auto* constant = std::get_if<ConstantBitRate>(&options.target.encoding);
        constant && options.target.sampleRate == kStandardSampleRate) {
        if (const QString note = RateNote(constant->kbps); !note.isEmpty()) Say(note);
    }
    const JobsAtOnce atOnce =
        LimitJobs(options.jobs, plan.items.size(), QThread::idealThreadCount());
    if (options.dryRun) return LookOnly(options, atOnce.jobs, plan);
    if (!atOnce.note.isEmpty() && !options.quiet) Say(atOnce.note);

    std::unique_ptr<ConversionEngine> engine;
    if (options.engine == CliOptions::Engine::Pool) {
        // FFmpeg's library is only for reading the sources' own bit rates.
        const bool probes = std::holds_alternative<SourceBitRate>(options.target.encoding);
        if (const Outcome loaded = LoadWorkerLibraries(probes)) {
            engine = std::make_unique<PoolEngine>(atOnce.jobs);
            // This engine makes no work folder; a killed run's is swept all the same.
            RemoveStaleRunFoldersEverywhere();
        } else
            Say(loaded.Reason() + QStringLiteral("; converting with the sox program instead"));
    }
    std::unique_ptr<RunFolder> runFolder;
    if (!engine) {
        Expected<std::unique_ptr<RunFolder>> made = RunFolderWithTools();
        if (!made) {
            const QString reason =
                QStringLiteral("the tools cannot be written: %1").arg(made.Reason());
            Say(reason);
            return FailEveryFile(options, atOnce.jobs, plan.items, reason);
        }
        runFolder = std::move(*made);
        engine = std::make_unique<ProcessEngine>(
            ProcessEngine::Setup{.toolFolder = runFolder->Path(), .probesShareFolder = false});
    }
    PlannedItems items(plan.items);
    BatchConversion batch(items, *engine, atOnce.jobs);
    batch.SkipExisting(options.skipExisting);
    batch.HandleClipping(options.clipping);
    std::unique_ptr<ReplayGainAlbums> albums;
    if (options.replayGain) {
        QStringList sources;
        for (const ConversionItem& item : plan.items) sources << item.source;
        albums = std::make_unique<ReplayGainAlbums>(sources);
        batch.WriteReplayGain(albums.get());
        // Before the report: a folder's last file is told once its album is written.
        QObject::connect(&batch, &BatchConversion::FileFinished,
                         [&](const FileResult& result) { albums->FileEnded(result); });
    }
    running = &batch;
    const int width = TerminalWidth(stderr);
    ProgressReport report(stderr, ReportStyle(options, width), width, options.verbose);
    report.FollowListedSeconds(&items.ListedSeconds());
    QObject::connect(&batch, &BatchConversion::FileStarted, [&] { report.Update(batch); });
    QObject::connect(&batch, &BatchConversion::FileFinished,
                     [&](const FileResult& result) { report.FileDone(result, batch); });
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&] { report.Update(batch); });
    if (!options.quiet) clock.start(kProgressPollInterval);
    QObject::connect(&batch, &BatchConversion::Finished, [&] {
        clock.stop();
        // On a line of its own, not after the progress line and the "^C".
        report.ClearLine();
        if (signalNumber != 0) Say(QStringLiteral("stopped"));
        report.Finish(batch);
        const QStringList albumProblems = albums ? albums->Problems() : QStringList();
        for (const QString& problem : albumProblems) Say(problem);
        WritePlanNote(options, plan);
        if (options.json)
            WriteText(stdout, QString::fromUtf8(JsonReport(options, atOnce.jobs, batch.Results())));
        const int status = albumProblems.isEmpty() ? StatusOf(batch.Results()) : kSomeFailed;
        QCoreApplication::exit(signalNumber != 0 ? ExitStatusForSignal(signalNumber) : status);
    });
    batch.Start();
    // After the first files have started: their conversions wait for nothing.
    items.ReadLengths();
    const int status = QCoreApplication::exec();
    running = nullptr;
    return status;
}
