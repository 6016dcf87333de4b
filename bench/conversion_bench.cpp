// SPDX-License-Identifier: GPL-3.0-or-later
// Times the conversion run against the same SoX commands started one after
// another directly, so the cost of the window's run, its waits and deploying shows as a
// ratio. Run: build/bench/bench_conversion
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <algorithm>
#include <cstdio>

#include "app/joblistview.h"
#include "benchhelpers.h"
#include "support/formfixture.h"

namespace {

double TimeRun(const QStringList& sources, const QString& outFolder) {
    FormFixture fixture;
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
    const double elapsed = timer.nsecsElapsed() / 1e9;
    if (fixture.dialogs.OfKind(QStringLiteral("message")).value(0).text !=
        QStringLiteral("Done.")) {
        std::fprintf(stderr, "conversion run failed\n");
        std::exit(1);
    }
    return elapsed;
}

void Measure(const char* label, const QStringList& sources, double target) {
    QTemporaryDir outRun;
    QTemporaryDir outDirect;
    std::vector<double> run;
    std::vector<double> direct;
    for (int round = 0; round < 3; ++round) {
        direct.push_back(TimeSoxOneAfterAnother(sources, outDirect.path()));
        run.push_back(TimeRun(sources, outRun.path()));
    }
    const double r = Median(run);
    const double d = Median(direct);
    std::printf("%-28s run %.3f s  direct sox %.3f s  ratio %.3f  (target <= %.2f)\n", label, r, d,
                r / d, target);
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir sources;
    QDir(sources.path()).mkdir(QStringLiteral("short"));
    QDir(sources.path()).mkdir(QStringLiteral("long"));
    const QStringList shortFiles = MakeWavSources(sources.path() + QStringLiteral("/short"), 20, 1);
    const QStringList longFiles = MakeWavSources(sources.path() + QStringLiteral("/long"), 5, 30);
    std::printf("median of 3 rounds each\n");
    Measure("20 files of 1 second:", shortFiles, 1.10);
    Measure("5 files of 30 seconds:", longFiles, 1.03);
    return 0;
}
