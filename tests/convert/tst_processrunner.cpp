/*
 * These tests check ProcessRunner's waiting loop in two ways: against a fake launcher whose
 * processes count sleep ticks instead of taking time, and against the real SystemProcessLauncher
 * for start failures, exit codes, timing and abort. A RecordingBar keeps every caption and value
 * the runner sets, so each test compares the exact sequence: the "Please wait.. n" counts, the
 * caption put back at the end, and the creeping progress values. The callback given to the runner
 * is used to count ticks or to abort from inside the loop.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "convert/childprocess.h"
#include "convert/creep.h"
#include "convert/processrunner.h"
#include "support/recordingbar.h"
#include "support/testhelpers.h"

namespace {

// A process that is still running for its first `runningTicks` sleeps and
// then ends with `exitCode`; no real time passes.
class FakeProcess : public RunningProcess {
  public:
    // StillActive holds for as many SleepTick calls as runningTicks, then reports the end. Kill
    // ends it at once and turns its exit code into kCrashedExitCode.
    FakeProcess(int runningTicks, int exitCode)
        : m_runningTicks(runningTicks), m_exitCode(exitCode) {}
    bool StillActive() override { return !m_killed && m_sleeps < m_runningTicks; }
    int ExitCode() override { return m_killed ? kCrashedExitCode : m_exitCode; }
    void SleepTick() override { ++m_sleeps; }
    void Kill() override { m_killed = true; }

  private:
    int m_runningTicks;
    int m_exitCode;
    int m_sleeps = 0;
    bool m_killed = false;
};

class FakeLauncher : public ProcessLauncher {
  public:
    int runningTicks = 0;
    int exitCode = 0;
    int startError = 0;  // non-zero: starting fails
    QList<Command> started;
    // Every command is recorded, including one whose start fails. On failure only the error is
    // written and nullptr comes back.
    std::unique_ptr<RunningProcess> Start(const Command& command, int* error) override {
        started << command;
        if (startError) {
            *error = startError;
            return nullptr;
        }
        return std::make_unique<FakeProcess>(runningTicks, exitCode);
    }
};

const Command kAnyCommand{QStringLiteral("tool"), {QStringLiteral("arg")}};

}  // namespace

class TestProcessRunner : public QObject {
    Q_OBJECT
  private slots:
    void roundingIsHalfToEven_data();
    void roundingIsHalfToEven();
    void runAndWaitCountsTicksInCaption();
    void runAndWaitEndingInFirstTick();
    void progressCaptionOnlyFromTickFifty_data();
    void progressCaptionOnlyFromTickFifty();
    void creepSetsValuesEvery150Ticks_data();
    void creepSetsValuesEvery150Ticks();
    void creepWithoutBarTouchesNothing();
    void windowStyleNormalised_data();
    void windowStyleNormalised();
    void startFailureReturnsUserErrorCode();
    void realProcessExitCodeAndNoIdleTicks();
    void abortEndsToolAndWhatItStarted();
};

// Ties go to the even neighbour, so 2.5 gives 2, 3.5 gives 4, 0.5 gives 0 and -2.5 gives -2.
// Values that are not ties round as usual.
void TestProcessRunner::roundingIsHalfToEven_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    QTest::newRow("2.5") << 2.5 << 2.0;
    QTest::newRow("3.5") << 3.5 << 4.0;
    QTest::newRow("0.5") << 0.5 << 0.0;
    QTest::newRow("33.33") << 33.333 << 33.0;
    QTest::newRow("66.67") << 66.667 << 67.0;
    QTest::newRow("-2.5") << -2.5 << -2.0;
}

void TestProcessRunner::roundingIsHalfToEven() {
    QFETCH(double, value);
    QFETCH(double, rounded);
    QCOMPARE(RoundHalfEven(value), rounded);
}

// With three running ticks the end is seen on the fourth check. That gives captions numbered 1 to
// 4, one callback per tick, then "Progress Bar" set back, with exit code 1 passed through. No
// progress value is ever set.
void TestProcessRunner::runAndWaitCountsTicksInCaption() {
    FakeLauncher launcher;
    launcher.runningTicks = 3;
    launcher.exitCode = 1;
    int yields = 0;
    ProcessRunner runner(launcher, [&] { ++yields; });
    RecordingBar bar;
    QCOMPARE(runner.RunAndWait(bar, kAnyCommand, 0), 1);
    QCOMPARE(bar.captions, (QStringList{"Please wait.. 1", "Please wait.. 2", "Please wait.. 3",
                                        "Please wait.. 4", "Progress Bar"}));
    QCOMPARE(yields, 4);
    QVERIFY(bar.values.isEmpty());
}

// A process that is over at the first check still shows one counting caption. An empty callback is
// accepted.
void TestProcessRunner::runAndWaitEndingInFirstTick() {
    FakeLauncher launcher;
    ProcessRunner runner(launcher, {});
    RecordingBar bar;
    QCOMPARE(runner.RunAndWait(bar, kAnyCommand), 0);
    QCOMPARE(bar.captions, (QStringList{"Please wait.. 1", "Progress Bar"}));
}

// The 50 passed below is the start value and 2 the file count. Captions begin at the fiftieth
// tick, counting from 0 and joined to the given caption after a comma. A run seen to end by tick
// 49 only has its caption set once, and an empty caption is shown as "Progress Bar".
void TestProcessRunner::progressCaptionOnlyFromTickFifty_data() {
    QTest::addColumn<int>("runningTicks");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("captions");
    QTest::newRow("ends in first tick")
        << 0 << "Processing: a.wav" << QStringList{"Processing: a.wav"};
    QTest::newRow("ends in first tick, empty caption") << 0 << "" << QStringList{"Progress Bar"};
    QTest::newRow("seen ended at tick 49")
        << 48 << "Processing: a.wav" << QStringList{"Processing: a.wav"};
    QTest::newRow("tick 50 runs") << 49 << "Processing: a.wav"
                                  << QStringList{"Processing: a.wav, Please wait.. 0",
                                                 "Processing: a.wav"};
    QTest::newRow("empty caption")
        << 50 << "" << QStringList{"Please wait.. 0", "Please wait.. 1", "Progress Bar"};
}

void TestProcessRunner::progressCaptionOnlyFromTickFifty() {
    QFETCH(int, runningTicks);
    QFETCH(QString, caption);
    QFETCH(QStringList, captions);
    FakeLauncher launcher;
    launcher.runningTicks = runningTicks;
    ProcessRunner runner(launcher, {});
    RecordingBar bar;
    QCOMPARE(runner.RunAndWaitWithProgress(kAnyCommand, 0, &bar, caption, 50, 2), 0);
    QCOMPARE(bar.captions, captions);
}

// Values are set on ticks 50, 200, 350 and so on, every 150 ticks from the fiftieth, so 349 ticks
// miss the third. In the N=4 row, steps of 2 from 25 reach 47, then hold at 48 for the last two
// settings. In the N=1 row the values run past 100.
void TestProcessRunner::creepSetsValuesEvery150Ticks_data() {
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<int>("startValue");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QList<double>>("values");
    QTest::newRow("N=3 V=33, 350 ticks") << 3 << 33 << 350 << QList<double>{33, 36, 39};
    QTest::newRow("N=3 V=33, 349 ticks") << 3 << 33 << 349 << QList<double>{33, 36};
    QTest::newRow("N=4 V=25 stops at 48")
        << 4 << 25 << 50 + 150 * 13
        << QList<double>{25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 45, 47, 48, 48};
    QTest::newRow("N=1 V=100 runs past 100") << 1 << 100 << 350 << QList<double>{100, 110, 120};
}

void TestProcessRunner::creepSetsValuesEvery150Ticks() {
    QFETCH(int, fileCount);
    QFETCH(int, startValue);
    QFETCH(int, ticks);
    QFETCH(QList<double>, values);
    FakeLauncher launcher;
    launcher.runningTicks = ticks - 1;  // the last tick sees the end
    ProcessRunner runner(launcher, {});
    RecordingBar bar;
    runner.RunAndWaitWithProgress(kAnyCommand, 0, &bar, QStringLiteral("T"), startValue, fileCount);
    QCOMPARE(bar.values, values);
    // One counting caption for each tick from 50 through `ticks`, that is ticks - 49, plus the
    // caption put back. For 350 ticks that is 301 + 1.
    QCOMPARE(bar.captions.size(), ticks - 49 + 1);
    // The count starts at 0 on tick 50, so the last counting caption shows ticks - 50.
    QCOMPARE(bar.captions.at(bar.captions.size() - 2),
             QStringLiteral("T, Please wait.. %1").arg(ticks - 50));
    QCOMPARE(bar.captions.last(), QStringLiteral("T"));
    const Creep creep = CreepFor(fileCount, startValue);
    for (double v : values) QVERIFY(v <= creep.limit);
}

// Without a bar, 400 ticks of creep set nothing, and the exit code still comes back.
void TestProcessRunner::creepWithoutBarTouchesNothing() {
    FakeLauncher launcher;
    launcher.runningTicks = 400;
    launcher.exitCode = 2;
    ProcessRunner runner(launcher, {});
    QCOMPARE(runner.RunAndWaitWithProgress(kAnyCommand, 0, nullptr, QStringLiteral("T"), 0, 1), 2);
}

// Values from 0 to 6 are kept; 7, -1 and a missing value all become 6.
void TestProcessRunner::windowStyleNormalised_data() {
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("used");
    QTest::newRow("hidden") << 0 << 0;
    QTest::newRow("six") << 6 << 6;
    QTest::newRow("seven") << 7 << 6;
    QTest::newRow("minus one") << -1 << 6;
    QTest::newRow("three") << 3 << 3;
}

void TestProcessRunner::windowStyleNormalised() {
    QFETCH(int, given);
    QFETCH(int, used);
    QCOMPARE(NormalizeWindowStyle(given), used);
    QCOMPARE(NormalizeWindowStyle(std::nullopt), 6);
}

// A tool that cannot start gives kUserErrorBase + 53 from both entry points, and no caption is
// ever set, so the failure comes before any tick.
void TestProcessRunner::startFailureReturnsUserErrorCode() {
    SystemProcessLauncher launcher;
    ProcessRunner runner(launcher, {});
    RecordingBar bar;
    const Command missing{QStringLiteral("/nonexistent/sonvale-tool"), {}};
    QCOMPARE(runner.RunAndWait(bar, missing, 0), kUserErrorBase + 53);
    QCOMPARE(runner.RunAndWaitWithProgress(missing, 0, &bar, QStringLiteral("T"), 0, 1),
             kUserErrorBase + 53);
    QVERIFY(bar.captions.isEmpty());
}

// Checks the shell's exit code and that the callback ran at least once.
void TestProcessRunner::realProcessExitCodeAndNoIdleTicks() {
    SystemProcessLauncher launcher;
    int yields = 0;
    ProcessRunner runner(launcher, [&] { ++yields; });
    RecordingBar bar;
    QElapsedTimer timer;
    timer.start();
    const int code = runner.RunAndWait(
        bar, Command{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}},
        0);
    QCOMPARE(code, 3);
    QCOMPARE(bar.captions.last(), QStringLiteral("Progress Bar"));
    QVERIFY(yields >= 1);
    // A tick ends when the process does: a quick tool costs no whole ticks.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

// The callback aborts on the 20th tick through runnerPointer. It is captured by reference, so
// assigning it after construction is seen once ticks begin. The shell writes its background
// sleep's pid to a file, and the test then waits until that process is gone too, while the whole
// run must end well before the sleep's 60 seconds.
void TestProcessRunner::abortEndsToolAndWhatItStarted() {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    SystemProcessLauncher launcher;
    ProcessRunner* runnerPointer = nullptr;
    int ticks = 0;
    ProcessRunner runner(launcher, [&] {
        if (++ticks == 20) runnerPointer->Abort();
    });
    runnerPointer = &runner;
    RecordingBar bar;
    const Command command{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile)}};
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(runner.RunAndWaitWithProgress(command, 0, &bar, QStringLiteral("T"), 0, 1),
             kAbortedExitCode);
    QVERIFY(timer.elapsed() < 20000);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t child = file.readAll().trimmed().toInt();
    QVERIFY(child > 0);
    QTRY_VERIFY(!IsRunningProcess(child));
    // Once aborted, nothing more is started.
    QCOMPARE(runner.RunAndWait(bar, command, 0), kAbortedExitCode);
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"
