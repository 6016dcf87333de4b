// SPDX-License-Identifier: GPL-3.0-or-later
// Times sonvale-cli with both its engines (SoX's library in workers, the
// default, and the sox program) with 1 and with as many jobs as there are
// processors, against the same SoX commands started one after another
// directly on the same generated files, and prints each time with its ratio
// to that baseline.
// Run: build/bench/bench_cli
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "benchhelpers.h"

namespace {

constexpr int kRounds = 3;

// The WAV sources, or MP3 files at 128 kb/s made from them.
QStringList MakeSources(const QString& folder, int count, double seconds, bool mp3) {
    QDir().mkpath(folder);
    const QStringList wavs = MakeWavSources(folder, count, seconds);
    if (!mp3) return wavs;
    QStringList sources;
    for (const QString& wav : wavs) {
        const QString source = QString(wav).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"));
        if (RunTool(QStringLiteral("sox"), {wav, "-C", "128", source}) != 0) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(source));
            std::exit(1);
        }
        QFile::remove(wav);
        sources << source;
    }
    return sources;
}

// The same SoX commands, `jobs` at a time, started directly: how far this
// machine lets such commands run side by side at all.
double TimeDirectAtOnce(const QStringList& sources, const QString& out, int jobs) {
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    int next = 0;
    int running = 0;
    std::function<void()> startNext = [&] {
        while (running < jobs && next < sources.size()) {
            const Command command = BaselineCommand(sources[next++], out);
            auto* process = new QProcess(&loop);
            ++running;
            QObject::connect(process, &QProcess::finished, &loop, [&, process] {
                process->deleteLater();
                --running;
                startNext();
                if (running == 0) loop.quit();
            });
            process->start(command.program, command.arguments);
        }
    };
    startNext();
    loop.exec();
    return Seconds(timer);
}

double TimeCli(const QStringList& sources, const QString& out, int jobs, const char* rate,
               const char* engine) {
    QProcess cli;
    QElapsedTimer timer;
    timer.start();
    cli.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../sonvale-cli"),
              QStringList{"-q", "--engine", QLatin1String(engine), "-j", QString::number(jobs),
                          "-b", QLatin1String(rate), "-o", out} +
                  sources);
    cli.waitForFinished(-1);
    const double elapsed = Seconds(timer);
    if (cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
        std::fprintf(stderr, "sonvale-cli failed: %s\n", cli.readAllStandardError().constData());
        std::exit(1);
    }
    return elapsed;
}

// A fresh, empty output folder for each timed run.
QString FreshFolder(QTemporaryDir& parent) {
    static int count = 0;
    const QString folder = parent.filePath(QStringLiteral("out%1").arg(++count));
    QDir().mkpath(folder);
    return folder;
}

// The targets, as ratios to the baseline, for one table.
struct Targets {
    double poolAlone = 0;   // the pool with one job
    double poolAtP = 0;     // the pool with one job per processor, times P
    double processAtP = 0;  // the program's engine with one job per processor, times P
};

QString TargetText(double target) {
    return target > 0 ? QStringLiteral("  (target <= %1)").arg(target, 0, 'f', 3) : QString();
}

void Table(const char* title, const QStringList& sources, const char* rate, const Targets& targets,
           int processors, QTemporaryDir& outputs) {
    struct Row {
        const char* engine;
        int jobs;
        double target;
        std::vector<double> times;
    };
    std::vector<Row> rows{{"pool", 1, targets.poolAlone, {}},
                          {"pool", processors, targets.poolAtP / processors, {}},
                          {"process", 1, 0, {}},
                          {"process", processors, targets.processAtP / processors, {}}};
    if (processors == 1) rows.erase(rows.begin() + 1), rows.erase(rows.begin() + 2);
    std::vector<double> direct;
    std::vector<double> directAtOnce;
    for (int round = 0; round < kRounds; ++round) {
        direct.push_back(TimeSoxOneAfterAnother(sources, FreshFolder(outputs)));
        directAtOnce.push_back(TimeDirectAtOnce(sources, FreshFolder(outputs), processors));
        for (Row& row : rows)
            row.times.push_back(TimeCli(sources, FreshFolder(outputs), row.jobs, rate, row.engine));
    }
    const double baseline = Median(direct);
    std::printf("%s\n  SoX one after another: %.3f s\n", title, baseline);
    std::printf("  for reference, the same SoX commands %d at a time: %.3f s  ratio %.3f\n",
                processors, Median(directAtOnce), Median(directAtOnce) / baseline);
    for (const Row& row : rows) {
        const double time = Median(row.times);
        std::printf("  sonvale-cli --engine %-7s --jobs %-3d %.3f s  ratio %.3f%s\n", row.engine,
                    row.jobs, time, time / baseline, qPrintable(TargetText(row.target)));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QTemporaryDir work;
    QTemporaryDir outputs;
    qputenv("TEMP", QFile::encodeName(work.path()));
    const int processors = QThread::idealThreadCount();

    const QString root = work.path();
    const QStringList shortWav = MakeSources(root + QStringLiteral("/short"), 100, 1, false);
    const QStringList longWav = MakeSources(root + QStringLiteral("/long"), 8, 30, false);
    const QStringList shortMp3 = MakeSources(root + QStringLiteral("/short-mp3"), 100, 1, true);
    const QStringList longMp3 = MakeSources(root + QStringLiteral("/long-mp3"), 8, 30, true);
    std::printf(
        "%d processors; median of %d rounds; the baseline runs the same SoX commands at "
        "128 kb/s\n",
        processors, kRounds);
    Table("100 WAV files of 1 second, --bitrate 128:", shortWav, "128", {0.45, 0.6, 0}, processors,
          outputs);
    Table("8 WAV files of 30 seconds, --bitrate 128:", longWav, "128", {0, 1.05, 1.15}, processors,
          outputs);
    Table("100 MP3 files of 1 second (128 kb/s), --bitrate same:", shortMp3, "same", {0, 0.8, 0},
          processors, outputs);
    Table("8 MP3 files of 30 seconds (128 kb/s), --bitrate same:", longMp3, "same", {}, processors,
          outputs);
    return 0;
}
