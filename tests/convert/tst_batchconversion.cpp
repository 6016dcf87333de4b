#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "convert/batchconversion.h"
#include "convert/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"
#include "support/toollimits.h"

namespace {

// The names in a folder with the duration of each, for comparing batches.
QMap<QString, int> ResultsIn(const QString& folder) {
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
    void namesAreTheSameForAnyNumberOfJobs();
    void probesEachSourceWhenAsked();
    void failuresNamedWithReasons();
    void stopEndsEveryToolAndDeletesPartials();

  private:
    // Runs a batch to its end through the event loop.
    void Run(BatchConversion& batch) {
        QSignalSpy finished(&batch, &BatchConversion::Finished);
        batch.Start();
        // Finished comes through the event loop, never from inside Start.
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait(120000));
    }
    BatchSettings Settings(int jobs, std::optional<QString> rate = QStringLiteral("128")) {
        return BatchSettings{std::move(rate), jobs, m_run->Path(), {}};
    }
    QString Tone(const QString& name, double seconds) {
        return ToneIn(m_audio.path(), name, seconds);
    }

    QTemporaryDir m_tools;
    QTemporaryDir m_audio;
    std::unique_ptr<RunFolder> m_run;
};

void TestBatchConversion::initTestCase() {
    qputenv("TEMP", QFile::encodeName(m_tools.path()));
    QString error;
    m_run = RunFolderWithTools(&error);
    QVERIFY2(m_run, qPrintable(error));
    QCOMPARE(QFileInfo(m_run->Path()).path(), m_tools.path());
}

void TestBatchConversion::convertsSeveralFilesAtOnce() {
    QTemporaryDir out;
    QList<BatchItem> items;
    for (int i = 0; i < 6; ++i) {
        const QString source = Tone(QStringLiteral("par/%1.wav").arg(i), 1.5);
        items.append({source, out.filePath(QStringLiteral("%1.mp3").arg(i))});
    }
    BatchConversion batch(items, Settings(3));
    int mostInHand = 0;
    connect(&batch, &BatchConversion::FileStarted, this,
            [&] { mostInHand = std::max<int>(mostInHand, batch.InHand().size()); });
    Run(batch);
    QCOMPARE(mostInHand, 3);
    QCOMPARE(batch.Converted(), 6);
    QCOMPARE(batch.Failures(), QList<ConversionFailure>());
    for (int i = 0; i < 6; ++i) {
        const AudioFacts facts = DescribeAudio(out.filePath(QStringLiteral("%1.mp3").arg(i)));
        QCOMPARE(facts.sampleRate, 48000);
        QCOMPARE(facts.channels, 2);
        QCOMPARE(facts.bitrateKbps, 128);
    }
    QCOMPARE(PartialOutputs(out.path()), QStringList());
}

void TestBatchConversion::namesAreTheSameForAnyNumberOfJobs() {
    // Four sources that all want "song.mp3"; one of them fails, and the
    // slow one comes first so that later files end before it.
    const QList<BatchItem> wanting = {
        {Tone(QStringLiteral("names/A/song.wav"), 3), QStringLiteral("song.mp3")},
        {Tone(QStringLiteral("names/B/song.wav"), 0.5), QStringLiteral("song.mp3")},
        {m_audio.filePath(QStringLiteral("names/C/song.wav")), QStringLiteral("song.mp3")},
        {Tone(QStringLiteral("names/D/song.wav"), 1), QStringLiteral("song.mp3")},
    };
    WriteFile(m_audio.filePath(QStringLiteral("names/C/song.wav")), "not audio");
    QMap<QString, int> first;
    for (int jobs : {1, 4}) {
        QTemporaryDir out;
        QList<BatchItem> items;
        for (const BatchItem& item : wanting)
            items.append({item.source, out.filePath(item.wantedOutput)});
        BatchConversion batch(items, Settings(jobs));
        Run(batch);
        QCOMPARE(batch.Converted(), 3);
        QCOMPARE(batch.Failures().size(), 1);
        QCOMPARE(batch.Failures()[0].source, wanting[2].source);
        QCOMPARE(batch.Renamed().size(), 2);
        const QMap<QString, int> results = ResultsIn(out.path());
        QCOMPARE(results.keys(), (QStringList{"song (2).mp3", "song (4).mp3", "song.mp3"}));
        QCOMPARE(results[QStringLiteral("song.mp3")], 30);
        QCOMPARE(results[QStringLiteral("song (4).mp3")], 10);
        if (jobs == 1)
            first = results;
        else
            QCOMPARE(results, first);
    }
}

void TestBatchConversion::probesEachSourceWhenAsked() {
    QTemporaryDir out;
    QList<BatchItem> items;
    for (int rate : {96, 160, 64}) {
        const QString mp3 = m_audio.filePath(QStringLiteral("probe%1.mp3").arg(rate));
        QCOMPARE(RunTool(QStringLiteral("sox"), {Tone(QStringLiteral("probe%1.wav").arg(rate), 1),
                                                 "-C", QString::number(rate), mp3}),
                 0);
        items.append({mp3, out.filePath(QStringLiteral("%1.mp3").arg(rate))});
    }
    BatchConversion batch(items, Settings(2, std::nullopt));
    Run(batch);
    QCOMPARE(batch.Converted(), 3);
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
    WriteFile(result, "earlier result");
    {
        // A disk that fills up: SoX says so but exits with 0.
        BatchSettings settings = Settings(2);
        settings.toolSetup = FileSizeLimit(64 * 1024);
        BatchConversion batch(
            {{wav, result}, {m_audio.path(), out.filePath(QStringLiteral("d.mp3"))}}, settings);
        Run(batch);
        QCOMPARE(batch.Converted(), 0);
        QCOMPARE(batch.Failures().size(), 2);
        QVERIFY2(batch.Failures()[0].reason.contains(QStringLiteral("File write failed")),
                 qPrintable(batch.Failures()[0].reason));
        QCOMPARE(batch.Failures()[1].reason, QStringLiteral("not a regular file"));
        QCOMPARE(FileBytes(result), QByteArray("earlier result"));
    }
    {
        // No converter where the tools should be.
        BatchConversion batch({{wav, result}},
                              BatchSettings{QStringLiteral("128"), 1, emptyTools.path(), {}});
        Run(batch);
        QCOMPARE(batch.Failures().value(0).reason,
                 QStringLiteral("the converter could not be started"));
        QCOMPARE(FileBytes(result), QByteArray("earlier result"));
    }
    QCOMPARE(PartialOutputs(out.path()), QStringList());
}

void TestBatchConversion::stopEndsEveryToolAndDeletesPartials() {
    QTemporaryDir out;
    QList<BatchItem> items;
    for (int i = 0; i < 3; ++i) {
        const QString source = m_audio.filePath(QStringLiteral("stop%1.wav").arg(i));
        QVERIFY(MakeSilence(source, {"-r", "8000", "-c", "1", "-b", "8"}, 3600));
        items.append({source, out.filePath(QStringLiteral("%1.mp3").arg(i))});
    }
    BatchConversion batch(items, Settings(2));
    QSignalSpy finished(&batch, &BatchConversion::Finished);
    batch.Start();
    // The partial output is made before the converter starts, so wait for both.
    QTRY_COMPARE_WITH_TIMEOUT(PartialOutputs(out.path()).size(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesMentioning(items[0].source).size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesMentioning(items[1].source).size(), 1, 10000);
    QCOMPARE(ProcessesMentioning(items[2].source), QList<int>());
    batch.Stop();
    QVERIFY(finished.wait(5000));
    for (const BatchItem& item : items) QCOMPARE(ProcessesMentioning(item.source), QList<int>());
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(batch.Converted(), 0);
    QVERIFY(batch.IsFinished());
}

QTEST_GUILESS_MAIN(TestBatchConversion)
#include "tst_batchconversion.moc"
