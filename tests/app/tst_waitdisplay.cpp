// SPDX-License-Identifier: GPL-3.0-or-later
#include <QSignalSpy>
#include <QTest>

#include "app/creep.h"
#include "app/waitdisplay.h"
#include "engines/programs/toolprocess.h"
#include "support/recordingbar.h"

namespace {

// Runs a display as the wait does for a tool that is still running when its
// first `runningRounds` rounds begin; no real time passes.
void RunRounds(WaitDisplay& display, int runningRounds) {
    // Every round calls BeforeSleep and then AfterSleep. The loop breaks after the first round in
    // which running is false, so runningRounds = n gives n + 1 rounds, the last one seeing the
    // tool ended.
    for (int round = 0;; ++round) {
        const bool running = round < runningRounds;
        display.BeforeSleep();
        display.AfterSleep();
        if (!running) break;
    }
    // End is called once, after the last round. The tests show it sets the closing caption.
    display.End();
}

}  // namespace

// Each display writes to a RecordingBar, and the tests compare the list of captions and values it
// was given, in order.
class TestWaitDisplay : public QObject {
    Q_OBJECT
  private slots:
    void roundingIsHalfToEven_data();
    void roundingIsHalfToEven();
    void probeCountsRoundsInCaption();
    void probeEndingInFirstRound();
    void conversionCaptionOnlyFromRoundFifty_data();
    void conversionCaptionOnlyFromRoundFifty();
    void creepSetsValuesEvery150Rounds_data();
    void creepSetsValuesEvery150Rounds();
    void roundsFollowARealToolAndEndWithIt();
};

// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, 0.5 gives 0 and -2.5 gives -2. Values
// that are not ties, such as 33.333 and 66.667, round to the nearest whole number.
void TestWaitDisplay::roundingIsHalfToEven_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    QTest::newRow("2.5") << 2.5 << 2.0;
    QTest::newRow("3.5") << 3.5 << 4.0;
    QTest::newRow("0.5") << 0.5 << 0.0;
    QTest::newRow("33.33") << 33.333 << 33.0;
    QTest::newRow("66.67") << 66.667 << 67.0;
    QTest::newRow("-2.5") << -2.5 << -2.0;
}

void TestWaitDisplay::roundingIsHalfToEven() {
    QFETCH(double, value);
    QFETCH(double, rounded);
    QCOMPARE(RoundHalfEven(value), rounded);
}

// With 3 running rounds there are 4 rounds, captioned 1 to 4, and End then restores "Progress
// Bar". A probe wait never sets a value.
void TestWaitDisplay::probeCountsRoundsInCaption() {
    RecordingBar bar;
    ProbeWait wait(bar);
    RunRounds(wait, 3);
    QCOMPARE(bar.captions, (QStringList{"Please wait.. 1", "Please wait.. 2", "Please wait.. 3",
                                        "Please wait.. 4", "Progress Bar"}));
    QVERIFY(bar.values.isEmpty());
}

void TestWaitDisplay::probeEndingInFirstRound() {
    RecordingBar bar;
    ProbeWait wait(bar);
    RunRounds(wait, 0);
    QCOMPARE(bar.captions, (QStringList{"Please wait.. 1", "Progress Bar"}));
}

// A conversion wait adds ", Please wait.. k" to its caption only from round 50, with k starting at
// 0. With 48 running rounds there are 49 rounds and no counter caption; with 49 there are 50, and
// round 50 shows counter 0. End then sets the plain caption, or "Progress Bar" when the caption is
// empty. An empty caption also drops the text before "Please wait..".
void TestWaitDisplay::conversionCaptionOnlyFromRoundFifty_data() {
    QTest::addColumn<int>("runningRounds");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("captions");
    QTest::newRow("ends in first round")
        << 0 << "Processing: a.wav" << QStringList{"Processing: a.wav"};
    QTest::newRow("ends in first round, empty caption") << 0 << "" << QStringList{"Progress Bar"};
    QTest::newRow("seen ended at round 49")
        << 48 << "Processing: a.wav" << QStringList{"Processing: a.wav"};
    QTest::newRow("round 50 runs")
        << 49 << "Processing: a.wav"
        << QStringList{"Processing: a.wav, Please wait.. 0", "Processing: a.wav"};
    QTest::newRow("empty caption")
        << 50 << "" << QStringList{"Please wait.. 0", "Please wait.. 1", "Progress Bar"};
}

void TestWaitDisplay::conversionCaptionOnlyFromRoundFifty() {
    QFETCH(int, runningRounds);
    QFETCH(QString, caption);
    QFETCH(QStringList, captions);
    RecordingBar bar;
    // The 50 and the 2 are the start value and the file count, in the same order as in the creep
    // test.
    ConversionWait wait(bar, caption, 50, 2);
    RunRounds(wait, runningRounds);
    QCOMPARE(bar.captions, captions);
}

// Values start at round 50 with the start value and then change every 150 rounds. N=3 V=33 gives
// 33 at round 50, 36 at 200 and 39 at 350; with only 349 rounds the third value never comes. N=4
// runs 2000 rounds, which is 14 settings, and stops growing at 48. N=1 V=100 passes 100.
void TestWaitDisplay::creepSetsValuesEvery150Rounds_data() {
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<int>("startValue");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QList<double>>("values");
    QTest::newRow("N=3 V=33, 350 rounds") << 3 << 33 << 350 << QList<double>{33, 36, 39};
    QTest::newRow("N=3 V=33, 349 rounds") << 3 << 33 << 349 << QList<double>{33, 36};
    QTest::newRow("N=4 V=25 stops at 48")
        << 4 << 25 << 50 + 150 * 13
        << QList<double>{25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 45, 47, 48, 48};
    QTest::newRow("N=1 V=100 runs past 100") << 1 << 100 << 350 << QList<double>{100, 110, 120};
}

void TestWaitDisplay::creepSetsValuesEvery150Rounds() {
    QFETCH(int, fileCount);
    QFETCH(int, startValue);
    QFETCH(int, rounds);
    QFETCH(QList<double>, values);
    RecordingBar bar;
    ConversionWait wait(bar, QStringLiteral("T"), startValue, fileCount);
    RunRounds(wait, rounds - 1);  // the last round sees the end
    QCOMPARE(bar.values, values);
    // There is one caption per round from round 50 to round `rounds`, plus the one from End. For
    // 350 rounds that is 301 + 1 = 302.
    QCOMPARE(bar.captions.size(), rounds - 49 + 1);
    QCOMPARE(bar.captions.at(bar.captions.size() - 2),
             QStringLiteral("T, Please wait.. %1").arg(rounds - 50));
    QCOMPARE(bar.captions.last(), QStringLiteral("T"));
    // Every recorded value must lie within the limit that CreepFor gives for the same file count
    // and start value.
    const Creep creep = CreepFor(fileCount, startValue);
    for (double v : values) QVERIFY(v <= creep.limit);
}

void TestWaitDisplay::roundsFollowARealToolAndEndWithIt() {
    RecordingBar bar;
    ToolProcess tool(
        Command{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 0.35")}});
    bool running = false;
    // The running flag is set by the tool's Started and Ended handlers below, and WaitRounds reads
    // it through this lambda.
    WaitRounds rounds(std::make_unique<ProbeWait>(bar), [&] { return running; });
    QSignalSpy over(&rounds, &WaitRounds::Over);
    bool overWithTheEnd = false;
    connect(&tool, &ToolProcess::Started, this, [&] {
        running = true;
        // Rounds begin only once the tool has actually started.
        rounds.Begin();
    });
    connect(&tool, &ToolProcess::Ended, this, [&] {
        running = false;
        rounds.ToolEnded();
        // The round in progress ends with the tool, not a round's length later.
        overWithTheEnd = over.count() == 1;
    });
    tool.Start();
    // Waits up to 20 s for Over, far longer than the 0.35 s the tool sleeps.
    QVERIFY(over.wait(20000));
    QVERIFY(overWithTheEnd);
    // Rounds of at most 100 ms over at least 350 ms: four captions at least.
    QVERIFY2(bar.captions.size() >= 5, qPrintable(bar.captions.join(u'|')));
    // Every caption except the last is numbered in sequence from 1, so no round was skipped or
    // repeated.
    for (int i = 0; i + 1 < bar.captions.size(); ++i)
        QCOMPARE(bar.captions[i], QStringLiteral("Please wait.. %1").arg(i + 1));
    QCOMPARE(bar.captions.last(), QStringLiteral("Progress Bar"));
}

QTEST_GUILESS_MAIN(TestWaitDisplay)
#include "tst_waitdisplay.moc"
