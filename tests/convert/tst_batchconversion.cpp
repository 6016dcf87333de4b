// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "convert/batchconversion.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"
#include "support/toollimits.h"

namespace {

// The names in a folder with the duration of each, for comparing batches.
QMap<QString, int> ResultsIn(const QString& folder) {
    // Durations in tenths of a second, rounded: a 3 s result gives 30 and 0.5 s gives 5. Hidden
    // files count, so a leftover partial would appear as a key.
    QMap<QString, int> results;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        results[name] = qRound(DescribeAudio(folder + u'/' + name).seconds * 10);
    return results;
}

}  // namespace

class TestBatchConversion : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void convertsSeveralFilesAtOnce();
    void namesAreTheSameForAnyNumberOfJobs_data();
    void namesAreTheSameForAnyNumberOfJobs();
    void probesEachSourceWhenAsked();
    void failuresNamedWithReasons();
    void stopEndsEveryToolAndDeletesPartials_data();
    void stopEndsEveryToolAndDeletesPartials();

  private:
    // Runs a batch to its end through the event loop.
    void Run(BatchConversion& batch) {
        // Spying starts before Start, so an early Finished would still be counted.
        QSignalSpy finished(&batch, &BatchConversion::Finished);
        batch.Start();
        // Finished comes through the event loop, never from inside Start.
        QCOMPARE(finished.count(), 0);
        // Up to two minutes for the whole batch.
        QVERIFY(finished.wait(120000));
    }
    // Defaults to the shared run folder. toolSetup is passed through for each tool, as
    // FileSizeLimit does below.
    ProcessEngine Engine(ChildSetup toolSetup = {}, const QString& folder = {}) {
        return ProcessEngine({.toolFolder = folder.isEmpty() ? m_run->Path() : folder,
                              .probesShareFolder = false,
                              .toolSetup = std::move(toolSetup)});
    }
    // The name may hold subfolders, as in "par/0.wav".
    QString Tone(const QString& name, double seconds) {
        return ToneIn(m_audio.path(), name, seconds);
    }
    static ConversionItem Item(const QString& source, const QString& output,
                               Mp3Target target = AtKbps(128)) {
        // 128 kbps unless a target is given.
        return ConversionItem{source, output, target, false};
    }

    // TEMP points here, so RunFolderWithTools creates the run folder inside it.
    QTemporaryDir m_tools;
    QTemporaryDir m_audio;
    std::unique_ptr<RunFolder> m_run;
};

void TestBatchConversion::initTestCase() {
    // Must be set before the run folder is made; the parent-path check below confirms where it
    // landed.
    qputenv("TEMP", QFile::encodeName(m_tools.path()));
    Expected<std::unique_ptr<RunFolder>> run = RunFolderWithTools();
    // The reason is read only when making the folder failed.
    QVERIFY2(run, qPrintable(run ? QString() : run.Reason()));
    m_run = std::move(*run);
    QCOMPARE(QFileInfo(m_run->Path()).path(), m_tools.path());
}

void TestBatchConversion::convertsSeveralFilesAtOnce() {
    QTemporaryDir out;
    QList<ConversionItem> items;
    // Six 1.5 s sources with three jobs, so at least two rounds are needed.
    for (int i = 0; i < 6; ++i) {
        const QString source = Tone(QStringLiteral("par/%1.wav").arg(i), 1.5);
        items.append(Item(source, out.filePath(QStringLiteral("%1.mp3").arg(i))));
    }
    ListProvider provider(items);
    ProcessEngine engine = Engine();
    BatchConversion batch(provider, engine, 3);
    int mostInHand = 0;
    connect(&batch, &BatchConversion::FileStarted, this,
            [&] { mostInHand = std::max<int>(mostInHand, batch.InHand().size()); });
    Run(batch);
    QCOMPARE(mostInHand, 3);
    QCOMPARE(batch.Count(FileStatus::Converted), 6);
    QCOMPARE(batch.DoneCount(), 6);
    for (int i = 0; i < 6; ++i) {
        const AudioFacts facts = DescribeAudio(out.filePath(QStringLiteral("%1.mp3").arg(i)));
        QCOMPARE(facts.sampleRate, 48000);
        QCOMPARE(facts.channels, 2);
        QCOMPARE(facts.bitrateKbps, 128);
    }
    QCOMPARE(PartialOutputs(out.path()), QStringList());
}

void TestBatchConversion::namesAreTheSameForAnyNumberOfJobs_data() {
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("four at once") << 4;
}

// Each output name depends on the source's position in the list, not on which finishes first, so
// one job and four jobs give the same names.
void TestBatchConversion::namesAreTheSameForAnyNumberOfJobs() {
    QFETCH(int, jobs);
    // Four sources that all want "song.mp3"; one of them fails, and the
    // slow one comes first so that later files end before it.
    const QStringList sources{
        Tone(QStringLiteral("names/A/song.wav"), 3),
        Tone(QStringLiteral("names/B/song.wav"), 0.5),
        m_audio.filePath(QStringLiteral("names/C/song.wav")),
        Tone(QStringLiteral("names/D/song.wav"), 1),
    };
    // Written at a path no tone was made for, so C is text and fails.
    WriteFile(sources[2], "not audio");
    QTemporaryDir out;
    QList<ConversionItem> items;
    for (const QString& source : sources)
        items.append(Item(source, out.filePath(QStringLiteral("song.mp3"))));
    ListProvider provider(items);
    ProcessEngine engine = Engine();
    BatchConversion batch(provider, engine, jobs);
    Run(batch);
    const QList<FileResult> results = batch.Results();
    QCOMPARE(results.size(), 4);
    QStringList outputs;
    for (const FileResult& result : results) outputs << FileNameOf(result.output);
    // The failed third source gets no output, and its number is not given to D, which stays "song
    // (4).mp3".
    QCOMPARE(outputs, (QStringList{"song.mp3", "song (2).mp3", "", "song (4).mp3"}));
    QCOMPARE(results[2].status, FileStatus::Failed);
    QCOMPARE(results[2].source, sources[2]);
    // Only B and D count as renamed; A keeps the name it asked for.
    QCOMPARE(WithStatus(results, FileStatus::Renamed).size(), 2);
    const QMap<QString, int> durations = ResultsIn(out.path());
    // QMap orders its keys, and "song (2)" sorts before "song." because a blank comes before a
    // dot.
    QCOMPARE(durations.keys(), (QStringList{"song (2).mp3", "song (4).mp3", "song.mp3"}));
    // The lengths in tenths tie each name to its own source: A is 3 s, B 0.5 s and D 1 s.
    QCOMPARE(durations[QStringLiteral("song.mp3")], 30);
    QCOMPARE(durations[QStringLiteral("song (2).mp3")], 5);
    QCOMPARE(durations[QStringLiteral("song (4).mp3")], 10);
}

void TestBatchConversion::probesEachSourceWhenAsked() {
    QTemporaryDir out;
    QList<ConversionItem> items;
    for (int rate : {96, 160, 64}) {
        const QString mp3 = m_audio.filePath(QStringLiteral("probe%1.mp3").arg(rate));
        // sox encodes each tone as MP3 at the given kbps with -C.
        QCOMPARE(RunTool(QStringLiteral("sox"), {Tone(QStringLiteral("probe%1.wav").arg(rate), 1),
                                                 "-C", QString::number(rate), mp3}),
                 0);
        // AtSourceRate makes each item probe its source, and the check below expects each result
        // to keep that source's rate.
        items.append(Item(mp3, out.filePath(QStringLiteral("%1.mp3").arg(rate)), AtSourceRate()));
    }
    ListProvider provider(items);
    ProcessEngine engine = Engine();
    BatchConversion batch(provider, engine, 2);
    Run(batch);
    QCOMPARE(batch.Count(FileStatus::Converted), 3);
    for (int rate : {96, 160, 64})
        QCOMPARE(DescribeAudio(out.filePath(QStringLiteral("%1.mp3").arg(rate))).bitrateKbps, rate);
    // Each probe's command file and captured output went when it ended.
    QCOMPARE(QDir(m_run->Path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

void TestBatchConversion::failuresNamedWithReasons() {
    QTemporaryDir out;
    QTemporaryDir emptyTools;
    const QString wav = Tone(QStringLiteral("fail/ok.wav"), 20);
    const QString result = out.filePath(QStringLiteral("full.mp3"));
    // An earlier file at the output path, which a failed conversion must leave unchanged.
    WriteFile(result, "earlier result");
    {
        // A disk that fills up: SoX says so but exits with 0.
        ListProvider provider(
            {Item(wav, result), Item(m_audio.path(), out.filePath(QStringLiteral("d.mp3")))});
        // 64 KiB per file the tools write. A 20 s result at 128 kbps needs about 320 000 bytes, so
        // it cannot fit.
        ProcessEngine engine = Engine(FileSizeLimit(64 * 1024));
        BatchConversion batch(provider, engine, 2);
        Run(batch);
        const QList<FileResult> results = batch.Results();
        QCOMPARE(batch.Count(FileStatus::Failed), 2);
        QCOMPARE(results[0].reason,
                 QStringLiteral("the result could not be written (is the disk full?)"));
        QVERIFY2(results[0].toolMessage.contains(QStringLiteral("File write failed")),
                 qPrintable(results[0].toolMessage));
        QCOMPARE(results[1].reason, QStringLiteral("not a regular file"));
        QCOMPARE(FileBytes(result), QByteArray("earlier result"));
    }
    {
        // No converter where the tools should be.
        ListProvider provider({Item(wav, result)});
        // The tool folder is empty, so no converter can be launched.
        ProcessEngine engine = Engine({}, emptyTools.path());
        BatchConversion batch(provider, engine, 1);
        Run(batch);
        QCOMPARE(batch.Results().value(0).reason,
                 QStringLiteral("the converter could not be started"));
        QCOMPARE(FileBytes(result), QByteArray("earlier result"));
    }
    // No partial output is left by either failure.
    QCOMPARE(PartialOutputs(out.path()), QStringList());
}

void TestBatchConversion::stopEndsEveryToolAndDeletesPartials_data() {
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("two at once") << 2;
}

void TestBatchConversion::stopEndsEveryToolAndDeletesPartials() {
    QFETCH(int, jobs);
    QTemporaryDir out;
    QList<ConversionItem> items;
    for (int i = 0; i < 3; ++i) {
        const QString source = m_audio.filePath(QStringLiteral("stop%1.wav").arg(i));
        // An hour of 8 kHz mono 8-bit silence, about 28.8 MB each. They are made once and reused
        // by the second row, and are long enough that every conversion is still running at Stop.
        if (!QFile::exists(source))
            QVERIFY(MakeSilence(source, {"-r", "8000", "-c", "1", "-b", "8"}, 3600));
        items.append(Item(source, out.filePath(QStringLiteral("%1.mp3").arg(i))));
    }
    ListProvider provider(items);
    ProcessEngine engine = Engine();
    BatchConversion batch(provider, engine, jobs);
    QSignalSpy finished(&batch, &BatchConversion::Finished);
    batch.Start();
    // The partial output is made before the converter starts, so wait for both.
    QTRY_COMPARE_WITH_TIMEOUT(PartialOutputs(out.path()).size(), jobs, 10000);
    for (int i = 0; i < jobs; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(ProcessesMentioning(items[i].source).size(), 1, 10000);
    // The third source is not started while the first jobs run, in either row.
    QCOMPARE(ProcessesMentioning(items[2].source), QList<int>());
    batch.Stop();
    QVERIFY(finished.wait(5000));
    for (const ConversionItem& item : items)
        QCOMPARE(ProcessesMentioning(item.source), QList<int>());
    // Stop deleted every partial output, hidden ones included.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(batch.IsFinished());
    // The files in hand count as stopped, the others as not started.
    const QList<FileResult> results = batch.Results();
    QCOMPARE(results.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(results[i].source, items[i].source);
        // With two jobs the first two are stopped; with one job only the first is.
        QCOMPARE(results[i].status, i < jobs ? FileStatus::Stopped : FileStatus::NotStarted);
        if (i < jobs) QCOMPARE(results[i].reason, QStringLiteral("stopped"));
    }
}

QTEST_GUILESS_MAIN(TestBatchConversion)
#include "tst_batchconversion.moc"
