// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>

#include "convert/conversionengine.h"
#include "convert/filepipeline.h"
#include "convert/outputclaims.h"
#include "convert/resultorigin.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"
#include "media/audiolength.h"
#include "media/audiotags.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

namespace {

// Runs one file through the pipeline to its end; `whileConverting` is
// called every 20 ms while the converter runs.
FileResult RunPipeline(BatchShared& shared, const ConversionItem& item,
                       const std::function<void()>& whileConverting = {}) {
    // The pipeline is a local, so the function must not return before Finished has been delivered.
    FilePipeline pipeline(item, shared);
    QTimer poll;
    if (whileConverting) {
        QObject::connect(&poll, &QTimer::timeout, whileConverting);
        // Polling runs only from the converter's start until the next ToolEnded, so
        // whileConverting is not called around other stages.
        QObject::connect(&pipeline, &FilePipeline::ToolStarted, [&](FilePipeline::ToolStage stage) {
            if (stage == FilePipeline::ToolStage::Convert) poll.start(20);
        });
        QObject::connect(&pipeline, &FilePipeline::ToolEnded, &poll, &QTimer::stop);
    }
    std::optional<FileResult> result;
    // Finished is copied into result; an unset optional means the pipeline is still working.
    QObject::connect(&pipeline, &FilePipeline::Finished,
                     [&](const FileResult& finished) { result = finished; });
    pipeline.Start();
    // The end always comes through the event loop.
    if (result) return {};
    // Waits at most 60 s, each pass blocking up to 50 ms for events rather than spinning; on
    // timeout a default FileResult comes back.
    QElapsedTimer clock;
    clock.start();
    while (!result && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return result.value_or(FileResult{});
}

// The program engine, with each conversion telling the seconds it read as
// a pool conversion does; the count is the test's, the conversion is real.
class ReadCountingEngine : public ConversionEngine {
  public:
    // secondsRead is the same for every task this engine makes; an empty value means no count is
    // given.
    ReadCountingEngine(ProcessEngine& engine, std::optional<double> secondsRead)
        : m_engine(engine), m_secondsRead(secondsRead) {}

    // The conversion itself is the ProcessEngine's; only the wrapper's SecondsRead differs.
    std::unique_ptr<ConvertTask> Convert(const SourceFile& source, const ConverterTarget& target,
                                         const QString& output) override {
        return std::make_unique<Task>(m_engine.Convert(source, target, output), m_secondsRead);
    }
    // Probes pass straight through without a wrapper.
    std::unique_ptr<ProbeTask> Probe(const SourceFile& source) override {
        return m_engine.Probe(source);
    }

  private:
    class Task : public ConvertTask {
      public:
        // Forwards the real task's Started and Ended signals as its own, so the pipeline follows
        // the real conversion through the wrapper.
        Task(std::unique_ptr<ConvertTask> real, std::optional<double> secondsRead)
            : m_real(std::move(real)), m_secondsRead(secondsRead) {
            connect(m_real.get(), &EngineTask::Started, this, &EngineTask::Started);
            connect(m_real.get(), &ConvertTask::Ended, this, &ConvertTask::Ended);
        }
        // The wrapper owns the real task through m_real, so the real task lives as long as the
        // wrapper.
        void Start() override { m_real->Start(); }
        QString Description() const override { return m_real->Description(); }
        // Returns the test's value, not whatever the real task counted.
        std::optional<double> SecondsRead() const override { return m_secondsRead; }

      private:
        std::unique_ptr<ConvertTask> m_real;
        std::optional<double> m_secondsRead;
    };
    // Held by reference, so the ProcessEngine must outlive this engine.
    ProcessEngine& m_engine;
    std::optional<double> m_secondsRead;
};

// A file's permission bits.
unsigned int ModeOf(const QString& path) {
    // A path stat cannot read gives 0; the 07777 mask drops the file type bits and keeps the
    // permission, setuid, setgid and sticky bits.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

}  // namespace

class TestFilePipeline : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void admissionRefusalsAreTyped_data();
    void admissionRefusalsAreTyped();
    void convertedBeforeIsSkippedNamingItsResult();
    void partialNameIsHiddenMp3AndFits();
    void sourceProblems();
    void partialResultLifecycle();
    void commitReplacesOnlyAnEarlierResultOfTheSameSource();
    void reserveInMissingFolderGivesReason();
    void realConversionRenamedIntoPlace();
    void guardReadingItsSourceIsNotTakenForStuck();
    void failuresNameTheResultNotThePartial();
    void resultAsLongAsItsSource_data();
    void resultAsLongAsItsSource();
    void tagWriteThatFailsFailsTheFile();
    void sourceChangedWhileConvertedFails_data();
    void sourceChangedWhileConvertedFails();
    void taggedResultMustReadBackAsItsAudio_data();
    void taggedResultMustReadBackAsItsAudio();
    void unknownLengthCheckedAgainstWhatTheConverterRead_data();
    void unknownLengthCheckedAgainstWhatTheConverterRead();
    void resultNoMoreOpenThanItsSource_data();
    void resultNoMoreOpenThanItsSource();
    void listedLengthTakenOverWhileTheSourceIsUnchanged_data();
    void listedLengthTakenOverWhileTheSourceIsUnchanged();

  private:
    // Run folder with the tools, made once in initTestCase and shared by every test.
    std::unique_ptr<RunFolder> m_run;
};

void TestFilePipeline::initTestCase() {
    // Deleted only when this object is destroyed, so the folder outlives every test.
    QTemporaryDir* work = new QTemporaryDir;
    connect(this, &QObject::destroyed, [work] { delete work; });
    // TEMP is pointed at this folder before the run folder is made.
    qputenv("TEMP", QFile::encodeName(work->path()));
    Expected<std::unique_ptr<RunFolder>> run = RunFolderWithTools();
    // Stops the whole test case with RunFolderWithTools' reason when it fails.
    QVERIFY2(run, qPrintable(run ? QString() : run.Reason()));
    m_run = std::move(*run);
}

void TestFilePipeline::partialNameIsHiddenMp3AndFits() {
    const QString name = PartialResultName(QStringLiteral("song.mp3"), QStringLiteral("Ab12Cd"));
    QCOMPARE(name, QStringLiteral(".song.sonvale-partial-Ab12Cd.mp3"));
    // A name near the file system's limit, in characters of two bytes each.
    const QString longName = QString(125, QChar(0x00E9)) + QStringLiteral(".mp3");
    // 125 × 2 + 4 = 254 bytes; with 28 more bytes of leading dot and suffix the name must be cut.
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
    // Gives the reason SourceFile::Open refuses a path with, or an empty string when it opens.
    auto problem = [](const QString& source) {
        const Expected<SourceFile> opened = SourceFile::Open(source);
        return opened ? QString() : opened.Reason();
    };
    QCOMPARE(problem(file), QString());
    QCOMPARE(problem(dir.filePath(QStringLiteral("link.wav"))), QString());
    QCOMPARE(problem(dir.filePath(QStringLiteral("missing.wav"))), QStringLiteral("not found"));
    QCOMPARE(problem(QString()), QStringLiteral("not found"));
    for (const QString& special : {pipe, dir.path(), QStringLiteral("/dev/zero")})
        QCOMPARE(problem(special), QStringLiteral("not a regular file"));
}

// Reserve takes the mode the partial is made with; 0644 here.
void TestFilePipeline::partialResultLifecycle() {
    QTemporaryDir dir;
    const QString result = dir.filePath(QStringLiteral("r.mp3"));
    QString firstPath;
    {
        // The first reservation is kept in an optional so it can be destroyed on purpose after
        // being moved from.
        std::optional<Expected<PartialResult>> first = PartialResult::Reserve(result, 0644);
        Expected<PartialResult> second = PartialResult::Reserve(result, 0644);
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
        // CommitTo yields a value that reads Done when the partial was put at the result's name.
        QVERIFY(*moved.CommitTo(result) == PartialResult::Committed::Done);
    }
    QCOMPARE(FileBytes(result), QByteArray("mp3 bytes"));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"r.mp3"});
}

// With an origin given, a commit replaces an earlier result only if that result's recorded origin
// matches; a link, a folder, a file with no record and a result of another source are each left
// alone.
void TestFilePipeline::commitReplacesOnlyAnEarlierResultOfTheSameSource() {
    QTemporaryDir dir;
    // Only compared with recorded origins; no file needs to exist at this path.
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
    // Makes two earlier results the way a run would: other.mp3 records another source, own.mp3
    // records origin.
    for (const auto& [path, recorded] :
         {std::pair{other, QByteArray("/music/else.wav")}, std::pair{own, origin}}) {
        Expected<PartialResult> earlier = PartialResult::Reserve(path, 0644);
        QVERIFY(earlier);
        WriteFile(earlier->Path(), "earlier result");
        // RecordOrigin stores the source and target with the partial before it is committed;
        // IsResultOf reads the record back later.
        QVERIFY(earlier->RecordOrigin(recorded, TargetRecord(Mp3Target{})));
        QVERIFY(*earlier->CommitTo(path) == PartialResult::Committed::Done);
    }
    for (const QString& taken : {link, folder, users, other}) {
        Expected<PartialResult> partial = PartialResult::Reserve(taken, 0644);
        QVERIFY(partial);
        WriteFile(partial->Path(), "new");
        QVERIFY(partial->RecordOrigin(origin, TargetRecord(Mp3Target{})));
        // Given origin, CommitTo must decline each name as NameTaken rather than replace what
        // stands there.
        const auto committed = partial->CommitTo(taken, origin);
        QVERIFY2(committed && *committed == PartialResult::Committed::NameTaken, qPrintable(taken));
        // A file taken for ours and exchanged is put back as it was.
        QVERIFY(QFile::exists(partial->Path()));
    }
    // After the loop, each thing at a taken name is as it was.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(FileBytes(victim), QByteArray("keep"));
    QCOMPARE(FileBytes(users), QByteArray("the user's own"));
    QCOMPARE(FileBytes(other), QByteArray("earlier result"));
    QVERIFY(QFileInfo(folder).isDir());

    Expected<PartialResult> partial = PartialResult::Reserve(own, 0644);
    QVERIFY(partial);
    WriteFile(partial->Path(), "new");
    QVERIFY(partial->RecordOrigin(origin, TargetRecord(Mp3Target{})));
    // The name holding a result of the same origin is replaced.
    QVERIFY(*partial->CommitTo(own, origin) == PartialResult::Committed::Done);
    QCOMPARE(FileBytes(own), QByteArray("new"));
    // The new result carries the origin it was committed with.
    QVERIFY(IsResultOf(own, origin));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

// The reason for a missing folder names it with a trailing slash.
void TestFilePipeline::reserveInMissingFolderGivesReason() {
    QTemporaryDir dir;
    const Expected<PartialResult> partial =
        PartialResult::Reserve(dir.filePath(QStringLiteral("no/such/r.mp3")), 0644);
    QVERIFY(!partial);
    QCOMPARE(partial.Reason(),
             QStringLiteral("the output folder %1/no/such/ no longer exists").arg(dir.path()));
}

// Each row is a way of listing a file, its RefusalKind (-1 when admitted), the FileStatus the kind
// maps to and the reason; "%1" in a reason stands for the blocked folder.
void TestFilePipeline::admissionRefusalsAreTyped_data() {
    QTest::addColumn<QString>("listed");  // how the file is listed
    QTest::addColumn<int>("kind");        // RefusalKind; -1 admitted
    QTest::addColumn<int>("status");      // FileStatus of a refusal
    QTest::addColumn<QString>("reason");
    const int failed = int(FileStatus::Failed);
    const int skipped = int(FileStatus::Skipped);
    QTest::newRow("plain") << "plain" << -1 << 0 << "";
    QTest::newRow("name unreadable")
        << "problem" << int(RefusalKind::KnownProblem) << failed << "its name cannot be read";
    QTest::newRow("missing") << "missing" << int(RefusalKind::BadSource) << failed << "not found";
    QTest::newRow("twice") << "twice" << int(RefusalKind::ListedTwice) << skipped << "listed twice";
    // The output's folder lies under "in.wav", a file, so it cannot be made even with makeFolder
    // set.
    QTest::newRow("folder under a file")
        << "folder" << int(RefusalKind::FolderNotMade) << failed << "cannot create the folder %1";
}

// Each refusal says why in its kind, and the kind decides failed or skipped.
void TestFilePipeline::admissionRefusalsAreTyped() {
    QFETCH(QString, listed);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("in.wav"));
    Touch(wav);
    ConversionItem item{wav, dir.filePath(QStringLiteral("in.mp3"))};
    // A folder that would have to be made inside the file in.wav.
    const QString blocked = dir.filePath(QStringLiteral("in.wav/sub"));
    if (listed == QStringLiteral("problem"))
        item.problem = QStringLiteral("its name cannot be read");
    if (listed == QStringLiteral("missing")) item.source = dir.filePath(QStringLiteral("gone.wav"));
    if (listed == QStringLiteral("folder")) {
        item.wantedOutput = blocked + QStringLiteral("/in.mp3");
        item.makeFolder = true;
    }
    // Admission needs no engine, so BatchShared gets none.
    BatchShared shared(nullptr);
    shared.claims.SetListed({item.source});
    // The first admission claims the source, so the second of the same item is refused as listed
    // twice.
    if (listed == QStringLiteral("twice"))
        QVERIFY(Admit(item, shared, AdmissionMode::Convert).HasValue());
    const Admission admission = Admit(item, shared, AdmissionMode::Convert);
    QCOMPARE(admission.HasValue(), kind < 0);
    // An admitted item opens the source by its name and claims the wanted output as it stands.
    if (admission) {
        QCOMPARE(admission->source->Name(), wav);
        QCOMPARE(admission->claim.path, item.wantedOutput);
        return;
    }
    QCOMPARE(int(admission.Error().kind), kind);
    QCOMPARE(int(admission.Error().Status()), status);
    // For the folder row, "%1" becomes the blocked path plus a slash, since the reason names the
    // folder with a trailing slash.
    QCOMPARE(admission.Reason(), reason.contains(u'%') ? reason.arg(blocked + u'/') : reason);
    // None of these refusals names an earlier result.
    QCOMPARE(admission.Error().earlierResult, QString());
}

// Resumed with skip-existing, a file converted before is skipped, and its
// report still names the result it was converted to.
void TestFilePipeline::convertedBeforeIsSkippedNamingItsResult() {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("in.wav"));
    QVERIFY(MakeTone(wav, {"-r", "22050", "-c", "1"}, 0.4));
    const QString wanted = dir.filePath(QStringLiteral("in.mp3"));
    // The first run has its own BatchShared, closed before the look below, so its claims do not
    // carry over as "listed twice".
    ProcessEngine engine({.toolFolder = m_run->Path()});
    {
        BatchShared shared(&engine);
        shared.claims.SetListed({wav});
        QCOMPARE(RunPipeline(shared, {wav, wanted, AtKbps(96), false}).status,
                 FileStatus::Converted);
    }
    BatchShared looking(nullptr);
    looking.skipExisting = true;
    looking.claims.SetListed({wav});
    // Look mode only admits, running nothing, and finds the earlier result by the wanted name.
    const Admission admission = Admit({wav, wanted, AtKbps(96)}, looking, AdmissionMode::Look);
    QVERIFY(!admission);
    QCOMPARE(admission.Error().kind, RefusalKind::AlreadyConverted);
    QCOMPARE(admission.Error().Status(), FileStatus::Skipped);
    QCOMPARE(admission.Error().earlierResult, wanted);

    BatchShared resumed(&engine);
    resumed.skipExisting = true;
    resumed.claims.SetListed({wav});
    // The full pipeline with skip-existing ends Skipped, and its output names the earlier result.
    const FileResult skipped = RunPipeline(resumed, {wav, wanted, AtKbps(96), false});
    QCOMPARE(skipped.status, FileStatus::Skipped);
    QCOMPARE(skipped.reason, QStringLiteral("already converted"));
    QCOMPARE(skipped.output, wanted);
}

// The guard writes nothing until it has read and resampled the whole
// source: reading on is progress, however long it takes.
void TestFilePipeline::guardReadingItsSourceIsNotTakenForStuck() {
    QTemporaryDir dir;
    const QString loud = dir.filePath(QStringLiteral("loud.wav"));
    // A 120 s, 44.1 kHz stereo square wave normalised to -0.1 dB: long enough to keep the
    // converter busy, and loud enough that its result clips.
    QCOMPARE(
        RunTool(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", "-b", "16", loud, "synth",
                                        "120", "square", "1000", "gain", "-n", "-0.1"}),
        0);
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    // Far less processor time than resampling four minutes takes, watched
    // often enough to see it.
    shared.busyWithoutOutputLimit = std::chrono::milliseconds(100);
    // Three seconds without progress is far shorter than the whole run, so the run only passes if
    // reading counts as progress.
    shared.noProgressLimit = std::chrono::milliseconds(3000);
    shared.claims.SetListed({loud});
    const FileResult result =
        RunPipeline(shared, {loud, dir.filePath(QStringLiteral("loud.mp3")), AtKbps(128), false});
    QCOMPARE(result.reason, QString());
    QCOMPARE(result.status, FileStatus::Converted);
    // The single note reports the conversion done 1.0 dB quieter after the first one clipped.
    QCOMPARE(result.notes.size(), 1);
    QVERIFY2(result.notes[0].startsWith(QStringLiteral("converted 1.0 dB quieter: at its own "
                                                       "level the conversion clipped ")),
             qPrintable(result.notes[0]));
}

void TestFilePipeline::realConversionRenamedIntoPlace() {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("in.wav"));
    QVERIFY(MakeTone(wav, {"-r", "22050", "-c", "1"}, 0.4));
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    shared.claims.SetListed({wav});
    const QString wanted = dir.filePath(QStringLiteral("in.mp3"));
    // The converter writes a hidden partial result, renamed into place.
    bool sawPartial = false;
    // Fires every 1 ms while the pipeline runs, driven by RunPipeline's event loop.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this,
            [&] { sawPartial |= !PartialOutputs(dir.path()).isEmpty(); });
    watch.start(1);
    const FileResult first = RunPipeline(shared, {wav, wanted, AtKbps(96), false});
    QCOMPARE(first.status, FileStatus::Converted);
    // The first file gets the name it wanted: nothing else claimed it.
    QCOMPARE(first.output, wanted);
    const AudioFacts facts = DescribeAudio(wanted);
    QCOMPARE(facts.bitrateKbps, 96);
    QCOMPARE(facts.channels, 2);
    // Resampled to 48 kHz stereo from the 22.05 kHz mono source.
    QCOMPARE(facts.sampleRate, 48000);
    QCOMPARE(PartialOutputs(dir.path()), QStringList());

    // The same file again is done once.
    const FileResult again = RunPipeline(shared, {wav, wanted, AtKbps(96), false});
    // Same shared claims and the same source: the second admission is refused.
    QCOMPARE(again.status, FileStatus::Skipped);
    QCOMPARE(again.reason, QStringLiteral("listed twice"));

    // Another file wanting the same name in the same batch: the next free name.
    const QString copy = dir.filePath(QStringLiteral("copy/in.wav"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("copy"))));
    QVERIFY(QFile::copy(wav, copy));
    // in.mp3 is already claimed in this batch, so the copy gets the next number and its status is
    // Renamed.
    const FileResult second = RunPipeline(shared, {copy, wanted, AtSourceRate(), false});
    QVERIFY2(second.status == FileStatus::Renamed, qPrintable(second.reason));
    QCOMPARE(second.output, dir.filePath(QStringLiteral("in (2).mp3")));
    // Probed: 22.05 kHz 16-bit mono PCM is 352 kbit/s, which LAME caps at 320.
    QCOMPARE(DescribeAudio(second.output).bitrateKbps, 320);
}

// Each failure's reason and tool message name the source or the result, never the hidden partial,
// and no partial is left behind.
void TestFilePipeline::failuresNameTheResultNotThePartial() {
    QTemporaryDir dir;
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    const QString bad = dir.filePath(QStringLiteral("bad.wav"));
    // Text under a .wav name, so SoX fails on the header.
    WriteFile(bad, "not audio");
    const FileResult unreadable =
        RunPipeline(shared, {bad, dir.filePath(QStringLiteral("bad.mp3")), AtKbps(128), false});
    QCOMPARE(unreadable.status, FileStatus::Failed);
    // SoX's FAIL line becomes a shorter reason, while the raw line is kept in toolMessage.
    QCOMPARE(unreadable.reason, QStringLiteral("not a WAV file (no RIFF header)"));
    // SoX's own line names the source, not the link it was given.
    QCOMPARE(unreadable.toolMessage,
             QStringLiteral("sox FAIL formats: can't open input file `%1': WAVE: RIFF header not "
                            "found")
                 .arg(bad));

    // A source that is no regular file is refused before anything runs.
    const FileResult folder = RunPipeline(
        shared, {dir.path(), dir.filePath(QStringLiteral("x.mp3")), AtKbps(128), false});
    QCOMPARE(folder.status, FileStatus::Failed);
    QCOMPARE(folder.reason, QStringLiteral("not a regular file"));

    // The result's folder made for a kept tree, and refused when it cannot be.
    Touch(dir.filePath(QStringLiteral("blocker")));
    // A file named "blocker" stands where a folder must be made, so making blocker/sub/ fails
    // before the bad source is read.
    const QString another = dir.filePath(QStringLiteral("another.wav"));
    WriteFile(another, "not audio either");
    const FileResult blocked = RunPipeline(
        shared, {another, dir.filePath(QStringLiteral("blocker/sub/bad.mp3")), AtKbps(128), true});
    QCOMPARE(blocked.reason,
             QStringLiteral("cannot create the folder %1/blocker/sub/").arg(dir.path()));
    // No case leaves a partial.
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

// Rows: how the conversion is disturbed, and how the expected reason starts; an empty reason means
// success.
void TestFilePipeline::resultAsLongAsItsSource_data() {
    QTest::addColumn<QString>("happening");
    QTest::addColumn<QString>("reason");
    QTest::newRow("converter stopped from outside") << "kill"
                                                    << "the result is shorter than the source (";
    QTest::newRow("source cut short as it is read") << "truncate"
                                                    << "the source changed while it was converted";
    QTest::newRow("a header that claims more than the file holds") << "short header"
                                                                   << "";
}

void TestFilePipeline::resultAsLongAsItsSource() {
    QFETCH(QString, happening);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("take.wav"));
    const QString result = dir.filePath(QStringLiteral("take.mp3"));
    std::function<void()> whileConverting;
    // Stays 0 for the rows that expect failure.
    double expectedSeconds = 0;
    // Outlives the block below, as the check that captures it does.
    bool done = false;
    if (happening == QStringLiteral("short header")) {
        // A recorder that stopped without finishing its file: SoX converts
        // what it holds, and so long is the result.
        QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1", "-b", "16"}, 3));
        // 44 + 8000 × 2 × 1.5 = 24044 bytes: 1.5 s of 8 kHz 16-bit mono samples after 44 bytes,
        // while the header still claims 3 s.
        QVERIFY(QFile::resize(wav, 44 + 8000 * 2 * 1.5));
        expectedSeconds = 1.5;
    } else {
        // 1800 s of 8 kHz 8-bit mono silence is 14.4 MB, long enough that the disturbance lands
        // while SoX runs.
        QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 1800));
        whileConverting = [&, happening] {
            const QStringList partial = PartialOutputs(dir.path());
            // Acts once, and only after the partial holds its first bytes, so the converter is
            // already writing.
            if (done || partial.isEmpty() || QFileInfo(dir.filePath(partial[0])).size() == 0)
                return;
            done = true;
            if (happening == QStringLiteral("kill")) {
                // As "killall sox" or a logout would: SoX ends cleanly and exits 0.
                for (int pid : ProcessesMentioning(wav)) ::kill(pid, SIGTERM);
            } else {
                // Cuts the source to a third of its size while SoX reads it.
                QVERIFY(QFile::resize(wav, QFileInfo(wav).size() / 3));
            }
        };
    }
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    const FileResult converted =
        RunPipeline(shared, {wav, result, AtKbps(64), false}, whileConverting);
    if (reason.isEmpty()) {
        QVERIFY2(converted.status == FileStatus::Converted, qPrintable(converted.reason));
        // Success must give a result as long as the audio the file holds, within 0.1 s.
        QVERIFY(qAbs(DescribeAudio(result).seconds - expectedSeconds) < 0.1);
    } else {
        QCOMPARE(converted.status, FileStatus::Failed);
        QVERIFY2(converted.reason.startsWith(reason), qPrintable(converted.reason));
        // The kill row's reason must also end with the source's length, 1800.0 s.
        if (reason.startsWith(QStringLiteral("the result is")))
            QVERIFY2(converted.reason.endsWith(QStringLiteral(" of 1800.0 s)")),
                     qPrintable(converted.reason));
        // A failed result is not kept at its name.
        QVERIFY(!QFile::exists(result));
    }
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

void TestFilePipeline::tagWriteThatFailsFailsTheFile() {
    QTemporaryDir dir;
    const QString flac = dir.filePath(QStringLiteral("tagged.flac"));
    // A 512×512 picture of random noise compresses poorly, so it stays large.
    const QString cover = dir.filePath(QStringLiteral("cover.png"));
    // A picture large enough that writing it needs room the disk no longer has.
    QCOMPARE(RunTool(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-f", "lavfi", "-i",
                      "nullsrc=s=512x512,geq=random(1)*255:128:128", "-frames:v", "1", cover}),
             0);
    // A one-second sine with the picture attached as cover and a title, so the tags written into
    // the MP3 include the large picture.
    QCOMPARE(RunTool(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-i",
                      cover, "-map", "0", "-map", "1", "-c:v", "copy", "-disposition:v",
                      "attached_pic", "-metadata", "title=Kept", flac}),
             0);
    const QString result = dir.filePath(QStringLiteral("tagged.mp3"));
    // An earlier file at the result's name, which the failure must leave untouched.
    WriteFile(result, "an earlier file");
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    FilePipeline pipeline({flac, result, AtKbps(128), false}, shared);
    // The normal file size limit, restored on Finished; SIGXFSZ is ignored below so an oversized
    // write fails with an error instead of ending the process.
    struct rlimit normal {};
    ::getrlimit(RLIMIT_FSIZE, &normal);
    ::signal(SIGXFSZ, SIG_IGN);
    // The converter is done; the tags are written next, into a full disk.
    connect(&pipeline, &FilePipeline::ToolEnded, this, [&] {
        // Once the converter ends, the limit becomes the partial's size plus 1024 bytes, too
        // little for the tags with the picture; it binds this process and any it starts
        // afterwards.
        const QString partial = dir.filePath(PartialOutputs(dir.path()).value(0));
        const struct rlimit full {
            // The hard limit stays as before, so the soft limit can be raised back.
            static_cast<rlim_t>(QFileInfo(partial).size() + 1024), normal.rlim_max
        };
        ::setrlimit(RLIMIT_FSIZE, &full);
    });
    std::optional<FileResult> ended;
    connect(&pipeline, &FilePipeline::Finished, this, [&](const FileResult& r) {
        ::setrlimit(RLIMIT_FSIZE, &normal);
        ended = r;
    });
    pipeline.Start();
    // QTRY_VERIFY_WITH_TIMEOUT runs the event loop while it waits up to 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 60000);
    ::signal(SIGXFSZ, SIG_DFL);
    QCOMPARE(ended->status, FileStatus::Failed);
    QVERIFY2(ended->reason.startsWith(QStringLiteral("cannot write tags into ")),
             qPrintable(ended->reason));
    // The earlier file is kept byte for byte, and the partial is removed.
    QCOMPARE(FileBytes(result), QByteArray("an earlier file"));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

// Each row changes the source in a different way once SoX has written output.
void TestFilePipeline::sourceChangedWhileConvertedFails_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("overwritten in place, same size") << "overwrite";
    QTest::newRow("appended to") << "append";
    QTest::newRow("another file renamed over it") << "replace";
    QTest::newRow("its permissions changed, its times set back") << "chmod";
}

void TestFilePipeline::sourceChangedWhileConvertedFails() {
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("take.wav"));
    const QString result = dir.filePath(QStringLiteral("take.mp3"));
    QVERIFY(MakeSilence(wav, {"-r", "8000", "-c", "1", "-b", "8"}, 120));
    const QString other = dir.filePath(QStringLiteral("other.wav"));
    QVERIFY(MakeTone(other, {"-r", "8000", "-c", "1", "-b", "8"}, 120));
    // Both files have the same size, so the overwrite and the rename leave the source's size
    // unchanged.
    QCOMPARE(QFileInfo(other).size(), QFileInfo(wav).size());
    bool changed = false;
    const auto changeSource = [&] {
        const QStringList partial = PartialOutputs(dir.path());
        // Changes the source once, only after the partial holds bytes.
        if (changed || partial.isEmpty() || QFileInfo(dir.filePath(partial[0])).size() == 0) return;
        changed = true;
        if (change == QStringLiteral("overwrite")) {
            QFile file(wav);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(file.size() / 2));
            // Writes the second half of the other file over the second half of this one, at the
            // same offset, so the size stays as it was.
            QVERIFY(file.write(FileBytes(other).mid(file.size() / 2)) > 0);
        } else if (change == QStringLiteral("append")) {
            QFile file(wav);
            QVERIFY(file.open(QIODevice::Append));
            // 8000 bytes is one more second at 8 kHz 8-bit mono.
            QVERIFY(file.write(QByteArray(8000, '\x80')) > 0);
        } else if (change == QStringLiteral("replace")) {
            // The rename puts another file at the source's path, with the same size as the old
            // one.
            QCOMPARE(
                ::rename(QFile::encodeName(other).constData(), QFile::encodeName(wav).constData()),
                0);
        } else {
            // Only the mode changes; the modification time is set back, so size and mtime alone
            // would not show the change.
            const QDateTime modified = QFileInfo(wav).lastModified();
            QVERIFY(QFile::setPermissions(wav, QFile::ReadOwner | QFile::WriteOwner));
            QFile file(wav);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Setting the time needs the file open; read-only is enough here.
            QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        }
    };
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    const FileResult converted =
        RunPipeline(shared, {wav, result, AtKbps(64), false}, changeSource);
    // The change must have happened while converting, or the test proves nothing.
    QVERIFY(changed);
    QCOMPARE(converted.status, FileStatus::Failed);
    QCOMPARE(converted.reason, QStringLiteral("the source changed while it was converted"));
    // No result is kept, so a resumed run cannot take the file as done.
    QVERIFY(!QFile::exists(result));
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

// Rows: how the tagged MP3 is damaged, and the reason CheckTaggedResult must give; empty means it
// passes.
void TestFilePipeline::taggedResultMustReadBackAsItsAudio_data() {
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason");
    QTest::newRow("tagged as it should be") << ""
                                            << "";
    QTest::newRow("its bytes zeroed, its size kept")
        << "zero"
        << "the result no longer reads as MP3 audio once tagged";
    QTest::newRow("a WAV of the same length in its place")
        << "wave"
        << "the result no longer reads as MP3 audio once tagged";
    // A third of the bytes gives a third of the length: 1.0 of 3.0 s.
    QTest::newRow("cut to a third")
        << "cut"
        << "the result's length changed as it was tagged (1.0 of 3.0 s)";
}

void TestFilePipeline::taggedResultMustReadBackAsItsAudio() {
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("take.wav"));
    QVERIFY(MakeTone(wav, {"-r", "48000", "-c", "2", "-b", "16"}, 3));
    const QString mp3 = dir.filePath(QStringLiteral("take.mp3"));
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "128", mp3}), 0);
    const std::optional<double> checked = SecondsOf(mp3);
    // The length read from the untagged MP3 is what the tagged file is later checked against.
    QVERIFY(checked && LengthsMatch(*checked, 3, kStandardSampleRate));
    AudioTags tags;
    tags.properties.insert("TITLE", {"Take"});
    QVERIFY(WriteMp3Tags(mp3, tags));
    const qint64 taggedSize = QFileInfo(mp3).size();
    if (damage == QStringLiteral("zero")) {
        QFile file(mp3);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Zeros of the same size as the tagged file, so a size check alone would not catch it.
        QVERIFY(file.write(QByteArray(taggedSize, '\0')) == taggedSize);
    } else if (damage == QStringLiteral("wave")) {
        QVERIFY(QFile::remove(mp3));
        // A WAV of the same audio at the MP3's name: the right length, the wrong format.
        QVERIFY(QFile::copy(wav, mp3));
    } else if (damage == QStringLiteral("cut")) {
        QVERIFY(QFile::resize(mp3, taggedSize / 3));
    }
    if (damage == QStringLiteral("zero")) QCOMPARE(QFileInfo(mp3).size(), taggedSize);
    // Checked against the length measured before tagging.
    const Outcome outcome = CheckTaggedResult(mp3, *checked);
    QCOMPARE(outcome ? QString() : outcome.Reason(), reason);
}

// secondsRead is what the wrapped conversion claims to have read; no value means no count.
void TestFilePipeline::unknownLengthCheckedAgainstWhatTheConverterRead_data() {
    QTest::addColumn<std::optional<double>>("secondsRead");
    QTest::addColumn<QString>("reason");
    QTest::newRow("nothing counted") << std::optional<double>() << "";
    QTest::newRow("as much as the result holds") << std::optional<double>(2.0) << "";
    QTest::newRow("more than the result holds")
        << std::optional<double>(6.0) << "the result is shorter than the source (2.0 of 6.0 s)";
    QTest::newRow("less than the result holds")
        << std::optional<double>(1.0) << "the result is longer than the source (2.0 of 1.0 s)";
}

void TestFilePipeline::unknownLengthCheckedAgainstWhatTheConverterRead() {
    QFETCH(std::optional<double>, secondsRead);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // Headerless mu-law: SoX reads it (as 8 kHz mono), its length cannot be
    // known beforehand.
    const QString au = dir.filePath(QStringLiteral("take.ul"));
    QVERIFY(MakeTone(au, {"-r", "8000", "-c", "1"}, 2));
    // No length can be read from the file itself, so only the count can check the result.
    QVERIFY(!SecondsOf(au));
    ProcessEngine programs({.toolFolder = m_run->Path()});
    // Wraps the program engine so each conversion reports the row's secondsRead.
    ReadCountingEngine engine(programs, secondsRead);
    BatchShared shared(&engine);
    const QString result = dir.filePath(QStringLiteral("take.mp3"));
    const FileResult converted = RunPipeline(shared, {au, result, AtKbps(64), false});
    QCOMPARE(converted.reason, reason);
    QCOMPARE(converted.status, reason.isEmpty() ? FileStatus::Converted : FileStatus::Failed);
    // A failed result is removed; a passing one stays.
    QCOMPARE(QFile::exists(result), reason.isEmpty());
    if (reason.isEmpty()) QVERIFY(qAbs(DescribeAudio(result).seconds - 2) < 0.1);
    QCOMPARE(PartialOutputs(dir.path()), QStringList());
}

// Rows: source mode, umask in effect, expected result mode; they fit the source's mode masked by
// the umask with execute bits dropped, as 0640 & ~077 = 0600, and 0755 & ~022 = 0755, less 0111,
// gives 0644.
void TestFilePipeline::resultNoMoreOpenThanItsSource_data() {
    QTest::addColumn<unsigned int>("sourceMode");
    QTest::addColumn<unsigned int>("umask");
    QTest::addColumn<unsigned int>("resultMode");
    QTest::newRow("0600 under 022") << 0600u << 022u << 0600u;
    QTest::newRow("0640 under 022") << 0640u << 022u << 0640u;
    QTest::newRow("0644 under 022") << 0644u << 022u << 0644u;
    QTest::newRow("0600 under 077") << 0600u << 077u << 0600u;
    QTest::newRow("0640 under 077") << 0640u << 077u << 0600u;
    QTest::newRow("0644 under 077") << 0644u << 077u << 0600u;
    QTest::newRow("0755 under 022: never executable") << 0755u << 022u << 0644u;
}

void TestFilePipeline::resultNoMoreOpenThanItsSource() {
    QFETCH(unsigned int, sourceMode);
    QFETCH(unsigned int, umask);
    QFETCH(unsigned int, resultMode);
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("take.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1"}, 0.5));
    QCOMPARE(::chmod(QFile::encodeName(wav).constData(), sourceMode), 0);
    // umask returns the old mask, restored after the run so later tests run as before.
    const mode_t previous = ::umask(umask);
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    const QString result = dir.filePath(QStringLiteral("take.mp3"));
    const FileResult converted = RunPipeline(shared, {wav, result, AtKbps(64), false});
    ::umask(previous);
    QVERIFY2(converted.status == FileStatus::Converted, qPrintable(converted.reason));
    // Compared as octal strings so a failure shows the modes in octal.
    QCOMPARE(QString::number(ModeOf(result), 8), QString::number(resultMode, 8));
    // The source's own mode is left as set.
    QCOMPARE(ModeOf(wav), sourceMode);
}

// Rows: whether the stamp still matches the source, whether the conversion should succeed, and the
// length the result reports.
void TestFilePipeline::listedLengthTakenOverWhileTheSourceIsUnchanged_data() {
    QTest::addColumn<bool>("unchanged");
    QTest::addColumn<bool>("converted");
    QTest::addColumn<double>("audioSeconds");
    // A length said to be 9 s, of a source of 0.5 s: taken over, the check
    // against it fails, which shows it was not read again.
    QTest::newRow("unchanged: taken over") << true << false << 9.0;
    // A stamp one byte off makes the source look changed, so its length is read again as 0.5 s.
    QTest::newRow("written to since: read again") << false << true << 0.5;
}

void TestFilePipeline::listedLengthTakenOverWhileTheSourceIsUnchanged() {
    QFETCH(bool, unchanged);
    QFETCH(bool, converted);
    QFETCH(double, audioSeconds);
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("in.wav"));
    QVERIFY(MakeTone(wav, {"-r", "22050", "-c", "1"}, 0.5));
    const Expected<SourceFile> opened = SourceFile::Open(wav);
    QVERIFY(opened);
    // The stamp taken here stands for the one recorded when the file was listed, and is compared
    // with the source again when the pipeline runs.
    Expected<SourceStamp> stamp = opened->Stamp();
    QVERIFY(stamp);
    // One byte less makes the stamp disagree with the file.
    if (!unchanged) --stamp->size;
    ConversionItem item{wav, dir.filePath(QStringLiteral("in.mp3")), AtKbps(64)};
    // The listed 9.0 s is far from the real 0.5 s, so the result shows which length was used.
    item.length = ListedLength{AudioLength{9.0}, *stamp};
    ProcessEngine engine({.toolFolder = m_run->Path()});
    BatchShared shared(&engine);
    shared.claims.SetListed({wav});
    const FileResult result = RunPipeline(shared, item);
    QCOMPARE(result.Succeeded(), converted);
    if (!converted)
        QCOMPARE(result.reason,
                 QStringLiteral("the result is shorter than the source (0.5 of 9.0 s)"));
    // audioSeconds reports whichever length was used, listed or read.
    QVERIFY(result.audioSeconds.has_value());
    QVERIFY2(qAbs(*result.audioSeconds - audioSeconds) < 0.001,
             qPrintable(QString::number(*result.audioSeconds)));
    // Conversion time is reported even when the length check fails.
    QVERIFY(result.conversionSeconds.value_or(0) > 0);
}

QTEST_GUILESS_MAIN(TestFilePipeline)
#include "tst_filepipeline.moc"
