// SPDX-License-Identifier: GPL-3.0-or-later
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "convert/ffmpegprobe.h"
#include "convert/processengine.h"
#include "convert/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/scripteddialogs.h"
#include "support/testhelpers.h"

namespace {

// What FFmpeg wrote, recorded from Debian's build, one file per case.
QByteArray Recorded(const QString& name) {
    return FileBytes(qEnvironmentVariable("SONVALE_SOURCE_DIR") +
                     QStringLiteral("/tests/convert/data/ffmpeg/") + name);
}

// Runs one probe to its end, counting the tools it started.
struct ProbeRun {
    std::optional<Expected<QString>> rate;
    int started = 0;
};
ProbeRun RunProbe(ProcessEngine& engine, const QString& source) {
    ProbeRun run;
    std::unique_ptr<ProbeTask> task = engine.Probe(source);
    QObject::connect(task.get(), &EngineTask::Started, [&] { ++run.started; });
    QObject::connect(task.get(), &ProbeTask::Ended,
                     [&](const Expected<QString>& rate) { run.rate = rate; });
    task->Start();
    QElapsedTimer clock;
    clock.start();
    while (!run.rate && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return run;
}

QString RateOf(const ProbeRun& run) {
    if (!run.rate) return QStringLiteral("(no end)");
    return *run.rate ? **run.rate : QStringLiteral("(failed: %1)").arg(run.rate->Reason());
}

}  // namespace

class TestFfmpegProbe : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void parseRecordedOutput_data();
    void parseRecordedOutput();
    void commandLine_data();
    void commandLine();
    void probesRealFiles();
    void hostileNamesRunNothing();
    void staleCommandFileNeverRuns();
    void commandFileThatCannotBeWrittenIsNotRun();
    void noRateFoundIsAFailureThatSaysSo();
    void probesAtOnceKeepToFoldersOfTheirOwn();

  private:
    ProcessEngine Engine(UserDialogs* reports = nullptr, const QString& folder = {}) {
        return ProcessEngine({folder.isEmpty() ? m_tools.path() : folder, true, reports, {}});
    }
    QString CommandFile() const { return ToolPath(m_tools.path(), kProbeCommandFile); }
    QTemporaryDir m_tools;
    QTemporaryDir m_audio;
};

void TestFfmpegProbe::initTestCase() { DeployTool(kFfmpegProgram, m_tools.path()); }

void TestFfmpegProbe::parseRecordedOutput_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("rate");
    QTest::newRow("mp3 128") << Recorded("mp3-cbr-128.txt") << "128";
    QTest::newRow("mp3 vbr: the stream's figure") << Recorded("mp3-vbr.txt") << "89";
    QTest::newRow("wav 44.1 kHz 16-bit stereo") << Recorded("wav-cd.txt") << "1411";
    QTest::newRow("wav 16 kHz mono") << Recorded("wav-16k-mono.txt") << "256";
    QTest::newRow("two streams, the second wins") << Recorded("two-audio-streams.txt") << "64";
    QTest::newRow("flac: the stream states none, the file's rate") << Recorded("flac.txt") << "246";
    QTest::newRow("ogg vorbis: the stream's nominal rate") << Recorded("ogg-vorbis.txt") << "112";
    QTest::newRow("not audio") << Recorded("not-audio.txt") << "";
    QTest::newRow("empty file") << Recorded("empty-file.txt") << "";
    QTest::newRow("missing file") << Recorded("missing-file.txt") << "";
    QTest::newRow("carriage returns") << QByteArray(
                                             "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, 2 "
                                             "channels, s16, 1411 kb/s\r\n")
                                      << "1411";
    QTest::newRow("nothing captured") << QByteArray() << "";
    QTest::newRow("audio line without blank") << QByteArray("Audio:\n") << "";
    QTest::newRow("later line without blank clears")
        << QByteArray("Stream #0:0: Audio: mp3, 128 kb/s\nAudio:x\n") << "";
    QTest::newRow("case matters") << QByteArray("Stream: audio: mp3, 128 kb/s\n") << "";
}

void TestFfmpegProbe::parseRecordedOutput() {
    QFETCH(QByteArray, output);
    QFETCH(QString, rate);
    QVERIFY(!output.isEmpty() || QTest::currentDataTag() == QLatin1String("nothing captured"));
    QCOMPARE(ParseProbeOutput(output), rate);
}

void TestFfmpegProbe::commandLine_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "/m/a b.wav"
                           << "exec '/w/ffmpeg' -i '/m/a b.wav' 2> '/w/out.txt'";
    QTest::newRow("quote in name") << "/m/it's.wav"
                                   << "exec '/w/ffmpeg' -i '/m/it'\\''s.wav' 2> '/w/out.txt'";
    QTest::newRow("relative, leading dash") << "-n.wav"
                                            << "exec '/w/ffmpeg' -i './-n.wav' 2> '/w/out.txt'";
}

void TestFfmpegProbe::commandLine() {
    QFETCH(QString, source);
    QFETCH(QString, line);
    QCOMPARE(ProbeCommandLine(QStringLiteral("/w/ffmpeg"), source, QStringLiteral("/w/out.txt")),
             line);
    QCOMPARE(ShellQuote(QStringLiteral("a'b c")), QStringLiteral("'a'\\''b c'"));
}

void TestFfmpegProbe::probesRealFiles() {
    const QString wav = m_audio.filePath(QStringLiteral("tone.wav"));
    const QString mp3 = m_audio.filePath(QStringLiteral("tone.mp3"));
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2", "-b", "16"}, 1));
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "128", mp3}), 0);
    ScriptedDialogs dialogs;
    ProcessEngine engine = Engine(&dialogs);
    for (const auto& [source, rate] :
         {std::pair{mp3, QStringLiteral("128")}, std::pair{wav, QStringLiteral("1411")}}) {
        const ProbeRun run = RunProbe(engine, source);
        QCOMPARE(RateOf(run), rate);
        QCOMPARE(run.started, 1);
    }
    // The command file goes after each probe; the captured output stays
    // until the run's folder goes.
    QVERIFY(!QFile::exists(CommandFile()));
    QVERIFY(QFile::exists(ToolPath(m_tools.path(), kProbeOutputFile)));
    QVERIFY(dialogs.shown.isEmpty());
}

void TestFfmpegProbe::hostileNamesRunNothing() {
    const QStringList names{
        QStringLiteral("two  blanks.wav"),
        QStringLiteral("it's \"quoted\".wav"),
        QStringLiteral("$(touch pwned-dollar).wav"),
        QStringLiteral("`touch pwned-tick`.wav"),
        QStringLiteral("a; touch pwned-semi.wav"),
        QStringLiteral("line\ntouch pwned-newline.wav"),
        QStringLiteral("-dash.wav"),
    };
    ProcessEngine engine = Engine();
    const QString previous = QDir::currentPath();
    QDir::setCurrent(m_audio.path());
    for (const QString& name : names) {
        const QString wav = m_audio.filePath(name);
        QVERIFY2(MakeTone(wav, {"-r", "22050", "-c", "1", "-b", "8"}, 0.2), qPrintable(name));
        QCOMPARE(RateOf(RunProbe(engine, wav)), QStringLiteral("176"));
    }
    QDir::setCurrent(previous);
    for (const QString& folder : {m_audio.path(), m_tools.path(), QDir::currentPath()}) {
        const QStringList planted =
            QDir(folder).entryList({QStringLiteral("pwned*")}, QDir::AllEntries);
        QVERIFY2(planted.isEmpty(), qPrintable(planted.join(u',')));
    }
}

void TestFfmpegProbe::staleCommandFileNeverRuns() {
    const QString marker = m_audio.filePath(QStringLiteral("stale-ran"));
    WriteFile(CommandFile(), QByteArray("touch '") + QFile::encodeName(marker) + "'\n");
    ProcessEngine engine = Engine();
    RunProbe(engine, m_audio.filePath(QStringLiteral("missing.wav")));
    QVERIFY(!QFile::exists(marker));
    QVERIFY(!QFile::exists(CommandFile()));
}

void TestFfmpegProbe::commandFileThatCannotBeWrittenIsNotRun() {
    QVERIFY(QDir().mkpath(CommandFile() + QStringLiteral("/inside")));
    ScriptedDialogs dialogs;
    ProcessEngine engine = Engine(&dialogs);
    const ProbeRun run = RunProbe(engine, m_audio.filePath(QStringLiteral("any.wav")));
    QCOMPARE(run.started, 0);
    QVERIFY(run.rate && !*run.rate);
    QVERIFY2(run.rate->Reason().startsWith(QStringLiteral("its bit rate could not be read: ")),
             qPrintable(run.rate->Reason()));
    const auto reports = dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.contains(
        QStringLiteral("in Sonvale2021/08/31.GetBitrate.GetBitrateOfMP3 at line 102")));
    QDir(CommandFile()).removeRecursively();
}

void TestFfmpegProbe::noRateFoundIsAFailureThatSaysSo() {
    QTemporaryDir folder;
    DeployTool(kFfmpegProgram, folder.path());
    // A folder where the captured output should be: the shell cannot write
    // it and the probe cannot read it.
    QVERIFY(QDir().mkdir(ToolPath(folder.path(), kProbeOutputFile)));
    ScriptedDialogs dialogs;
    ProcessEngine engine = Engine(&dialogs, folder.path());
    const QString wav = m_audio.filePath(QStringLiteral("u.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1", "-b", "16"}, 0.1));
    const ProbeRun run = RunProbe(engine, wav);
    QCOMPARE(RateOf(run), QStringLiteral("(failed: FFmpeg found no bit rate in %1)").arg(wav));
    QCOMPARE(run.started, 1);
    QVERIFY(dialogs.OfKind(QStringLiteral("error")).isEmpty());
    // So do a file that is empty and one that holds only a tag.
    QDir().rmdir(ToolPath(folder.path(), kProbeOutputFile));
    const QString empty = m_audio.filePath(QStringLiteral("empty.mp3"));
    const QString tagOnly = m_audio.filePath(QStringLiteral("tag-only.mp3"));
    WriteFile(empty, {});
    WriteFile(tagOnly, QByteArray("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) +
                           QByteArray("TIT2\x00\x00\x00\x00\x00\x00", 10));
    for (const QString& source : {empty, tagOnly})
        QCOMPARE(RateOf(RunProbe(engine, source)),
                 QStringLiteral("(failed: FFmpeg found no bit rate in %1)").arg(source));
}

void TestFfmpegProbe::probesAtOnceKeepToFoldersOfTheirOwn() {
    QTemporaryDir folder;
    DeployTool(kFfmpegProgram, folder.path());
    ProcessEngine engine({folder.path(), false, nullptr, {}});
    const QString wav = m_audio.filePath(QStringLiteral("p.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1", "-b", "16"}, 0.1));
    std::vector<std::unique_ptr<ProbeTask>> tasks;
    int ended = 0;
    QStringList rates;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(engine.Probe(wav));
        connect(tasks.back().get(), &ProbeTask::Ended, this, [&](const Expected<QString>& rate) {
            ++ended;
            rates << rate.ValueOr(QStringLiteral("-"));
        });
    }
    for (auto& task : tasks) task->Start();
    QTRY_COMPARE_WITH_TIMEOUT(ended, 3, 30000);
    QCOMPARE(rates, QStringList(3, QStringLiteral("128")));
    tasks.clear();
    // Each probe's own folder goes with it; only the tool stays.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"ffmpeg"});
}

QTEST_GUILESS_MAIN(TestFfmpegProbe)
#include "tst_ffmpegprobe.moc"
