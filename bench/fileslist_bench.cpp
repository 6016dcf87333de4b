// SPDX-License-Identifier: GPL-3.0-or-later
// How long sonvale-cli takes from its start to the first conversion when
// --files-from lists 100,000 paths: one short recording, then paths that do
// not exist, so that no other audio is needed. Target: within 1 s. The
// baseline is the same program given the recording alone.
// Then what reading each source's length as the batch is planned costs: the
// planning pass over 100,000 listed recordings, with and without it. Target:
// the lengths add at most 2 % to the time to the first conversion.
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
double TimeToPlan(const QList<GivenPath>& paths, const CliOptions& options, LengthReading lengths) {
    ConsoleDialogs dialogs;
    QElapsedTimer timer;
    timer.start();
    const CliPlan plan = PlanBatch(
        paths, options, dialogs, [] { return false; }, lengths);
    const double seconds = Seconds(timer);
    if (plan.items.size() != paths.size()) std::exit(1);
    return seconds;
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

    // The recordings are short: a header and a few samples, as far as the
    // planning pass reads.
    const QString recordings = work.filePath(QStringLiteral("recordings"));
    const QList<GivenPath> copies = CopiesOf(sources[0], recordings, kListedPaths);
    CliOptions options;
    options.outputFolder = out;
    std::vector<double> reading;
    std::vector<double> skipping;
    for (int round = 0; round < kRounds; ++round) {
        skipping.push_back(TimeToPlan(copies, options, LengthReading::Skip));
        reading.push_back(TimeToPlan(copies, options, LengthReading::Read));
    }
    const double r = Median(reading);
    const double s = Median(skipping);
    std::printf(
        "planning %d listed recordings: with their lengths %.3f s  without %.3f s  "
        "ratio %.3f  (%.1f us a file)\n",
        kListedPaths, r, s, r / s, (r - s) * 1e6 / kListedPaths);
    // The same recordings listed to the program: the time to its first
    // conversion holds the lengths' reading.
    const QString copiesList = work.filePath(QStringLiteral("copies.txt"));
    QFile listed100k(copiesList);
    if (!listed100k.open(QIODevice::WriteOnly)) return 1;
    for (const GivenPath& copy : copies) listed100k.write(QFile::encodeName(copy.path) + '\n');
    listed100k.close();
    std::vector<double> realListed;
    for (int round = 0; round < kRounds; ++round)
        realListed.push_back(
            TimeToFirstConversion({"-q", "-o", out, "--files-from", copiesList}, out));
    const double f = Median(realListed);
    std::printf(
        "first conversion, %d recordings listed: %.3f s, of which their lengths %.3f s: "
        "%.1f %%  (target: <= 2 %%)\n",
        kListedPaths, f, r - s, 100.0 * (r - s) / f);
    return 0;
}
