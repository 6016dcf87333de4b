// SPDX-License-Identifier: GPL-3.0-or-later
// Scans a generated tree of 20,000 files in 2,000 folders for "wav" through
// the real "Add All" command into the real list, against
// `find DIR -type f -iname '*.wav'` on the same tree, and reports the longest
// time the window went without a yield. Run: build/bench/bench_folderscan
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <cstdio>

#include "app/joblistview.h"
#include "support/formfixture.h"

namespace {

// 2,000 folders three levels deep, ten files each in mixed types; one folder
// in fifty is hidden, and one file in seven.
int MakeTree(const QString& root) {
    int expected = 0;
    const char* extensions[] = {"wav", "WAV", "mp3", "txt", "wav"};
    int folder = 0;
    for (int a = 0; a < 10 && folder < 2000; ++a) {
        for (int b = 0; b < 10 && folder < 2000; ++b) {
            for (int c = 0; c < 20 && folder < 2000; ++c, ++folder) {
                const bool hiddenFolder = folder % 50 == 49;
                const QString path = root + QStringLiteral("/a%1/b%2/%3c%4")
                                                .arg(a)
                                                .arg(b)
                                                .arg(hiddenFolder ? "." : "")
                                                .arg(c);
                QDir().mkpath(path);
                for (int f = 0; f < 10; ++f) {
                    const bool hiddenFile = (folder * 10 + f) % 7 == 0;
                    const QString ext = QLatin1String(extensions[f % 5]);
                    QFile file(path +
                               QStringLiteral("/%1track%2.").arg(hiddenFile ? "." : "").arg(f) +
                               ext);
                    file.open(QIODevice::WriteOnly);
                    // A hidden, writable regular file reads as 34 and is left out.
                    if (ext.compare(QStringLiteral("wav"), Qt::CaseInsensitive) == 0 && !hiddenFile)
                        ++expected;
                }
            }
        }
    }
    return expected;
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir tree;
    const int expected = MakeTree(tree.path());

    QElapsedTimer findTimer;
    QProcess find;
    findTimer.start();
    find.start(QStringLiteral("find"), {tree.path(), "-type", "f", "-iname", "*.wav"});
    find.waitForFinished(-1);
    const double findSeconds = findTimer.nsecsElapsed() / 1e9;
    const int found = find.readAllStandardOutput().count('\n');

    FormFixture fixture;
    fixture.Open();
    fixture.form->show();
    QElapsedTimer sinceYield;
    qint64 longestGap = 0;
    sinceYield.start();
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&] {
        longestGap = std::max(longestGap, sinceYield.nsecsElapsed());
        sinceYield.restart();
    });
    fixture.dialogs.textAnswers << QStringLiteral("wav");
    fixture.dialogs.folderAnswers << tree.path();
    QElapsedTimer scanTimer;
    scanTimer.start();
    sinceYield.restart();
    fixture.Find<QPushButton>("PushButton3")->click();
    const double scanSeconds = scanTimer.nsecsElapsed() / 1e9;
    const int added = fixture.form->ListView1().Count();

    std::printf("find: %.3f s (%d files)\n", findSeconds, found);
    std::printf("Add All: %.3f s, %d entries added (rules accept %d)\n", scanSeconds, added,
                expected);
    std::printf("ratio %.2f (target <= 5), longest time without a yield %.1f ms (target <= 100)\n",
                scanSeconds / findSeconds, longestGap / 1e6);
    return added == expected ? 0 : 1;
}
