// sonvale-cli: the command-line twin of the window, on the same engine.
#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "base/codepage.h"
#include "base/terminationsignals.h"
#include "cli/batchplan.h"
#include "cli/clioptions.h"
#include "cli/consoledialogs.h"
#include "cli/progressreport.h"
#include "convert/batchconversion.h"
#include "convert/processengine.h"
#include "convert/tooldeployment.h"

namespace {

ProgressReport::Style ReportStyle(const CliOptions& options, int width) {
    if (options.quiet) return ProgressReport::Style::Quiet;
    return width > 0 ? ProgressReport::Style::Terminal : ProgressReport::Style::Lines;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    // Read from the bytes given: a name that is not valid UTF-8 is named as
    // such rather than looked for under a spelling that does not exist.
    QStringList arguments;
    QSet<QString> unreadable;
    for (int i = 1; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        arguments << QFile::decodeName(raw);
        if (!IsValidUtf8(raw)) unreadable.insert(arguments.last());
    }
    CliRequest request = ParseCliArguments(arguments, QThread::idealThreadCount());
    if (const auto* information = std::get_if<CliInformation>(&request)) {
        WriteText(stdout, information->text);
        return 0;
    }
    if (const auto* usage = std::get_if<CliUsageError>(&request)) {
        WriteText(stderr, QStringLiteral("sonvale-cli: %1\nTry 'sonvale-cli --help' for more "
                                         "information.\n")
                              .arg(usage->message));
        return 2;
    }
    CliOptions& options = std::get<CliOptions>(request);
    options.unreadablePaths = unreadable;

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

    ListProvider items(PlanBatch(options, dialogs, [&signalNumber] { return signalNumber != 0; }));
    if (signalNumber != 0) return ExitStatusForSignal(signalNumber);

    const Expected<std::unique_ptr<RunFolder>> runFolder = RunFolderWithTools();
    if (!runFolder) {
        WriteText(stderr, QStringLiteral("sonvale-cli: the tools cannot be written: %1\n")
                              .arg(runFolder.Reason()));
        return 1;
    }
    ProcessEngine engine({(*runFolder)->Path(), false, nullptr, {}});
    BatchConversion batch(items, engine, options.jobs);
    running = &batch;
    const int width = TerminalWidth(stderr);
    ProgressReport report(stderr, ReportStyle(options, width), width);
    QObject::connect(&batch, &BatchConversion::FileStarted, [&] { report.Update(batch); });
    QObject::connect(&batch, &BatchConversion::FileFinished,
                     [&](const FileResult& result) { report.FileFinished(result, batch); });
    QTimer clock;
    QObject::connect(&clock, &QTimer::timeout, [&] { report.Update(batch); });
    if (width > 0 && !options.quiet) clock.start(1000);
    QObject::connect(&batch, &BatchConversion::Finished, [&] {
        clock.stop();
        if (signalNumber != 0) WriteText(stderr, QStringLiteral("sonvale-cli: stopped\n"));
        report.Finish(batch);
        if (signalNumber != 0)
            QCoreApplication::exit(ExitStatusForSignal(signalNumber));
        else
            QCoreApplication::exit(batch.Count(FileStatus::Failed) == 0 ? 0 : 1);
    });
    batch.Start();
    const int status = application.exec();
    running = nullptr;
    return status;
}
