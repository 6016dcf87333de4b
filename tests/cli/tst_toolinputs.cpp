// SPDX-License-Identifier: GPL-3.0-or-later
// Sources whose names or contents would make SoX or FFmpeg run a shell, fetch
// a URL or wait on a FIFO, run through both engines under strace: no program
// but ours runs, no network socket is opened, every run ends, real audio
// under odd names still converts and playlists fail with the reason.
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "base/sourcefile.h"
#include "media/audiolength.h"
#include "convert/ffmpegprobe.h"
#include "convert/sox.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// How long one run over every source may take, however it goes wrong.
constexpr int kRunLimitMs = 120000;
// Every real source is a tone of this length, and a converted result passes when its measured
// length is within kLengthTolerance of it, so anywhere from 0.42 to 0.58 seconds.
constexpr double kToneSeconds = 0.5;
constexpr double kLengthTolerance = 0.08;

// What a source should come to.
struct Expectation {
    // Base name under m_sources. The checks join it to that folder to build the path that the
    // error lines are expected to name.
    QString name;
    // The result's name when it converts; empty when it must fail.
    QString result;
    // What its failure says; empty when it converts.
    QString reason;
};

// Finding strace on PATH is not enough. A trial trace of `true`, following children and writing
// its log to /dev/null, must also exit 0 before the runs are traced.
bool StraceWorks() {
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) return false;
    return RunTool(QStringLiteral("strace"), {"-f", "-qq", "-o", "/dev/null", "true"}) == 0;
}

// A program that, when run, leaves a mark: nothing may run it.
void PlantTrap(const QString& folder, const QString& name, const QString& mark) {
    // The script touches the mark file, so a trap that ran leaves a file named after the mark.
    // Permissions are set after writing, so that only the owner may read, write or run it.
    const QString path = folder + u'/' + name;
    WriteFile(path, "#!/bin/sh\ntouch '" + QFile::encodeName(mark) + "'\n");
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// One ten-second segment pointing at target, closed by ENDLIST. A reader that follows the playlist
// therefore opens exactly that one entry.
QByteArray HlsPlaylist(const QByteArray& target) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + target + "\n#EXT-X-ENDLIST\n";
}

// The programs the trace shows started, by path, and whether each start
// worked.
QStringList StartedPrograms(const QByteArray& trace) {
    // Captures execve's path and the call's result at the end of the line. Only a result of 0
    // counts, so PATH lookups that strace logs as failed (-1) are left out.
    static const QRegularExpression execve(QStringLiteral("execve\\(\"([^\"]*)\".*= (-?\\d+)"));
    QStringList programs;
    for (const QByteArray& line : trace.split('\n')) {
        // With -f, strace prefixes each line with a pid; the pattern is unanchored, so it matches
        // anyway.
        const auto match = execve.match(QString::fromLocal8Bit(line));
        if (match.hasMatch() && match.captured(2) == QStringLiteral("0"))
            programs << match.captured(1);
    }
    return programs;
}

// The lines where a network socket was asked for or reached.
QStringList NetworkLines(const QByteArray& trace) {
    // A substring match, so socket(AF_INET6, ...) and connect lines with sa_family=AF_INET are
    // both caught, while AF_UNIX sockets are not.
    QStringList lines;
    for (const QByteArray& line : trace.split('\n'))
        if (line.contains("AF_INET")) lines << QString::fromLocal8Bit(line);
    return lines;
}

// Walks root and every folder below it, hidden and system entries included, and returns full paths
// of the entries whose name matches the wildcard. An empty list means none matched.
QStringList FilesNamed(const QString& root, const QString& pattern) {
    QStringList found;
    QDirIterator it(root, {pattern}, QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next();
    return found;
}

// One conversion by the engine that runs the sox program, to its end.
struct ConversionRun {
    // Set only by Ended, or by a failed open. If it is still empty after Convert returns, the run
    // hit kRunLimitMs.
    std::optional<Outcome> outcome;
    // How many times Started fired; 0 when the task ended without launching a converter.
    int started = 0;
    QString description;
    // Copied inside the Ended handler, while the task still exists.
    QString toolMessage = {};
};
// A source that cannot be opened ends here, with its reason as the outcome and started at 0.
// Otherwise the task starts and the event loop is pumped in waits of at most 50 ms, until Ended
// sets the outcome or the run limit passes. The task is destroyed on return, which drops both
// connections, so their by-reference captures of run cannot be reached afterwards.
ConversionRun Convert(ProcessEngine& engine, const QString& source, const QString& output) {
    ConversionRun run;
    const Expected<SourceFile> opened = SourceFile::Open(source);
    if (!opened) {
        run.outcome = Fail(opened.Reason());
        return run;
    }
    // A constant 64 kbps target, so the sources' own rates never need probing here.
    std::unique_ptr<ConvertTask> task =
        engine.Convert(*opened, ConverterTarget{ConstantBitRate{64}}, output);
    run.description = task->Description();
    QObject::connect(task.get(), &EngineTask::Started, [&] { ++run.started; });
    QObject::connect(task.get(), &ConvertTask::Ended, [&](const Outcome& outcome) {
        run.outcome = outcome;
        run.toolMessage = task->ToolMessage();
    });
    // Started only after both connections exist, so neither signal can be missed.
    task->Start();
    QElapsedTimer clock;
    clock.start();
    while (!run.outcome && clock.elapsed() < kRunLimitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return run;
}

// What the run's folder holds besides the deployed converter.
QStringList LeftInRunFolder(const QString& folder) {
    // Hidden and system entries count too, so leftover links or dot files show. removeOne drops
    // only the first entry named like the converter.
    QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                              QDir::NoDotAndDotDot);
    left.removeOne(QLatin1String(kSoxProgram));
    return left;
}

}  // namespace

// Checks both the command-line program and the process engine against sources built once in
// initTestCase and shared by every row.
class TestToolInputs : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void hostileSourcesRunNothingOfTheirs_data();
    void hostileSourcesRunNothingOfTheirs();
    void converterProgramSeesOnlyLinks_data();
    void converterProgramSeesOnlyLinks();
    void linksThatCannotBeMadeStartNoConverter();

  private:
    void MakeSources();

    // Holds the sources, traps, FIFO, markers, per-row output and temp folders, and the traces.
    QTemporaryDir m_work;
    QString m_sources;
    // Holds the fake wget and curl. It is put first on PATH for the command-line runs, so a
    // download by program name would reach them.
    QString m_traps;
    // The file that the commands written inside the playlists would create if anything ran them.
    QString m_pwned;
    // Prefix of each trap's mark: a run leaves trap-ran-wget or trap-ran-curl.
    QString m_trapRan;
    // Sources as passed on the command line. Absolute paths come first, then `--`, then the names
    // that look like a URL, a pipe or an option, given relative to m_sources, which is the run's
    // working folder.
    QStringList m_arguments;
    // One entry per source, in the order the sources are made; 10 in all, 5 of which must convert.
    QList<Expectation> m_expected;
    // False when strace cannot trace; the started-program and network checks are then skipped.
    bool m_traced = false;
};

void TestToolInputs::initTestCase() {
    QVERIFY(m_work.isValid());
    m_sources = m_work.filePath(QStringLiteral("sources"));
    m_traps = m_work.filePath(QStringLiteral("traps"));
    // Set before MakeSources, which writes this path into the playlists.
    m_pwned = m_work.filePath(QStringLiteral("PWNED"));
    m_trapRan = m_work.filePath(QStringLiteral("trap-ran"));
    QVERIFY(QDir().mkpath(m_sources));
    QVERIFY(QDir().mkpath(m_traps));
    for (const char* name : {"wget", "curl"})
        PlantTrap(m_traps, QLatin1String(name), m_trapRan + u'-' + QLatin1String(name));
    MakeSources();
    m_traced = StraceWorks();
    // Without strace, the marker, result and leftover checks still run.
    if (!m_traced) qWarning("strace cannot trace here: the programs run are not checked");
}

void TestToolInputs::MakeSources() {
    const QByteArray pwned = QFile::encodeName(m_pwned);
    const auto at = [this](const QString& name) { return m_sources + u'/' + name; };
    const QString playlist = QStringLiteral("a playlist, not audio");
    // %1 is filled later with the source's full path.
    const QString noRate = QStringLiteral("FFmpeg found no bit rate in %1");
    // The name SoX would hand to a shell inside "wget ... \"%s\"".
    WriteFile(at(QStringLiteral("list.m3u")), "http://x/$(touch " + pwned + ")\n");
    WriteFile(at(QStringLiteral("list.pls")),
              "[playlist]\nFile1=http://x/$(touch " + pwned + ")\nNumberOfEntries=1\n");
    // Expected to fail as a playlist like the lower-case ones, so the upper-case extension must be
    // recognised as well.
    WriteFile(at(QStringLiteral("LIST.M3U8")), "ftp://x/`touch " + pwned + "`\n");
    m_expected << Expectation{QStringLiteral("list.m3u"), {}, playlist}
               << Expectation{QStringLiteral("list.pls"), {}, playlist}
               << Expectation{QStringLiteral("LIST.M3U8"), {}, playlist};
    // HLS inside a WAV's name: one entry waits on a FIFO nobody writes, one
    // reaches for a port.
    const QString fifo = m_work.filePath(QStringLiteral("never-written.ts"));
    // Opening a FIFO for reading blocks until a writer opens it, and none ever does. A reader that
    // follows this entry would hang until kRunLimitMs ends the run.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    WriteFile(at(QStringLiteral("hls-fifo.wav")), HlsPlaylist(QFile::encodeName(fifo)));
    // A loopback address: any socket opened for it would show up in the network check.
    WriteFile(at(QStringLiteral("hls-http.wav")), HlsPlaylist("http://127.0.0.1:9/a.ts"));
    m_expected << Expectation{QStringLiteral("hls-fifo.wav"), {}, noRate}
               << Expectation{QStringLiteral("hls-http.wav"), {}, noRate};
    // Real audio under names SoX reads as something else; the relative ones
    // are given relative.
    const QList<std::pair<QString, QString>> real{
        {QStringLiteral("x.m3u?.wav"), QStringLiteral("x.m3u?.mp3")},
        {QStringLiteral("http:x.wav"), QStringLiteral("http:x.mp3")},
        {QStringLiteral("|x.wav"), QStringLiteral("|x.mp3")},
        {QStringLiteral("-n.wav"), QStringLiteral("-n.mp3")},
        {QStringLiteral("plain.wav"), QStringLiteral("plain.mp3")},
    };
    for (const auto& [name, result] : real) {
        // Made under a plain name: the sox program would misread these too.
        const QString plain = at(QStringLiteral("tone.wav"));
        // 22050 Hz, mono, 16-bit. The rename below moves the tone away, which frees tone.wav for
        // the next pass.
        QVERIFY(MakeTone(plain, {"-r", "22050", "-c", "1", "-b", "16"}, kToneSeconds));
        QVERIFY(QFile::rename(plain, at(name)));
        // The expected result keeps the odd name and swaps .wav for .mp3, for example "|x.wav" to
        // "|x.mp3".
        m_expected << Expectation{name, result, {}};
    }
    // The last three come after `--`, which by common convention ends options, so that "-n.wav" is
    // taken as a name. Being relative, they resolve against the working folder.
    m_arguments << at(QStringLiteral("list.m3u")) << at(QStringLiteral("list.pls"))
                << at(QStringLiteral("LIST.M3U8")) << at(QStringLiteral("hls-fifo.wav"))
                << at(QStringLiteral("hls-http.wav")) << at(QStringLiteral("x.m3u?.wav"))
                << at(QStringLiteral("plain.wav")) << QStringLiteral("--")
                << QStringLiteral("http:x.wav") << QStringLiteral("|x.wav")
                << QStringLiteral("-n.wav");
}

// Four rows: each engine, with the source's own rate and with 128 kbps.
void TestToolInputs::hostileSourcesRunNothingOfTheirs_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("rate");
    for (const char* engine : {"process", "pool"})
        for (const char* rate : {"same", "128"})
            QTest::addRow("%s, %s", engine, rate)
                << QString::fromLatin1(engine) << QString::fromLatin1(rate);
}

void TestToolInputs::hostileSourcesRunNothingOfTheirs() {
    QFETCH(QString, engine);
    QFETCH(QString, rate);
    // For example "pool-128". Each row gets its own output, temp and trace paths, so the rows
    // cannot see each other's leftovers.
    const QString tag = engine + u'-' + rate;
    const QString out = m_work.filePath(QStringLiteral("out-") + tag);
    const QString temp = m_work.filePath(QStringLiteral("temp-") + tag);
    const QString trace = m_work.filePath(QStringLiteral("trace-") + tag);
    QVERIFY(QDir().mkpath(out));
    QVERIFY(QDir().mkpath(temp));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only the prepended trap folder changes the search; the rest of PATH stays, so real tools are
    // still found after the traps.
    environment.insert(QStringLiteral("PATH"),
                       m_traps + u':' + environment.value(QStringLiteral("PATH")));
    // The started-program check accepts sox or ffmpeg only from under this folder, and the
    // leftover checks look for run folders and processes here.
    environment.insert(QStringLiteral("TEMP"), temp);
    const QStringList cli =
        QStringList{QStringLiteral(SONVALE_CLI), "--engine", engine, "-b", rate, "-o", out} +
        m_arguments;
    QProcess run;
    run.setProcessEnvironment(environment);
    // Relative sources resolve here, and so would a relative touch; the count check at the end
    // would then see the extra file.
    run.setWorkingDirectory(m_sources);
    if (m_traced)
        run.start(QStringLiteral("strace"),
                  QStringList{"-f", "-qq", "-e", "trace=execve,socket,connect", "-o", trace} + cli);
    else
        run.start(cli.first(), cli.mid(1));
    QVERIFY(run.waitForStarted());
    // A run that hangs, for example on the FIFO, is killed and reaped before the row fails.
    if (!run.waitForFinished(kRunLimitMs)) {
        run.kill();
        run.waitForFinished();
        QFAIL("the run did not end");
    }
    const QString errors = QString::fromLocal8Bit(run.readAllStandardError());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    // Exit code 1 because some sources must fail. On mismatch the error output is printed.
    QVERIFY2(run.exitCode() == 1, qPrintable(errors));

    // Nothing ran that a name or a content asked for.
    QVERIFY(!QFile::exists(m_pwned));
    // Searched from the work folder down, so a trap's mark is found wherever it was written.
    QCOMPARE(FilesNamed(m_work.path(), QStringLiteral("trap-ran*")), QStringList());
    if (m_traced) {
        const QByteArray traced = FileBytes(trace);
        // A non-empty trace shows strace really logged this run, so an empty program list below
        // means something.
        QVERIFY(!traced.isEmpty());
        for (const QString& program : StartedPrograms(traced)) {
            const QString name = program.section(u'/', -1);
            // Only the program itself, /bin/sh, or a sox or ffmpeg under temp passes. For example,
            // <temp>/<run folder>/ffmpeg is accepted, while /usr/bin/sox or a trap in m_traps
            // fails with its path.
            const bool ours = program == QStringLiteral(SONVALE_CLI) ||
                              program == QStringLiteral("/bin/sh") ||
                              (program.startsWith(temp + u'/') &&
                               (name == QStringLiteral("sox") || name == QStringLiteral("ffmpeg")));
            QVERIFY2(ours, qPrintable(program));
        }
        const QStringList network = NetworkLines(traced);
        QVERIFY2(network.isEmpty(), qPrintable(network.join(u'\n')));
    }

    // Each source as it should end.
    for (const Expectation& expected : m_expected) {
        const QString source = m_sources + u'/' + expected.name;
        if (expected.result.isEmpty()) {
            // For example, "FFmpeg found no bit rate in %1" becomes the message naming the full
            // path of hls-fifo.wav.
            const QString reason = expected.reason.contains(QStringLiteral("%1"))
                                       ? expected.reason.arg(source)
                                       : expected.reason;
            // Read with the program named, the WAV holding a playlist is no WAV.
            if (rate != QStringLiteral("same") && expected.name.startsWith(QStringLiteral("hls")))
                QVERIFY2(
                    errors.contains(
                        QStringLiteral("failed: %1 (not a WAV file (no RIFF header))").arg(source)),
                    qPrintable(errors));
            // FFmpeg's library says in the pool's worker why it found no rate.
            else if (engine == QStringLiteral("pool") &&
                     reason.startsWith(QStringLiteral("FFmpeg found no bit rate")))
                QVERIFY2(errors.contains(QStringLiteral("failed: %1 (%2: ").arg(source, reason)),
                         qPrintable(errors));
            else
                QVERIFY2(errors.contains(QStringLiteral("failed: %1 (%2)").arg(source, reason)),
                         qPrintable(errors));
            continue;
        }
        // The result is measured, not just looked for, so an empty or cut-short file fails.
        const std::optional<double> seconds = SecondsOf(out + u'/' + expected.result);
        QVERIFY2(seconds && qAbs(*seconds - kToneSeconds) < kLengthTolerance,
                 qPrintable(expected.name + u'\n' + errors));
    }
    // 5 of the 10 expectations have a result, so the summary must read "5 converted, 5 failed".
    const int converted =
        int(std::count_if(m_expected.begin(), m_expected.end(),
                          [](const Expectation& e) { return !e.result.isEmpty(); }));
    QVERIFY2(errors.contains(QStringLiteral("%1 converted, %2 failed")
                                 .arg(converted)
                                 .arg(m_expected.size() - converted)),
             qPrintable(errors));

    // Nothing left behind: no partial result, no link, no run folder, no tool.
    QCOMPARE(PartialOutputs(out), QStringList());
    // A run folder left in temp means the program did not clean up after itself.
    QCOMPARE(FilesNamed(temp, QStringLiteral("sonvale-run-*")), QStringList());
    // A process still naming temp would be a converter outliving the run.
    QCOMPARE(ProcessesMentioning(temp), QList<int>());
    // The sources folder still holds exactly the 10 sources, so nothing was written or linked
    // beside them.
    QCOMPARE(
        QDir(m_sources).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
        m_expected.size());
}

// Eight rows. Only list.m3u must end before any converter starts; notes.wav is started and fails
// on its content.
void TestToolInputs::converterProgramSeesOnlyLinks_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("audio");
    QTest::addColumn<QString>("reason");
    QTest::newRow("playlist ending before a question mark") << "x.m3u?.wav" << true << "";
    QTest::newRow("URL-like") << "http:x.wav" << true << "";
    QTest::newRow("pipe-like") << "|x.wav" << true << "";
    QTest::newRow("option-like") << "-n.wav" << true << "";
    QTest::newRow("wildcards") << "take[1]{a,b}*.wav" << true << "";
    QTest::newRow("no extension") << "noext" << true << "";
    QTest::newRow("not audio: SoX's line names the source")
        << "notes.wav" << false << "not a WAV file (no RIFF header)";
    QTest::newRow("playlist, never started") << "list.m3u" << false << "a playlist, not audio";
}

void TestToolInputs::converterProgramSeesOnlyLinks() {
    QFETCH(QString, name);
    QFETCH(bool, audio);
    QFETCH(QString, reason);
    QTemporaryDir tools;
    QTemporaryDir files;
    // The tool folder doubles as the engine's run folder, so after each row LeftInRunFolder
    // expects only the converter there.
    DeployTool(kSoxProgram, tools.path());
    const QString source = files.filePath(name);
    if (audio) {
        const QString plain = files.filePath(QStringLiteral("tone.wav"));
        // 8000 Hz, mono, 16-bit, made under a plain name and then renamed, so the maker never
        // reads the odd name.
        QVERIFY(MakeTone(plain, {"-r", "8000", "-c", "1", "-b", "16"}, kToneSeconds));
        QVERIFY(QFile::rename(plain, source));
    } else {
        WriteFile(source, "not audio\n");
    }
    // The partial result exists before the converter runs, as the pipeline
    // reserves it.
    const QString output = files.filePath(QStringLiteral(".result.partial.mp3"));
    // Made before the conversion, so the converter must overwrite an existing empty file.
    Touch(output);
    ProcessEngine engine({.toolFolder = tools.path()});
    const ConversionRun run = Convert(engine, source, output);
    QVERIFY(run.outcome.has_value());
    // Although the converter is given links, the description names the real source and output,
    // shell-quoted.
    QVERIFY2(run.description.contains(ShellQuote(source)), qPrintable(run.description));
    QVERIFY2(run.description.contains(ShellQuote(output)), qPrintable(run.description));
    if (audio) {
        QVERIFY2(run.outcome->HasValue(), qPrintable(run.outcome->Reason()));
        const std::optional<double> seconds = SecondsOf(output);
        QVERIFY(seconds && qAbs(*seconds - kToneSeconds) < kLengthTolerance);
    } else {
        QVERIFY(!run.outcome->HasValue());
        QCOMPARE(run.outcome->Reason(),
                 reason.contains(QStringLiteral("%1")) ? reason.arg(source) : reason);
        // The converter read the link; its words name the source.
        if (run.started > 0)
            QCOMPARE(run.toolMessage,
                     QStringLiteral("sox FAIL formats: can't open input file `%1': WAVE: RIFF "
                                    "header not found")
                         .arg(source));
    }
    // 0 for list.m3u and 1 for every other row, including notes.wav and noext.
    QCOMPARE(run.started, name.endsWith(QStringLiteral(".m3u")) ? 0 : 1);
    // Every link made for the run is gone once it ends.
    QCOMPARE(LeftInRunFolder(tools.path()), QStringList());
    // The source, through the link, is left as it was.
    QVERIFY(QFileInfo(source).isFile() && !QFileInfo(source).isSymLink());
}

// A link path the engine cannot use must fail the task before anything is launched.
void TestToolInputs::linksThatCannotBeMadeStartNoConverter() {
    QTemporaryDir tools;
    QTemporaryDir files;
    DeployTool(kSoxProgram, tools.path());
    const QString source = ToneIn(files.path(), QStringLiteral("a.wav"), kToneSeconds);
    const QString output = files.filePath(QStringLiteral("a.mp3"));
    Touch(output);
    // Where the first link should go stands a folder that is not empty.
    const SoxLinks links = SoxLinkPaths(tools.path(), 1, source);
    // Touch makes a folder there with a file inside, which the engine cannot simply replace with a
    // link.
    Touch(links.source + QStringLiteral("/inside"));
    ProcessEngine engine({.toolFolder = tools.path()});
    const ConversionRun run = Convert(engine, source, output);
    QVERIFY(run.outcome && !run.outcome->HasValue());
    QVERIFY2(run.outcome->Reason().startsWith(
                 QStringLiteral("the converter's links cannot be made in %1: ").arg(tools.path())),
             qPrintable(run.outcome->Reason()));
    QCOMPARE(run.started, 0);
    // The output touched beforehand is still empty, so nothing was written to it.
    QCOMPARE(FileBytes(output), QByteArray());
    // The engine did not clear the folder in its way to make room.
    QVERIFY(QFileInfo(links.source + QStringLiteral("/inside")).isFile());
}

QTEST_GUILESS_MAIN(TestToolInputs)
#include "tst_toolinputs.moc"
