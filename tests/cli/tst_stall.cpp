// SPDX-License-Identifier: GPL-3.0-or-later
// A tool that stops making progress, held from outside or hung, is stopped
// after a stated time and fails only its own file; a batch paused by the
// user is not taken for stalled.
#include <signal.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>

#include "convert/batchconversion.h"
#include "engines/pool/poolengine.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/testhelpers.h"

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kTestLimit = 2s;
// Longer than the limit, so that a watch that went on through a pause fires.
constexpr int kPauseMilliseconds = 3500;

// This process's running children: the tools or the workers it started.
QList<int> RunningChildren() {
    QList<int> running;
    for (int pid : ChildProcesses())
        if (IsRunningProcess(pid)) running << pid;
    return running;
}

}  // namespace

class TestStall : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void stalledToolIsStoppedAndTheBatchGoesOn_data();
    void stalledToolIsStoppedAndTheBatchGoesOn();

  private:
    QTemporaryDir m_tools;
    QTemporaryDir m_audio;
    std::unique_ptr<RunFolder> m_run;
};

void TestStall::initTestCase() {
    qputenv("TEMP", QFile::encodeName(m_tools.path()));
    Expected<std::unique_ptr<RunFolder>> run = RunFolderWithTools();
    QVERIFY2(run, qPrintable(run ? QString() : run.Reason()));
    m_run = std::move(*run);
    const Outcome loaded = LoadWorkerLibraries();
    QVERIFY2(loaded, qPrintable(loaded.Reason()));
}

void TestStall::stalledToolIsStoppedAndTheBatchGoesOn_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("happening");
    QTest::addColumn<QString>("reason");  // empty: the file converts
    const QString noProgress = QStringLiteral("the converter made no progress for 2 s");
    const QString noRate = QStringLiteral("its bit rate could not be read within 2 s");
    for (const QString& engine : {QStringLiteral("process"), QStringLiteral("pool")}) {
        QTest::addRow("%s: converter held from outside", qPrintable(engine))
            << engine << "hold conversion" << noProgress;
        QTest::addRow("%s: probe held from outside", qPrintable(engine))
            << engine << "hold probe" << noRate;
        QTest::addRow("%s: paused by the user for longer than the limit", qPrintable(engine))
            << engine << "pause" << QString();
    }
}

void TestStall::stalledToolIsStoppedAndTheBatchGoesOn() {
    QFETCH(QString, engine);
    QFETCH(QString, happening);
    QFETCH(QString, reason);
    const QString folder = m_audio.filePath(engine + u'/' + happening);
    // A converter held or paused must still be at work when that happens, so
    // its source is long; a probe reads a header alone.
    const bool longSource = happening != QStringLiteral("hold probe");
    constexpr double kLongSeconds = 600;
    const QString target = longSource ? folder + QStringLiteral("/held.wav")
                                      : ToneIn(folder, QStringLiteral("held.wav"), 2);
    QVERIFY(QDir().mkpath(folder));
    if (longSource)
        QVERIFY(MakeSilence(target, {"-r", "8000", "-c", "1", "-b", "8"}, kLongSeconds));
    QTemporaryDir out;
    QList<ConversionItem> items{
        {target, out.filePath(QStringLiteral("held.mp3")),
         happening == QStringLiteral("hold probe") ? AtSourceRate() : AtKbps(128), false}};
    for (int i = 0; i < 2; ++i)
        items.append({ToneIn(folder, QStringLiteral("next%1.wav").arg(i), 1),
                      out.filePath(QStringLiteral("next%1.mp3").arg(i)), AtKbps(128), false});
    std::unique_ptr<ConversionEngine> conversions;
    if (engine == QStringLiteral("pool"))
        conversions = std::make_unique<PoolEngine>(1);
    else
        conversions =
            std::make_unique<ProcessEngine>(ProcessEngine::Setup{.toolFolder = m_run->Path()});
    ListProvider provider(items);
    BatchConversion batch(provider, *conversions, 1);
    batch.LimitStalls(kTestLimit, kTestLimit);
    QList<int> held;
    bool paused = false;
    const FilePipeline::ToolStage stage = happening == QStringLiteral("hold probe")
                                              ? FilePipeline::ToolStage::Probe
                                              : FilePipeline::ToolStage::Convert;
    connect(&batch, &BatchConversion::FileStarted, this, [&](FilePipeline* pipeline) {
        if (pipeline->Item().source != target) return;
        connect(pipeline, &FilePipeline::ToolStarted, this, [&](FilePipeline::ToolStage started) {
            if (started != stage) return;
            if (happening == QStringLiteral("pause")) {
                paused = true;
                batch.Pause();
                QTimer::singleShot(kPauseMilliseconds, this, [&] { batch.Resume(); });
                return;
            }
            // One file at a time: the only tool or worker at work is its.
            held = RunningChildren();
            for (int pid : held) ::kill(pid, SIGSTOP);
        });
    });
    QSignalSpy finished(&batch, &BatchConversion::Finished);
    batch.Start();
    QVERIFY(finished.wait(120000));

    const QList<FileResult> results = batch.Results();
    QCOMPARE(results.size(), 3);
    QCOMPARE(results[0].reason, reason);
    if (reason.isEmpty()) {
        QVERIFY(paused);
        QCOMPARE(results[0].status, FileStatus::Converted);
        // The pause really held it longer than the limit.
        QVERIFY(results[0].milliseconds >= kPauseMilliseconds);
        QVERIFY(qAbs(DescribeAudio(results[0].output).seconds - kLongSeconds) < 0.1);
    } else {
        QCOMPARE(held.size(), 1);
        QCOMPARE(results[0].status, FileStatus::Failed);
        QVERIFY(!QFile::exists(out.filePath(QStringLiteral("held.mp3"))));
        // The held tool was killed, not left stopped.
        QTRY_VERIFY_WITH_TIMEOUT(!IsRunningProcess(held[0]), 5000);
        // It took the limit, not the whole run, to give up on it.
        QVERIFY(results[0].milliseconds >= kTestLimit.count());
    }
    for (int i = 1; i < 3; ++i) {
        QVERIFY2(results[i].status == FileStatus::Converted, qPrintable(results[i].reason));
        QVERIFY(qAbs(DescribeAudio(results[i].output).seconds - 1) < 0.1);
    }
    QCOMPARE(PartialOutputs(out.path()), QStringList());
    if (engine == QStringLiteral("process")) QCOMPARE(RunningChildren(), QList<int>());
}

QTEST_GUILESS_MAIN(TestStall)
#include "tst_stall.moc"
