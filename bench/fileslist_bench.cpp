// SPDX-License-Identifier: GPL-3.0-or-later
// How long sonvale-cli takes from its start to the first conversion when
// --files-from lists 100,000 paths: one short recording, then paths that do
// not exist, so that no other audio is needed. Target: within 1 s. The
// baseline is the same program given the recording alone.
// Then what each source's length costs, read for the progress: over 100,000
// listed recordings, the planning pass alone, the lengths read one after
// another, the time to the first conversion (the lengths are read after it
// has started, while the files convert), and the lengths' share of the whole
// run, from the time a run of a few hundred of them takes. Target: at most
// 2 % of the run, and nothing added before the first conversion.
// Run: build/bench/bench_fileslist
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <vector>

#include "benchhelpers.h"
#include "cli/batchplan.h"
#include "cli/clioptions.h"
#include "cli/consoledialogs.h"

namespace {

constexpr int kListedPaths = 100000;
constexpr int kRounds = 3;

// Seconds from the start of sonvale-cli until the recording's conversion has
// begun: its partial result, or already its result, is in the output folder.
double TimeToFirstConversion(const QStringList& arguments, const QString& out) {
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QProcess cli;
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    double seconds = -1;
    while (timer.elapsed() < 60000) {
        if (!QDir(out).entryList(QDir::Files | QDir::Hidden).isEmpty()) {
            seconds = Seconds(timer);
            break;
        }
        QThread::usleep(500);
    }
    // A long list's run is not waited for: it stops as on Ctrl-C.
    cli.terminate();
    cli.waitForFinished(-1);
    return seconds;
}

// `count` copies of the recording at `source`, spread over folders of a
// hundred, as a list names them.
QList<GivenPath> CopiesOf(const QString& source, const QString& folder, int count) {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) std::exit(1);
    const QByteArray bytes = file.readAll();
    constexpr int kFilesPerFolder = 100;
    QList<GivenPath> copies;
    copies.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString sub = folder + QStringLiteral("/%1").arg(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) QDir().mkpath(sub);
        const QString path = sub + QStringLiteral("/take %1.wav").arg(i);
        QFile copy(path);
        if (!copy.open(QIODevice::WriteOnly) || copy.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            std::exit(1);
        }
        copies.append({path, true});
    }
    return copies;
}

// Seconds the planning pass takes over `paths`.
double TimeToPlan(const QList<GivenPath>& paths, const CliOptions& options) {
    ConsoleDialogs dialogs;
    QElapsedTimer timer;
    timer.start();
    const CliPlan plan = PlanBatch(paths, options, dialogs, [] { return false; });
    const double seconds = Seconds(timer);
    if (plan.items.size() != paths.size()) std::exit(1);
    return seconds;
}

// Seconds it takes to read every length, one after another.
double TimeToReadLengths(const QList<GivenPath>& paths) {
    QElapsedTimer timer;
    timer.start();
    int known = 0;
    for (const GivenPath& path : paths) {
        const std::optional<ListedLength> length = ReadListedLength(path.path);
        if (length && length->length) ++known;
    }
    const double seconds = Seconds(timer);
    if (known != paths.size()) std::exit(1);
    return seconds;
}

// A list file naming `paths`.
QString ListOf(const QList<GivenPath>& paths, const QString& file) {
    QFile list(file);
    if (!list.open(QIODevice::WriteOnly)) std::exit(1);
    for (const GivenPath& path : paths) list.write(QFile::encodeName(path.path) + '\n');
    return file;
}

// Seconds a whole run over the files `list` names takes.
double TimeToConvert(const QString& list, const QString& out) {
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QElapsedTimer timer;
    timer.start();
    if (RunTool(QStringLiteral(SONVALE_CLI), {"-q", "-o", out, "--files-from", list}) != 0)
        std::exit(1);
    return Seconds(timer);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QTemporaryDir work;
    const QStringList sources = MakeWavSources(work.path(), 1, 1);
    const QString list = work.filePath(QStringLiteral("list.txt"));
    QFile file(list);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QFile::encodeName(sources[0]) + '\n');
    for (int i = 0; i < kListedPaths; ++i)
        file.write(QFile::encodeName(work.filePath(
                       QStringLiteral("missing/%1/take %2.wav").arg(i % 100).arg(i))) +
                   '\n');
    file.close();
    const QString out = work.filePath(QStringLiteral("out"));
    std::vector<double> listed;
    std::vector<double> alone;
    for (int round = 0; round < kRounds; ++round) {
        listed.push_back(TimeToFirstConversion({"-q", "-o", out, "--files-from", list}, out));
        alone.push_back(TimeToFirstConversion({"-q", "-o", out, sources[0]}, out));
    }
    const double l = Median(listed);
    const double a = Median(alone);
    std::printf(
        "first conversion, %d paths listed: %.3f s  the recording alone: %.3f s  "
        "ratio %.2f  (target: listed <= 1 s)\n",
        kListedPaths + 1, l, a, l / a);

    // The recordings are short: a header and a few samples.
    const QString recordings = work.filePath(QStringLiteral("recordings"));
    const QList<GivenPath> copies = CopiesOf(sources[0], recordings, kListedPaths);
    CliOptions options;
    options.outputFolder = out;
    std::vector<double> planning;
    std::vector<double> lengths;
    std::vector<double> first;
    const QString all = ListOf(copies, work.filePath(QStringLiteral("all.txt")));
    for (int round = 0; round < kRounds; ++round) {
        planning.push_back(TimeToPlan(copies, options));
        lengths.push_back(TimeToReadLengths(copies));
        first.push_back(TimeToFirstConversion({"-q", "-o", out, "--files-from", all}, out));
    }
    constexpr int kSampleRun = 300;
    const double sample = TimeToConvert(
        ListOf(copies.mid(0, kSampleRun), work.filePath(QStringLiteral("some.txt"))), out);
    const double p = Median(planning);
    const double r = Median(lengths);
    const double f = Median(first);
    const double run = sample * kListedPaths / kSampleRun;
    std::printf(
        "%d listed recordings: planning %.3f s, their lengths %.3f s (%.1f us a file, "
        "ratio %.2f were they read in the planning pass), first conversion %.3f s\n",
        kListedPaths, p, r, r * 1e6 / kListedPaths, (p + r) / p, f);
    std::printf(
        "a run over them all: about %.0f s (%d of them took %.2f s); the lengths' share: %.2f %%  "
        "(target: <= 2 %%)\n",
        run, kSampleRun, sample, 100.0 * r / run);
    return 0;
}
