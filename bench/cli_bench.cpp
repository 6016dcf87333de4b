// SPDX-License-Identifier: GPL-3.0-or-later
// Times sonvale-cli with both its engines (SoX's library in workers, the
// default, and the sox program) with 1 and with as many jobs as there are
// processors, against the same SoX commands started one after another
// directly on the same generated files, and prints each time with its ratio
// to that baseline. With as many jobs as processors, each time is also given
// as a ratio to the in-process limit: the baseline less the bare starts of
// the program (`sox SOURCE -n trim 0 0` on each source, one after another),
// divided by the processors: what converting in processes started once could
// reach at best.
// Run: build/bench/bench_cli [--rounds N] [--wav-only] [--pool-only]
//                            [--cli [NAME=]PATH]...
// Each --cli adds a sonvale-cli to time (default: the one built beside this
// benchmark); several are timed in turn within each round, so that a change
// is measured side by side with the program before it.
#include <QCommandLineParser>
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

constexpr int kDefaultRounds = 3;

// A sonvale-cli to time, and how its rows are labelled.
struct Cli {
    QString name;
    QString path;
};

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

// The program's bare start on each source, one after another: it loads its
// format plugins, opens and reads the header of the source, and converts
// nothing.
double TimeBareStarts(const QStringList& sources) {
    QElapsedTimer timer;
    timer.start();
    for (const QString& source : sources) {
        if (RunTool(QStringLiteral("sox"),
                    {QStringLiteral("--no-glob"), source, QStringLiteral("-n"),
                     QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("0")}) != 0) {
            std::fprintf(stderr, "sox cannot read %s\n", qPrintable(source));
            std::exit(1);
        }
    }
    return Seconds(timer);
}

double TimeCli(const Cli& program, const QStringList& sources, const QString& out, int jobs,
               const char* rate, const char* engine) {
    QProcess cli;
    QElapsedTimer timer;
    timer.start();
    cli.start(program.path,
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

// The targets for one table, as ratios to the baseline, and for the pool
// with one job per processor also to the in-process limit.
struct Targets {
    double poolAlone = 0;     // the pool with one job
    double poolAtP = 0;       // the pool with one job per processor, times P
    double processAtP = 0;    // the program's engine with one job per processor, times P
    double poolAtPLimit = 0;  // the pool with one job per processor, to the limit
};

QString TargetText(double target) {
    return target > 0 ? QStringLiteral("  (target <= %1)").arg(target, 0, 'f', 3) : QString();
}

void Table(const char* title, const QStringList& sources, const char* rate, const Targets& targets,
           int processors, const std::vector<Cli>& programs, int rounds, bool poolOnly,
           QTemporaryDir& outputs) {
    struct Row {
        const Cli* program;
        const char* engine;
        int jobs;
        double baselineTarget;
        double limitTarget;
        std::vector<double> times;
    };
    std::vector<Row> rows;
    for (const Cli& program : programs) {
        rows.push_back({&program,
                        "pool",
                        1,
                        targets.poolAlone,
                        processors == 1 ? targets.poolAtPLimit : 0,
                        {}});
        if (processors > 1)
            rows.push_back({&program,
                            "pool",
                            processors,
                            targets.poolAtP / processors,
                            targets.poolAtPLimit,
                            {}});
        if (poolOnly) continue;
        rows.push_back({&program, "process", 1, 0, 0, {}});
        if (processors > 1)
            rows.push_back(
                {&program, "process", processors, targets.processAtP / processors, 0, {}});
    }
    // Each round measures the program itself, then every row: what the
    // machine does meanwhile weighs on all alike.
    std::vector<double> direct;
    std::vector<double> bare;
    std::vector<double> limits;
    std::vector<double> directAtOnce;
    for (int round = 0; round < rounds; ++round) {
        direct.push_back(TimeSoxOneAfterAnother(sources, FreshFolder(outputs)));
        bare.push_back(TimeBareStarts(sources));
        limits.push_back((direct.back() - bare.back()) / processors);
        directAtOnce.push_back(TimeDirectAtOnce(sources, FreshFolder(outputs), processors));
        for (Row& row : rows)
            row.times.push_back(
                TimeCli(*row.program, sources, FreshFolder(outputs), row.jobs, rate, row.engine));
    }
    const double baseline = Median(direct);
    const double limit = Median(limits);
    std::printf("%s\n  SoX one after another: %.3f s\n", title, baseline);
    std::printf("  its bare starts (sox SOURCE -n trim 0 0) one after another: %.3f s\n",
                Median(bare));
    std::printf("  in-process limit, (SoX one after another - bare starts) / %d: %.3f s\n",
                processors, limit);
    std::printf(
        "  for reference, the same SoX commands %d at a time: %.3f s  ratio %.3f"
        "  to the limit %.3f\n",
        processors, Median(directAtOnce), Median(directAtOnce) / baseline,
        Median(directAtOnce) / limit);
    for (const Row& row : rows) {
        const double time = Median(row.times);
        const QString name =
            programs.size() > 1 ? QStringLiteral("[%1] ").arg(row.program->name) : QString();
        std::printf("  %ssonvale-cli --engine %-7s --jobs %-3d %.3f s  ratio %.3f%s",
                    qPrintable(name), row.engine, row.jobs, time, time / baseline,
                    qPrintable(TargetText(row.baselineTarget)));
        if (row.jobs == processors)
            std::printf("  to the limit %.3f%s", time / limit,
                        qPrintable(TargetText(row.limitTarget)));
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times sonvale-cli against the sox program run file after file."));
    parser.addHelpOption();
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Rounds; the median is given."),
                                          QStringLiteral("N"), QString::number(kDefaultRounds));
    const QCommandLineOption wavOnlyOption(QStringLiteral("wav-only"),
                                           QStringLiteral("Only the WAV tables."));
    const QCommandLineOption cliOption(
        QStringLiteral("cli"),
        QStringLiteral("A sonvale-cli to time, NAME=PATH or PATH; repeat to compare several."),
        QStringLiteral("[NAME=]PATH"));
    const QCommandLineOption poolOnlyOption(QStringLiteral("pool-only"),
                                            QStringLiteral("Time only --engine pool."));
    parser.addOptions({roundsOption, wavOnlyOption, poolOnlyOption, cliOption});
    parser.process(application);
    bool roundsOk = false;
    const int rounds = parser.value(roundsOption).toInt(&roundsOk);
    if (!roundsOk || rounds < 1) parser.showHelp(2);
    std::vector<Cli> programs;
    for (const QString& given : parser.values(cliOption)) {
        const qsizetype equals = given.indexOf(u'=');
        const QString path = equals < 0 ? given : given.mid(equals + 1);
        programs.push_back({equals < 0 ? QString::number(programs.size() + 1) : given.left(equals),
                            QFileInfo(path).absoluteFilePath()});
    }
    const bool poolOnly = parser.isSet(poolOnlyOption);
    if (programs.empty())
        programs.push_back({QStringLiteral("built"), QCoreApplication::applicationDirPath() +
                                                         QStringLiteral("/../sonvale-cli")});

    QTemporaryDir work;
    QTemporaryDir outputs;
    qputenv("TEMP", QFile::encodeName(work.path()));
    const int processors = QThread::idealThreadCount();

    const QString root = work.path();
    const QStringList shortWav = MakeSources(root + QStringLiteral("/short"), 100, 1, false);
    const QStringList longWav = MakeSources(root + QStringLiteral("/long"), 8, 30, false);
    std::printf(
        "%d processors; median of %d rounds; the baseline runs the same SoX commands at "
        "128 kb/s\n",
        processors, rounds);
    for (const Cli& program : programs)
        std::printf("[%s] %s\n", qPrintable(program.name), qPrintable(program.path));
    Table("100 WAV files of 1 second, --bitrate 128:", shortWav, "128", {0.45, 0.6, 0, 1.15},
          processors, programs, rounds, poolOnly, outputs);
    Table("8 WAV files of 30 seconds, --bitrate 128:", longWav, "128", {0, 1.05, 1.15, 1.08},
          processors, programs, rounds, poolOnly, outputs);
    if (parser.isSet(wavOnlyOption)) return 0;
    const QStringList shortMp3 = MakeSources(root + QStringLiteral("/short-mp3"), 100, 1, true);
    const QStringList longMp3 = MakeSources(root + QStringLiteral("/long-mp3"), 8, 30, true);
    Table("100 MP3 files of 1 second (128 kb/s), --bitrate same:", shortMp3, "same", {0, 0.8, 0},
          processors, programs, rounds, poolOnly, outputs);
    Table("8 MP3 files of 30 seconds (128 kb/s), --bitrate same:", longMp3, "same", {}, processors,
          programs, rounds, poolOnly, outputs);
    return 0;
}
