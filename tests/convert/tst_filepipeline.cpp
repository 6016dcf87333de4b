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
#include "convert/resultorigin.h"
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
    void sourceProblems();
    void partialResultLifecycle();
    void commitReplacesOnlyAnEarlierResultOfTheSameSource();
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
        QVERIFY(*moved.CommitTo(result) == PartialResult::Committed::Done);
    }
    QCOMPARE(FileBytes(result), QByteArray("mp3 bytes"));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"r.mp3"});
}

void TestFilePipeline::commitReplacesOnlyAnEarlierResultOfTheSameSource() {
    QTemporaryDir dir;
    const QByteArray origin = "/music/take.wav";
    // What may stand at a result's name, and whether a result of `origin`
    // may replace it.
    const QString victim = dir.filePath(QStringLiteral("victim"));
    WriteFile(victim, "keep");
    const QString link = dir.filePath(QStringLiteral("link.mp3"));
    QVERIFY(QFile::link(victim, link));
    const QString folder = dir.filePath(QStringLiteral("folder.mp3"));
    QVERIFY(QDir().mkpath(folder));
    const QString users = dir.filePath(QStringLiteral("users.mp3"));
    WriteFile(users, "the user's own");
    const QString other = dir.filePath(QStringLiteral("other.mp3"));
    const QString own = dir.filePath(QStringLiteral("own.mp3"));
    for (const auto& [path, recorded] :
         {std::pair{other, QByteArray("/music/else.wav")}, std::pair{own, origin}}) {
        Expected<PartialResult> earlier = PartialResult::Reserve(path);
        QVERIFY(earlier);
        WriteFile(earlier->Path(), "earlier result");
        QVERIFY(earlier->RecordOrigin(recorded));
        QVERIFY(*earlier->CommitTo(path) == PartialResult::Committed::Done);
    }
    for (const QString& taken : {link, folder, users, other}) {
        Expected<PartialResult> partial = PartialResult::Reserve(taken);
        QVERIFY(partial);
        WriteFile(partial->Path(), "new");
        QVERIFY(partial->RecordOrigin(origin));
        const auto committed = partial->CommitTo(taken, origin);
        QVERIFY2(committed && *committed == PartialResult::Committed::NameTaken, qPrintable(taken));
        // A file taken for ours and exchanged is put back as it was.
        QVERIFY(QFile::exists(partial->Path()));
    }
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(FileBytes(victim), QByteArray("keep"));
    QCOMPARE(FileBytes(users), QByteArray("the user's own"));
    QCOMPARE(FileBytes(other), QByteArray("earlier result"));
    QVERIFY(QFileInfo(folder).isDir());

    Expected<PartialResult> partial = PartialResult::Reserve(own);
    QVERIFY(partial);
    WriteFile(partial->Path(), "new");
    QVERIFY(partial->RecordOrigin(origin));
    QVERIFY(*partial->CommitTo(own, origin) == PartialResult::Committed::Done);
    QCOMPARE(FileBytes(own), QByteArray("new"));
    QVERIFY(IsResultOf(own, origin));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

void TestFilePipeline::reserveInMissingFolderGivesReason() {
    QTemporaryDir dir;
    const Expected<PartialResult> partial =
        PartialResult::Reserve(dir.filePath(QStringLiteral("no/such/r.mp3")));
    QVERIFY(!partial);
    QCOMPARE(partial.Reason(),
             QStringLiteral("the output folder %1/no/such/ no longer exists").arg(dir.path()));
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

    // The same file again is done once.
    const FileResult again = RunPipeline(shared, {wav, wanted, QStringLiteral("96"), false});
    QCOMPARE(again.status, FileStatus::Skipped);
    QCOMPARE(again.reason, QStringLiteral("listed twice"));

    // Another file wanting the same name in the same batch: the next free name.
    const QString copy = dir.filePath(QStringLiteral("copy/in.wav"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("copy"))));
    QVERIFY(QFile::copy(wav, copy));
    const FileResult second = RunPipeline(shared, {copy, wanted, std::nullopt, false});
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
    const QString another = dir.filePath(QStringLiteral("another.wav"));
    WriteFile(another, "not audio either");
    const FileResult blocked = RunPipeline(
        shared, {another, dir.filePath(QStringLiteral("blocker/sub/bad.mp3")), "128", true});
    QCOMPARE(blocked.reason,
             QStringLiteral("cannot create the folder %1/blocker/sub/").arg(dir.path()));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestFilePipeline)
#include "tst_filepipeline.moc"
