/*
 * Qt Test cases for the single-file conversion helpers. They cover how a converter's ending, exit
 * code, error text and output size become a failure reason, and how a wait result maps to an
 * outcome. They cover how numbered and hidden temporary names are built, and how OutputClaims
 * gives out output names while keeping listed sources. They follow TemporaryOutput as a partial
 * file is reserved, handed on, committed or removed, and then run a real SoX conversion through
 * FileConversion in its needed order: Prepare, ReserveOutput, ConverterCommand, the tool, then
 * Finish. Each data-driven test pairs a _data method that fills rows with a method that reads them
 * by QFETCH.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "convert/childprocess.h"
#include "convert/fileconversion.h"
#include "convert/outputclaims.h"
#include "convert/processrunner.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

// Registers the enum with Qt's meta-type system, which QTest::addColumn needs before it can store
// the enum in a data row.
Q_DECLARE_METATYPE(ToolOutcome::Ending)

class TestFileConversion : public QObject {
    Q_OBJECT
  private slots:
    void converterFailure_data();
    void converterFailure();
    void outcomeOfWait_data();
    void outcomeOfWait();
    void numberedName_data();
    void numberedName();
    void temporaryNameIsHiddenMp3AndFits();
    void claimsNumberTakenNamesInOrder();
    void claimsProtectListedSourcesUnderEverySpelling();
    void claimsLeaveUnlistedFilesToBeReplaced();
    void sourceProblems();
    void temporaryOutputLifecycle();
    void commitReplacesLinkAndReportsFailure();
    void reserveInMissingFolderGivesReason();
    void realConversionRenamedIntoPlace();
};

// Each row gives a converter ending, exit code, error text and output size, and the reason
// ConverterFailure should give; an empty reason means it must return no value, since the check
// compares value_or(QString()) with it.
void TestFileConversion::converterFailure_data() {
    QTest::addColumn<ToolOutcome::Ending>("ending");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("reason");
    using E = ToolOutcome::Ending;
    QTest::newRow("clean") << E::Exited << 0 << QByteArray() << qint64(9000) << "";
    // A WARN line with exit 0 and a nonzero size is no failure.
    QTest::newRow("warnings are no failure")
        << E::Exited << 0 << QByteArray("sox WARN rate: rate clipped 3 samples\n") << qint64(9000)
        << "";
    // A FAIL line counts even when the exit code is 0, and only that line becomes the reason: the
    // WARN line after it is dropped.
    QTest::newRow("write failure with exit 0")
        << E::Exited << 0
        << QByteArray(
               "sox FAIL sox: `o.mp3' File write failed: Unknown error -1\n"
               "sox WARN mp3: cannot update tags - seek to end failed\n")
        << qint64(102400) << "sox FAIL sox: `o.mp3' File write failed: Unknown error -1";
    // With exit 2 and size 0, the FAIL line is reported rather than the exit code or the empty
    // output.
    QTest::newRow("unreadable input")
        << E::Exited << 2
        << QByteArray(
               "sox FAIL formats: can't open input file `b.wav': WAVE: RIFF header not found\n")
        << qint64(0)
        << "sox FAIL formats: can't open input file `b.wav': WAVE: RIFF header not found";
    // The error text starts with the program's own path, blanks included; the reason keeps only
    // what starts at "sox FAIL".
    QTest::newRow("started by a path with blanks")
        << E::Exited << 2
        << QByteArray(
               "/home/me/my temp/sonvale-run-x/sox FAIL formats: can't open input file "
               "`/a/b c.wav': No such file or directory\n")
        << qint64(0)
        << "sox FAIL formats: can't open input file `/a/b c.wav': No such file or directory";
    // With no error text, a nonzero exit code is named; with exit 0 and size 0 the empty output
    // is.
    QTest::newRow("exit code only")
        << E::Exited << 1 << QByteArray() << qint64(9000) << "the converter ended with code 1";
    QTest::newRow("empty output") << E::Exited << 0 << QByteArray() << qint64(0)
                                  << "the converter wrote nothing";
    // For crashed, not started and stopped endings the reason comes from the ending alone,
    // whatever the size.
    QTest::newRow("crashed") << E::Crashed << 0 << QByteArray() << qint64(9000)
                             << "the converter stopped unexpectedly";
    QTest::newRow("not started") << E::NotStarted << 0 << QByteArray() << qint64(0)
                                 << "the converter could not be started";
    QTest::newRow("stopped") << E::Stopped << 0 << QByteArray() << qint64(9000) << "stopped";
}

void TestFileConversion::converterFailure() {
    QFETCH(ToolOutcome::Ending, ending);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, errorOutput);
    QFETCH(qint64, size);
    QFETCH(QString, reason);
    const ToolOutcome outcome{ending, exitCode, errorOutput};
    QCOMPARE(ConverterFailure(outcome, size).value_or(QString()), reason);
}

// Plain values 0 to 255 are exit codes; the three named constants become Crashed, NotStarted and
// Stopped, each with exit code 0.
void TestFileConversion::outcomeOfWait_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<ToolOutcome::Ending>("ending");
    QTest::addColumn<int>("exitCode");
    using E = ToolOutcome::Ending;
    QTest::newRow("success") << 0 << E::Exited << 0;
    QTest::newRow("exit 2") << 2 << E::Exited << 2;
    QTest::newRow("exit 255") << 255 << E::Exited << 255;
    QTest::newRow("crash") << kCrashedExitCode << E::Crashed << 0;
    QTest::newRow("file not found") << kUserErrorBase + 53 << E::NotStarted << 0;
    QTest::newRow("aborted") << kAbortedExitCode << E::Stopped << 0;
}

void TestFileConversion::outcomeOfWait() {
    QFETCH(int, result);
    QFETCH(ToolOutcome::Ending, ending);
    QFETCH(int, exitCode);
    // The error text given with the result must come back unchanged in every row.
    const ToolOutcome outcome = OutcomeOfWait(result, "err");
    QCOMPARE(outcome.ending, ending);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.errorOutput, QByteArray("err"));
}

// " (n)" goes before the last dot of the final path component, found by the given separator; a dot
// in a folder name alone puts it at the end, as "/my.dir/x" with 2 gives "/my.dir/x (2)".
void TestFileConversion::numberedName_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("numbered");
    QTest::newRow("posix") << "/out/song.mp3" << QChar(u'/') << 2 << "/out/song (2).mp3";
    QTest::newRow("dots in stem") << "/out/a.b.mp3" << QChar(u'/') << 3 << "/out/a.b (3).mp3";
    QTest::newRow("dot in folder only") << "/my.dir/x" << QChar(u'/') << 2 << "/my.dir/x (2)";
    QTest::newRow("backslash") << "C:\\out\\song.mp3" << QChar(u'\\') << 12
                               << "C:\\out\\song (12).mp3";
    // A share path keeps its two leading backslashes; only the file name is numbered.
    QTest::newRow("share") << "\\\\srv\\s\\t.mp3" << QChar(u'\\') << 2 << "\\\\srv\\s\\t (2).mp3";
}

void TestFileConversion::numberedName() {
    QFETCH(QString, path);
    QFETCH(QChar, separator);
    QFETCH(int, n);
    QFETCH(QString, numbered);
    QCOMPARE(NumberedName(path, n, separator), numbered);
}

// The temporary name is the result's name hidden by a leading dot, with the marker and token put
// before ".mp3".
void TestFileConversion::temporaryNameIsHiddenMp3AndFits() {
    const QString name = TemporaryOutputName(QStringLiteral("song.mp3"), QStringLiteral("Ab12Cd"));
    QCOMPARE(name, QStringLiteral(".song.sonvale-partial-Ab12Cd.mp3"));
    // A name near the file system's limit, in characters of two bytes each.
    const QString longName = QString(125, QChar(0x00E9)) + QStringLiteral(".mp3");
    // 125 two-byte characters plus ".mp3" make 250 + 4 = 254 bytes, one under the 255-byte limit
    // checked below.
    QCOMPARE(QFile::encodeName(longName).size(), 254);
    // Adding the leading dot and ".sonvale-partial-Ab12Cd.mp3", 1 + 27 bytes, would overrun, so
    // the stem is shortened while the dot, the stem's start and the whole suffix stay.
    const QString cut = TemporaryOutputName(longName, QStringLiteral("Ab12Cd"));
    QVERIFY(QFile::encodeName(cut).size() <= 255);
    QVERIFY(cut.startsWith(QStringLiteral(".\u00E9")));
    QVERIFY(cut.endsWith(QStringLiteral(".sonvale-partial-Ab12Cd.mp3")));
}

// Nothing is written to disk, so names depend only on the order of claims.
void TestFileConversion::claimsNumberTakenNamesInOrder() {
    QTemporaryDir dir;
    const QString wanted = dir.filePath(QStringLiteral("song.mp3"));
    for (int round = 0; round < 2; ++round) {
        // The same list gives the same names every time.
        OutputClaims claims;
        // The first claim of a free name returns it as given and the second gets "(2)"; returned
        // names keep the caller's spelling, "/./" included.
        QCOMPARE(claims.Claim(wanted), wanted);
        QCOMPARE(claims.Claim(wanted), dir.filePath(QStringLiteral("song (2).mp3")));
        // Another spelling of a name already given is the same name.
        QCOMPARE(claims.Claim(dir.path() + QStringLiteral("/./song.mp3")),
                 dir.path() + QStringLiteral("/./song (3).mp3"));
        // A name already numbered is numbered again rather than counted on: "song (2).mp3" becomes
        // "song (2) (2).mp3".
        QCOMPARE(claims.Claim(dir.filePath(QStringLiteral("song (2).mp3"))),
                 dir.filePath(QStringLiteral("song (2) (2).mp3")));
        // An unrelated name in the same folder is free.
        QCOMPARE(claims.Claim(dir.filePath(QStringLiteral("other.mp3"))),
                 dir.filePath(QStringLiteral("other.mp3")));
    }
}

// The source is reached under several spellings: a symlinked folder, a symlink to the file, a hard
// link, and paths with ".." or a doubled slash.
void TestFileConversion::claimsProtectListedSourcesUnderEverySpelling() {
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("music/song.mp3"));
    Touch(source);
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("music")), dir.filePath(QStringLiteral("via"))));
    QVERIFY(QFile::link(source, dir.filePath(QStringLiteral("alias.mp3"))));
    // A hard link shares the source's inode but has no path in common with it.
    QCOMPARE(::link(QFile::encodeName(source).constData(),
                    QFile::encodeName(dir.filePath(QStringLiteral("hard.mp3"))).constData()),
             0);
    // A listed entry that is gone keeps its name too.
    const QString gone = dir.filePath(QStringLiteral("gone.mp3"));
    OutputClaims claims;
    claims.SetListed({source, gone});
    const QStringList spellings{
        source,
        dir.path() + QStringLiteral("/music/../music/song.mp3"),
        dir.path() + QStringLiteral("//music/song.mp3"),
        dir.filePath(QStringLiteral("via/song.mp3")),
        dir.filePath(QStringLiteral("alias.mp3")),
        dir.filePath(QStringLiteral("hard.mp3")),
        gone,
    };
    for (const QString& spelling : spellings)
        QVERIFY2(claims.IsTaken(spelling), qPrintable(spelling));
    // A sibling of a listed file is not taken.
    QVERIFY(!claims.IsTaken(dir.filePath(QStringLiteral("music/other.mp3"))));
    // Claiming the listed source's own name yields the next free number.
    QCOMPARE(claims.Claim(source), dir.filePath(QStringLiteral("music/song (2).mp3")));
    // The "(2)" name just given is taken through the linked folder as well.
    QCOMPARE(claims.Claim(dir.filePath(QStringLiteral("via/song.mp3"))),
             dir.filePath(QStringLiteral("via/song (3).mp3")));
}

// A file on disk that is not listed is free, so its name is given out unchanged and a result may
// replace it.
void TestFileConversion::claimsLeaveUnlistedFilesToBeReplaced() {
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("old.mp3"));
    Touch(existing);
    OutputClaims claims;
    claims.SetListed({dir.filePath(QStringLiteral("old.wav"))});
    QVERIFY(!claims.IsTaken(existing));
    QCOMPARE(claims.Claim(existing), existing);
}

// A symlink to a regular file passes; a missing path and an empty one give "not found"; a FIFO, a
// folder and a device give "not a regular file".
void TestFileConversion::sourceProblems() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.wav"));
    Touch(file);
    QVERIFY(QFile::link(file, dir.filePath(QStringLiteral("link.wav"))));
    const QString pipe = dir.filePath(QStringLiteral("pipe.wav"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QCOMPARE(SourceProblem(file), std::nullopt);
    QCOMPARE(SourceProblem(dir.filePath(QStringLiteral("link.wav"))), std::nullopt);
    QCOMPARE(SourceProblem(dir.filePath(QStringLiteral("missing.wav"))).value_or(QString()),
             QStringLiteral("not found"));
    QCOMPARE(SourceProblem(QString()).value_or(QString()), QStringLiteral("not found"));
    for (const QString& special : {pipe, dir.path(), QStringLiteral("/dev/zero")})
        QCOMPARE(SourceProblem(special).value_or(QString()), QStringLiteral("not a regular file"));
}

// Two reservations of one result name must get distinct files in the result's own folder, each
// empty at first.
void TestFileConversion::temporaryOutputLifecycle() {
    QTemporaryDir dir;
    const QString result = dir.filePath(QStringLiteral("r.mp3"));
    QString error;
    QString firstPath;
    {
        auto first = TemporaryOutput::Reserve(result, &error);
        auto second = TemporaryOutput::Reserve(result, &error);
        QVERIFY(first && second);
        firstPath = first->Path();
        QVERIFY(firstPath != second->Path());
        QCOMPARE(QFileInfo(firstPath).dir(), QDir(dir.path()));
        QCOMPARE(PartialOutputs(dir.path()).size(), 2);
        QCOMPARE(first->Size(), 0);
        // Moving hands the file on; only the last owner deletes it.
        TemporaryOutput moved = std::move(*first);
        // Resetting the moved-from optional destroys the emptied object; the file must survive it.
        first.reset();
        QVERIFY(QFile::exists(firstPath));
        WriteFile(moved.Path(), "mp3 bytes");
        // CommitTo gives no value on success.
        QCOMPARE(moved.CommitTo(result), std::nullopt);
    }
    QCOMPARE(FileBytes(result), QByteArray("mp3 bytes"));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
    // Hidden files are listed too, so a leftover dot-named partial would show here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"r.mp3"});
}

// The result name is a symlink to another file; committing must replace the link itself and leave
// its target's bytes alone.
void TestFileConversion::commitReplacesLinkAndReportsFailure() {
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    WriteFile(victim, "keep");
    const QString result = dir.filePath(QStringLiteral("l.mp3"));
    QVERIFY(QFile::link(victim, result));
    QString error;
    auto partial = TemporaryOutput::Reserve(result, &error);
    QVERIFY(partial);
    WriteFile(partial->Path(), "new");
    QCOMPARE(partial->CommitTo(result), std::nullopt);
    QVERIFY(!QFileInfo(result).isSymLink());
    QCOMPARE(FileBytes(result), QByteArray("new"));
    QCOMPARE(FileBytes(victim), QByteArray("keep"));

    // A folder standing at the result's name cannot be replaced.
    const QString folder = dir.filePath(QStringLiteral("f.mp3"));
    // A folder with content sits at the result's name, so the commit cannot put the file there.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inside")));
    auto blocked = TemporaryOutput::Reserve(folder, &error);
    QVERIFY(blocked);
    // The reason names the blocked path first; more text may follow.
    const auto reason = blocked->CommitTo(folder);
    QVERIFY(reason);
    QVERIFY2(reason->startsWith(QStringLiteral("cannot save as ") + folder), qPrintable(*reason));
    // Dropping the reservation after a failed commit removes its file.
    blocked.reset();
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

// Reserving into a folder that does not exist fails, naming the folder with a trailing slash and
// the system's error text.
void TestFileConversion::reserveInMissingFolderGivesReason() {
    QTemporaryDir dir;
    QString error;
    QVERIFY(!TemporaryOutput::Reserve(dir.filePath(QStringLiteral("no/such/r.mp3")), &error));
    QCOMPARE(
        error,
        QStringLiteral("cannot write into %1/no/such/: No such file or directory").arg(dir.path()));
}

// Runs the whole FileConversion sequence on a real tone: Prepare, ReserveOutput, ConverterCommand,
// the converter itself, then Finish.
void TestFileConversion::realConversionRenamedIntoPlace() {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("in.wav"));
    QVERIFY(MakeTone(wav, {"-r", "22050", "-c", "1"}, 0.4));
    OutputClaims claims;
    // The source is listed, so its own name is protected; "in.mp3" differs from it and is kept as
    // wanted.
    claims.SetListed({wav});
    QString problem;
    auto conversion =
        FileConversion::Prepare(wav, dir.filePath(QStringLiteral("in.mp3")), claims, &problem);
    QVERIFY(conversion);
    QVERIFY(!conversion->Renamed());
    QCOMPARE(conversion->ReserveOutput(), std::nullopt);
    const Command command =
        conversion->ConverterCommand(QStringLiteral("sox"), QStringLiteral("96"));
    // The source comes first, then two channels at 48000 Hz and 96 kbit/s compression, though the
    // source is 22050 Hz mono; the check below confirms 2 channels.
    QCOMPARE(command.arguments.mid(0, 7), (QStringList{wav, "-c", "2", "-r", "48000", "-C", "96"}));
    // The output argument is last and is the hidden partial next to the result, not the result
    // itself.
    QVERIFY(command.arguments.last().contains(QStringLiteral("/.in.sonvale-partial-")));
    QByteArray errorOutput;
    const int code = RunTool(command.program, command.arguments, &errorOutput);
    // Finish takes the exit code and error text as a ToolOutcome and, returning no value, reports
    // success; Output() then names the committed result.
    QCOMPARE(conversion->Finish({ToolOutcome::Ending::Exited, code, errorOutput}), std::nullopt);
    const AudioFacts facts = DescribeAudio(conversion->Output());
    QCOMPARE(facts.bitrateKbps, 96);
    QCOMPARE(facts.channels, 2);
    QCOMPARE(PartialOutputs(dir.path()), QStringList());

    // A source that is no regular file is refused before anything runs.
    QVERIFY(!FileConversion::Prepare(dir.path(), dir.filePath(QStringLiteral("x.mp3")), claims,
                                     &problem));
    // Prepare writes its refusal into the string it was given.
    QCOMPARE(problem, QStringLiteral("not a regular file"));
}

QTEST_GUILESS_MAIN(TestFileConversion)
#include "tst_fileconversion.moc"
