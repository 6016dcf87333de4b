// SPDX-License-Identifier: GPL-3.0-or-later
#include <QTest>

#include "convert/sox.h"
#include "convert/toolprocess.h"
#include "support/testhelpers.h"

namespace {

// What SoX wrote, recorded from Debian's build started from a work folder
// with a blank in its name, one file per case.
QByteArray Recorded(const QString& name) {
    return FileBytes(qEnvironmentVariable("SONVALE_SOURCE_DIR") +
                     QStringLiteral("/tests/convert/data/sox/") + name);
}

}  // namespace

class TestSox : public QObject {
    Q_OBJECT
  private slots:
    void arguments();
    void recordedReports_data();
    void recordedReports();
    void endings_data();
    void endings();
};

void TestSox::arguments() {
    QCOMPARE(SoxArguments(QStringLiteral("/m/a b.wav"), QStringLiteral("128"),
                          QStringLiteral("/o/.a b.sonvale-partial-x.mp3")),
             (QStringList{"--no-glob", "/m/a b.wav", "-c", "2", "-r", "48000", "-C", "128",
                          "--comment", "", "--no-glob", "/o/.a b.sonvale-partial-x.mp3"}));
    // Relative names cannot pose as options or special names.
    QCOMPARE(SoxArguments(QStringLiteral("-n"), QStringLiteral("8"), QStringLiteral("|x.mp3")),
             (QStringList{"--no-glob", "./-n", "-c", "2", "-r", "48000", "-C", "8", "--comment", "",
                          "--no-glob", "./|x.mp3"}));
}

void TestSox::recordedReports_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unreadable input")
        << "unreadable-input.txt" << 2
        << "sox FAIL formats: can't open input file `text.wav': WAVE: RIFF header not found";
    QTest::newRow("missing input") << "missing-input.txt" << 2
                                   << "sox FAIL formats: can't open input file "
                                      "`/tmp/exp/missing.wav': No such file or directory";
    QTest::newRow("disk full, exit 0")
        << "disk-full.txt" << 0 << "sox FAIL sox: `full.mp3' File write failed: Unknown error -1";
    QTest::newRow("output folder missing")
        << "output-folder-missing.txt" << 2
        << "sox FAIL formats: can't open output file `/nonexistent/dir/o.mp3': No such file or "
           "directory";
    QTest::newRow("garbage after a warning")
        << "garbage-mp3.txt" << 2 << "sox FAIL formats: can't open input file `noise.mp3':";
    QTest::newRow("bad rate") << "bad-rate.txt" << 1
                              << "sox FAIL sox: Compression value `abc' is not a number";
    QTest::newRow("clipping is only a warning") << "clipping-warning.txt" << 0 << "";
    QTest::newRow("short input is only a warning") << "premature-eof.txt" << 0 << "";
}

void TestSox::recordedReports() {
    QFETCH(QString, file);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    const QByteArray output = Recorded(file);
    QVERIFY2(!output.isEmpty(), qPrintable(file));
    const Outcome outcome = SoxOutcome({ToolOutcome::Ending::Exited, exitCode, output});
    QCOMPARE(outcome ? QString() : outcome.Reason(), reason);
}

void TestSox::endings_data() {
    QTest::addColumn<int>("ending");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    using E = ToolOutcome::Ending;
    QTest::newRow("clean") << int(E::Exited) << 0 << "";
    QTest::newRow("exit code only") << int(E::Exited) << 1 << "the converter ended with code 1";
    QTest::newRow("crashed") << int(E::Crashed) << 0 << "the converter stopped unexpectedly";
    QTest::newRow("not started") << int(E::NotStarted) << 0 << "the converter could not be started";
}

void TestSox::endings() {
    QFETCH(int, ending);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    const Outcome outcome = SoxOutcome({ToolOutcome::Ending(ending), exitCode, {}});
    QCOMPARE(outcome ? QString() : outcome.Reason(), reason);
}

QTEST_GUILESS_MAIN(TestSox)
#include "tst_sox.moc"
