/*
 * Tests a bit rate probe that runs an ffmpeg command from a shell command file and reads the rate
 * from the captured error output. Pure helpers are checked on fixed inputs first: parsing recorded
 * output, building the quoted command line, and reading a rate from a choice's text. The remaining
 * tests build a BitrateProbe over a ProcessRunner whose launcher counts starts, with scripted
 * dialogs and a recording bar in place of the interface. Each test can therefore assert how many
 * processes ran, which captions and errors appeared, and which files stayed in the tool folder.
 * All tests but the last share the tool folder deployed once in initTestCase.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "convert/bitrateprobe.h"
#include "convert/childprocess.h"
#include "convert/processrunner.h"
#include "convert/tooldeployment.h"
#include "support/audiofixtures.h"
#include "support/recordingbar.h"
#include "support/scripteddialogs.h"
#include "support/testhelpers.h"

namespace {

// The real launcher, counting what it starts.
class CountingLauncher : public ProcessLauncher {
  public:
    // Counts every Start call, whether or not the real start succeeds.
    int starts = 0;
    std::unique_ptr<RunningProcess> Start(const Command& command, int* error) override {
        ++starts;
        // The error pointer goes straight to the real launcher, so failures are reported
        // unchanged.
        return m_real.Start(command, error);
    }

  private:
    SystemProcessLauncher m_real;
};

// Recorded output of a run given only -i, which is why it ends by asking for an output file. Both
// the duration line and the stream line give 128 kb/s.
const QByteArray kMp3Description =
    "Input #0, mp3, from 'a.mp3':\n"
    "  Duration: 00:00:01.03, start: 0.025057, bitrate: 128 kb/s\n"
    "  Stream #0:0: Audio: mp3, 48000 Hz, stereo, fltp, 128 kb/s\n"
    "At least one output file must be specified\n";

}  // namespace

class TestBitrateProbe : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void parseRecordedOutput_data();
    void parseRecordedOutput();
    void batchLine_data();
    void batchLine();
    void choiceText_data();
    void choiceText();
    void comboChoicesNeedNoProbe();
    void probesRealMp3();
    void hostileNamesRunNothing();
    void staleCommandFileNeverRuns();
    void commandFileThatCannotBeWrittenIsNotRun();
    void unreadableOutputGivesEmptyResult();

  private:
    QString Folder() const { return m_tools.path(); }
    QTemporaryDir m_tools;
    QTemporaryDir m_audio;
};

// Deployed once; the tests that follow share this folder and its command and output files.
void TestBitrateProbe::initTestCase() { DeployTool(kToolTable[1], Folder()); }

// The rows fix the rules. The rate comes from the last line holding "Audio:" followed by a blank,
// and is the number before "kb/s". A later "Audio:" with no blank clears it, and the match is
// case-sensitive. A trailing \r\n still gives 1411.
void TestBitrateProbe::parseRecordedOutput_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("rate");
    QTest::newRow("mp3 128") << kMp3Description << "128";
    QTest::newRow("wav") << QByteArray(
                                "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), "
                                "44100 Hz, 2 channels, s16, 1411 kb/s\r\n")
                         << "1411";
    QTest::newRow("two streams, the second wins")
        << QByteArray(
               "Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 192 kb/s\n"
               "Stream #0:1: Audio: mp3, 44100 Hz, mono, fltp, 64 kb/s\n")
        << "64";
    QTest::newRow("no audio line") << QByteArray("a.txt: Invalid data found\n") << "";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("audio line without blank") << QByteArray("Audio:\n") << "";
    QTest::newRow("later line without blank clears")
        << QByteArray("Stream #0:0: Audio: mp3, 128 kb/s\nAudio:x\n") << "";
    QTest::newRow("case matters") << QByteArray("Stream: audio: mp3, 128 kb/s\n") << "";
}

void TestBitrateProbe::parseRecordedOutput() {
    QFETCH(QByteArray, output);
    QFETCH(QString, rate);
    // An empty string means no rate was found.
    QCOMPARE(ParseProbeOutput(output), rate);
}

// Every path is single-quoted. A quote inside a name closes the quoting, adds an escaped quote and
// reopens, as in 'it'\''s.wav'. Relative names get ./ so a leading dash is not read as an option.
void TestBitrateProbe::batchLine_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << "/m/a b.wav"
                           << "exec '/w/ffmpeg' -i '/m/a b.wav' 2> '/w/out.txt'";
    QTest::newRow("quote in name") << "/m/it's.wav"
                                   << "exec '/w/ffmpeg' -i '/m/it'\\''s.wav' 2> '/w/out.txt'";
    QTest::newRow("relative, leading dash") << "-n.wav"
                                            << "exec '/w/ffmpeg' -i './-n.wav' 2> '/w/out.txt'";
}

void TestBitrateProbe::batchLine() {
    QFETCH(QString, source);
    QFETCH(QString, line);
    QCOMPARE(ProbeBatchLine(QStringLiteral("/w/ffmpeg"), source, QStringLiteral("/w/out.txt")),
             line);
}

// A lower-case "kbps" must appear. Then every "kbps", in any case, is removed and the rest read as
// the number: "96 kbpsKBPS" gives 96 and "kbps" alone gives 0. "-" marks no value.
void TestBitrateProbe::choiceText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("rate");
    QTest::newRow("320") << "320 kbps"
                         << "320";
    QTest::newRow("8") << "8 kbps"
                       << "8";
    QTest::newRow("56") << "56 kbps"
                        << "56";
    QTest::newRow("every kbps goes, any case") << "96 kbpsKBPS"
                                               << "96";
    QTest::newRow("no number") << "kbps"
                               << "0";
    QTest::newRow("no exact kbps") << "128 KBPS"
                                   << "-";
    QTest::newRow("same as input") << "Same bit rate as input file"
                                   << "-";
}

void TestBitrateProbe::choiceText() {
    QFETCH(QString, text);
    QFETCH(QString, rate);
    QCOMPARE(BitrateFromChoiceText(text).value_or(QStringLiteral("-")), rate);
}

// A kbps choice is read straight from its text. "custom" with a missing or empty source falls back
// to 128 without starting a process or showing a dialog.
void TestBitrateProbe::comboChoicesNeedNoProbe() {
    CountingLauncher launcher;
    ProcessRunner runner(launcher, {});
    ScriptedDialogs dialogs;
    RecordingBar bar;
    BitrateProbe probe(runner, dialogs, bar, Folder());
    QCOMPARE(probe.GetBitrateCombo(QStringLiteral("56 kbps"), QStringLiteral("/x/a.wav")),
             QStringLiteral("56"));
    QCOMPARE(probe.GetBitrateCombo(QStringLiteral("custom"), QStringLiteral("/no/such.wav")),
             QStringLiteral("128"));
    QCOMPARE(probe.GetBitrateCombo(QStringLiteral("custom"), QString()), QStringLiteral("128"));
    QCOMPARE(launcher.starts, 0);
    QVERIFY(dialogs.shown.isEmpty());
}

void TestBitrateProbe::probesRealMp3() {
    const QString wav = m_audio.filePath(QStringLiteral("tone.wav"));
    const QString mp3 = m_audio.filePath(QStringLiteral("tone.mp3"));
    // 44.1 kHz stereo 16-bit: 44100 × 2 × 16 = 1 411 200 bit/s, which is reported as 1411 for the
    // WAV below.
    QVERIFY(MakeTone(wav, {"-r", "44100", "-c", "2", "-b", "16"}, 1));
    QCOMPARE(RunTool(QStringLiteral("sox"), {wav, "-C", "128", mp3}), 0);

    CountingLauncher launcher;
    ProcessRunner runner(launcher, {});
    ScriptedDialogs dialogs;
    RecordingBar bar;
    BitrateProbe probe(runner, dialogs, bar, Folder());
    QCOMPARE(probe.GetBitrateOfMP3(mp3), QStringLiteral("128"));
    QCOMPARE(probe.GetBitrateOfMP3(wav), QStringLiteral("1411"));
    // A choice without "kbps" probes an existing source.
    QCOMPARE(probe.GetBitrateCombo(QStringLiteral("custom"), mp3), QStringLiteral("128"));
    // Two direct probes and the custom choice make three starts.
    QCOMPARE(launcher.starts, 3);
    QVERIFY(bar.captions.startsWith(QStringLiteral("Please wait.. 1")));
    // The bar is back to its resting caption once probing ends.
    QCOMPARE(bar.captions.last(), QStringLiteral("Progress Bar"));
    // The command file is removed after each probe, while the captured output stays.
    QVERIFY(!QFile::exists(ToolPath(Folder(), kProbeBatchFile)));
    QVERIFY(QFile::exists(ToolPath(Folder(), kProbeOutputFile)));
    QVERIFY(dialogs.shown.isEmpty());
}

void TestBitrateProbe::hostileNamesRunNothing() {
    const QStringList names{
        QStringLiteral("two  blanks.wav"),
        QStringLiteral("it's \"quoted\".wav"),
        QStringLiteral("$(touch pwned-dollar).wav"),
        QStringLiteral("`touch pwned-tick`.wav"),
        QStringLiteral("a; touch pwned-semi.wav"),
        QStringLiteral("line\ntouch pwned-newline.wav"),
        QStringLiteral("-dash.wav"),
    };
    CountingLauncher launcher;
    ProcessRunner runner(launcher, {});
    ScriptedDialogs dialogs;
    RecordingBar bar;
    BitrateProbe probe(runner, dialogs, bar, Folder());
    const QString previous = QDir::currentPath();
    // The probe runs from the audio folder, so a relative touch smuggled in a name would land
    // where the check below looks.
    QDir::setCurrent(m_audio.path());
    for (const QString& name : names) {
        const QString wav = m_audio.filePath(name);
        QVERIFY2(MakeTone(wav, {"-r", "22050", "-c", "1", "-b", "8"}, 0.2), qPrintable(name));
        // 22050 Hz mono 8-bit is 176 400 bit/s, read as 176. The same rate for every name shows
        // each name reached ffmpeg whole.
        QCOMPARE(probe.GetBitrateOfMP3(wav), QStringLiteral("176"));
    }
    QDir::setCurrent(previous);
    // The audio folder, the tool folder and the restored current folder are each searched for a
    // planted file.
    for (const QString& folder : {m_audio.path(), Folder(), QDir::currentPath()}) {
        const QStringList planted =
            QDir(folder).entryList({QStringLiteral("pwned*")}, QDir::AllEntries);
        QVERIFY2(planted.isEmpty(), qPrintable(planted.join(u',')));
    }
}

void TestBitrateProbe::staleCommandFileNeverRuns() {
    const QString batch = ToolPath(Folder(), kProbeBatchFile);
    const QString marker = m_audio.filePath(QStringLiteral("stale-ran"));
    // A leftover command file that would leave a marker if it were run as it stands.
    WriteFile(batch, QByteArray("touch '") + QFile::encodeName(marker) + "'\n");

    CountingLauncher launcher;
    ProcessRunner runner(launcher, {});
    ScriptedDialogs dialogs;
    RecordingBar bar;
    BitrateProbe probe(runner, dialogs, bar, Folder());
    // The source does not exist; the test checks only that the old command file neither ran nor
    // stayed.
    probe.GetBitrateOfMP3(m_audio.filePath(QStringLiteral("missing.wav")));
    QVERIFY(!QFile::exists(marker));
    QVERIFY(!QFile::exists(batch));
}

void TestBitrateProbe::commandFileThatCannotBeWrittenIsNotRun() {
    const QString batch = ToolPath(Folder(), kProbeBatchFile);
    // A folder with content stands where the command file goes, so it cannot be written.
    QVERIFY(QDir().mkpath(batch + QStringLiteral("/inside")));
    CountingLauncher launcher;
    ProcessRunner runner(launcher, {});
    ScriptedDialogs dialogs;
    RecordingBar bar;
    BitrateProbe probe(runner, dialogs, bar, Folder());
    probe.GetBitrateOfMP3(m_audio.filePath(QStringLiteral("any.wav")));
    QCOMPARE(launcher.starts, 0);
    const auto reports = dialogs.OfKind(QStringLiteral("error"));
    // Exactly one error report, and nothing is launched.
    QCOMPARE(reports.size(), 1);
    QVERIFY(reports[0].text.contains(
        QStringLiteral("in Sonvale2021/08/31.GetBitrate.GetBitrateOfMP3 at line 102")));
    // Removed so that later tests sharing this folder can write the command file again.
    QDir(batch).removeRecursively();
}

void TestBitrateProbe::unreadableOutputGivesEmptyResult() {
    // A folder of its own, since this test blocks the output path and the shared folder must stay
    // usable.
    QTemporaryDir folder;
    DeployTool(kToolTable[1], folder.path());
    // A folder where the captured output should be: the shell cannot write
    // it and the probe cannot read it.
    QVERIFY(QDir().mkdir(ToolPath(folder.path(), kProbeOutputFile)));
    CountingLauncher launcher;
    ProcessRunner runner(launcher, {});
    ScriptedDialogs dialogs;
    RecordingBar bar;
    BitrateProbe probe(runner, dialogs, bar, folder.path());
    const QString wav = m_audio.filePath(QStringLiteral("u.wav"));
    QVERIFY(MakeTone(wav, {"-r", "8000", "-c", "1", "-b", "16"}, 0.1));
    QCOMPARE(probe.GetBitrateOfMP3(wav), QString());
    // The probe still starts once, and its empty result comes without an error dialog.
    QCOMPARE(launcher.starts, 1);
    QVERIFY(dialogs.OfKind(QStringLiteral("error")).isEmpty());
}

QTEST_GUILESS_MAIN(TestBitrateProbe)
#include "tst_bitrateprobe.moc"
