// SPDX-License-Identifier: GPL-3.0-or-later
// How long sonvale-cli takes from its start to the first conversion when
// --files-from lists 100,000 paths: one short recording, then paths that do
// not exist, so that no other audio is needed. Target: within 1 s. The
// baseline is the same program given the recording alone.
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
    return 0;
}
