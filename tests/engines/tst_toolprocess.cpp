// SPDX-License-Identifier: GPL-3.0-or-later
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "engines/programs/toolprocess.h"
#include "support/testhelpers.h"

namespace {

// Wraps a script as a `/bin/sh -c` command, so each case can make the tool write to stderr, exit
// with a chosen code, signal itself or start children, with no helper program of its own.
Command Shell(const QString& script) {
    return Command{QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}};
}

// Runs a tool to its end and gives how it ended.
ToolOutcome RunToEnd(ToolProcess& tool) {
    // The spy is made before Start, so an Ended sent at once, as when the program cannot start, is
    // still recorded.
    QSignalSpy ended(&tool, &ToolProcess::Ended);
    tool.Start();
    // After 20 s with no Ended, a default ToolOutcome comes back, so the caller's comparisons fail
    // instead of the test hanging.
    if (!ended.wait(20000)) return {};
    // The first argument of the first recorded Ended is the outcome; it can be read back from the
    // QVariant because of the metatype declaration and registration below.
    return ended.at(0).at(0).value<ToolOutcome>();
}

// A process's state letter from /proc: R, S, T (stopped) ...
char ProcessState(int pid) {
    // If the process is gone the file cannot be opened, and '?' comes back, which is never 'T'.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return '?';
    const QByteArray line = stat.readAll();
    // The command name sits in parentheses and may itself hold spaces or ')', so the letter is
    // taken two characters past the last ')'. For example, "123 (sleep) S 1 ..." gives 'S'.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() ? line[close + 2] : '?';
}

int ReadPid(const QString& file) {
    QFile pid(file);
    // Gives 0 while the file is missing or still empty, which the QTRY loops read as "not written
    // yet".
    return pid.open(QIODevice::ReadOnly) ? pid.readAll().trimmed().toInt() : 0;
}

}  // namespace

// Declared so QFETCH and QVariant can carry both types; registering ToolOutcome at run time in
// initTestCase also lets QSignalSpy store the Ended argument.
Q_DECLARE_METATYPE(ToolOutcome)
Q_DECLARE_METATYPE(Command)

class TestToolProcess : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { qRegisterMetaType<ToolOutcome>(); }
    void outcomes_data();
    void outcomes();
    void errorStreamKeepsItsLastPart();
    void lettingGoEndsToolAndWhatItStarted();
    void pauseStopsToolAndWhatItStarted();
    void relativeNamesCannotPoseAsOptions();
    void toolsTakeNoSettingsFromTheEnvironment_data();
    void toolsTakeNoSettingsFromTheEnvironment();
};

void TestToolProcess::outcomes_data() {
    QTest::addColumn<Command>("command");
    QTest::addColumn<int>("ending");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("errorOutput");
    using E = ToolOutcome::Ending;
    QTest::newRow("exit code and words") << Shell(QStringLiteral("echo 'went wrong' >&2; exit 3"))
                                         << int(E::Exited) << 3 << QByteArray("went wrong\n");
    QTest::newRow("clean") << Shell(QStringLiteral("true")) << int(E::Exited) << 0 << QByteArray();
    // The shell kills itself with SIGSEGV, so it ends by a signal and not by exit.
    QTest::newRow("crash") << Shell(QStringLiteral("kill -SEGV $$")) << int(E::Crashed) << 0
                           << QByteArray();
    // The program does not exist, so it never starts and writes no stderr.
    QTest::newRow("missing program") << Command{QStringLiteral("/nonexistent/sonvale-tool"), {}}
                                     << int(E::NotStarted) << 0 << QByteArray();
}

void TestToolProcess::outcomes() {
    QFETCH(Command, command);
    QFETCH(int, ending);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, errorOutput);
    ToolProcess tool(command);
    const ToolOutcome outcome = RunToEnd(tool);
    QCOMPARE(int(outcome.ending), ending);
    // After a crash the exit code carries no meaning, so it is compared only for the other
    // endings.
    if (ending != int(ToolOutcome::Ending::Crashed)) QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.errorOutput, errorOutput);
    QVERIFY(!tool.IsRunning());
}

// The tool writes far more to stderr than it keeps; the kept part must be exactly
// kErrorOutputLimit bytes and end with the final line, so it is the head that is dropped.
void TestToolProcess::errorStreamKeepsItsLastPart() {
    // 200 kB of words, then the one that matters.
    ToolProcess tool(
        Shell(QStringLiteral("head -c 200000 /dev/zero | tr '\\\\0' x >&2; "
                             "echo; echo 'sox FAIL last words' >&2")));
    const ToolOutcome outcome = RunToEnd(tool);
    QCOMPARE(outcome.errorOutput.size(), kErrorOutputLimit);
    QVERIFY(outcome.errorOutput.endsWith("sox FAIL last words\n"));
}

void TestToolProcess::lettingGoEndsToolAndWhatItStarted() {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // The shell starts `sleep` in the background, writes that grandchild's pid to the file, then
    // waits. Destroying the tool must end the grandchild as well as the shell.
    auto tool = std::make_unique<ToolProcess>(
        Shell(QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile)));
    QSignalSpy started(tool.get(), &ToolProcess::Started);
    tool->Start();
    QVERIFY(started.wait(20000));
    // The shell writes the file after Started, so the test polls until a pid appears.
    QTRY_VERIFY(ReadPid(pidFile) > 0);
    const int child = ReadPid(pidFile);
    QVERIFY(IsRunningProcess(child));
    // Destroying the ToolProcess here is the step under test; nothing else stops the process tree.
    tool.reset();
    QTRY_VERIFY(!IsRunningProcess(child));
}

void TestToolProcess::pauseStopsToolAndWhatItStarted() {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    ToolProcess tool(Shell(QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile)));
    tool.Start();
    QTRY_VERIFY(ReadPid(pidFile) > 0);
    const int child = ReadPid(pidFile);
    // Pausing must stop the grandchild ('T' in /proc), Resume must let it run again, and
    // throughout, the tool still counts as running.
    tool.Pause();
    QTRY_COMPARE(ProcessState(child), 'T');
    tool.Resume();
    QTRY_VERIFY(ProcessState(child) != 'T');
    QVERIFY(tool.IsRunning());
}

void TestToolProcess::relativeNamesCannotPoseAsOptions() {
    // Relative names that start with '-' or '|', or that hold a colon as in a scheme, get "./" in
    // front. Absolute paths are left alone, and an empty name stays empty.
    QCOMPARE(SafeFileArgument(QStringLiteral("-n")), QStringLiteral("./-n"));
    QCOMPARE(SafeFileArgument(QStringLiteral("|cmd")), QStringLiteral("./|cmd"));
    QCOMPARE(SafeFileArgument(QStringLiteral("http:x.wav")), QStringLiteral("./http:x.wav"));
    QCOMPARE(SafeFileArgument(QStringLiteral("/abs/-n.wav")), QStringLiteral("/abs/-n.wav"));
    QCOMPARE(SafeFileArgument(QString()), QString());
}

void TestToolProcess::toolsTakeNoSettingsFromTheEnvironment_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("passed");
    // SoX would add options of its own; FFmpeg would write a log file into
    // the current folder.
    QTest::newRow("SOX_OPTS") << QByteArray("SOX_OPTS") << false;
    QTest::newRow("FFREPORT") << QByteArray("FFREPORT") << false;
    QTest::newRow("anything else stays") << QByteArray("SONVALE_TEST_SETTING") << true;
}

void TestToolProcess::toolsTakeNoSettingsFromTheEnvironment() {
    QFETCH(QByteArray, name);
    QFETCH(bool, passed);
    // The earlier value is saved, null when the variable was unset, so it can be put back exactly
    // as it was.
    const QByteArray before = qgetenv(name.constData());
    qputenv(name.constData(), "--norm");
    // `${NAME-unset}` prints "unset" only when the variable is absent from the tool's environment,
    // which tells a removed variable from one passed through. printf %s adds no newline, so the
    // stderr comparison is exact.
    ToolProcess tool(Shell(QStringLiteral("printf %s \"${%1-unset}\" >&2").arg(name)));
    const ToolOutcome outcome = RunToEnd(tool);
    // The variable is restored before any QCOMPARE, because a failing comparison returns early and
    // would leave it set for later tests.
    if (before.isNull())
        qunsetenv(name.constData());
    else
        qputenv(name.constData(), before);
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.errorOutput, passed ? QByteArray("--norm") : QByteArray("unset"));
}

QTEST_GUILESS_MAIN(TestToolProcess)
#include "tst_toolprocess.moc"
