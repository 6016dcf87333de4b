#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "convert/filepipeline.h"
#include "convert/outputclaims.h"
#include "convert/processengine.h"
#include "convert/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// Runs one file through the pipeline to its end.
FileResult RunPipeline(BatchShared& shared, const ConversionItem& item) {
    FilePipeline pipeline(item, shared);
    std::optional<FileResult> result;
    QObject::connect(&pipeline, &FilePipeline::Finished,
                     [&](const FileResult& finished) { result = finished; });
    pipeline.Start();
    // The end always comes through the event loop.
    if (result) return {};
    QElapsedTimer clock;
    clock.start();
    while (!result && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return result.value_or(FileResult{});
}

}  // namespace

class TestFilePipeline : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void partialNameIsHiddenMp3AndFits();
    void claimsNumberTakenNamesInOrder();
    void claimsProtectListedSourcesUnderEverySpelling();
    void claimsLeaveUnlistedFilesToBeReplaced();
    void sourceProblems();
    void partialResultLifecycle();
    void commitReplacesLinkAndReportsFailure();
    void reserveInMissingFolderGivesReason();
    void realConversionRenamedIntoPlace();
    void failuresNameTheResultNotThePartial();

  private:
    std::unique_ptr<RunFolder> m_run;
};

void TestFilePipeline::initTestCase() {
    QTemporaryDir* work = new QTemporaryDir;
    connect(this, &QObject::destroyed, [work] { delete work; });
    qputenv("TEMP", QFile::encodeName(work->path()));
    Expected<std::unique_ptr<RunFolder>> run = RunFolderWithTools();
    QVERIFY2(run, qPrintable(run ? QString() : run.Reason()));
    m_run = std::move(*run);
}

void TestFilePipeline::partialNameIsHiddenMp3AndFits() {
    const QString name = PartialResultName(QStringLiteral("song.mp3"), QStringLiteral("Ab12Cd"));
    QCOMPARE(name, QStringLiteral(".song.sonvale-partial-Ab12Cd.mp3"));
    // A name near the file system's limit, in characters of two bytes each.
    const QString longName = QString(125, QChar(0x00E9)) + QStringLiteral(".mp3");
    QCOMPARE(QFile::encodeName(longName).size(), 254);
    const QString cut = PartialResultName(longName, QStringLiteral("Ab12Cd"));
    QVERIFY(QFile::encodeName(cut).size() <= 255);
    QVERIFY(cut.startsWith(QStringLiteral(".\u00E9")));
    QVERIFY(cut.endsWith(QStringLiteral(".sonvale-partial-Ab12Cd.mp3")));
}

void TestFilePipeline::claimsNumberTakenNamesInOrder() {
    QTemporaryDir dir;
    const QString wanted = dir.filePath(QStringLiteral("song.mp3"));
    for (int round = 0; round < 2; ++round) {
        // The same list gives the same names every time.
        OutputClaims claims;
        QCOMPARE(claims.Claim(wanted), wanted);
        QCOMPARE(claims.Claim(wanted), dir.filePath(QStringLiteral("song (2).mp3")));
        // Another spelling of a name already given is the same name.
        QCOMPARE(claims.Claim(dir.path() + QStringLiteral("/./song.mp3")),
                 dir.path() + QStringLiteral("/./song (3).mp3"));
        QCOMPARE(claims.Claim(dir.filePath(QStringLiteral("song (2).mp3"))),
                 dir.filePath(QStringLiteral("song (2) (2).mp3")));
        QCOMPARE(claims.Claim(dir.filePath(QStringLiteral("other.mp3"))),
                 dir.filePath(QStringLiteral("other.mp3")));
    }
}

void TestFilePipeline::claimsProtectListedSourcesUnderEverySpelling() {
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("music/song.mp3"));
    Touch(source);
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("music")), dir.filePath(QStringLiteral("via"))));
    QVERIFY(QFile::link(source, dir.filePath(QStringLiteral("alias.mp3"))));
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
    QVERIFY(!claims.IsTaken(dir.filePath(QStringLiteral("music/other.mp3"))));
    QCOMPARE(claims.Claim(source), dir.filePath(QStringLiteral("music/song (2).mp3")));
    // The "(2)" name just given is taken through the linked folder as well.
    QCOMPARE(claims.Claim(dir.filePath(QStringLiteral("via/song.mp3"))),
             dir.filePath(QStringLiteral("via/song (3).mp3")));
}

void TestFilePipeline::claimsLeaveUnlistedFilesToBeReplaced() {
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("old.mp3"));
    Touch(existing);
    OutputClaims claims;
    claims.SetListed({dir.filePath(QStringLiteral("old.wav"))});
    QVERIFY(!claims.IsTaken(existing));
    QCOMPARE(claims.Claim(existing), existing);
}

void TestFilePipeline::sourceProblems() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.wav"));
    Touch(file);
    QVERIFY(QFile::link(file, dir.filePath(QStringLiteral("link.wav"))));
    const QString pipe = dir.filePath(QStringLiteral("pipe.wav"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    auto problem = [](const QString& source) {
        const Outcome checked = CheckSource(source);
        return checked ? QString() : checked.Reason();
    };
    QCOMPARE(problem(file), QString());
    QCOMPARE(problem(dir.filePath(QStringLiteral("link.wav"))), QString());
    QCOMPARE(problem(dir.filePath(QStringLiteral("missing.wav"))), QStringLiteral("not found"));
    QCOMPARE(problem(QString()), QStringLiteral("not found"));
    for (const QString& special : {pipe, dir.path(), QStringLiteral("/dev/zero")})
        QCOMPARE(problem(special), QStringLiteral("not a regular file"));
}

void TestFilePipeline::partialResultLifecycle() {
    QTemporaryDir dir;
    const QString result = dir.filePath(QStringLiteral("r.mp3"));
    QString firstPath;
    {
        std::optional<Expected<PartialResult>> first = PartialResult::Reserve(result);
        Expected<PartialResult> second = PartialResult::Reserve(result);
        QVERIFY(*first && second);
        firstPath = (*first)->Path();
        QVERIFY(firstPath != second->Path());
        QCOMPARE(QFileInfo(firstPath).dir(), QDir(dir.path()));
        QCOMPARE(PartialOutputs(dir.path()).size(), 2);
        QCOMPARE((*first)->Size(), 0);
        // Moving hands the file on; only the last owner deletes it.
        PartialResult moved = std::move(**first);
        first.reset();
        QVERIFY(QFile::exists(firstPath));
        WriteFile(moved.Path(), "mp3 bytes");
        QVERIFY(moved.CommitTo(result));
    }
    QCOMPARE(FileBytes(result), QByteArray("mp3 bytes"));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"r.mp3"});
}

void TestFilePipeline::commitReplacesLinkAndReportsFailure() {
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("victim"));
    WriteFile(victim, "keep");
    const QString result = dir.filePath(QStringLiteral("l.mp3"));
    QVERIFY(QFile::link(victim, result));
    Expected<PartialResult> partial = PartialResult::Reserve(result);
    QVERIFY(partial);
    WriteFile(partial->Path(), "new");
    QVERIFY(partial->CommitTo(result));
    QVERIFY(!QFileInfo(result).isSymLink());
    QCOMPARE(FileBytes(result), QByteArray("new"));
    QCOMPARE(FileBytes(victim), QByteArray("keep"));

    // A folder standing at the result's name cannot be replaced.
    const QString folder = dir.filePath(QStringLiteral("f.mp3"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inside")));
    {
        Expected<PartialResult> blocked = PartialResult::Reserve(folder);
        QVERIFY(blocked);
        const Outcome committed = blocked->CommitTo(folder);
        QVERIFY(!committed);
        QVERIFY2(committed.Reason().startsWith(QStringLiteral("cannot save as ") + folder),
                 qPrintable(committed.Reason()));
    }
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

void TestFilePipeline::reserveInMissingFolderGivesReason() {
    QTemporaryDir dir;
    const Expected<PartialResult> partial =
        PartialResult::Reserve(dir.filePath(QStringLiteral("no/such/r.mp3")));
    QVERIFY(!partial);
    QCOMPARE(
        partial.Reason(),
        QStringLiteral("cannot write into %1/no/such/: No such file or directory").arg(dir.path()));
}

void TestFilePipeline::realConversionRenamedIntoPlace() {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("in.wav"));
    QVERIFY(MakeTone(wav, {"-r", "22050", "-c", "1"}, 0.4));
    ProcessEngine engine({m_run->Path(), true, nullptr, {}});
    BatchShared shared(engine);
    shared.claims.SetListed({wav});
    const QString wanted = dir.filePath(QStringLiteral("in.mp3"));
    // The converter writes a hidden partial result, renamed into place.
    bool sawPartial = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this,
            [&] { sawPartial |= !PartialOutputs(dir.path()).isEmpty(); });
    watch.start(1);
    const FileResult first = RunPipeline(shared, {wav, wanted, QStringLiteral("96"), false});
    QCOMPARE(first.status, FileStatus::Converted);
    QCOMPARE(first.output, wanted);
    const AudioFacts facts = DescribeAudio(wanted);
    QCOMPARE(facts.bitrateKbps, 96);
    QCOMPARE(facts.channels, 2);
    QCOMPARE(facts.sampleRate, 48000);
    QCOMPARE(PartialOutputs(dir.path()), QStringList());

    // The same name again in the same batch: the next free name.
    const FileResult second = RunPipeline(shared, {wav, wanted, std::nullopt, false});
    QVERIFY2(second.status == FileStatus::Renamed, qPrintable(second.reason));
    QCOMPARE(second.output, dir.filePath(QStringLiteral("in (2).mp3")));
    // Probed: 22.05 kHz 16-bit mono PCM is 352 kbit/s, which LAME caps at 320.
    QCOMPARE(DescribeAudio(second.output).bitrateKbps, 320);
}

void TestFilePipeline::failuresNameTheResultNotThePartial() {
    QTemporaryDir dir;
    ProcessEngine engine({m_run->Path(), true, nullptr, {}});
    BatchShared shared(engine);
    const QString bad = dir.filePath(QStringLiteral("bad.wav"));
    WriteFile(bad, "not audio");
    const FileResult unreadable =
        RunPipeline(shared, {bad, dir.filePath(QStringLiteral("bad.mp3")), "128", false});
    QCOMPARE(unreadable.status, FileStatus::Failed);
    QVERIFY2(unreadable.reason.startsWith(
                 QStringLiteral("sox FAIL formats: can't open input file `%1'").arg(bad)),
             qPrintable(unreadable.reason));

    // A source that is no regular file is refused before anything runs.
    const FileResult folder =
        RunPipeline(shared, {dir.path(), dir.filePath(QStringLiteral("x.mp3")), "128", false});
    QCOMPARE(folder.status, FileStatus::Failed);
    QCOMPARE(folder.reason, QStringLiteral("not a regular file"));

    // The result's folder made for a kept tree, and refused when it cannot be.
    Touch(dir.filePath(QStringLiteral("blocker")));
    const FileResult blocked = RunPipeline(
        shared, {bad, dir.filePath(QStringLiteral("blocker/sub/bad.mp3")), "128", true});
    QCOMPARE(blocked.reason,
             QStringLiteral("cannot create the folder %1/blocker/sub/").arg(dir.path()));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestFilePipeline)
#include "tst_filepipeline.moc"
