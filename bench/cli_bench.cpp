// Times sonvale-cli with 1, 2 and as many jobs as there are processors
// against the same SoX commands started one after another directly, on the
// same generated files, and prints each time with its ratio to that baseline.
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

double TimeCli(const QStringList& sources, const QString& out, int jobs, const char* rate) {
    QProcess cli;
    QElapsedTimer timer;
    timer.start();
    cli.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../sonvale-cli"),
              QStringList{"-q", "-j", QString::number(jobs), "-b", QLatin1String(rate), "-o", out} +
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

void Table(const char* title, const QStringList& sources, const char* rate, double targetAtP,
           const QList<int>& jobCounts, int processors, QTemporaryDir& outputs) {
    std::vector<double> direct;
    std::vector<double> directAtOnce;
    std::vector<std::vector<double>> runs(jobCounts.size());
    for (int round = 0; round < kRounds; ++round) {
        direct.push_back(TimeSoxOneAfterAnother(sources, FreshFolder(outputs)));
        directAtOnce.push_back(TimeDirectAtOnce(sources, FreshFolder(outputs), processors));
        for (int j = 0; j < jobCounts.size(); ++j)
            runs[j].push_back(TimeCli(sources, FreshFolder(outputs), jobCounts[j], rate));
    }
    const double baseline = Median(direct);
    std::printf("%s\n  SoX one after another: %.3f s\n", title, baseline);
    std::printf("  for reference, the same SoX commands %d at a time: %.3f s  ratio %.3f\n",
                processors, Median(directAtOnce), Median(directAtOnce) / baseline);
    for (int j = 0; j < jobCounts.size(); ++j) {
        const double time = Median(runs[j]);
        // Targets are set for fixed rates only; "same" adds a probe per file.
        QString target;
        if (jobCounts[j] == 1 && targetAtP > 0) target = QStringLiteral("  (target <= 1.05)");
        if (jobCounts[j] == processors && targetAtP > 0)
            target = QStringLiteral("  (target <= %1)").arg(targetAtP / processors, 0, 'f', 3);
        if (jobCounts[j] == 1 && jobCounts[j] == processors && targetAtP > 0)
            target = QStringLiteral("  (target <= %1)").arg(std::min(1.05, targetAtP), 0, 'f', 3);
        std::printf("  sonvale-cli --jobs %-3d %.3f s  ratio %.3f%s\n", jobCounts[j], time,
                    time / baseline, qPrintable(target));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QTemporaryDir work;
    QTemporaryDir outputs;
    qputenv("TEMP", QFile::encodeName(work.path()));
    const int processors = QThread::idealThreadCount();
    QList<int> jobCounts{1, 2, processors};
    std::sort(jobCounts.begin(), jobCounts.end());
    jobCounts.erase(std::unique(jobCounts.begin(), jobCounts.end()), jobCounts.end());

    const QString root = work.path();
    const QStringList shortWav = MakeSources(root + QStringLiteral("/short"), 100, 1, false);
    const QStringList longWav = MakeSources(root + QStringLiteral("/long"), 8, 30, false);
    const QStringList shortMp3 = MakeSources(root + QStringLiteral("/short-mp3"), 100, 1, true);
    const QStringList longMp3 = MakeSources(root + QStringLiteral("/long-mp3"), 8, 30, true);
    std::printf(
        "%d processors; median of %d rounds; the baseline runs the same SoX commands at "
        "128 kb/s\n",
        processors, kRounds);
    Table("100 WAV files of 1 second, --bitrate 128:", shortWav, "128", 1.3, jobCounts, processors,
          outputs);
    Table("8 WAV files of 30 seconds, --bitrate 128:", longWav, "128", 1.15, jobCounts, processors,
          outputs);
    Table("100 MP3 files of 1 second (128 kb/s), --bitrate same:", shortMp3, "same", 0, jobCounts,
          processors, outputs);
    Table("8 MP3 files of 30 seconds (128 kb/s), --bitrate same:", longMp3, "same", 0, jobCounts,
          processors, outputs);
    return 0;
}
