// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/conversionrun.h"
#include "base/sourcefile.h"
#include "convert/ffmpegprobe.h"
#include "engines/programs/processengine.h"
#include "engines/programs/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/scripteddialogs.h"
#include "support/testhelpers.h"

namespace {

// What FFmpeg wrote, recorded from Debian's build, one file per case.
QByteArray Recorded(const QString& name) {
    // The recorded outputs are read from the source tree named by SONVALE_SOURCE_DIR.
    return FileBytes(qEnvironmentVariable("SONVALE_SOURCE_DIR") +
                     QStringLiteral("/tests/convert/data/ffmpeg/") + name);
}

// Runs one probe to its end, counting the tools it started.
struct ProbeRun {
    // Stays empty until Ended arrives, then holds either the rate in kb/s or the failure.
    std::optional<Expected<int>> rate;
    // Counts Started signals, so a source refused before any tool runs shows 0.
    int started = 0;
};
ProbeRun RunProbe(ProcessEngine& engine, const QString& source) {
    ProbeRun run;
    // A source that cannot be opened fails here, with no engine task made, and started stays 0.
    const Expected<SourceFile> opened = SourceFile::Open(source);
    if (!opened) {
        run.rate = Expected<int>(Fail(opened.Reason()));
        return run;
    }
    std::unique_ptr<ProbeTask> task = engine.Probe(*opened);
    // Both signals are connected before Start, so a signal sent at once is not missed.
    QObject::connect(task.get(), &EngineTask::Started, [&] { ++run.started; });
    QObject::connect(task.get(), &ProbeTask::Ended,
                     [&](const Expected<int>& rate) { run.rate = rate; });
    task->Start();
    QElapsedTimer clock;
    clock.start();
    // Spins the event loop until Ended sets the rate, for at most 30 s; on timeout rate stays
    // empty and RateOf reports (no end).
    while (!run.rate && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return run;
}

QString RateOf(const ProbeRun& run) {
    if (!run.rate) return QStringLiteral("(no end)");
    // Puts a rate or a failure's reason into one string, so a single QCOMPARE shows whichever came
    // back.
    return *run.rate ? QString::number(**run.rate)
                     : QStringLiteral("(failed: %1)").arg(run.rate->Reason());
}

}  // namespace

class TestFfmpegProbe : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void parseRecordedOutput_data();
    void parseRecordedOutput();
    void tagsChooseNoRate_data();
    void tagsChooseNoRate();
    void commandLine_data();
    void commandLine();
    void probesRealFiles();
    void probesEveryAudioFormat_data();
    void probesEveryAudioFormat();
    void playlistContentIsNeverFollowed_data();
    void playlistContentIsNeverFollowed();
    void playlistsAreRefusedUnread();
    void hostileNamesRunNothing();
    void staleCommandFileNeverRuns();
    void commandFileThatCannotBeWrittenIsNotRun();
    void noRateFoundIsAFailureThatSaysSo();
    void probesAtOnceKeepToFoldersOfTheirOwn();

  private:
    // Without a folder, the tool deployed in m_tools is used. Probes share that folder, and when a
    // dialogs object is given, probe steps report to it.
    ProcessEngine Engine(UserDialogs* reports = nullptr, const QString& folder = {}) {
        return ProcessEngine({.toolFolder = folder.isEmpty() ? m_tools.path() : folder,
                              .probesShareFolder = true,
                              .probeStep = reports ? ProbeStepsReportedTo(*reports) : nullptr});
    }
    // Path of the file the probe writes its shell command into before running it.
    QString CommandFile() const { return ToolPath(m_tools.path(), kProbeCommandFile); }
    QTemporaryDir m_tools;
    QTemporaryDir m_audio;
};

// FFmpeg is deployed once, into m_tools, for all tests.
void TestFfmpegProbe::initTestCase() { DeployTool(kFfmpegProgram, m_tools.path()); }

void TestFfmpegProbe::parseRecordedOutput_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("rate");
    QTest::newRow("mp3 128") << Recorded("mp3-cbr-128.txt") << "128";
    // For variable bit rate, the stream line's figure is taken, not the file's.
    QTest::newRow("mp3 vbr: the stream's figure") << Recorded("mp3-vbr.txt") << "89";
    QTest::newRow("wav 44.1 kHz 16-bit stereo") << Recorded("wav-cd.txt") << "1411";
    QTest::newRow("wav 16 kHz mono") << Recorded("wav-16k-mono.txt") << "256";
    // With two audio streams, the last stream line's figure is the one kept.
    QTest::newRow("two streams, the second wins") << Recorded("two-audio-streams.txt") << "64";
    QTest::newRow("flac: the stream states none, the file's rate") << Recorded("flac.txt") << "246";
    QTest::newRow("ogg vorbis: the stream's nominal rate") << Recorded("ogg-vorbis.txt") << "112";
    QTest::newRow("not audio") << Recorded("not-audio.txt") << "";
    QTest::newRow("empty file") << Recorded("empty-file.txt") << "";
    QTest::newRow("missing file") << Recorded("missing-file.txt") << "";
    // A CRLF line end must not stop 1411 from being read.
    QTest::newRow("carriage returns") << QByteArray(
                                             "  Stream #0:0: Audio: pcm_s16le, 44100 Hz, 2 "
                                             "channels, s16, 1411 kb/s\r\n")
                                      << "1411";
    QTest::newRow("nothing captured") << QByteArray() << "";
    // An Audio: with nothing after it yields no rate.
    QTest::newRow("audio line without blank") << QByteArray("Audio:\n") << "";
    // A later stream line without a figure clears the 128 found earlier, leaving the result empty.
    QTest::newRow("later stream line without a figure clears")
        << QByteArray("Stream #0:0: Audio: mp3, 128 kb/s\nStream #0:1: Audio:x\n") << "";
    // A line with Audio: but no Stream prefix is ignored, so the earlier 128 stands.
    QTest::newRow("a line that is no stream's is passed over")
        << QByteArray("Stream #0:0: Audio: mp3, 128 kb/s\nAudio:x\n") << "128";
    // The language and id between the stream index and Audio: are passed over.
    QTest::newRow("language and id after the index")
        << QByteArray("  Stream #0:0[0x1](eng): Audio: mp3, 44100 Hz, stereo, fltp, 96 kb/s\n")
        << "96";
    QTest::newRow("ogg vorbis: tags under the stream that read as FFmpeg's")
        << Recorded("tags-ogg-vorbis.txt") << "112";
    QTest::newRow("ogg flac: tags that read as the file's rate")
        << Recorded("tags-ogg-flac.txt") << "103";
    // Tag lines under Metadata that mimic stream and duration lines must not supply a rate; the
    // real stream line states none and the duration line says N/A, so the result is empty.
    QTest::newRow("tags before the streams")
        << QByteArray(
               "Input #0, mp3, from 'a.mp3':\n"
               "  Metadata:\n"
               "    title           : Live take, Audio: vorbis, 44100 Hz, stereo, 8 kb/s\n"
               "    Duration: 00:00:01.00, start: 0.000000, bitrate: 8 kb/s\n"
               "  Duration: 00:00:01.00, start: 0.025057, bitrate: N/A\n"
               "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp\n"
               "    Metadata:\n"
               "      Stream #0:0(live): Audio: vorbis, 44100 Hz, stereo, 8 kb/s\n")
        << "";
    // A lowercase audio: does not count as an audio stream line.
    QTest::newRow("case matters") << QByteArray("Stream: audio: mp3, 128 kb/s\n") << "";
}

void TestFfmpegProbe::parseRecordedOutput() {
    QFETCH(QByteArray, output);
    QFETCH(QString, rate);
    // Stops a missing recording from silently reading as empty; only the row built empty on
    // purpose may be empty.
    QVERIFY(!output.isEmpty() || QTest::currentDataTag() == QLatin1String("nothing captured"));
    QCOMPARE(ParseProbeOutput(output), rate);
}

void TestFfmpegProbe::tagsChooseNoRate_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("encoding");  // FFmpeg's output options
    QTest::addColumn<QString>("rate");          // empty: the whole file's, as ffprobe gives it
    // Each value reads as a line of FFmpeg's; each key too, as FFmpeg prints
    // a long key unpadded before its value.
    const QStringList tags{
        "-metadata", "title=Live take, Audio: vorbis, 44100 Hz, stereo, 8 kb/s",
        "-metadata", "comment=Duration: 00:00:01.00, start: 0.000000, bitrate: 8 kb/s",
        "-metadata", "Stream #0:0(live)=Audio: vorbis, 44100 Hz, stereo, 8 kb/s",
        "-metadata", "Duration: 00:00:01.00, start: 0.000000, bitrate=8 kb/s"};
    // The same tags moved onto the first audio stream, for containers that keep tags per stream.
    QStringList streamTags;
    for (const QString& option : tags)
        streamTags << (option == QLatin1String("-metadata") ? "-metadata:s:a:0" : option);
    QTest::newRow("ogg vorbis") << "a.ogg" << QStringList{"-c:a", "libvorbis"} + tags << "112";
    // An empty rate means the expected figure is read from ffprobe below.
    QTest::newRow("ogg flac") << "a.ogg" << QStringList{"-c:a", "flac"} + tags << "";
    QTest::newRow("matroska mp3") << "a.mka"
                                  << QStringList{"-c:a", "libmp3lame", "-b:a", "160k"} + streamTags
                                  << "160";
    QTest::newRow("matroska flac") << "a.mka" << QStringList{"-c:a", "flac"} + streamTags << "";
    QTest::newRow("mp3") << "a.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "160k"} + tags
                         << "160";
    QTest::newRow("wav") << "a.wav" << QStringList{"-c:a", "pcm_s16le"} + tags << "1411";
}

// Real files whose tags mimic FFmpeg's lines, probed by the real FFmpeg.
void TestFfmpegProbe::tagsChooseNoRate() {
    QFETCH(QString, name);
    QFETCH(QStringList, encoding);
    QFETCH(QString, rate);
    QTemporaryDir work;
    const QString source = work.filePath(name);
    // A 1 s, 440 Hz stereo sine from FFmpeg's lavfi source, encoded with the row's codec options
    // and tags.
    QCOMPARE(RunTool(QStringLiteral("ffmpeg"),
                     QStringList{"-v", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=440:duration=1:sample_rate=44100", "-ac", "2"} +
                         encoding + QStringList{source}),
             0);
    if (rate.isEmpty()) {
        QByteArray bitsPerSecond;
        QVERIFY(RunSucceeds(QStringLiteral("ffprobe"),
                            {"-v", "error", "-show_entries", "format=bit_rate", "-of",
                             "default=noprint_wrappers=1:nokey=1", source},
                            &bitsPerSecond));
        // ffprobe gives bits per second, and integer division truncates, so 246500 becomes 246.
        rate = QString::number(bitsPerSecond.trimmed().toLongLong() / 1000);
    }
    // A rate above 8 shows that the 8 kb/s figures planted in the tags were not the ones read.
    QVERIFY2(rate.toInt() > 8, qPrintable(rate));
    ProcessEngine engine = Engine();
    QCOMPARE(RateOf(RunProbe(engine, source)), rate);
}

void TestFfmpegProbe::commandLine_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("line");
    // FFmpeg is held to local files and audio formats before it is given
    // the source.
    const QString ffmpeg = QStringLiteral(
        "exec '/w/ffmpeg' -protocol_whitelist file -format_whitelist "
        "wav,w64,mp3,flac,ogg,aiff,au,caf,voc,wv,ape,tta,mpc,mpc8,amr,amrnb,amrwb,gsm,ac3,eac3,"
        "dts,aac,mov,matroska,asf,sox,iff,dsf,xwma -i ");
    // The shell execs FFmpeg with every path single-quoted, and stderr, where FFmpeg prints its
    // stream lines, goes to the output file.
    QTest::newRow("plain") << "/m/a b.wav" << ffmpeg + "'/m/a b.wav' 2> '/w/out.txt'";
    // A quote in the name is closed, escaped and reopened, keeping the path one word.
    QTest::newRow("quote in name") << "/m/it's.wav" << ffmpeg + "'/m/it'\\''s.wav' 2> '/w/out.txt'";
    // A relative name gets ./ before quoting, so FFmpeg never sees an argument starting with '-'.
    QTest::newRow("relative, leading dash") << "-n.wav" << ffmpeg + "'./-n.wav' 2> '/w/out.txt'";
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
        // Each probe starts exactly one tool.
        const ProbeRun run = RunProbe(engine, source);
        QCOMPARE(RateOf(run), rate);
        QCOMPARE(run.started, 1);
    }
    // The command file goes after each probe; the captured output stays
    // until the run's folder goes.
    QVERIFY(!QFile::exists(CommandFile()));
    QVERIFY(QFile::exists(ToolPath(m_tools.path(), kProbeOutputFile)));
    // Neither probe raised an error report.
    QVERIFY(dialogs.shown.isEmpty());
}

void TestFfmpegProbe::probesEveryAudioFormat_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("soxOptions");
    QTest::addColumn<QString>("rate");
    const QStringList cd{"-r", "44100", "-c", "2", "-b", "16"};
    QTest::newRow("wav") << "a.wav" << cd << "1411";
    QTest::newRow("mp3") << "a.mp3" << QStringList{"-r", "44100", "-c", "2", "-C", "192"} << "192";
    QTest::newRow("flac") << "a.flac" << cd << "";
    QTest::newRow("ogg vorbis") << "a.ogg" << QStringList{"-r", "44100", "-c", "2"} << "112";
    QTest::newRow("aiff") << "a.aiff" << cd << "1411";
    QTest::newRow("au") << "a.au" << QStringList{"-r", "8000", "-c", "1", "-b", "16"} << "128";
    // A WAV file under an .mp3 name is probed by its content and still gives 1411.
    QTest::newRow("wav named .mp3") << "wav-inside.mp3" << cd << "1411";
}

void TestFfmpegProbe::probesEveryAudioFormat() {
    QFETCH(QString, name);
    QFETCH(QStringList, soxOptions);
    QFETCH(QString, rate);
    const QString path = m_audio.filePath(QStringLiteral("formats/") + name);
    QVERIFY(QDir().mkpath(m_audio.filePath(QStringLiteral("formats"))));
    // The tone is written under a .wav name and then renamed, so the file's content is WAV while
    // its name ends in .mp3.
    if (name.startsWith(QStringLiteral("wav-inside"))) {
        const QString wav = path + QStringLiteral(".wav");
        QVERIFY(MakeTone(wav, soxOptions, 1));
        QVERIFY(QFile::rename(wav, path));
    } else {
        QVERIFY(MakeTone(path, soxOptions, 1));
    }
    ProcessEngine engine = Engine();
    const ProbeRun run = RunProbe(engine, path);
    // The probe must have ended with a rate, not a failure.
    QVERIFY2(run.rate && *run.rate, qPrintable(RateOf(run)));
    // A FLAC stream states no rate: the whole file's depends on the
    // encoder's work, so only its being a figure is certain.
    if (rate.isEmpty())
        QVERIFY2(**run.rate > 0, qPrintable(RateOf(run)));
    else
        QCOMPARE(RateOf(run), rate);
}

void TestFfmpegProbe::playlistContentIsNeverFollowed_data() {
    QTest::addColumn<QByteArray>("target");
    // Each row is an entry that would block or reach elsewhere if followed: a FIFO with no writer,
    // a closed local port, or a real audio file.
    QTest::newRow("a FIFO that no one writes") << QByteArray("FIFO");
    QTest::newRow("a closed local port") << QByteArray("http://127.0.0.1:9/a.ts");
    QTest::newRow("a file beside it") << QByteArray("FILE");
}

void TestFfmpegProbe::playlistContentIsNeverFollowed() {
    QFETCH(QByteArray, target);
    QTemporaryDir folder;
    const QString fifo = folder.filePath(QStringLiteral("fifo.ts"));
    // A named pipe that no one writes, so opening it for reading would wait.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    const QString segment = folder.filePath(QStringLiteral("segment.wav"));
    QVERIFY(MakeTone(segment, {"-r", "8000", "-c", "1", "-b", "16"}, 0.5));
    if (target == "FIFO") target = QFile::encodeName(fifo);
    if (target == "FILE") target = QFile::encodeName(segment);
    const QString source = folder.filePath(QStringLiteral("playlist-inside.wav"));
    // The playlist text is saved under a .wav name, so the file name alone does not give it away.
    WriteFile(source,
              "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + target + "\n#EXT-X-ENDLIST\n");
    ProcessEngine engine = Engine();
    QElapsedTimer clock;
    clock.start();
    const ProbeRun run = RunProbe(engine, source);
    // FFmpeg, held to the listed formats, finds no rate, and the probe ends within 20 s instead of
    // hanging on the FIFO.
    QCOMPARE(RateOf(run), QStringLiteral("(failed: FFmpeg found no bit rate in %1)").arg(source));
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
}

void TestFfmpegProbe::playlistsAreRefusedUnread() {
    ProcessEngine engine = Engine();
    // The .m3u, .M3U8 and .pls names are refused by name, whatever the letter case.
    for (const char* name : {"list.m3u", "list.M3U8", "list.pls"}) {
        const QString path = m_audio.filePath(QLatin1String(name));
        WriteFile(path, "#EXTM3U\n/dev/null\n");
        const ProbeRun run = RunProbe(engine, path);
        QCOMPARE(RateOf(run), QStringLiteral("(failed: a playlist, not audio)"));
        // The refusal comes before any tool starts.
        QCOMPARE(run.started, 0);
    }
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
    // The working folder is the audio folder, so a file that a stray command creates by relative
    // name would land where the check below looks.
    QDir::setCurrent(m_audio.path());
    for (const QString& name : names) {
        const QString wav = m_audio.filePath(name);
        QVERIFY2(MakeTone(wav, {"-r", "22050", "-c", "1", "-b", "8"}, 0.2), qPrintable(name));
        // Mono 8-bit at 22050 Hz is 22050 × 8 = 176400 b/s, read as 176.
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
    // A leftover command file that would create the marker if it were ever run.
    WriteFile(CommandFile(), QByteArray("touch '") + QFile::encodeName(marker) + "'\n");
    ProcessEngine engine = Engine();
    const QString source = m_audio.filePath(QStringLiteral("stale.wav"));
    WriteFile(source, QByteArray("not audio"));
    RunProbe(engine, source);
    // The stale command never ran, and no command file is left after the probe.
    QVERIFY(!QFile::exists(marker));
    QVERIFY(!QFile::exists(CommandFile()));
}

void TestFfmpegProbe::commandFileThatCannotBeWrittenIsNotRun() {
    // A folder standing at the command file's path makes writing that file fail.
    QVERIFY(QDir().mkpath(CommandFile() + QStringLiteral("/inside")));
    ScriptedDialogs dialogs;
    ProcessEngine engine = Engine(&dialogs);
    const QString source = m_audio.filePath(QStringLiteral("any.wav"));
    WriteFile(source, QByteArray("not audio"));
    const ProbeRun run = RunProbe(engine, source);
    // No tool starts, the probe fails with a reason saying the rate could not be read, and exactly
    // one error report is raised.
    QCOMPARE(run.started, 0);
    QVERIFY(run.rate && !*run.rate);
    QVERIFY2(run.rate->Reason().startsWith(QStringLiteral("its bit rate could not be read: ")),
             qPrintable(run.rate->Reason()));
    const auto reports = dialogs.OfKind(QStringLiteral("error"));
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.contains(
        QStringLiteral("in Sonvale2021/08/31.GetBitrate.GetBitrateOfMP3 at line 102")));
    // Removes the blocking folder so later tests can write the command file.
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
    // FFmpeg still runs once, but its output cannot be read; this is reported as no bit rate, with
    // no error dialog.
    const ProbeRun run = RunProbe(engine, wav);
    QCOMPARE(RateOf(run), QStringLiteral("(failed: FFmpeg found no bit rate in %1)").arg(wav));
    QCOMPARE(run.started, 1);
    QVERIFY(dialogs.OfKind(QStringLiteral("error")).isEmpty());
    // So does a file that holds only a tag; an empty one is known as such
    // before FFmpeg runs.
    QDir().rmdir(ToolPath(folder.path(), kProbeOutputFile));
    const QString empty = m_audio.filePath(QStringLiteral("empty.mp3"));
    const QString tagOnly = m_audio.filePath(QStringLiteral("tag-only.mp3"));
    WriteFile(empty, {});
    WriteFile(tagOnly, QByteArray("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) +
                           QByteArray("TIT2\x00\x00\x00\x00\x00\x00", 10));
    // An empty file is refused before FFmpeg runs.
    QCOMPARE(RateOf(RunProbe(engine, empty)), QStringLiteral("(failed: the file is empty)"));
    // The tag-only file does run FFmpeg, which finds no rate in it.
    QCOMPARE(RateOf(RunProbe(engine, tagOnly)),
             QStringLiteral("(failed: FFmpeg found no bit rate in %1)").arg(tagOnly));
}

void TestFfmpegProbe::probesAtOnceKeepToFoldersOfTheirOwn() {
    QTemporaryDir folder;
    DeployTool(kFfmpegProgram, folder.path());
    // With probesShareFolder false, each probe works in a folder of its own, so three running at
    // once do not share their command and output files.
    ProcessEngine engine({.toolFolder = folder.path(), .probesShareFolder = false});
    const QString wav = m_audio.filePath(QStringLiteral("p.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1", "-b", "16"}, 0.1));
    const Expected<SourceFile> opened = SourceFile::Open(wav);
    QVERIFY(opened);
    std::vector<std::unique_ptr<ProbeTask>> tasks;
    int ended = 0;
    QStringList rates;
    // Three tasks are made for the same source, and each records its result as it ends.
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(engine.Probe(*opened));
        connect(tasks.back().get(), &ProbeTask::Ended, this, [&](const Expected<int>& rate) {
            ++ended;
            rates << (rate ? QString::number(*rate) : QStringLiteral("-"));
        });
    }
    // All three are started before any ends, so they overlap.
    for (auto& task : tasks) task->Start();
    QTRY_COMPARE_WITH_TIMEOUT(ended, 3, 30000);
    // 8 kHz mono 16-bit is 8000 × 16 = 128000 b/s, so each probe reports 128.
    QCOMPARE(rates, QStringList(3, QStringLiteral("128")));
    // Destroying the tasks removes their folders, which the listing below checks.
    tasks.clear();
    // Each probe's own folder goes with it; only the tool stays.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"ffmpeg"});
}

QTEST_GUILESS_MAIN(TestFfmpegProbe)
#include "tst_ffmpegprobe.moc"
