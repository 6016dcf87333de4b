// SPDX-License-Identifier: GPL-3.0-or-later
// Times the window's conversion run against the same SoX commands started
// one after another directly, and against GNOME SoundConverter's batch mode
// when it is installed, and splits the window's time per file into the
// tools' start, the conversion itself and what is the window's own.
// Run: build/bench/bench_conversion [ROUNDS]
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>

#include "app/conversionrun.h"
#include "app/joblistview.h"
#include "benchhelpers.h"
#include "support/formfixture.h"

namespace {

constexpr int kDefaultRounds = 3;
// How often the tools' bare start is timed to find its cost.
constexpr int kStartSamples = 20;

double TimeRun(const QStringList& sources, const QString& outFolder, int filesAtOnce) {
    FormFixture fixture;
    fixture.SetFilesAtOnce(filesAtOnce);
    fixture.Open();
    for (const QString& source : sources) fixture.form->ListView1().Append(source);
    fixture.Find<QLineEdit>("Text1")->setText(outFolder + u'/');
    auto* combo = fixture.Find<QComboBox>("Combo1");
    combo->setCurrentIndex(combo->findText(QStringLiteral("128 kbps")));
    QElapsedTimer timer;
    timer.start();
    fixture.Find<QPushButton>("PushButton2")->click();
    // The click returns at once; the run goes on in the event loop.
    while (fixture.form->IsConverting())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double elapsed = Seconds(timer);
    if (fixture.dialogs.OfKind(QStringLiteral("message")).value(0).text !=
        QStringLiteral("Done.")) {
        std::fprintf(stderr, "conversion run failed\n");
        std::exit(1);
    }
    return elapsed;
}

// GNOME SoundConverter over the sources' folder, at the same rate; nothing
// when it is not installed.
std::optional<double> TimeSoundConverter(const QString& sourceFolder, const QString& out) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("soundconverter"));
    if (program.isEmpty()) return std::nullopt;
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QProcess peer;
    peer.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    peer.start(program,
               {"-b", sourceFolder, "-r", "-f", "mp3", "-m", "cbr", "-q", "128", "-o", out});
    if (!peer.waitForFinished(-1) || peer.exitCode() != 0) {
        std::fprintf(stderr, "soundconverter failed:\n%s\n", peer.readAll().constData());
        return std::nullopt;
    }
    return Seconds(timer);
}

// What starting the converter costs alone: SoX run on no audio at all.
double SoxStartSeconds() {
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kStartSamples; ++i)
        RunTool(QStringLiteral("sox"), {"-n", "-t", "null", "/dev/null", "trim", "0", "0"});
    return Seconds(timer) / kStartSamples;
}

struct Targets {
    double againstSox;
    double againstPeer;
};

void Measure(const char* label, const QString& sourceFolder, const QStringList& sources,
             Targets targets, int rounds, int filesAtOnce) {
    QTemporaryDir outRun;
    QTemporaryDir outOneAtATime;
    QTemporaryDir outDirect;
    QTemporaryDir outPeer;
    std::vector<double> run, oneAtATime, direct, peer;
    for (int round = 0; round < rounds; ++round) {
        direct.push_back(TimeSoxOneAfterAnother(sources, outDirect.path()));
        run.push_back(TimeRun(sources, outRun.path(), filesAtOnce));
        oneAtATime.push_back(TimeRun(sources, outOneAtATime.path(), 1));
        if (const auto seconds = TimeSoundConverter(sourceFolder, outPeer.path()))
            peer.push_back(*seconds);
    }
    const double r = Median(run);
    const double d = Median(direct);
    std::printf("%s\n", label);
    std::printf("  window, %d at once %8.3f s\n", filesAtOnce, r);
    std::printf("  window, 1 at once %8.3f s\n", Median(oneAtATime));
    std::printf("  SoX one by one    %8.3f s   ratio %.3f (target <= %.2f)\n", d, r / d,
                targets.againstSox);
    if (peer.empty()) {
        std::printf("  SoundConverter    not installed (or failed): ratio skipped\n");
    } else {
        const double p = Median(peer);
        std::printf("  SoundConverter    %8.3f s   ratio %.3f (target <= %.2f)\n", p, r / p,
                    targets.againstPeer);
    }
    // Where a file's time goes when files run one at a time.
    const double files = static_cast<double>(sources.size());
    const double start = SoxStartSeconds();
    const double perDirect = d / files;
    const double perWindow = Median(oneAtATime) / files;
    std::printf(
        "  per file, 1 at once: %.1f ms = tool start %.1f + conversion %.1f + window %.1f\n",
        perWindow * 1e3, start * 1e3, (perDirect - start) * 1e3, (perWindow - perDirect) * 1e3);
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Each figure shows as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication application(argc, argv);
    const int rounds =
        argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : kDefaultRounds;
    const int filesAtOnce = ProcessorsAvailable();
    QTemporaryDir sources;
    QDir(sources.path()).mkdir(QStringLiteral("short"));
    QDir(sources.path()).mkdir(QStringLiteral("long"));
    const QString shortFolder = sources.path() + QStringLiteral("/short");
    const QString longFolder = sources.path() + QStringLiteral("/long");
    const QStringList shortFiles = MakeWavSources(shortFolder, 100, 1);
    const QStringList longFiles = MakeWavSources(longFolder, 8, 30);
    std::printf("median of %d rounds each; %d processors available\n", rounds, filesAtOnce);
    Measure("8 files of 30 seconds:", longFolder, longFiles, {0.58, 0.60}, rounds, filesAtOnce);
    Measure("100 files of 1 second:", shortFolder, shortFiles, {0.85, 1.5}, rounds, filesAtOnce);
    return 0;
}
