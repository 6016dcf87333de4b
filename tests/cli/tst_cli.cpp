// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <csignal>

#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// End-to-end tests of the command-line converter built as SONVALE_CLI, judged by its exit status,
// standard error text, the --json document on standard output and the files it leaves. RunCli
// starts each run with an environment whose TEMP and XDG_CONFIG_HOME point at the fixture's own
// folders; slots that need the process id, a signal, a shell or a tracer start QProcess
// themselves. Shared sources are made in m_in by initTestCase, other sources in per-slot temporary
// folders, and init empties m_out before each slot. Most slots end with NothingLeftBehind, which
// requires the work and configuration folders to be empty after success, failure or a signal.
// Finished carries a run's status, standard error and standard output.
struct Finished {
    // Stays -1 when RunCli returns {}: the program did not start, did not finish in time, or did
    // not exit normally.
    int status = -1;
    QString errors;
    QString output = {};
};

// Everything a folder holds below it, as relative paths, folders with "/".
QStringList TreeOf(const QString& folder) {
    QStringList entries;
    QDir root(folder);
    const auto filters = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    // A breadth-first walk with a work list. The root is taken first, and each real folder found
    // is queued.
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        const QString current = pending.takeFirst();
        for (const QFileInfo& info : QDir(current).entryInfoList(filters)) {
            // Paths are relative to the root, so trees of different folders can be compared, as in
            // TreeOf(one) against TreeOf(shards).
            const QString relative = root.relativeFilePath(info.filePath());
            // A link to a folder is listed as an entry but not walked, so a link loop cannot make
            // the walk endless.
            if (info.isDir() && !info.isSymLink()) {
                entries << relative + u'/';
                pending << info.filePath();
            } else {
                entries << relative;
            }
        }
    }
    // Sorted, so comparisons do not depend on the order in which directories list their entries.
    entries.sort();
    return entries;
}

// Whether strace can follow the program's processes here.
bool StraceWorks() {
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) return false;
    // A trial trace of "true" with its output thrown away. strace can be installed yet unable to
    // trace, and then it exits with a nonzero status.
    return RunTool(QStringLiteral("strace"), {"-f", "-qq", "-o", "/dev/null", "true"}) == 0;
}

}  // namespace

// The four fixture folders live as long as the test object, so sources made in initTestCase serve
// every slot.
class TestCli : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void convertsFilesAndFolders_data();
    void convertsFilesAndFolders();
    void sameBitRateKeepsEachSourcesRate();
    void badUsageConvertsNothing_data();
    void badUsageConvertsNothing();
    void helpAndVersion();
    void failedFileNamedWithReasonAndStatusOne();
    void brokenFilesFailInTheUsersWords_data();
    void brokenFilesFailInTheUsersWords();
    void sameNamesWithOneOrFourJobs();
    void progressLinesAndQuiet();
    void progressMovesThroughALongFile_data();
    void progressMovesThroughALongFile();
    void jsonTellsLengthsAndConversionTimes();
    void signalStopsEverything_data();
    void signalStopsEverything();
    void scriptedRunsTellTheTruthOnce_data();
    void scriptedRunsTellTheTruthOnce();
    void terminalLineRedrawnAtMostTenTimesASecond();
    void namesFromTags();
    void signalsIgnoredAtStartStayIgnored_data();
    void signalsIgnoredAtStartStayIgnored();
    void runsWithoutDisplayOrGuiLibraries();
    void patternLikeNamesTakenAsTheyAre();
    void namesFindTheirFolders_data();
    void namesFindTheirFolders();
    void listedTwiceDoneOnce();
    void unreadableNamesNamed();
    void endingSignalsCleanUp_data();
    void endingSignalsCleanUp();
    void ctrlZHoldsTheTools();
    void killedRunsLeftoversSweptLiveRunsKept();
    void noexecWorkFolderGivesWay();
    void takenWorkFolderGivesWay();
    void hugeJobCountsCappedAndSaid_data();
    void hugeJobCountsCappedAndSaid();
    void jsonJobsAreThoseRunAtOnce_data();
    void jsonJobsAreThoseRunAtOnce();
    void scriptingOptions_data();
    void scriptingOptions();
    void dryRunWritesNothing();
    void skipExistingResumesARun();
    void targetsTheUserAsksFor_data();
    void targetsTheUserAsksFor();
    void skipExistingOnlyTakesTheSameTarget();
    void emptySelectionFailsWithAHint();
    void severalExtensionsTakenInOneWalk_data();
    void severalExtensionsTakenInOneWalk();
    void emptySelectionHintNamesEveryExtension();
    void dryRunReadsEachSource_data();
    void dryRunReadsEachSource();
    void sourceOpenedOnce_data();
    void sourceOpenedOnce();
    void cutRecordingConvertedWithANote_data();
    void cutRecordingConvertedWithANote();
    void ratesAnMp3CannotHoldAreNoted_data();
    void ratesAnMp3CannotHoldAreNoted();
    void gnuParallelSplitsALibraryAsOneRunWould();

  private:
    QProcessEnvironment Environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // TEMP points where NothingLeftBehind looks, so any work folder the program leaves is
        // caught.
        environment.insert(QStringLiteral("TEMP"), m_temp.path());
        // The program's settings go to a folder of its own, never to the user's.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        // Removed so that the program is not handed a display platform by the test's own
        // environment.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return environment;
    }
    Finished RunCli(const QStringList& arguments, const QProcessEnvironment* environment = nullptr,
                    const QString& workingFolder = {}, const QByteArray& input = {}) {
        QProcess cli;
        cli.setProcessEnvironment(environment ? *environment : Environment());
        if (!workingFolder.isEmpty()) cli.setWorkingDirectory(workingFolder);
        cli.start(QStringLiteral(SONVALE_CLI), arguments);
        if (!cli.waitForStarted()) return {};
        cli.write(input);
        cli.closeWriteChannel();
        // A run gets up to three minutes; a run still going then is reported as status -1.
        if (!cli.waitForFinished(180000)) return {};
        // A crash also gives -1, so a status check cannot mistake it for an exit code.
        return {cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1,
                QString::fromLocal8Bit(cli.readAllStandardError()),
                QString::fromUtf8(cli.readAllStandardOutput())};
    }
    // Makes a tone at a path below m_in, creating its folders.
    QString Tone(const QString& name, double seconds) { return ToneIn(m_in.path(), name, seconds); }
    // Every default result is expected as an MP3 at 48000 Hz and two channels, with the given bit
    // rate, and a length within 0.1 s of the source's.
    void CheckMp3(const QString& path, double seconds, int kbps) {
        const AudioFacts facts = DescribeAudio(path);
        QVERIFY2(facts.codec == QStringLiteral("mp3"), qPrintable(path));
        QCOMPARE(facts.sampleRate, 48000);
        QCOMPARE(facts.channels, 2);
        QCOMPARE(facts.bitrateKbps, kbps);
        QVERIFY2(qAbs(facts.seconds - seconds) < 0.1, qPrintable(path));
    }
    // A leftover work folder, partial file or settings file in either folder fails the slot.
    void NothingLeftBehind() {
        QCOMPARE(TreeOf(m_temp.path()), QStringList());
        QCOMPARE(TreeOf(m_config.path()), QStringList());
    }

    // m_in holds the shared sources, m_out the results and is emptied by init, m_temp serves as
    // TEMP, and m_config as XDG_CONFIG_HOME.
    QTemporaryDir m_in;
    QTemporaryDir m_out;
    QTemporaryDir m_temp;
    QTemporaryDir m_config;
};

void TestCli::initTestCase() {
    // Three WAVs at depths 0, 1 and 2, a text file that the default selection leaves out, and a
    // WAV whose extension is in capitals.
    Tone(QStringLiteral("tree/top.wav"), 0.5);
    Tone(QStringLiteral("tree/a/one.wav"), 1);
    Tone(QStringLiteral("tree/a/b/two.wav"), 1.5);
    WriteFile(m_in.filePath(QStringLiteral("tree/a/notes.txt")), "not audio, not a wav");
    Tone(QStringLiteral("loose.WAV"), 0.7);
}

void TestCli::init() {
    // removeRecursively removes the folder itself, so mkpath brings it back empty. Slots call init
    // between runs for the same reason.
    QDir(m_out.path()).removeRecursively();
    QDir().mkpath(m_out.path());
}

void TestCli::convertsFilesAndFolders_data() {
    QTest::addColumn<bool>("keepTree");
    QTest::addColumn<QStringList>("results");
    // Flat: every result lands directly in the output folder, whatever its depth in the source
    // tree.
    QTest::newRow("flat") << false << QStringList{"loose.mp3", "one.mp3", "top.mp3", "two.mp3"};
    // Keep tree: folders below each given folder are mirrored, without the given folder's own name
    // ("a/one.mp3", not "tree/a/one.mp3"), and a file given directly lands at the top.
    QTest::newRow("keep tree") << true << QStringList{"a/",        "a/b/",      "a/b/two.mp3",
                                                      "a/one.mp3", "loose.mp3", "top.mp3"};
}

void TestCli::convertsFilesAndFolders() {
    QFETCH(bool, keepTree);
    QFETCH(QStringList, results);
    QStringList arguments{
        "-b", "192", "-o", m_out.path(), m_in.filePath("loose.WAV"), m_in.filePath("tree")};
    // Options are taken before or after paths alike.
    if (keepTree) arguments.prepend(QStringLiteral("--keep-tree"));
    const Finished run = RunCli(arguments);
    QCOMPARE(run.status, 0);
    // The summary counts four: loose.WAV, whose extension is matched case-insensitively, and the
    // three WAVs of the tree, but not notes.txt.
    QVERIFY2(run.errors.contains(QStringLiteral("4 converted, 0 failed, 0 renamed")),
             qPrintable(run.errors));
    QCOMPARE(TreeOf(m_out.path()), results);
    const QString sub = keepTree ? QStringLiteral("a/") : QString();
    CheckMp3(m_out.filePath(QStringLiteral("top.mp3")), 0.5, 192);
    CheckMp3(m_out.filePath(sub + QStringLiteral("one.mp3")), 1, 192);
    CheckMp3(m_out.filePath(sub + (keepTree ? QStringLiteral("b/") : QString()) +
                            QStringLiteral("two.mp3")),
             1.5, 192);
    CheckMp3(m_out.filePath(QStringLiteral("loose.mp3")), 0.7, 192);
    NothingLeftBehind();
}

void TestCli::sameBitRateKeepsEachSourcesRate() {
    // Beside their sources, at each source's own rate.
    QTemporaryDir folder;
    // sox writes MP3s at 80 and 224 kbps (-C) from the same one-second WAV.
    for (int rate : {80, 224}) {
        const QString mp3 = folder.filePath(QStringLiteral("r%1.mp3").arg(rate));
        QCOMPARE(RunTool(QStringLiteral("sox"),
                         {m_in.filePath("tree/a/one.wav"), "-C", QString::number(rate), mp3}),
                 0);
    }
    // "same" keeps each source's bit rate; "-e mp3" selects MP3 sources, and without -o each
    // result goes beside its source.
    const Finished run = RunCli({"--bitrate", "same", "-e", "mp3", folder.path()});
    QCOMPARE(run.status, 0);
    // Each result's own name is a source of the batch, so it is numbered.
    CheckMp3(folder.filePath(QStringLiteral("r80 (2).mp3")), 1, 80);
    CheckMp3(folder.filePath(QStringLiteral("r224 (2).mp3")), 1, 224);
    QVERIFY2(run.errors.contains(QStringLiteral("2 converted, 0 failed, 2 renamed")),
             qPrintable(run.errors));
    NothingLeftBehind();
}

void TestCli::badUsageConvertsNothing_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // IN stands for m_in. Every row must fail with status 2, the program's name as prefix, its
    // message and the hint to try --help.
    QTest::newRow("unknown option") << QStringList{"--fast", "IN"} << "Unknown option 'fast'.";
    QTest::newRow("bit rate not offered")
        << QStringList{"-b", "100", "IN"} << "Bad bit rate \"100\"";
    QTest::newRow("bit rate not a number") << QStringList{"-b", "loud", "IN"} << "Bad bit rate";
    QTest::newRow("VBR quality past V9")
        << QStringList{"-b", "V10", "IN"} << "Bad bit rate \"V10\"";
    QTest::newRow("sample rate no MP3 holds")
        << QStringList{"--sample-rate", "96000", "IN"} << "Bad sample rate \"96000\"";
    QTest::newRow("three channels")
        << QStringList{"--channels", "3", "IN"} << "Bad channels \"3\": give 1, 2 or keep.";
    QTest::newRow("missing output folder")
        << QStringList{"-o", "/no/such/folder", "IN"} << "\"/no/such/folder\" does not exist";
    QTest::newRow("output is a file")
        << QStringList{"-o", "IN/loose.WAV", "IN"}
        << "The output folder \"" + m_in.filePath("loose.WAV") + "\" is a file, not a folder.";
    QTest::newRow("no paths") << QStringList{"-b", "128"} << "No files or folders given.";
    QTest::newRow("no jobs") << QStringList{"-j", "0", "IN"} << "Bad number of jobs \"0\"";
    QTest::newRow("keep tree alone")
        << QStringList{"--keep-tree", "IN"} << "--keep-tree needs --output";
    QTest::newRow("option without value") << QStringList{"IN", "-o"} << "Missing value after '-o'.";
    // "--ver" is a prefix of both --verbose and --version, while "--vers" in helpAndVersion fits
    // --version alone.
    QTest::newRow("ambiguous prefix") << QStringList{"--ver", "IN"}
                                      << "option '--ver' is ambiguous; possibilities: "
                                         "'--verbose' '--version'";
    // -0 only says how a list is separated, so it needs a list to apply to.
    QTest::newRow("null without a list") << QStringList{"-0", "IN"} << "-0 needs --files-from";
    QTest::newRow("base is a file")
        << QStringList{"-o", "IN", "--keep-tree", "--base", "IN/loose.WAV", "IN"}
        << "The base folder \"" + m_in.filePath("loose.WAV") + "\" is a file, not a folder.";
    QTest::newRow("base without a kept tree")
        << QStringList{"-o", "IN", "--base", "IN", "IN"} << "--base needs --keep-tree";
    QTest::newRow("empty extension in a list")
        << QStringList{"-e", "wav,", "IN"} << "The extension is empty";
    QTest::newRow("list that cannot be read")
        << QStringList{"--files-from", "/no/such/list"} << "cannot read the list /no/such/list";
}

void TestCli::badUsageConvertsNothing() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // replace also rewrites IN inside longer arguments such as "IN/loose.WAV".
    for (QString& argument : arguments) argument.replace(QStringLiteral("IN"), m_in.path());
    // Taken before the run, to show that a refused run writes nothing, not even beside the
    // sources.
    const QStringList before = TreeOf(m_in.path());
    const Finished run = RunCli(arguments);
    // Status 2 is for bad usage, apart from 1 for files that failed.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.errors.startsWith(QStringLiteral("sonvale-cli: ")), qPrintable(run.errors));
    QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
    QVERIFY(run.errors.contains(QStringLiteral("Try 'sonvale-cli --help'")));
    QCOMPARE(TreeOf(m_in.path()), before);
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    NothingLeftBehind();
}

void TestCli::helpAndVersion() {
    // "--vers" is an unambiguous prefix of --version.
    for (const char* option : {"--help", "-h", "--version", "-V", "--vers"}) {
        QProcess cli;
        cli.setProcessEnvironment(Environment());
        cli.start(QStringLiteral(SONVALE_CLI), {QLatin1String(option)});
        QVERIFY(cli.waitForFinished());
        QCOMPARE(cli.exitCode(), 0);
        const QString text = QString::fromLocal8Bit(cli.readAllStandardOutput());
        // The options holding an 'h' ("--help", "-h") ask for help; the other three ask for the
        // version.
        if (QByteArray(option).contains('h')) {
            QVERIFY(text.startsWith(QStringLiteral("Usage: sonvale-cli [options] PATH...")));
            for (const char* name :
                 {"--bitrate", "--output", "--keep-tree", "--base", "--extension", "--jobs",
                  "--files-from", "--null", "--dry-run", "--skip-existing", "--json", "--verbose",
                  "--quiet", "--version", "--engine"})
                QVERIFY2(text.contains(QLatin1String(name)), name);
        } else {
            // As GNU programs say it.
            const QStringList lines = text.split(u'\n');
            // The version is three dot-separated numbers.
            QVERIFY(QRegularExpression(QStringLiteral("^sonvale-cli \\d+\\.\\d+\\.\\d+$"))
                        .match(lines[0])
                        .hasMatch());
            QVERIFY(lines[1].startsWith(QStringLiteral("Copyright (C) ")));
            QCOMPARE(lines[2],
                     QStringLiteral("License GPL-3.0-or-later: GNU GPL version 3 or later "
                                    "<https://gnu.org/licenses/gpl.html>."));
            QCOMPARE(lines[3], QStringLiteral("This is free software: you are free to change and "
                                              "redistribute it."));
            QCOMPARE(lines[4],
                     QStringLiteral("There is NO WARRANTY, to the extent permitted by law."));
        }
    }
    NothingLeftBehind();
}

void TestCli::failedFileNamedWithReasonAndStatusOne() {
    const QString bad = m_in.filePath(QStringLiteral("broken.wav"));
    WriteFile(bad, "RIFF but nothing more");
    const QString missing = m_in.filePath(QStringLiteral("missing.wav"));
    // One broken WAV, one good WAV and one name with nothing behind it, in that order.
    const Finished run = RunCli({"-o", m_out.path(), bad, m_in.filePath("tree/top.wav"), missing});
    QCOMPARE(run.status, 1);
    // The failed list follows the summary directly, in the order given, each reason in
    // parentheses.
    QVERIFY2(run.errors.contains(QStringLiteral("1 converted, 2 failed, 0 renamed\nfailed: ") +
                                 bad + QStringLiteral(" (not a WAV file (no WAVE header))\n")),
             qPrintable(run.errors));
    QVERIFY(
        run.errors.contains(QStringLiteral("failed: ") + missing + QStringLiteral(" (not found)")));
    QCOMPARE(TreeOf(m_out.path()), QStringList{"top.mp3"});
    // Removed so the broken file does not stay among the shared sources.
    QFile::remove(bad);
    NothingLeftBehind();
}

void TestCli::brokenFilesFailInTheUsersWords_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    // What SoX said, with "%1" for the source; empty when SoX never saw it.
    QTest::addColumn<QString>("soxLine");
    // Each case runs under both engines, and each must give the same wording.
    for (const char* engine : {"process", "pool"}) {
        QTest::addRow("%s: empty", engine) << engine << "empty.wav"
                                           << "the file is empty" << QString();
        QTest::addRow("%s: text", engine)
            << engine << "text.wav"
            << "not a WAV file (no RIFF header)"
            << "sox FAIL formats: can't open input file `%1': WAVE: RIFF header not found";
        QTest::addRow("%s: m4a", engine) << engine << "x.m4a"
                                         << "SoX cannot read .m4a files"
                                         << "sox FAIL formats: no handler for file extension `m4a'";
    }
}

void TestCli::brokenFilesFailInTheUsersWords() {
    QFETCH(QString, engine);
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QFETCH(QString, soxLine);
    QTemporaryDir sources;
    const QString source = sources.filePath(name);
    if (name == QStringLiteral("empty.wav"))
        Touch(source);
    else if (name == QStringLiteral("text.wav"))
        WriteFile(source, "these are words, not audio\n");
    else
        QVERIFY(RunMaking({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine",
                           "-t", "1", kOutputMark},
                          source));
    const Finished run = RunCli({"--engine", engine, "-v", "--json", "-o", m_out.path(), source});
    QCOMPARE(run.status, 1);
    QVERIFY2(!run.errors.contains(QStringLiteral("instead")), qPrintable(run.errors));
    const QString failed = QStringLiteral("failed: %1 (%2)").arg(source, reason);
    QVERIFY2(
        run.errors.contains(QStringLiteral("0 converted, 1 failed, 0 renamed\n") + failed + u'\n'),
        qPrintable(run.errors));
    // The first file's entry in the JSON document carries the same reason as the text line.
    const QJsonObject file =
        QJsonDocument::fromJson(run.output.toUtf8()).object()["files"].toArray()[0].toObject();
    QCOMPARE(file["reason"].toString(), reason);
    // Without a SoX line, SoX never saw the file: no FAIL text, and no tool_message key in the
    // JSON.
    if (soxLine.isEmpty()) {
        QVERIFY2(!run.errors.contains(QStringLiteral("FAIL")), qPrintable(run.errors));
        QVERIFY(!file.contains(QStringLiteral("tool_message")));
    } else {
        // -v shows SoX's own words under the file's line.
        const QString said = soxLine.arg(source);
        // SoX's line is indented by four spaces on a line of its own.
        QVERIFY2(run.errors.contains(QStringLiteral("\n    ") + said + u'\n'),
                 qPrintable(run.errors));
        QCOMPARE(file["tool_message"].toString(), said);
    }
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    NothingLeftBehind();
}

void TestCli::sameNamesWithOneOrFourJobs() {
    QTemporaryDir sources;
    QStringList arguments;
    // Five sources all named take.wav, each in a folder of its own and each a different length, so
    // each result can be told by its length.
    const QList<double> lengths{3, 0.4, 0.8, 0.6, 1.2};
    for (int i = 0; i < lengths.size(); ++i) {
        const QString path = sources.filePath(QStringLiteral("%1/take.wav").arg(i));
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(MakeTone(path, {"-r", "22050", "-c", "1"}, lengths[i]));
        arguments << path;
    }
    QMap<QString, int> first;
    for (const char* jobs : {"1", "4"}) {
        // The output is emptied between the two runs so the second run's names are not shifted by
        // the first run's results.
        init();
        const Finished run =
            RunCli(QStringList{"-j", QLatin1String(jobs), "-o", m_out.path()} + arguments);
        QCOMPARE(run.status, 0);
        QMap<QString, int> results;
        for (const QString& name : TreeOf(m_out.path()))
            results[name] = qRound(DescribeAudio(m_out.filePath(name)).seconds * 10);
        QCOMPARE(results.size(), 5);
        // The first source listed keeps the plain name and the fifth is "take (5).mp3". With four
        // jobs the 3 s file ends last, yet the names still follow list order.
        QCOMPARE(results[QStringLiteral("take.mp3")], 30);
        QCOMPARE(results[QStringLiteral("take (5).mp3")], 12);
        if (first.isEmpty())
            first = results;
        else
            QCOMPARE(results, first);
    }
}

void TestCli::progressLinesAndQuiet() {
    const QString bad = m_in.filePath(QStringLiteral("quiet-bad.wav"));
    WriteFile(bad, "no audio");
    const QString good = m_in.filePath(QStringLiteral("tree/top.wav"));
    // One job, so the files' lines come in a fixed order.
    const Finished plain = RunCli({"-j", "1", "-o", m_out.path(), good, bad});
    QCOMPARE(plain.status, 1);
    // Progress lines come between the files' lines, as often as the share moves.
    QStringList lines = plain.errors.split(u'\n', Qt::SkipEmptyParts);
    // The very first line is a progress line at nothing done.
    QVERIFY2(lines.value(0).startsWith(QStringLiteral("progress: 0/2 0%  00:00 elapsed")),
             qPrintable(plain.errors));
    lines.removeIf(
        [](const QString& line) { return line.startsWith(QStringLiteral("progress: ")); });
    // With progress lines taken out: "[n/total]" file lines, then the summary.
    QCOMPARE(lines.value(0), QStringLiteral("[1/2] %1 -> %2/top.mp3").arg(good, m_out.path()));
    QVERIFY2(lines.value(1).startsWith(QStringLiteral("[2/2] failed: ") + bad),
             qPrintable(lines.value(1)));
    QCOMPARE(lines.value(2), QStringLiteral("1 converted, 1 failed, 0 renamed"));

    init();
    // -q leaves only the failure lines.
    const Finished quiet = RunCli({"-q", "-o", m_out.path(), good, bad});
    QCOMPARE(quiet.status, 1);
    const QStringList quietLines = quiet.errors.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(quietLines.size(), 1);
    QVERIFY2(quietLines[0].startsWith(QStringLiteral("failed: ") + bad), qPrintable(quiet.errors));
    // Removed so the broken file does not stay among the shared sources.
    QFile::remove(bad);
}

void TestCli::progressMovesThroughALongFile_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("pool") << QStringLiteral("pool");
    QTest::newRow("process") << QStringLiteral("process");
}

// One long file: the share moves as its audio is converted, not only when it
// ends, and a time left is told once there is a pace to go by.
void TestCli::progressMovesThroughALongFile() {
    QFETCH(QString, engine);
    // Long enough for a few progress lines on a slow machine, short enough
    // for a quick one to show several too.
    constexpr double kSeconds = 8 * 60;
    const QString source = m_in.filePath(QStringLiteral("long.wav"));
    // Made once in m_in and reused by the second row; 8 kHz mono keeps eight minutes small.
    if (!QFileInfo::exists(source)) QVERIFY(MakeTone(source, {"-r", "8000", "-c", "1"}, kSeconds));
    const Finished run = RunCli({"--engine", engine, "-o", m_out.path(), source});
    QCOMPARE(run.status, 0);
    QList<int> percents;
    bool timeLeftTold = false;
    // Group 1 is the share; group 2 is the optional time left.
    static const QRegularExpression progress(QStringLiteral(
        "^progress: 0/1 (\\d+)%  \\d\\d:\\d\\d elapsed(, about \\d\\d:\\d\\d left)?$"));
    for (const QString& line : run.errors.split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = progress.match(line);
        if (!match.hasMatch()) continue;
        percents << match.captured(1).toInt();
        timeLeftTold = timeLeftTold || match.hasCaptured(2);
    }
    // At least three progress lines, never going back, starting at 0. The last one is below 100,
    // since a progress line shows 0/1 until the file ends.
    QVERIFY2(percents.size() >= 3, qPrintable(run.errors));
    QVERIFY2(std::is_sorted(percents.begin(), percents.end()), qPrintable(run.errors));
    QCOMPARE(percents.first(), 0);
    QVERIFY2(percents.last() > 0 && percents.last() < 100, qPrintable(run.errors));
    QVERIFY2(timeLeftTold, qPrintable(run.errors));
    QVERIFY2(run.errors.contains(QStringLiteral("1 converted, 0 failed")), qPrintable(run.errors));
    // 128 kbps is the bit rate when -b is not given.
    CheckMp3(m_out.filePath(QStringLiteral("long.mp3")), kSeconds, 128);
}

void TestCli::jsonTellsLengthsAndConversionTimes() {
    const QString good = m_in.filePath(QStringLiteral("tree/a/one.wav"));
    const QString bad = m_in.filePath(QStringLiteral("json-bad.wav"));
    WriteFile(bad, "no audio");
    for (const QString& engine : {QStringLiteral("pool"), QStringLiteral("process")}) {
        init();
        const Finished run = RunCli({"--engine", engine, "--json", "-o", m_out.path(), good, bad});
        QCOMPARE(run.status, 1);
        const QJsonArray files = QJsonDocument::fromJson(run.output.toUtf8())
                                     .object()[QStringLiteral("files")]
                                     .toArray();
        QCOMPARE(files.size(), 2);
        const QJsonObject converted = files.at(0).toObject();
        QCOMPARE(converted[QStringLiteral("status")].toString(), QStringLiteral("converted"));
        // A one-second source reports 1.0 s of audio to within a millisecond.
        QVERIFY2(qAbs(converted[QStringLiteral("audio_seconds")].toDouble() - 1.0) < 0.001,
                 qPrintable(run.output));
        const double conversion = converted[QStringLiteral("conversion_seconds")].toDouble(-1);
        // The conversion takes some time, and no more than the file's whole time in the run.
        QVERIFY2(conversion > 0 && conversion <= converted[QStringLiteral("seconds")].toDouble(),
                 qPrintable(run.output));
        // Not audio: no length; its converter ran all the same.
        const QJsonObject failed = files.at(1).toObject();
        QCOMPARE(failed[QStringLiteral("status")].toString(), QStringLiteral("failed"));
        QVERIFY2(failed[QStringLiteral("audio_seconds")].isNull(), qPrintable(run.output));
        QVERIFY2(failed[QStringLiteral("conversion_seconds")].isDouble(), qPrintable(run.output));
    }
    // A file never converted has no conversion time.
    const Finished again = RunCli({"--skip-existing", "--json", "-o", m_out.path(), good});
    QCOMPARE(again.status, 0);
    const QJsonObject skipped = QJsonDocument::fromJson(again.output.toUtf8())
                                    .object()[QStringLiteral("files")]
                                    .toArray()
                                    .at(0)
                                    .toObject();
    QCOMPARE(skipped[QStringLiteral("status")].toString(), QStringLiteral("skipped"));
    QVERIFY2(skipped[QStringLiteral("conversion_seconds")].isNull(), qPrintable(again.output));
    QFile::remove(bad);
}

void TestCli::signalStopsEverything_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("status");
    QTest::newRow("Ctrl-C") << SIGINT << 130;
    // The status is 128 plus the signal's number: 130 for SIGINT and 143 for SIGTERM.
    QTest::newRow("SIGTERM") << SIGTERM << 143;
}

void TestCli::signalStopsEverything() {
    QFETCH(int, signalNumber);
    QFETCH(int, status);
    QTemporaryDir sources;
    // Two jobs for three files, so two are in hand and one waits.
    QStringList arguments{"-j", "2", "-o", m_out.path()};
    for (int i = 0; i < 3; ++i) {
        const QString path = sources.filePath(QStringLiteral("long%1.wav").arg(i));
        // Half an hour of 8 kHz 8-bit silence, so no file can end before the signal.
        QVERIFY(MakeSilence(path, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
        arguments << path;
    }
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    QVERIFY(cli.waitForStarted());
    // Two partial results in the output mean that both jobs have begun writing.
    QTRY_COMPARE_WITH_TIMEOUT(PartialOutputs(m_out.path()).size(), 2, 20000);
    QTRY_COMPARE(ProcessesMentioning(sources.path()).size(), 3);  // the program and two converters
    ::kill(static_cast<pid_t>(cli.processId()), signalNumber);
    QVERIFY(cli.waitForFinished(20000));
    // A normal exit: the program handles the signal and leaves with 130 or 143, rather than being
    // ended by it.
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), status);
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY(errors.contains(QStringLiteral("stopped")));
    // Two in hand, stopped (once counted as failed); the third never begun.
    QVERIFY2(errors.contains(
                 QStringLiteral("0 converted, 0 failed, 0 renamed, 2 stopped, 1 not started")),
             qPrintable(errors));
    // On a line of its own.
    QVERIFY2(errors.contains(QStringLiteral("\nsonvale-cli: stopped\n")) ||
                 errors.startsWith(QStringLiteral("sonvale-cli: stopped\n")),
             qPrintable(errors));
    // No converter still has the sources open, and no partial result is left.
    QCOMPARE(ProcessesMentioning(sources.path()), QList<int>());
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    NothingLeftBehind();
}

void TestCli::scriptedRunsTellTheTruthOnce_data() {
    // "name" or "name@RATE": one-second sources made in a fresh folder (IN).
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("arguments");  // IN and OUT stand for the folders
    QTest::addColumn<QByteArray>("input");       // IN stands for the folder
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("said");    // in standard error, each exactly once
    QTest::addColumn<QStringList>("unsaid");  // nowhere in it

    // Two one-second WAVs for rows that need nothing special.
    const QStringList two{"a.wav", "b.wav"};
    QTest::newRow("list written on Windows, with comments")
        << two << QStringList{"-o", "OUT", "--files-from", "-"}
        << QByteArray("# made on Windows\r\nIN/a.wav\r\n\r\n#IN/b.wav\r\nIN/b.wav\r\n") << 0
        << QStringList{"2 converted, 0 failed, 0 renamed\n"} << QStringList{"\r", "not found"};
    QTest::newRow("NUL-separated list takes # and CR as part of names")
        << QStringList{"#c.wav", "d\r.wav"} << QStringList{"-o", "OUT", "-0", "--files-from", "-"}
        << QByteArray("IN/#c.wav\0IN/d\r.wav\0", 20) << 0
        << QStringList{"2 converted, 0 failed", "/d'$'\\r''.wav' -> "} << QStringList{"\r"};
    QTest::newRow("a control character in a name is shown escaped")
        << QStringList{"e\033[2J.wav"} << QStringList{"-o", "OUT", "IN/e\033[2J.wav"}
        << QByteArray() << 0 << QStringList{"/e'$'\\033''[2J.wav' -> "} << QStringList{"\033"};
    QTest::newRow("dry run ends with its totals")
        << two << QStringList{"-n", "-o", "OUT", "IN/a.wav", "IN/missing.wav", "IN/b.wav"}
        << QByteArray() << 1 << QStringList{"2 to convert, 1 would fail\n"} << QStringList{};
    QTest::newRow("a skipped file is told once")
        << two << QStringList{"-o", "OUT", "IN/a.wav", "IN/b.wav", "IN/a.wav"} << QByteArray() << 0
        << QStringList{"skipped: ", "2 converted, 0 failed, 0 renamed, 1 skipped\n"}
        << QStringList{};
    QTest::newRow("audio of other kinds left out is noted")
        << QStringList{"a.wav", "b.flac", "c.FLAC", "d.ogg", "e.mp3", "f.txt"}
        << QStringList{"-o", "OUT", "IN"} << QByteArray() << 0
        << QStringList{"1 converted",
                       "note: 2 .flac and 1 .ogg files under IN were not taken; -e "
                       "wav,flac,ogg takes them\n"}
        << QStringList{".mp3 files", ".txt"};
    QTest::newRow("a note on many files is told once")
        << QStringList{"h1.wav@96000", "h2.wav@96000", "h3.wav@96000", "low.wav@44100"}
        << QStringList{"--sample-rate", "keep", "-o", "OUT", "IN"} << QByteArray() << 0
        << QStringList{"note: 3 files: an MP3 cannot hold the source's sample rate (96000 Hz); "
                       "the result has 48000 Hz\n"}
        << QStringList{"h1.wav: an MP3"};
}

void TestCli::scriptedRunsTellTheTruthOnce() {
    QFETCH(QStringList, files);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QStringList, said);
    QFETCH(QStringList, unsaid);
    QTemporaryDir in;
    for (const QString& file : files) {
        // "name@RATE" is split at '@'; without a rate the source is made at 44100 Hz.
        const QString name = file.section(u'@', 0, 0);
        const QString rate = file.contains(u'@') ? file.section(u'@', 1) : QStringLiteral("44100");
        if (name.endsWith(QStringLiteral(".txt")))
            WriteFile(in.filePath(name), "not audio");
        else
            QVERIFY2(MakeSilence(in.filePath(name), {"-r", rate, "-c", "2", "-b", "16"}, 1),
                     qPrintable(name));
    }
    for (QString& argument : arguments) {
        // OUT is only a whole argument, while IN may sit inside one, as in "IN/a.wav".
        if (argument == u"OUT") argument = m_out.path();
        argument.replace(QStringLiteral("IN"), in.path());
    }
    // The list is bytes, so the folder is put in as its file-system encoding.
    input.replace("IN", QFile::encodeName(in.path()));
    const Finished run = RunCli(arguments, nullptr, {}, input);
    QVERIFY2(run.status == status, qPrintable(run.errors));
    for (QString text : said) {
        text.replace(QStringLiteral("IN"), in.path());
        // Each text must appear exactly once, not merely appear.
        QVERIFY2(run.errors.count(text) == 1, qPrintable(text + u'\n' + run.errors));
    }
    for (const QString& text : unsaid)
        QVERIFY2(!run.errors.contains(text), qPrintable(text + u'\n' + run.errors));
    // Standard output never carries an escape character either.
    QVERIFY2(!run.output.contains(u'\033'), qPrintable(run.output));
    NothingLeftBehind();
}

// Results named from their sources' tags: in folders made for them, the
// clash rule in list order, a file without tags as players name it, and the
// dry run showing the names it would give, writing nothing.
void TestCli::namesFromTags() {
    QTemporaryDir in;
    // ffmpeg writes half a second of sine into a FLAC, the format following the extension, with
    // each "key=value" as a tag.
    const auto tagged = [&](const QString& name, const QStringList& metadata) {
        QStringList arguments{"-v",    "error", "-f",
                              "lavfi", "-i",    "sine=frequency=440:duration=0.5"};
        for (const QString& entry : metadata) arguments << "-metadata" << entry;
        arguments << in.filePath(name);
        return RunTool(QStringLiteral("ffmpeg"), arguments) == 0;
    };
    // b and c share track and title on purpose, so their names clash.
    const QStringList first{"album_artist=Ann", "album=First"};
    QVERIFY(tagged("a.flac", first + QStringList{"track=1/3", "title=One"}));
    QVERIFY(tagged("b.flac", first + QStringList{"track=2", "title=Two"}));
    QVERIFY(tagged("c.flac", first + QStringList{"track=2", "title=Two"}));
    QVERIFY(tagged("d.flac", {"artist=Bo", "title=Solo"}));
    QVERIFY(tagged("untagged.flac", {}));
    // "{albumartist|artist}" falls back to artist, and "{track:02}" pads the number before any
    // '/': "1/3" gives "01".
    const QString format = QStringLiteral("{albumartist|artist}/{album}/{track:02} {title}");
    const QStringList arguments{"-e", "flac", "--name", format, "-o", m_out.path(), in.path()};

    // The dry run lists its plan on standard output.
    const Finished dry = RunCli(QStringList{"-n"} + arguments);
    QCOMPARE(dry.status, 0);
    QVERIFY2(dry.output.contains(QStringLiteral(" -> %1/Ann/First/01 One.mp3\n").arg(m_out.path())),
             qPrintable(dry.output));
    QCOMPARE(TreeOf(m_out.path()), QStringList());

    const Finished run = RunCli(arguments);
    QVERIFY2(run.status == 0, qPrintable(run.errors));
    QCOMPARE(
        TreeOf(m_out.path()),
        (QStringList{"Ann/", "Ann/First/", "Ann/First/01 One.mp3", "Ann/First/02 Two (2).mp3",
                     "Ann/First/02 Two.mp3", "Bo/", "Bo/Unknown Album/",
                     // No track: the last part is the source's stem.
                     "Bo/Unknown Album/d.mp3", "Unknown Artist/", "Unknown Artist/Unknown Album/",
                     "Unknown Artist/Unknown Album/untagged.mp3"}));
    // In list order, whatever finished first.
    QVERIFY2(run.errors.contains(QStringLiteral("%1 -> %2/Ann/First/02 Two (2).mp3")
                                     .arg(in.filePath(QStringLiteral("c.flac")), m_out.path())),
             qPrintable(run.errors));
    // A name that would climb out of the output folder is refused.
    QVERIFY(tagged("e.flac", {"album=..", "title=Up"}));
    const Finished climbing = RunCli(
        {"--name", "{album}/{title}", "-o", m_out.path(), in.filePath(QStringLiteral("e.flac"))});
    QCOMPARE(climbing.status, 1);
    QVERIFY2(climbing.errors.contains(QStringLiteral("would leave the output folder")),
             qPrintable(climbing.errors));
    // Album ".." would have put "Up.mp3" in the output folder's parent.
    QVERIFY(!QFileInfo::exists(QFileInfo(m_out.path()).dir().filePath(QStringLiteral("Up.mp3"))));
    // An unknown placeholder is bad usage (status 2), not a failed file.
    const Finished unknown = RunCli({"--name", "{nosuch}", "-o", m_out.path(), in.path()});
    QCOMPARE(unknown.status, 2);
    NothingLeftBehind();
}

// Many short files end in quick succession; on a terminal (here script's
// pseudo-terminal) the line is not redrawn for each, and Ctrl-C's "stopped"
// starts a line of its own.
void TestCli::terminalLineRedrawnAtMostTenTimesASecond() {
    QTemporaryDir sources;
    QStringList names;
    // Eighty files of 0.2 s each, so many end in quick succession.
    for (int i = 0; i < 80; ++i) {
        const QString path = sources.filePath(QStringLiteral("s%1.wav").arg(i));
        QVERIFY(MakeSilence(path, {"-r", "8000", "-c", "1", "-b", "8"}, 0.2));
        names << path;
    }
    // The shell expands the *.wav pattern, and 2>&1 brings the progress onto the terminal that
    // script records.
    const QString command = QStringLiteral("'%1' -j 2 -o '%2' '%3'/*.wav 2>&1")
                                .arg(QStringLiteral(SONVALE_CLI), m_out.path(), sources.path());
    QProcess terminal;
    terminal.setProcessEnvironment(Environment());
    QElapsedTimer clock;
    clock.start();
    // script -q -c runs the command on a pseudo-terminal, -e returns the command's own status, and
    // /dev/null takes the typescript.
    terminal.start(QStringLiteral("script"), {"-q", "-e", "-c", command, "/dev/null"});
    QVERIFY(terminal.waitForFinished(120000));
    const double seconds = clock.elapsed() / 1000.0;
    const QByteArray shown = terminal.readAllStandardOutput();
    QCOMPARE(terminal.exitCode(), 0);
    QVERIFY2(shown.contains("80 converted, 0 failed"), shown.constData());
    // Each redraw starts with a carriage return and ends by clearing the
    // line's rest; the last one takes the line away.
    const qsizetype redraws = shown.count("\033[K") - 1;
    // Ten a second plus two of slack: a 3.4 s run may show at most 34 + 2 = 36 redraws.
    QVERIFY2(redraws <= qsizetype(seconds * 10) + 2,
             qPrintable(QStringLiteral("%1 redraws in %2 s").arg(redraws).arg(seconds)));
    QVERIFY2(redraws > 0, shown.constData());
    // The summary is written on the cleared line.
    QVERIFY(shown.contains("\r\033[K80 converted"));
}

void TestCli::signalsIgnoredAtStartStayIgnored_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("pool") << "pool";
    QTest::newRow("process") << "process";
}

// As under nohup, or a job started with "&" where there is no job control:
// the hang-up of a closed terminal, Ctrl-C and Ctrl-\ reach a run that was
// started to ignore them, and it goes on to its end.
void TestCli::signalsIgnoredAtStartStayIgnored() {
    QFETCH(QString, engine);
    // /proc's SigIgn mask sets bit n-1 for signal n, so SIGHUP (1), SIGINT (2) and SIGQUIT (3)
    // together are the low three bits.
    constexpr qint64 kIgnoredByNohup =
        (1 << (SIGHUP - 1)) | (1 << (SIGINT - 1)) | (1 << (SIGQUIT - 1));
    QTemporaryDir sources;
    QStringList arguments{"-j", "2", "--engine", engine, "-o", m_out.path()};
    for (int i = 0; i < 3; ++i) {
        const QString path = sources.filePath(QStringLiteral("long%1.wav").arg(i));
        // Ten minutes of silence each, so the signals arrive mid-run.
        QVERIFY(MakeSilence(path, {"-r", "8000", "-c", "1", "-b", "8"}, 600));
        arguments << path;
    }
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    // The modifier runs in the child before exec, and ignored signals stay ignored across exec, as
    // under nohup.
    cli.setChildProcessModifier([] {
        for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT}) ::signal(signalNumber, SIG_IGN);
    });
    cli.start(QStringLiteral(SONVALE_CLI), arguments);
    QVERIFY(cli.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(PartialOutputs(m_out.path()).size(), 2, 20000);
    // The program and its workers, which stay between orders; the sox
    // program (which sets its own SIGINT handler) runs in a process group of
    // its own, which a terminal's signals do not reach.
    const int program = int(cli.processId());
    // The program and the children of any of its threads whose executable is this same program;
    // converter processes run other programs and are not counted.
    const auto ours = [program] {
        QList<int> found{program};
        const QString tasks = QStringLiteral("/proc/%1/task").arg(program);
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks + u'/' + task + QStringLiteral("/children"));
            if (!children.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& child : children.readAll().split(' '))
                if (child.toInt() > 0 &&
                    QFileInfo(QStringLiteral("/proc/%1/exe").arg(child.toInt())).symLinkTarget() ==
                        QFileInfo(QStringLiteral(SONVALE_CLI)).canonicalFilePath())
                    found << child.toInt();
        }
        return found;
    };
    // A file is in hand before its worker is started.
    const qsizetype expected = engine == u"pool" ? 3 : 1;
    QTRY_VERIFY_WITH_TIMEOUT(ours().size() >= expected, 20000);
    const QList<int> running = ours();
    for (const int pid : running) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray text = status.readAll();
        const qsizetype at = text.indexOf("SigIgn:");
        QVERIFY(at >= 0);
        // The hexadecimal mask after the seven characters of "SigIgn:".
        const qint64 ignored =
            text.mid(at + 7, text.indexOf('\n', at) - at - 7).trimmed().toLongLong(nullptr, 16);
        QCOMPARE(ignored & kIgnoredByNohup, kIgnoredByNohup);
        // Every signal reaches every process of the program, and the run must still end with three
        // results.
        for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT}) ::kill(pid, signalNumber);
    }
    QVERIFY(cli.waitForFinished(120000));
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QVERIFY2(cli.exitCode() == 0, qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("3 converted, 0 failed")), qPrintable(errors));
    for (int i = 0; i < 3; ++i)
        CheckMp3(m_out.filePath(QStringLiteral("long%1.mp3").arg(i)), 600, 128);
    NothingLeftBehind();
}

void TestCli::runsWithoutDisplayOrGuiLibraries() {
    QProcessEnvironment bare = Environment();
    // Without any display variables the run still succeeds.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
        bare.remove(QLatin1String(name));
    const Finished run = RunCli({"-o", m_out.path(), m_in.filePath("tree/top.wav")}, &bare);
    QCOMPARE(run.status, 0);
    CheckMp3(m_out.filePath(QStringLiteral("top.mp3")), 0.5, 128);

    QProcess readelf;
    // "readelf -d" lists the libraries the program needs: Qt Core, but not Gui or Widgets.
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(SONVALE_CLI)});
    QVERIFY(readelf.waitForFinished());
    const QByteArray dynamic = readelf.readAllStandardOutput();
    QVERIFY(dynamic.contains("libQt6Core"));
    QVERIFY(!dynamic.contains("libQt6Gui"));
    QVERIFY(!dynamic.contains("libQt6Widgets"));
    NothingLeftBehind();
}

void TestCli::patternLikeNamesTakenAsTheyAre() {
    // Names a converter could read as patterns, beside the files they would match.
    QTemporaryDir dir;
    // Each name holds glob or brace characters that would match take1.wav, and each length
    // differs, so each result shows which file was read.
    const QList<std::pair<QString, double>> files{{QStringLiteral("take1.wav"), 1.6},
                                                  {QStringLiteral("take[1].wav"), 0.4},
                                                  {QStringLiteral("{take1,b}.wav"), 0.7},
                                                  {QStringLiteral("*.wav"), 0.9},
                                                  {QStringLiteral("~take?.wav"), 1.2}};
    QStringList arguments{"-o", m_out.path()};
    for (const auto& [name, seconds] : files) {
        QVERIFY(MakeTone(dir.filePath(name), {"-r", "8000"}, seconds));
        arguments << dir.filePath(name);
    }
    const Finished run = RunCli(arguments);
    QCOMPARE(run.status, 0);
    for (const auto& [name, seconds] : files)
        CheckMp3(
            m_out.filePath(QString(name).replace(QStringLiteral(".wav"), QStringLiteral(".mp3"))),
            seconds, 128);
    NothingLeftBehind();
}

void TestCli::namesFindTheirFolders_data() {
    // Each row is run from a different folder inside the scratch tree, with its own paths.
    QTest::addColumn<QString>("working");  // below the scratch folder
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("results");  // below the scratch folder
    QTest::newRow("bare name") << "music" << QStringList{"take.wav"}
                               << QStringList{"music/take.mp3"};
    QTest::newRow("dot slash") << "music" << QStringList{"./take.wav"}
                               << QStringList{"music/take.mp3"};
    QTest::newRow("into a folder")
        << "." << QStringList{"music/take.wav"} << QStringList{"music/take.mp3"};
    QTest::newRow("up and back") << "music/sub" << QStringList{"../take.wav"}
                                 << QStringList{"music/take.mp3"};
    QTest::newRow("relative output")
        << "music" << QStringList{"-o", "../out", "take.wav"} << QStringList{"out/take.mp3"};
    // "." as the source folder, with the output given relative to it.
    QTest::newRow("dot folder") << "music" << QStringList{"-o", "../out", "."}
                                << QStringList{"out/take.mp3"};
}

void TestCli::namesFindTheirFolders() {
    QFETCH(QString, working);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, results);
    QTemporaryDir scratch;
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("music/sub"))));
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("out"))));
    QVERIFY(MakeTone(scratch.filePath(QStringLiteral("music/take.wav")), {"-r", "8000"}, 0.4));
    // Sources and folders before the run; the results must be the only additions.
    const QStringList before = TreeOf(scratch.path());
    const Finished run = RunCli(arguments, nullptr, scratch.filePath(working));
    QCOMPARE(run.status, 0);
    QStringList expected = before + results;
    expected.sort();
    // The result beside its source or in the folder named, and nowhere else.
    QCOMPARE(TreeOf(scratch.path()), expected);
    CheckMp3(scratch.filePath(results[0]), 0.4, 128);
    NothingLeftBehind();
}

void TestCli::listedTwiceDoneOnce() {
    const QString source = m_in.filePath(QStringLiteral("tree/top.wav"));
    // The same file under a second spelling through "a/..", and again through its folder.
    const QString via = m_in.filePath(QStringLiteral("tree/a/../top.wav"));
    const Finished run =
        RunCli({"-o", m_out.path(), source, via, m_in.filePath(QStringLiteral("tree"))});
    QCOMPARE(run.status, 0);
    // Three results (top, one, two). Two skips: the second spelling and the folder's top.wav.
    QVERIFY2(run.errors.contains(QStringLiteral("3 converted, 0 failed, 0 renamed, 2 skipped")),
             qPrintable(run.errors));
    QVERIFY(run.errors.contains(QStringLiteral("skipped: %1 (listed twice)").arg(via)));
    QCOMPARE(TreeOf(m_out.path()), (QStringList{"one.mp3", "top.mp3", "two.mp3"}));
}

void TestCli::unreadableNamesNamed() {
    // A name that is not UTF-8, given directly and found in a folder.
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    // The copy is made as tmp.wav and renamed with raw bytes, since the names hold bytes that are
    // not UTF-8.
    for (const QByteArray& name : {QByteArray("/given\xff.wav"), QByteArray("/found\xfe.wav")})
        QVERIFY(QFile::copy(m_in.filePath(QStringLiteral("tree/top.wav")),
                            QFile::decodeName(folder) + QStringLiteral("/tmp.wav")) &&
                ::rename(QFile::encodeName(dir.filePath(QStringLiteral("tmp.wav"))).constData(),
                         (folder + name).constData()) == 0);
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    // sh builds the raw byte with printf, since QProcess arguments are text; $0 is the program, $1
    // the output and $2 the folder.
    cli.start(QStringLiteral("/bin/sh"),
              {"-c", "exec \"$0\" -o \"$1\" \"$2/given$(printf '\\377').wav\" \"$2\"",
               QStringLiteral(SONVALE_CLI), m_out.path(), dir.path()});
    QVERIFY(cli.waitForFinished(60000));
    const QString errors = QString::fromLocal8Bit(cli.readAllStandardError());
    QCOMPARE(cli.exitCode(), 1);
    // The one given is found in its folder again: a name that cannot be
    // spelt cannot be looked at to tell it is the same file.
    QVERIFY2(errors.contains(QStringLiteral("0 converted, 3 failed")), qPrintable(errors));
    QCOMPARE(errors.count(QStringLiteral("(name is not valid UTF-8)")), 6);  // line and summary
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    for (const QByteArray& name : {QByteArray("/given\xff.wav"), QByteArray("/found\xfe.wav")})
        ::unlink((folder + name).constData());
    NothingLeftBehind();
}

void TestCli::endingSignalsCleanUp_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("a closed progress stream") << SIGPIPE;
    QTest::newRow("Ctrl-\\") << SIGQUIT;
}

void TestCli::endingSignalsCleanUp() {
    QFETCH(int, signalNumber);
    QTemporaryDir sources;
    const QString long1 = sources.filePath(QStringLiteral("long.wav"));
    // A half-hour file keeps a job busy; the quick ones may end before the signal.
    QVERIFY(MakeSilence(long1, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    const QString quick1 = sources.filePath(QStringLiteral("quick1.wav"));
    const QString quick2 = sources.filePath(QStringLiteral("quick2.wav"));
    QVERIFY(MakeTone(quick1, {"-r", "8000"}, 1));
    QVERIFY(MakeTone(quick2, {"-r", "8000"}, 3));
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    const QStringList arguments{"-j", "2", "-o", m_out.path(), long1, quick1, quick2};
    if (signalNumber == SIGPIPE) {
        // As "sonvale-cli ... 2>&1 | head -1": the second progress line
        // meets a closed pipe while the long file is still converting.
        cli.start(QStringLiteral("bash"), QStringList{"-c",
                                                      "\"$0\" \"$@\" 2>&1 | head -1 > /dev/null; "
                                                      "exit ${PIPESTATUS[0]}",
                                                      QStringLiteral(SONVALE_CLI)} +
                                              arguments);
    } else {
        cli.start(QStringLiteral(SONVALE_CLI), arguments);
        QVERIFY(cli.waitForStarted());
        // The long file's conversion is under way.
        QTRY_VERIFY_WITH_TIMEOUT(
            !PartialOutputs(m_out.path()).filter(QStringLiteral(".long.")).isEmpty() &&
                QFileInfo(m_out.filePath(
                              PartialOutputs(m_out.path()).filter(QStringLiteral(".long."))[0]))
                        .size() > 0,
            20000);
        ::kill(static_cast<pid_t>(cli.processId()), signalNumber);
    }
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    // 128 plus the signal's number, from a normal exit.
    QCOMPARE(cli.exitCode(), 128 + signalNumber);
    QCOMPARE(ProcessesMentioning(sources.path()), QList<int>());
    // Quick files may be done before the signal; nothing half-done stays.
    for (const QString& entry : TreeOf(m_out.path()))
        QVERIFY2(entry.startsWith(QStringLiteral("quick")), qPrintable(entry));
    NothingLeftBehind();
}

void TestCli::ctrlZHoldsTheTools() {
    QTemporaryDir sources;
    const QString wav = sources.filePath(QStringLiteral("long.wav"));
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    // In a group of its own under this test, as a shell's job is.
    cli.setChildProcessModifier([] { ::setpgid(0, 0); });
    cli.start(QStringLiteral(SONVALE_CLI), {"-o", m_out.path(), wav});
    QVERIFY(cli.waitForStarted());
    const int program = static_cast<int>(cli.processId());
    // Two processes name the file: the program and its converter.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesMentioning(wav).size(), 2, 20000);
    QList<int> converters = ProcessesMentioning(wav);
    converters.removeOne(program);
    QCOMPARE(converters.size(), 1);
    // The state letter follows the ") " that ends the command name in /proc/<pid>/stat.
    // lastIndexOf finds the closing parenthesis even when the name holds one. A process that is
    // gone gives '?'.
    auto state = [](int pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return '?';
        const QByteArray line = stat.readAll();
        return line.at(line.lastIndexOf(')') + 2);
    };
    ::kill(program, SIGTSTP);
    // Ctrl-Z's signal is sent to the program only, and both the program and its converter must
    // reach 'T'.
    QTRY_COMPARE(state(program), 'T');
    QTRY_COMPARE(state(converters[0]), 'T');
    ::kill(program, SIGCONT);
    QTRY_VERIFY(state(program) != 'T');
    QTRY_VERIFY(state(converters[0]) != 'T');
    ::kill(program, SIGTERM);
    QVERIFY(cli.waitForFinished(20000));
    // 143 is 128 plus SIGTERM's 15.
    QCOMPARE(cli.exitCode(), 143);
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    NothingLeftBehind();
}

void TestCli::killedRunsLeftoversSweptLiveRunsKept() {
    QTemporaryDir sources;
    const QString killed = sources.filePath(QStringLiteral("killed.wav"));
    const QString live = sources.filePath(QStringLiteral("live.wav"));
    // Long enough that both converters are still at work when the next run
    // comes along, however quick the machine.
    for (const QString& wav : {killed, live})
        QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 7200));
    // The engine that runs the sox program leaves work folders too.
    auto start = [&](QProcess& cli, const QString& wav) {
        cli.setProcessEnvironment(Environment());
        // The process engine with one file per run, so each run has its own converter and work
        // folder.
        cli.start(QStringLiteral(SONVALE_CLI), {"--engine", "process", "-o", m_out.path(), wav});
        QVERIFY(cli.waitForStarted());
    };
    QProcess liveRun;
    start(liveRun, live);
    QProcess killedRun;
    start(killedRun, killed);
    QTRY_COMPARE_WITH_TIMEOUT(PartialOutputs(m_out.path()).size(), 2, 20000);
    // Four processes: two programs and their two converters.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesMentioning(sources.path()).size(), 4, 20000);
    const QStringList runFolders = QDir(m_temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(runFolders.size(), 2);
    // QProcess::kill gives the program no chance to clean up.
    killedRun.kill();
    QVERIFY(killedRun.waitForFinished(20000));
    QTRY_COMPARE(ProcessesMentioning(killed), QList<int>());
    // What it left stays until a later run comes along.
    QCOMPARE(PartialOutputs(m_out.path()).size(), 2);
    QCOMPARE(QDir(m_temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
    QTest::qWait(2100);  // older than any live run's moment before it locks

    // The next run, with the engine that makes no work folder of its own.
    const Finished next =
        RunCli({"-o", m_out.path(), m_in.filePath(QStringLiteral("tree/top.wav"))});
    QCOMPARE(next.status, 0);
    // The killed run's partial result and work folder are gone; the live
    // run's are where they were.
    const QStringList partials = PartialOutputs(m_out.path());
    QCOMPARE(partials.size(), 1);
    QVERIFY(partials[0].startsWith(QStringLiteral(".live.")));
    QCOMPARE(QDir(m_temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    // The live run and its converter go on.
    QCOMPARE(ProcessesMentioning(live).size(), 2);
    ::kill(static_cast<pid_t>(liveRun.processId()), SIGTERM);
    QVERIFY(liveRun.waitForFinished(20000));
    // 143 is 128 plus SIGTERM's 15.
    QCOMPARE(liveRun.exitCode(), 143);
    QCOMPARE(TreeOf(m_out.path()), QStringList{"top.mp3"});
    NothingLeftBehind();
}

void TestCli::noexecWorkFolderGivesWay() {
    QTemporaryDir scratch;
    const QString noexec = scratch.filePath(QStringLiteral("noexec"));
    QVERIFY(QDir().mkpath(noexec));
    // Mounting needs privileges, so the slot is skipped where the tmpfs cannot be mounted.
    if (QProcess::execute(QStringLiteral("mount"),
                          {"-t", "tmpfs", "-o", "noexec,size=16m", "tmpfs", noexec}) != 0)
        QSKIP("a noexec file system cannot be mounted here");
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    // A private runtime folder that the program may turn to when TEMP cannot run tools.
    QVERIFY(QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment environment = Environment();
    environment.insert(QStringLiteral("TEMP"), noexec);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    const Finished run = RunCli(
        {"--engine", "process", "-o", m_out.path(), m_in.filePath(QStringLiteral("tree/top.wav"))},
        &environment);
    QCOMPARE(run.status, 0);
    CheckMp3(m_out.filePath(QStringLiteral("top.mp3")), 0.5, 128);
    // Both folders are empty after the run, whichever one it used.
    QCOMPARE(TreeOf(noexec), QStringList());
    QCOMPARE(TreeOf(runtime), QStringList());

    // With nowhere to run them, the reason says why and what to do.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // With no runtime folder and HOME on the same noexec mount, there is nowhere left to turn.
    environment.insert(QStringLiteral("HOME"), noexec);
    const Finished nowhere = RunCli(
        {"--engine", "process", "-o", m_out.path(), m_in.filePath(QStringLiteral("tree/top.wav"))},
        &environment);
    // Unmounted before the checks, which may return early.
    QProcess::execute(QStringLiteral("umount"), {noexec});
    QCOMPARE(nowhere.status, 1);
    // Every file is named as not converted, with the reason.
    QVERIFY2(nowhere.errors.contains(QStringLiteral("0 converted, 1 failed")),
             qPrintable(nowhere.errors));
    QVERIFY2(nowhere.errors.contains(QStringLiteral("tools cannot be run from %1 (mounted noexec); "
                                                    "set TEMP to another folder")
                                         .arg(noexec)),
             qPrintable(nowhere.errors));
}

void TestCli::takenWorkFolderGivesWay() {
    // Another user's squatter at the private work folder's name, in TMPDIR.
    QTemporaryDir scratch;
    // A plain file under the name the program's private work folder would take in TMPDIR.
    const QString taken = scratch.filePath(QStringLiteral("sonvale-%1").arg(::getuid()));
    WriteFile(taken, "not yours");
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment environment = Environment();
    // TEMP is removed, so TMPDIR is the temporary folder in play.
    environment.remove(QStringLiteral("TEMP"));
    environment.insert(QStringLiteral("TMPDIR"), scratch.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    const Finished run = RunCli(
        {"--engine", "process", "-o", m_out.path(), m_in.filePath(QStringLiteral("tree/top.wav"))},
        &environment);
    QCOMPARE(run.status, 0);
    CheckMp3(m_out.filePath(QStringLiteral("top.mp3")), 0.5, 128);
    // The file in the way is left as it was.
    QCOMPARE(FileBytes(taken), QByteArray("not yours"));
    QCOMPARE(TreeOf(runtime), QStringList());
    // Nothing else is made in TMPDIR, and nothing is left in the runtime folder.
    QCOMPARE(TreeOf(scratch.path()), (QStringList{QStringLiteral("runtime/"),
                                                  QStringLiteral("sonvale-%1").arg(::getuid())}));
}

void TestCli::hugeJobCountsCappedAndSaid_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("pool") << QStringLiteral("pool");
    QTest::newRow("process") << QStringLiteral("process");
}

void TestCli::hugeJobCountsCappedAndSaid() {
    QFETCH(QString, engine);
    // One file more than may run at once, so that the cap is what applies.
    const int cap = 4 * std::max(1, QThread::idealThreadCount());
    QTemporaryDir sources;
    // cap + 1 files: with 8 processors the cap is 32, so 33 files.
    for (int i = 0; i <= cap; ++i)
        ToneIn(sources.path(), QStringLiteral("t%1.wav").arg(i), 0.2,
               {"-r", "8000", "-c", "1", "-b", "16"});
    const Finished run =
        RunCli({"--engine", engine, "-j", "100000", "-o", m_out.path(), sources.path()});
    QCOMPARE(run.status, 0);
    const QString note =
        QStringLiteral("sonvale-cli: -j 100000: at most %1 at once (4 per processor)\n").arg(cap);
    // The capping note appears exactly once.
    QCOMPARE(run.errors.count(note), 1);
    QVERIFY2(run.errors.contains(QStringLiteral("%1 converted, 0 failed").arg(cap + 1)),
             qPrintable(run.errors));
    QCOMPARE(QDir(m_out.path()).entryList({QStringLiteral("*.mp3")}, QDir::Files).size(), cap + 1);
    NothingLeftBehind();
    // A -j that fits is taken as it is, and not remarked on.
    QDir(m_out.path()).removeRecursively();
    QDir().mkpath(m_out.path());
    const Finished fits =
        RunCli({"--engine", engine, "-j", "2", "-o", m_out.path(), sources.path()});
    QCOMPARE(fits.status, 0);
    QVERIFY2(!fits.errors.contains(QStringLiteral("at once")), qPrintable(fits.errors));
}

void TestCli::jsonJobsAreThoseRunAtOnce_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("dryRun");
    // Fewer files than -j asks for, and more than the processors allow.
    const int beyondCap = 4 * std::max(1, QThread::idealThreadCount()) + 1;
    QTest::newRow("3 files") << 3 << false;
    QTest::newRow("3 files, dry run") << 3 << true;
    QTest::newRow("more than the cap") << beyondCap << false;
    QTest::newRow("more than the cap, dry run") << beyondCap << true;
}

void TestCli::jsonJobsAreThoseRunAtOnce() {
    QFETCH(int, files);
    QFETCH(bool, dryRun);
    constexpr int asked = 9;
    QTemporaryDir sources;
    for (int i = 0; i < files; ++i)
        ToneIn(sources.path(), QStringLiteral("t%1.wav").arg(i), 0.2,
               {"-r", "8000", "-c", "1", "-b", "16"});
    QStringList arguments{"--json", "-j", QString::number(asked), "-o", m_out.path()};
    if (dryRun) arguments << QStringLiteral("--dry-run");
    const Finished run = RunCli(arguments + QStringList{sources.path()});
    QCOMPARE(run.status, 0);
    const QJsonObject document = QJsonDocument::fromJson(run.output.toUtf8()).object();
    QCOMPARE(document[QStringLiteral("totals")].toObject()[QStringLiteral("files")].toInt(), files);
    // Jobs are the smallest of what was asked, the cap and the file count: 3 files give 3, and on
    // one processor the cap of 4 wins over 9 and 5.
    const int expected = std::min({asked, 4 * std::max(1, QThread::idealThreadCount()), files});
    QCOMPARE(document[QStringLiteral("options")].toObject()[QStringLiteral("jobs")].toInt(-1),
             expected);
    NothingLeftBehind();
}

void TestCli::scriptingOptions_data() {
    // IN stands for the sources' folder, OUT for the output folder.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("list");  // written to "list.txt" and given on standard input
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QString>("said");
    // A blank line in the list is skipped.
    QTest::newRow("a list, one per line")
        << QStringList{"-o", "OUT", "--files-from", "LIST"}
        << QByteArray("IN/tree/top.wav\n\nIN/tree/a/one.wav\n") << 0
        << QStringList{"one.mp3", "top.mp3"} << "2 converted, 0 failed";
    // The list comes on standard input, NUL-ended, beside a path given as an argument.
    QTest::newRow("a list ending in NUL on standard input, beside arguments")
        << QStringList{"-o", "OUT", "-0", "--files-from", "-", "IN/loose.WAV"}
        << QByteArray("IN/tree/a/b/two.wav\0IN/tree/top.wav\0", 38) << 0
        << QStringList{"loose.mp3", "top.mp3", "two.mp3"} << "3 converted, 0 failed";
    // With --base, results keep their folders relative to the base.
    QTest::newRow("files below a base keep their folders")
        << QStringList{"-o", "OUT", "--keep-tree", "--base", "IN/tree", "--files-from", "LIST"}
        << QByteArray("IN/tree/a/b/two.wav\nIN/tree/top.wav\n") << 0
        << QStringList{"a/", "a/b/", "a/b/two.mp3", "top.mp3"} << "2 converted";
    // A file outside the base fails with the reason, and nothing is written.
    QTest::newRow("a file outside the base is refused")
        << QStringList{"-o", "OUT", "--keep-tree", "--base", "IN/tree/a", "IN/tree/top.wav"}
        << QByteArray() << 1 << QStringList{} << "(it is not below the --base folder IN/tree/a)";
    QTest::newRow("verbose names the converter's command and its time")
        << QStringList{"-v", "-o", "OUT", "IN/tree/top.wav"} << QByteArray() << 0
        << QStringList{"top.mp3"} << "'-C' '128' '--comment' ''";
    QTest::newRow("a prefix of a long option")
        << QStringList{"--bit=64", "--out", "OUT", "IN/tree/top.wav"} << QByteArray() << 0
        << QStringList{"top.mp3"} << "1 converted";
}

void TestCli::scriptingOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, list);
    QFETCH(int, status);
    QFETCH(QStringList, results);
    QFETCH(QString, said);
    list.replace("IN", QFile::encodeName(m_in.path()));
    // The list is always written to list.txt and given on standard input; each row picks one with
    // LIST or "-".
    WriteFile(m_config.filePath(QStringLiteral("list.txt")), list);
    for (QString& argument : arguments) {
        argument.replace(QStringLiteral("LIST"), m_config.filePath(QStringLiteral("list.txt")));
        argument.replace(QStringLiteral("IN"), m_in.path());
        argument.replace(QStringLiteral("OUT"), m_out.path());
    }
    said.replace(QStringLiteral("IN"), m_in.path());
    const Finished run = RunCli(arguments, nullptr, {}, list);
    // Removed before the checks, so the configuration folder is empty for NothingLeftBehind.
    QFile::remove(m_config.filePath(QStringLiteral("list.txt")));
    QCOMPARE(run.status, status);
    QVERIFY2(run.errors.contains(said), qPrintable(run.errors));
    QCOMPARE(TreeOf(m_out.path()), results);
    NothingLeftBehind();
}

void TestCli::dryRunWritesNothing() {
    // A file of the user's own where the result would go.
    WriteFile(m_out.filePath(QStringLiteral("top.mp3")), "the user's own");
    const QString top = m_in.filePath(QStringLiteral("tree/top.wav"));
    const QString missing = m_in.filePath(QStringLiteral("missing.wav"));
    const QStringList before = TreeOf(m_out.path());
    const Finished run = RunCli({"-n", "-o", m_out.path(), top, top, missing});
    QCOMPARE(run.status, 1);
    // The plan goes to standard output: the result is renamed around the user's file, the
    // duplicate is skipped and the missing file fails.
    QCOMPARE(run.output, QStringLiteral("%1 -> %2/top (2).mp3\nskipped: %1 (listed twice)\n"
                                        "failed: %3 (not found)\n")
                             .arg(top, m_out.path(), missing));
    QCOMPARE(TreeOf(m_out.path()), before);
    // The user's file is untouched.
    QCOMPARE(FileBytes(m_out.filePath(QStringLiteral("top.mp3"))), QByteArray("the user's own"));
    NothingLeftBehind();

    // As a document for scripts, and with nothing unusable, a success.
    const Finished json = RunCli({"--dry-run", "--json", "-o", m_out.path(), top});
    QCOMPARE(json.status, 0);
    const QJsonObject document = QJsonDocument::fromJson(json.output.toUtf8()).object();
    const QJsonObject file = document[QStringLiteral("files")].toArray().at(0).toObject();
    QCOMPARE(file[QStringLiteral("result")].toString(),
             m_out.filePath(QStringLiteral("top (2).mp3")));
    // A result that has to be renamed is reported as "renamed".
    QCOMPARE(file[QStringLiteral("status")].toString(), QStringLiteral("renamed"));
    QCOMPARE(document[QStringLiteral("options")].toObject()[QStringLiteral("dryRun")].toBool(),
             true);
    QCOMPARE(TreeOf(m_out.path()), before);
    NothingLeftBehind();
}

void TestCli::skipExistingResumesARun() {
    QTemporaryDir sources;
    QStringList names{"a.wav", "b.wav", "c.wav"};
    for (const QString& name : names)
        QVERIFY(MakeTone(sources.filePath(name), {"-r", "8000"}, 0.5));
    QCOMPARE(RunCli({"-o", m_out.path(), sources.path()}).status, 0);
    // Interrupted before c was done; b recorded again since.
    QVERIFY(QFile::remove(m_out.filePath(QStringLiteral("c.mp3"))));
    // A second's wait, so the remade b.wav is clearly later than b.mp3, and b is converted again.
    QTest::qWait(1100);
    QVERIFY(MakeTone(sources.filePath(QStringLiteral("b.wav")), {"-r", "8000"}, 0.8));
    const QByteArray aBefore = FileBytes(m_out.filePath(QStringLiteral("a.mp3")));
    const Finished run = RunCli({"--skip-existing", "--json", "-o", m_out.path(), sources.path()});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.errors.contains(QStringLiteral("2 converted, 0 failed, 0 renamed, 1 skipped")),
             qPrintable(run.errors));
    QCOMPARE(TreeOf(m_out.path()), (QStringList{"a.mp3", "b.mp3", "c.mp3"}));
    QCOMPARE(FileBytes(m_out.filePath(QStringLiteral("a.mp3"))), aBefore);
    CheckMp3(m_out.filePath(QStringLiteral("b.mp3")), 0.8, 128);
    const QJsonObject document = QJsonDocument::fromJson(run.output.toUtf8()).object();
    QStringList statuses;
    for (const QJsonValue& file : document[QStringLiteral("files")].toArray())
        statuses << file[QStringLiteral("status")].toString();
    // In list order: a skipped, then b and c converted.
    QCOMPARE(statuses, (QStringList{"skipped", "converted", "converted"}));
    const QJsonObject totals = document[QStringLiteral("totals")].toObject();
    QCOMPARE(totals[QStringLiteral("skipped")].toInt(), 1);
    QCOMPARE(totals[QStringLiteral("converted")].toInt(), 2);
    QCOMPARE(totals[QStringLiteral("files")].toInt(), 3);
    QVERIFY(
        document[QStringLiteral("files")].toArray().at(1)[QStringLiteral("seconds")].toDouble() >
        0);
    NothingLeftBehind();
}

namespace {

// What FFprobe reads of the title tag.
QString TitleOf(const QString& path) {
    QByteArray output;
    // ffprobe prints only the title's value; an empty title comes back when ffprobe fails.
    if (!RunSucceeds(
            QStringLiteral("ffprobe"),
            {"-v", "error", "-show_entries", "format_tags=title", "-of", "default=nw=1:nk=1", path},
            &output))
        return {};
    return QString::fromUtf8(output).trimmed();
}

// Whether the MP3's first frame is LAME's Xing frame, which SoX has it
// write for VBR, or its Info frame, which a fixed rate's result is given.
QByteArray LameHeaderKind(const QString& path) {
    const QByteArray bytes = FileBytes(path);
    // After any ID3v2 tag: a 10-byte header and a sync-safe size.
    qsizetype start = 0;
    // The ID3v2 size is four bytes of seven bits each: bytes 0, 0, 2, 1 give (2 << 7) | 1 = 257,
    // so the frame starts at 10 + 257 = 267.
    if (bytes.startsWith("ID3") && bytes.size() > 10)
        start = 10 + ((bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7 |
                      (bytes[9] & 0x7f));
    // The frame's first 200 bytes are searched for the tag word.
    const QByteArray frame = bytes.mid(start, 200);
    if (frame.contains("Xing")) return "Xing";
    if (frame.contains("Info")) return "Info";
    return {};
}

}  // namespace

void TestCli::targetsTheUserAsksFor_data() {
    QTest::addColumn<QStringList>("source");  // SoX's output options for a FLAC source
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("sampleRate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QByteArray>("lameHeader");
    QTest::addColumn<QString>("note");
    const QStringList mono44{"-r", "44100", "-c", "1"};
    // By default a 44.1 kHz mono source becomes 48 kHz stereo; a fixed rate gives an Info frame.
    QTest::newRow("the window's MP3 by default")
        << mono44 << QStringList{"-b", "192"} << 48000 << 2 << QByteArray("Info") << QString();
    QTest::newRow("44.1 kHz mono kept, V2")
        << mono44 << QStringList{"-b", "V2", "--sample-rate", "keep", "--channels", "keep"} << 44100
        << 1 << QByteArray("Xing") << QString();
    QTest::newRow("V0 at 48 kHz stereo")
        << mono44 << QStringList{"-b", "V0"} << 48000 << 2 << QByteArray("Xing") << QString();
    QTest::newRow("96 kHz kept: the nearest an MP3 holds")
        << QStringList{"-r", "96000", "-c", "2"} << QStringList{"--sample-rate", "keep"} << 48000
        << 2 << QByteArray("Info")
        << QStringLiteral(
               "an MP3 cannot hold the source's sample rate (96000 Hz); the result "
               "has 48000 Hz");
    QTest::newRow("6 channels kept: two")
        << QStringList{"-r", "48000", "-c", "6"} << QStringList{"--channels", "keep", "-b", "V4"}
        << 48000 << 2 << QByteArray("Xing")
        << QStringLiteral("an MP3 cannot hold the source's 6 channels; the result has 2");
    QTest::newRow("mono at 22.05 kHz asked")
        << QStringList{"-r", "44100", "-c", "2"}
        << QStringList{"-b", "64", "--sample-rate", "22050", "--channels", "1"} << 22050 << 1
        << QByteArray("Info") << QString();
}

void TestCli::targetsTheUserAsksFor() {
    QFETCH(QStringList, source);
    QFETCH(QStringList, options);
    QFETCH(int, sampleRate);
    QFETCH(int, channels);
    QFETCH(QByteArray, lameHeader);
    QFETCH(QString, note);
    QTemporaryDir sources;
    const QString flac = sources.filePath(QStringLiteral("take.flac"));
    // A FLAC with a TITLE comment, whose title must reach the MP3 under both engines.
    QVERIFY(RunMaking(QStringList{"sox", "-n", "--comment", "TITLE=Take one"} + source +
                          QStringList{kOutputMark, "synth", "2.5", "sine", "440"},
                      flac));
    for (const char* engine : {"pool", "process"}) {
        QTemporaryDir out;
        const Finished run =
            RunCli(QStringList{"--engine", engine, "-o", out.path(), flac} + options);
        QCOMPARE(run.status, 0);
        const QString result = out.filePath(QStringLiteral("take.mp3"));
        const AudioFacts facts = DescribeAudio(result);
        QCOMPARE(facts.codec, QStringLiteral("mp3"));
        QCOMPARE(facts.sampleRate, sampleRate);
        QCOMPARE(facts.channels, channels);
        QVERIFY2(qAbs(facts.seconds - 2.5) < 0.1, qPrintable(QString::number(facts.seconds)));
        QCOMPARE(LameHeaderKind(result), lameHeader);
        QCOMPARE(TitleOf(result), QStringLiteral("Take one"));
        if (note.isEmpty())
            QVERIFY2(!run.errors.contains(QStringLiteral("note:")), qPrintable(run.errors));
        else
            QVERIFY2(run.errors.contains(QStringLiteral("note: %1: %2").arg(flac, note)),
                     qPrintable(run.errors));
    }
    NothingLeftBehind();
}

void TestCli::skipExistingOnlyTakesTheSameTarget() {
    QTemporaryDir sources;
    const QString wav = sources.filePath(QStringLiteral("a.wav"));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "1"}, 1));
    const QString result = m_out.filePath(QStringLiteral("a.mp3"));
    // A first result at 192 kbps, whose bytes the final result must differ from.
    QCOMPARE(RunCli({"-b", "192", "-o", m_out.path(), wav}).status, 0);
    const QByteArray at192 = FileBytes(result);
    struct Step {
        QStringList options;
        bool skipped;
    };
    // The same target is done; any other converts again, over our own result.
    const QList<Step> steps{{{"-b", "192"}, true},
                            {{"-b", "320"}, false},
                            {{"-b", "320"}, true},
                            {{"-b", "320", "--sample-rate", "keep"}, false},
                            {{"-b", "320", "--sample-rate", "keep", "--channels", "keep"}, false},
                            {{"-b", "V2", "--sample-rate", "keep", "--channels", "keep"}, false},
                            {{"-b", "V2", "--sample-rate", "keep", "--channels", "keep"}, true}};
    for (const Step& step : steps) {
        QTest::qWait(20);
        const Finished run =
            RunCli(QStringList{"--skip-existing", "-o", m_out.path(), wav} + step.options);
        QCOMPARE(run.status, 0);
        const QString expected = step.skipped
                                     ? QStringLiteral("0 converted, 0 failed, 0 renamed, 1 skipped")
                                     : QStringLiteral("1 converted, 0 failed, 0 renamed");
        QVERIFY2(run.errors.contains(expected), qPrintable(step.options.join(u' ') + run.errors));
    }
    QCOMPARE(TreeOf(m_out.path()), QStringList{"a.mp3"});
    QVERIFY(FileBytes(result) != at192);
    // The last target kept the source's 44.1 kHz mono.
    QCOMPARE(DescribeAudio(result).sampleRate, 44100);
    QCOMPARE(DescribeAudio(result).channels, 1);
    NothingLeftBehind();
}

void TestCli::emptySelectionFailsWithAHint() {
    QTemporaryDir podcasts;
    const QString episode = podcasts.filePath(QStringLiteral("episode.mp3"));
    QCOMPARE(
        RunTool(QStringLiteral("sox"), {m_in.filePath(QStringLiteral("tree/top.wav")), episode}),
        0);
    // The folder holds only an MP3, which the default selection does not take.
    const Finished run = RunCli({"-o", m_out.path(), podcasts.path()});
    QCOMPARE(run.status, 1);
    // Fails with status 1 and a hint naming the option that would take the file.
    QVERIFY2(
        run.errors.contains(QStringLiteral("no *.wav files under %1; -e mp3 takes the MP3 files")
                                .arg(podcasts.path())),
        qPrintable(run.errors));
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    NothingLeftBehind();
}

void TestCli::severalExtensionsTakenInOneWalk_data() {
    QTest::addColumn<QStringList>("extensions");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QStringList>("results");
    const QStringList wavAndFlac{"a.wav", "b.flac"};
    const QStringList wavAndFlacResults{"a.mp3", "b.mp3"};
    // wav and flac, given in one list or repeated, with dots and capitals alike, select the same
    // two files.
    QTest::newRow("separated by a comma")
        << QStringList{"-e", "wav,flac"} << 0 << wavAndFlac << wavAndFlacResults;
    QTest::newRow("repeated") << QStringList{"-e", "wav", "-e", "flac"} << 0 << wavAndFlac
                              << wavAndFlacResults;
    QTest::newRow("dots and capitals")
        << QStringList{"--extension=.WAV,.Flac"} << 0 << wavAndFlac << wavAndFlacResults;
    QTest::newRow("one alone, as before")
        << QStringList{"-e", "flac"} << 0 << QStringList{"b.flac"} << QStringList{"b.mp3"};
    // The text file fails; no file is taken twice for matching twice.
    QTest::newRow("every file among others") << QStringList{"-e", "wav", "-e", "*,flac"} << 1
                                             << QStringList{"a.wav", "b.flac", "c.ogg", "d.txt"}
                                             << QStringList{"a.mp3", "b.mp3", "c.mp3"};
}

void TestCli::severalExtensionsTakenInOneWalk() {
    QFETCH(QStringList, extensions);
    QFETCH(int, status);
    QFETCH(QStringList, taken);
    QFETCH(QStringList, results);
    QTemporaryDir sources;
    ToneIn(sources.path(), QStringLiteral("a.wav"), 0.3);
    ToneIn(sources.path(), QStringLiteral("sub/b.flac"), 0.4);
    ToneIn(sources.path(), QStringLiteral("c.ogg"), 0.3);
    WriteFile(sources.filePath(QStringLiteral("d.txt")), "not audio");
    const Finished run = RunCli(QStringList{"--json", "-o", m_out.path()} + extensions +
                                QStringList{sources.path()});
    QCOMPARE(run.status, status);
    QCOMPARE(TreeOf(m_out.path()), results);
    // a.mp3 is only checked where a.wav was taken; b.mp3 is made in every row.
    if (results.contains(QStringLiteral("a.mp3")))
        CheckMp3(m_out.filePath(QStringLiteral("a.mp3")), 0.3, 128);
    CheckMp3(m_out.filePath(QStringLiteral("b.mp3")), 0.4, 128);
    const QJsonObject document = QJsonDocument::fromJson(run.output.toUtf8()).object();
    QStringList listed;
    for (const QJsonValue& file : document[QStringLiteral("files")].toArray())
        listed << QFileInfo(file[QStringLiteral("source")].toString()).fileName();
    listed.sort();
    QCOMPARE(listed, taken);
    // A file matched by two patterns is taken once, not reported as listed twice.
    QVERIFY2(!run.errors.contains(QStringLiteral("listed twice")), qPrintable(run.errors));
    NothingLeftBehind();
}

void TestCli::emptySelectionHintNamesEveryExtension() {
    QTemporaryDir podcasts;
    QCOMPARE(RunTool(QStringLiteral("sox"), {m_in.filePath(QStringLiteral("tree/top.wav")),
                                             podcasts.filePath(QStringLiteral("episode.mp3"))}),
             0);
    // Two extensions are joined with "or"; three use commas, then "or".
    for (const auto& [extensions, named] :
         {std::pair{QStringList{"-e", "wav,flac"}, QStringLiteral("*.wav or *.flac")},
          std::pair{QStringList{"-e", "wav", "-e", "flac,ogg"},
                    QStringLiteral("*.wav, *.flac or *.ogg")}}) {
        const Finished run =
            RunCli(QStringList{"-o", m_out.path()} + extensions + QStringList{podcasts.path()});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.errors.contains(QStringLiteral("no %1 files under %2; -e mp3 takes the MP3 "
                                                    "files")
                                         .arg(named, podcasts.path())),
                 qPrintable(run.errors));
    }
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    NothingLeftBehind();
}

void TestCli::dryRunReadsEachSource_data() {
    QTest::addColumn<QString>("name");
    // A command that makes the file at OUT; empty for the bytes below.
    QTest::addColumn<QStringList>("maker");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("failure");  // empty: listed as converted
    const QStringList tone{"sox", "-n",    "-r",  "44100", "-c", "2",
                           "OUT", "synth", "0.4", "sine",  "440"};
    QTest::newRow("empty wav") << "empty.wav" << QStringList() << QByteArray()
                               << "the file is empty";
    QTest::newRow("text named wav")
        << "notes.wav" << QStringList() << QByteArray("Shopping: milk, eggs\n")
        << "not a WAV file (no RIFF header)";
    // "trim 0 0" leaves a WAV with a header and no samples.
    QTest::newRow("wav without audio")
        << "silent.wav"
        << QStringList{"sox", "-n", "-r", "44100", "-c", "2", "OUT", "trim", "0", "0"}
        << QByteArray() << "the source holds no audio";
    QTest::newRow("good wav") << "good.wav" << tone << QByteArray() << "";
    QTest::newRow("flac") << "song.flac" << tone << QByteArray() << "";
    QTest::newRow("mp3") << "song.mp3" << tone << QByteArray() << "";
    QTest::newRow("ogg") << "song.ogg" << tone << QByteArray() << "";
    QTest::newRow("aiff") << "song.aiff" << tone << QByteArray() << "";
    QTest::newRow("au") << "song.au" << tone << QByteArray() << "";
    // Content decides before the name, for SoX as for the readers.
    QTest::newRow("flac named wav")
        << "flac.wav" << QStringList{"sox", "-n",    "-r",  "44100", "-t", "flac",
                                     "OUT", "synth", "0.4", "sine",  "440"}
        << QByteArray() << "";
}

void TestCli::dryRunReadsEachSource() {
    QFETCH(QString, name);
    QFETCH(QStringList, maker);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, failure);
    QTemporaryDir sources;
    const QString source = sources.filePath(name);
    if (maker.isEmpty())
        WriteFile(source, bytes);
    else
        QVERIFY(RunMaking(maker, source));
    const QByteArray sourceBefore = FileBytes(source);
    const QString trace = m_config.filePath(QStringLiteral("trace"));
    // Without strace the run goes untraced and a warning says so.
    const bool traced = StraceWorks();
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    const QStringList arguments{QStringLiteral(SONVALE_CLI), "-n", "-o", m_out.path(), source};
    if (traced)
        cli.start(QStringLiteral("strace"),
                  QStringList{"-f", "-qq", "-e", "trace=execve", "-o", trace} + arguments);
    else
        cli.start(arguments.first(), arguments.mid(1));
    QVERIFY(cli.waitForFinished(60000));
    const QString output = QString::fromUtf8(cli.readAllStandardOutput());
    const QString expected =
        failure.isEmpty()
            ? QStringLiteral("%1 -> %2\n")
                  .arg(source, m_out.filePath(QFileInfo(name).completeBaseName() + ".mp3"))
            : QStringLiteral("failed: %1 (%2)\n").arg(source, failure);
    QCOMPARE(output, expected);
    QCOMPARE(cli.exitCode(), failure.isEmpty() ? 0 : 1);
    QCOMPARE(TreeOf(m_out.path()), QStringList());
    QCOMPARE(TreeOf(sources.path()), QStringList{name});
    QCOMPARE(FileBytes(source), sourceBefore);
    if (traced) {
        // Only the program itself is run: no converter, no probe.
        const QString calls = QString::fromUtf8(FileBytes(trace));
        QFile::remove(trace);
        // One execve: the program itself, so the dry run reads each source without starting a
        // tool.
        QCOMPARE(calls.count(QStringLiteral("execve(")), 1);
    } else {
        qWarning("strace cannot trace here: the programs run are not checked");
    }
    NothingLeftBehind();
}

void TestCli::sourceOpenedOnce_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("bitRate");
    QTest::newRow("pool, fixed rate") << "pool"
                                      << "128";
    QTest::newRow("pool, the source's own rate") << "pool"
                                                 << "same";
    QTest::newRow("process, fixed rate") << "process"
                                         << "128";
    QTest::newRow("process, the source's own rate") << "process"
                                                    << "same";
}

// Every reader and tool (the length, signal and tags, the probe, the
// converter) reads the source through the one opening that was checked: its
// name is opened once, whatever the engine.
void TestCli::sourceOpenedOnce() {
    QFETCH(QString, engine);
    QFETCH(QString, bitRate);
    if (!StraceWorks()) QSKIP("strace cannot trace here");
    QTemporaryDir sources;
    const QString source = sources.filePath(QStringLiteral("take.mp3"));
    // An MP3 source at 160 kbps with a comment, so "same" has a rate to keep and there are tags to
    // read.
    QVERIFY(RunMaking({"sox", "-n", "-r", "44100", "-c", "2", "-C", "160", "--comment", "A take",
                       "OUT", "synth", "1", "sine", "440"},
                      source));
    const QString trace = m_config.filePath(QStringLiteral("opens"));
    QProcess cli;
    cli.setProcessEnvironment(Environment());
    // Every open call by the program and its children is recorded.
    cli.start(QStringLiteral("strace"),
              {"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, SONVALE_CLI, "--engine",
               engine, "-b", bitRate, "-o", m_out.path(), source});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    QVERIFY(QFileInfo::exists(m_out.filePath(QStringLiteral("take.mp3"))));
    const QStringList calls = QString::fromUtf8(FileBytes(trace)).split(u'\n');
    QFile::remove(trace);
    const QString quoted = u'"' + source + u'"';
    QStringList opens;
    for (const QString& call : calls)
        if (call.contains(quoted)) opens << call;
    // The quoted path appears in exactly one open, and that open is read-only.
    QVERIFY2(opens.size() == 1, qPrintable(opens.join(u'\n')));
    QVERIFY2(opens.first().contains(QStringLiteral("O_RDONLY")), qPrintable(opens.first()));
}

void TestCli::cutRecordingConvertedWithANote_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<double>("promised");  // 0: the header tells the truth
    QTest::addColumn<bool>("rf64");
    QTest::addColumn<QString>("note");
    const QString cut =
        QStringLiteral("converted what the file holds: 28.4 of the 200.0 s its header promises");
    QTest::newRow("cut, pool") << "pool" << 200.0 << false << cut;
    QTest::newRow("cut, process") << "process" << 200.0 << false << cut;
    QTest::newRow("cut rf64, pool") << "pool" << 200.0 << true << cut;
    QTest::newRow("cut rf64, process") << "process" << 200.0 << true << cut;
    QTest::newRow("whole, pool") << "pool" << 0.0 << false << "";
    QTest::newRow("whole, process") << "process" << 0.0 << false << "";
}

void TestCli::cutRecordingConvertedWithANote() {
    QFETCH(QString, engine);
    QFETCH(double, promised);
    QFETCH(bool, rf64);
    QFETCH(QString, note);
    // The file holds 28.4 s of audio; in the cut rows its header promises 200 s.
    constexpr double kHeld = 28.4;
    QTemporaryDir sources;
    const QString source = sources.filePath(QStringLiteral("take.wav"));
    if (promised > 0)
        QVERIFY(MakeCutWave(source, kHeld, promised, rf64));
    else
        QVERIFY(MakeTone(source, {"-r", "8000", "-c", "1", "-b", "16"}, kHeld));
    const Finished run = RunCli({"--engine", engine, "--json", "-o", m_out.path(), source});
    QCOMPARE(run.status, 0);
    // The result is as long as the audio the file holds, not as the header promises.
    CheckMp3(m_out.filePath(QStringLiteral("take.mp3")), kHeld, 128);
    const QJsonObject file = QJsonDocument::fromJson(run.output.toUtf8())
                                 .object()[QStringLiteral("files")]
                                 .toArray()
                                 .at(0)
                                 .toObject();
    QCOMPARE(file[QStringLiteral("status")].toString(), QStringLiteral("converted"));
    const QJsonArray notes = file[QStringLiteral("notes")].toArray();
    if (note.isEmpty()) {
        QCOMPARE(notes.size(), 0);
        QVERIFY2(!run.errors.contains(QStringLiteral("note:")), qPrintable(run.errors));
    } else {
        // One note in the JSON and the same words on standard error.
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes.at(0).toString(), note);
        QVERIFY2(run.errors.contains(QStringLiteral("note: %1: %2").arg(source, note)),
                 qPrintable(run.errors));
    }
    NothingLeftBehind();
}

void TestCli::ratesAnMp3CannotHoldAreNoted_data() {
    QTest::addColumn<int>("chosen");
    QTest::addColumn<int>("written");
    // 8 and 24 kbps become 32, 144 becomes 128, and 40 is held as chosen.
    QTest::newRow("8") << 8 << 32;
    QTest::newRow("24") << 24 << 32;
    QTest::newRow("144") << 144 << 128;
    QTest::newRow("40 is held") << 40 << 40;
}

void TestCli::ratesAnMp3CannotHoldAreNoted() {
    QFETCH(int, chosen);
    QFETCH(int, written);
    const Finished run = RunCli({"-b", QString::number(chosen), "-o", m_out.path(),
                                 m_in.filePath(QStringLiteral("tree/top.wav")),
                                 m_in.filePath(QStringLiteral("tree/a/one.wav"))});
    QCOMPARE(run.status, 0);
    const QString note = QStringLiteral("a 48 kHz MP3 cannot hold %1 kbit/s").arg(chosen);
    // Two files are converted, but a rate that cannot be held is noted once per run: 144 gives one
    // note, and 40 none.
    QCOMPARE(run.errors.count(note), chosen == written ? 0 : 1);
    CheckMp3(m_out.filePath(QStringLiteral("top.mp3")), 0.5, written);
    CheckMp3(m_out.filePath(QStringLiteral("one.mp3")), 1, written);
}

void TestCli::gnuParallelSplitsALibraryAsOneRunWould() {
    if (QStandardPaths::findExecutable(QStringLiteral("parallel")).isEmpty())
        QSKIP("GNU parallel is not installed");
    QTemporaryDir library;
    // Seven files over three folders (i % 3), each 0.1 s longer than the last.
    for (int i = 0; i < 7; ++i)
        ToneIn(library.path(), QStringLiteral("in/%1/take %2.wav").arg(i % 3).arg(i),
               0.2 + i / 10.0, {"-r", "8000"});
    const QString in = library.filePath(QStringLiteral("in"));
    const QString one = library.filePath(QStringLiteral("one"));
    const QString shards = library.filePath(QStringLiteral("shards"));
    QVERIFY(QDir().mkpath(one) && QDir().mkpath(shards));
    // One run makes the reference tree.
    QCOMPARE(RunCli({"-q", "-o", one, "--keep-tree", in}).status, 0);
    // Two job slots on this machine, three files to each, as over ssh.
    QProcess pipeline;
    pipeline.setProcessEnvironment(Environment());
    // find lists the files NUL-separated, and parallel hands them out three at a time (3, 3, 1) to
    // runs two at once. $0 is the program, $1 the source folder, $2 the output.
    pipeline.start(QStringLiteral("bash"),
                   {"-c",
                    "find \"$1\" -name '*.wav' -print0 | parallel --will-cite -0 --pipe -N 3 -j 2 "
                    "\"$0\" -q -0 --files-from - -o \"$2\" --keep-tree --base \"$1\"",
                    QStringLiteral(SONVALE_CLI), in, shards});
    QVERIFY(pipeline.waitForFinished(180000));
    QCOMPARE(pipeline.exitCode(), 0);
    const QStringList tree = TreeOf(one);
    QCOMPARE(tree.filter(QStringLiteral(".mp3")).size(), 7);
    // The split runs must give the same tree as the single run, and the same bytes in each result.
    QCOMPARE(TreeOf(shards), tree);
    for (const QString& entry : tree)
        if (entry.endsWith(QStringLiteral(".mp3")))
            QVERIFY2(FileBytes(one + u'/' + entry) == FileBytes(shards + u'/' + entry),
                     qPrintable(entry));
    NothingLeftBehind();
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
