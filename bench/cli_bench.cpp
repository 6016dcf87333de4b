// SPDX-License-Identifier: GPL-3.0-or-later
// Times sonvale-cli with both its engines (SoX's library in workers, the
// default, and the sox program) with 1 and with as many jobs as there are
// processors, against the same SoX commands started one after another
// directly on the same generated files, and prints each time with its ratio
// to that baseline. With as many jobs as processors, each time is also given
// as a ratio to the in-process limit: the baseline less the bare starts of
// the program (`sox SOURCE -n trim 0 0` on each source, one after another),
// divided by the processors: what converting in processes started once could
// reach at best. Each row also gives its processor time (the workers'
// included) against that of the same SoX commands less their bare starts,
// which other work on the machine stretches far less than elapsed times.
// With --clipping it times instead what clipping costs: loud sources, which
// clip when resampled to 48 kHz and are converted again quieter, and quiet
// ones, each with --clipping reduce (the default) and keep.
// Run: build/bench/bench_cli [--rounds N] [--wav-only] [--pool-only] [--alone]
//                            [--clipping] [--replaygain] [--cli [NAME=]PATH]...
// Each --cli adds a sonvale-cli to time (default: the one built beside this
// benchmark); several are timed in turn within each round, so that a change
// is measured side by side with the program before it. --replaygain times
// each of them again with --replaygain, beside itself without it: the cost
// of measuring every result.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <optional>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <cstdio>
#include <functional>
#include <vector>

#include "benchhelpers.h"

namespace {

constexpr int kDefaultRounds = 3;

// The processor time, user and system, of every child process that has ended
// and been waited for and of theirs (a sonvale-cli's workers); or of this
// process itself.
enum class Whose { Children, Self };
double ProcessorSeconds(Whose whose = Whose::Children) {
#ifdef Q_OS_UNIX
    rusage usage{};
    if (::getrusage(whose == Whose::Self ? RUSAGE_SELF : RUSAGE_CHILDREN, &usage) != 0) return 0;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
#else
    Q_UNUSED(whose);
    return 0;
#endif
}

// The processor time the whole machine has spent, busy, since it started:
// the first line of /proc/stat less its idle and iowait fields.
std::optional<double> MachineBusySeconds() {
#ifndef Q_OS_LINUX
    return std::nullopt;
#else
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QList<QByteArray> fields = stat.readLine().simplified().split(' ');
    constexpr int kIdle = 4;
    constexpr int kIowait = 5;
    if (fields.size() <= kIowait) return std::nullopt;
    qint64 busy = 0;
    for (int i = 1; i < fields.size() && i <= 8; ++i)
        if (i != kIdle && i != kIowait) busy += fields[i].toLongLong();
    return double(busy) / double(::sysconf(_SC_CLK_TCK));
#endif
}

// With --alone, a timing counts only when the rest of the machine was idle
// through it: other processes' share of the processors at most this, or the
// run is timed again (at most kAloneTries times). Before each try it waits
// for such a moment.
constexpr double kOthersShare = 0.04;
// /proc/stat counts in ticks, a process's own time in microseconds: what
// the two may differ by.
constexpr double kTickSlack = 0.03;
constexpr int kAloneTries = 50;
constexpr int kIdleWaits = 1200;
bool g_alone = false;

void WaitForIdleMachine(int processors) {
    constexpr int kLookMs = 500;
    for (int wait = 0; wait < kIdleWaits; ++wait) {
        const std::optional<double> before = MachineBusySeconds();
        QThread::msleep(kLookMs);
        const std::optional<double> after = MachineBusySeconds();
        if (!before || !after) return;
        if (*after - *before <= kOthersShare * processors * kLookMs / 1000.0) return;
    }
}

// One timing: `run` gives the elapsed seconds; `processor` gets the
// processor time of the processes it started and waited for.
template <typename Run>
double Timed(Run run, int processors, double* processor) {
    double elapsed = 0;
    for (int attempt = 0; attempt < (g_alone ? kAloneTries : 1); ++attempt) {
        if (g_alone) WaitForIdleMachine(processors);
        const std::optional<double> busyBefore = MachineBusySeconds();
        const double ours = ProcessorSeconds();
        const double own = ProcessorSeconds(Whose::Self);
        elapsed = run();
        *processor = ProcessorSeconds() - ours;
        const double ownNow = ProcessorSeconds(Whose::Self) - own;
        const std::optional<double> busyAfter = MachineBusySeconds();
        if (!g_alone || !busyBefore || !busyAfter) break;
        const double others = *busyAfter - *busyBefore - *processor - ownNow;
        if (others <= kOthersShare * processors * elapsed + kTickSlack) break;
    }
    return elapsed;
}

// A sonvale-cli to time, and how its rows are labelled.
struct Cli {
    QString name;
    QString path;
    // Given to it before the usual options.
    QStringList extraArguments = {};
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
               const char* rate, const char* engine, const QStringList& extra = {}) {
    QProcess cli;
    QElapsedTimer timer;
    timer.start();
    cli.start(program.path,
              program.extraArguments +
                  QStringList{"-q", "--engine", QLatin1String(engine), "-j", QString::number(jobs),
                              "-b", QLatin1String(rate), "-o", out} +
                  extra + sources);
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
        std::vector<double> processor = {};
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
    // machine does meanwhile weighs on all alike. Processor times are kept
    // beside: other work on the machine stretches the elapsed times, hardly
    // these.
    std::vector<double> direct;
    std::vector<double> bare;
    std::vector<double> limits;
    std::vector<double> directAtOnce;
    std::vector<double> processorLimits;
    for (int round = 0; round < rounds; ++round) {
        double directProcessor = 0;
        double bareProcessor = 0;
        double processor = 0;
        direct.push_back(
            Timed([&] { return TimeSoxOneAfterAnother(sources, FreshFolder(outputs)); }, processors,
                  &directProcessor));
        bare.push_back(Timed([&] { return TimeBareStarts(sources); }, processors, &bareProcessor));
        processorLimits.push_back(directProcessor - bareProcessor);
        limits.push_back((direct.back() - bare.back()) / processors);
        directAtOnce.push_back(
            Timed([&] { return TimeDirectAtOnce(sources, FreshFolder(outputs), processors); },
                  processors, &processor));
        for (Row& row : rows) {
            row.times.push_back(Timed(
                [&] {
                    return TimeCli(*row.program, sources, FreshFolder(outputs), row.jobs, rate,
                                   row.engine);
                },
                processors, &processor));
            row.processor.push_back(processor);
        }
    }
    const double baseline = Median(direct);
    const double limit = Median(limits);
    std::printf("%s\n  SoX one after another: %.3f s\n", title, baseline);
    std::printf("  its bare starts (sox SOURCE -n trim 0 0) one after another: %.3f s\n",
                Median(bare));
    std::printf("  in-process limit, (SoX one after another - bare starts) / %d: %.3f s\n",
                processors, limit);
    const double processorLimit = Median(processorLimits);
    std::printf("  processor time of SoX one after another less its bare starts: %.3f s\n",
                processorLimit);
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
        const double processor = Median(row.processor);
        std::printf("  [processor %.3f s, %.3f of SoX's]\n", processor, processor / processorLimit);
    }
}

// Sources as loud as a mastered record: a square wave at -0.1 dBFS, whose
// overshoot clips when it is resampled from 44.1 to 48 kHz.
QStringList MakeLoudSources(const QString& folder, int count, double seconds) {
    QDir().mkpath(folder);
    QStringList sources;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/loud%1.wav").arg(i);
        if (RunTool(QStringLiteral("sox"),
                    {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth",
                     QString::number(seconds), "square", QString::number(500 + 100 * i), "gain",
                     "-n", "-0.1"}) != 0) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(path));
            std::exit(1);
        }
        sources << path;
    }
    return sources;
}

// What clipping costs: each engine's time and processor time with
// --clipping reduce against keep, for sources that clip and for sources
// that do not.
void ClippingTable(const QStringList& loud, const QStringList& quiet, int processors,
                   const Cli& program, int rounds, QTemporaryDir& outputs) {
    struct Case {
        const char* title;
        const QStringList* sources;
    };
    for (const Case& sources : {Case{"clip", &loud}, Case{"do not clip", &quiet}}) {
        std::printf("%lld WAV files of 30 seconds that %s when resampled, %d jobs:\n",
                    static_cast<long long>(sources.sources->size()), sources.title, processors);
        for (const char* engine : {"pool", "process"}) {
            std::vector<double> times[2];
            std::vector<double> processor[2];
            const char* policies[2] = {"keep", "reduce"};
            for (int round = 0; round < rounds; ++round) {
                for (int policy = 0; policy < 2; ++policy) {
                    double used = 0;
                    times[policy].push_back(Timed(
                        [&] {
                            return TimeCli(program, *sources.sources, FreshFolder(outputs),
                                           processors, "128", engine,
                                           {"--clipping", QLatin1String(policies[policy])});
                        },
                        processors, &used));
                    processor[policy].push_back(used);
                }
            }
            const double keep = Median(times[0]);
            const double reduce = Median(times[1]);
            const double keepProcessor = Median(processor[0]);
            const double reduceProcessor = Median(processor[1]);
            std::printf(
                "  --engine %-7s keep %.3f s [processor %.3f s]  reduce %.3f s [processor %.3f s]"
                "  ratio %.3f [processor %.3f]\n",
                engine, keep, keepProcessor, reduce, reduceProcessor, reduce / keep,
                reduceProcessor / keepProcessor);
        }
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
    const QCommandLineOption aloneOption(
        QStringLiteral("alone"),
        QStringLiteral("Count only timings during which other processes used at most 4% of the "
                       "processors; wait for such moments and time again otherwise (a shared "
                       "machine)."));
    const QCommandLineOption clippingOption(
        QStringLiteral("clipping"),
        QStringLiteral("Time only what clipping costs: loud and quiet sources with --clipping "
                       "reduce and keep."));
    const QCommandLineOption replayGainOption(
        QStringLiteral("replaygain"),
        QStringLiteral("Time each sonvale-cli also with --replaygain, beside itself without."));
    parser.addOptions({roundsOption, wavOnlyOption, poolOnlyOption, aloneOption, clippingOption,
                       replayGainOption, cliOption});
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
    g_alone = parser.isSet(aloneOption);
    if (programs.empty())
        programs.push_back({QStringLiteral("built"), QCoreApplication::applicationDirPath() +
                                                         QStringLiteral("/../sonvale-cli")});
    if (parser.isSet(replayGainOption)) {
        const std::vector<Cli> plain = programs;
        for (const Cli& program : plain)
            programs.push_back({program.name + QStringLiteral("+replaygain"),
                                program.path,
                                {QStringLiteral("--replaygain")}});
    }

    QTemporaryDir work;
    QTemporaryDir outputs;
    qputenv("TEMP", QFile::encodeName(work.path()));
    const int processors = QThread::idealThreadCount();

    const QString root = work.path();
    if (parser.isSet(clippingOption)) {
        const QStringList loud = MakeLoudSources(root + QStringLiteral("/loud"), 8, 30);
        const QStringList quiet = MakeSources(root + QStringLiteral("/quiet"), 8, 30, false);
        std::printf("%d processors; median of %d rounds%s\n", processors, rounds,
                    g_alone ? ", each timing with the machine otherwise idle" : "");
        ClippingTable(loud, quiet, processors, programs.front(), rounds, outputs);
        return 0;
    }
    const QStringList shortWav = MakeSources(root + QStringLiteral("/short"), 100, 1, false);
    const QStringList longWav = MakeSources(root + QStringLiteral("/long"), 8, 30, false);
    std::printf(
        "%d processors; median of %d rounds%s; the baseline runs the same SoX commands at "
        "128 kb/s\n",
        processors, rounds, g_alone ? ", each timing with the machine otherwise idle" : "");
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
